/*
 * Renders the client's locks as a text table. Each generation asks the data service for its
 * current entries and passes them to a static formatter that uses nothing but its argument. The
 * helpers turn one time stamp or one range into a cell.
 */
#include "control/locks_file.h"

#include <time.h>

#include <cstdio>

#include "controlfiles/text_table.h"
#include "fileservices/data_service.h"

namespace {

// Local time to the millisecond: "2026-12-14 23:59:07.123".
std::string formatLocalTime(const LockSpecialFileEntry::Time& time) {
  const auto seconds = static_cast<time_t>(time.seconds);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[64];
  std::size_t length = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  // Written over the terminator strftime left, so both parts form one string. The division
  // truncates: 999999 microseconds give ".999" and never carry into the seconds.
  std::snprintf(text + length, sizeof(text) - length, ".%03d",
                static_cast<int>(time.microseconds / 1000));
  return text;
}

// Equal ends mark a whole-file lock. Otherwise 0 and 100 give "0:100", and 0 with `kEndOfFile`
// gives "0:EOF".
std::string formatRange(const LockSpecialFileEntry& entry) {
  if (entry.start == entry.end) {
    return "FLOCK";
  }
  return std::to_string(entry.start) + ":" +
         (entry.end == LockSpecialFileEntry::kEndOfFile ? std::string("EOF")
                                                        : std::to_string(entry.end));
}

}  // namespace

std::string LocksSpecialFile::generateContent() {
  return formatEntries(dataService_->lockSpecialFileEntries());
}

std::string LocksSpecialFile::formatEntries(const std::vector<LockSpecialFileEntry>& entries) {
  TextTable table(6);
  for (const char* header : {"Inode", "PID", "Mode", "Range/Flock", "Status", "Requested time",
                             "Acquired time", "Path"}) {
    table.addCell(header);
  }
  table.endRow();
  for (const LockSpecialFileEntry& entry : entries) {
    const bool acquired = entry.status == LockSpecialFileEntry::kAcquired;
    table.addCell(toString(entry.inode));
    table.addCell(toString(entry.ownerPid));
    table.addCell(entry.type == LockSpecialFileEntry::kShared ? "sh" : "excl");
    table.addCell(formatRange(entry));
    table.addCell(acquired ? "acquired" : "pending");
    table.addCell(formatLocalTime(entry.requested));
    // A pending lock has no acquisition time to show, so the cell holds a dash.
    table.addCell(acquired ? formatLocalTime(entry.acquired) : "-");
    table.addCell(entry.path);
    table.endRow();
  }
  return table.render("", false) + "\n";
}
