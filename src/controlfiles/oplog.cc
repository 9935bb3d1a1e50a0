/*
 * Sends each logged line to up to two places under one mutex: a disk copy, which startLogging
 * installs and stopLogging drops, and a ring buffer, which the first open of the control file
 * creates. A descriptor fixes its start in the stream at open, and its reads turn file offsets
 * into stream positions from there. Nothing here drops the ring once it is made, so descriptors
 * can rely on it.
 */
#include "controlfiles/oplog.h"

#include <algorithm>
#include <bit>
#include <ios>

#include "core/log_timestamp.h"
#include "core/logger.h"
#include "core/text_conversion.h"

namespace {

void appendText(TailBuffer& buffer, std::string_view text) {
  buffer.append(text.data(), text.size());
}

// Two bytes per code unit, little-endian, without a byte-order mark.
void appendText(TailBuffer& buffer, std::u16string_view text) {
  // Little-endian hosts already hold the units in the wanted byte order; others split each one, so
  // 0x0041 goes out as 41 00 everywhere.
  if constexpr (std::endian::native == std::endian::little) {
    buffer.append(text.data(), text.size() * sizeof(char16_t));
  } else {
    for (char16_t unit : text) {
      const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(unit & 0xFF),
                                     static_cast<std::uint8_t>(unit >> 8)};
      buffer.append(bytes, 2);
    }
  }
}

// The argument's value is ignored; its type picks the overload, which lets the log template get
// text of its own character width.
std::string timestampAndBlank(char) { return formatLogTimestamp(true) + ' '; }
std::u16string timestampAndBlank(char16_t) { return formatLogTimestampWide(true) + u' '; }

const char* lineEnd(char) { return "\r\n"; }
const char16_t* lineEnd(char16_t) { return u"\r\n"; }

}  // namespace

template <typename CharT>
void Oplog<CharT>::log(std::basic_string_view<CharT> text) {
  // Held across all three appends below, so that a line's timestamp, text and line end stay
  // adjacent in the ring.
  MutexLock lock(mutex_);
  if (fileSink_ != nullptr) {
    fileSink_->writeLine(toNarrowString(text));
  }
  if (contents_ != nullptr) {
    // The ring takes its own reading of the clock.
    appendText(*contents_, timestampAndBlank(CharT{}));
    appendText(*contents_, text);
    appendText(*contents_, lineEnd(CharT{}));
  }
}

template <typename CharT>
bool Oplog<CharT>::isActive() {
  MutexLock lock(mutex_);
  return fileSink_ != nullptr || contents_ != nullptr;
}

template <typename CharT>
void Oplog<CharT>::startLogging(const std::string& name) {
  MutexLock lock(mutex_);
  // Opened aside: a file that cannot be opened leaves the running copy alone.
  auto sink = std::make_unique<LogSink>();
  openLogFile(*sink, name, std::ios::out | std::ios::app, true);
  // Reached only after a successful open; the assignment destroys the sink that was running
  // before.
  fileSink_ = std::move(sink);
  status_ = "logging to " + name;
}

template <typename CharT>
void Oplog<CharT>::startLogging(const std::u16string& name) {
  // Takes no lock itself, because the narrow overload does.
  startLogging(toNarrow(name));
}

template <typename CharT>
void Oplog<CharT>::stopLogging() {
  MutexLock lock(mutex_);
  fileSink_.reset();
  status_ = "not logging";
}

template <typename CharT>
std::string Oplog<CharT>::status() {
  MutexLock lock(mutex_);
  return status_;
}

template <typename CharT>
std::unique_ptr<SpecialFile::Descriptor> Oplog<CharT>::OplogFile::open() {
  MutexLock lock(oplog_.mutex_);
  if (oplog_.contents_ == nullptr) {
    oplog_.contents_ = std::make_unique<TailBuffer>(2 * oplog_.capacity_);
  }
  std::uint64_t total = oplog_.contents_->totalWritten();
  // With 1000 bytes logged and a limit of 300 the window starts at stream position 700; with 200
  // logged it starts at 0, which also avoids unsigned wrap.
  std::uint64_t start = total > sizeLimit_ ? total - sizeLimit_ : 0;
  return std::make_unique<OplogDescriptor>(*this, start);
}

template <typename CharT>
Attributes Oplog<CharT>::OplogFile::getattr() {
  Attributes attributes = defaultAttributes();
  MutexLock lock(oplog_.mutex_);
  if (oplog_.contents_ != nullptr) {
    attributes.length = std::min(oplog_.contents_->totalWritten(), sizeLimit_);
  }
  return attributes;
}

template <typename CharT>
std::int64_t Oplog<CharT>::OplogFile::OplogDescriptor::read(char* buffer, std::uint64_t offset,
                                                            std::uint64_t size) {
  MutexLock lock(this->file().oplog_.mutex_);
  // Holds because a descriptor comes from open, which makes the ring first.
  VYR_ASSERT(this->file().oplog_.contents_ != nullptr);
  const std::uint64_t limit = this->file().sizeLimit_;
  if (offset >= limit) {
    return 0;
  }
  // The check above keeps this subtraction from wrapping: with limit 300, offset 250 and size 100,
  // 50 bytes are asked for.
  std::uint64_t count = std::min(size, limit - offset);
  return static_cast<std::int64_t>(
      this->file().oplog_.contents_->read(start_ + offset, count, buffer));
}

// The member templates are defined in this source file, so every character type in use needs its
// instantiation here.
template class Oplog<char>;
template class Oplog<char16_t>;
