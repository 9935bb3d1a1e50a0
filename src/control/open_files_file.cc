/*
 * Turns the data service's records of open descriptors into a text table. When the caching base
 * class wants new text, the records are fetched and handed to a static formatter, which touches no
 * member and so can also run on records made by hand. The header list and the cells of a row are
 * matched by position alone, so a column must be added, moved or removed in both places.
 */
#include "control/open_files_file.h"

#include <array>
#include <cstdio>

#include "controlfiles/text_table.h"
#include "core/file_operation_names.h"
#include "core/text_conversion.h"
#include "core/units.h"
#include "datacache/format_duration_units.h"
#include "fileservices/data_service.h"

namespace {

// Composite entries first, so that both bits of a pair show as one name.
constexpr std::array<FlagName, 8> kModeNames{{
    {0x03, u"RW"},
    {0x01, u"R"},
    {0x02, u"W"},
    {0x04, u"create"},
    {0x08, u"rnd"},
    {0x30, u"dio-RW"},
    {0x10, u"dio-R"},
    {0x20, u"dio-W"},
}};

// Divides by 2^20: 1572864 bytes per second become "  1.5 MiB/s". Values below 1000 line up;
// larger ones only widen the text.
std::string formatBandwidth(std::uint64_t bytesPerSecond) {
  char text[64];
  std::snprintf(text, sizeof(text), "%5.1f MiB/s", static_cast<double>(bytesPerSecond) / 1048576.0);
  return text;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

std::string OpenFilesSpecialFile::generateContent() {
  return formatRecords(dataService_->describeOpenFiles());
}

// Mode 0x31 has both direct bits but only the read bit of the first pair, so it gives "R|dio-RW",
// or "S3|R|dio-RW" for object storage.
std::string OpenFilesSpecialFile::formatMode(std::uint8_t mode, bool objectStorage) {
  std::string text = toNarrow(formatFlagNames(mode, kModeNames));
  return objectStorage ? "S3|" + text : text;
}

std::string OpenFilesSpecialFile::formatRecords(const std::vector<OpenFileRecord>& records) {
  TextTable table(6);
  for (const char* header :
       {"descriptor", "inode", "mode", "node-group", "read-bandwidth", "read-window", "caching",
        "read-ahead", "size", "streams", "ready-blocks", "last-cleanup", "prf-offset", "prf-size",
        "req-blocks", "path"}) {
    table.addCell(header);
  }
  table.endRow();
  for (const OpenFileRecord& record : records) {
    const FileReaderStatus& status = record.readerStatus;
    table.addCell(toString(record.descriptor));
    table.addCell(toString(record.inode));
    table.addCell(formatMode(record.mode, status.kind == FileReaderStatus::kObjectStorage));
    table.addCell(record.nodeGroup);
    table.addCell(formatBandwidth(status.throughput));
    table.addCell(toString(status.readWindow));
    table.addCell(yesNo(status.cachingEnabled));
    table.addCell(yesNo(status.prefetchEnabled));
    // A length of zero is shown as "?" and not as a size.
    table.addCell(status.fileLength == 0 ? std::string("?") : formatSize(status.fileLength));
    table.addCell(toString(status.streamCount));
    table.addCell(toString(status.readyBlocks));
    table.addCell(formatDurationUnits(status.sinceCleanup, true));
    table.addCell(formatSize(status.prefetchOffset));
    table.addCell(formatSize(status.prefetchSize));
    // Here -1 marks a missing value and shows as "-"; zero is a real count and is printed.
    table.addCell(status.requestedBlocks == -1 ? std::string("-")
                                               : toString(status.requestedBlocks));
    table.addCell(record.path);
    table.endRow();
  }
  return table.render("", false) + "\n";
}
