// A read-only control file whose content is a text generated on demand.
//
// The text is generated when a read or getattr finds it empty or older than
// one second, and kept for the reads that follow, so that a reader copying
// the file in several reads sees one consistent text and a tool that asks
// for the size first reads as many bytes as it was told. Closing any handle
// of the file empties the text for every handle: the next open sees fresh
// values.
//
// Thread safety: `contentMutex_` guards the text and its age; generation runs
// with it held, so a derived class's `generateContent` may take its own locks
// (after this one) but must not call back into read, getattr or clearContent.

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "controlfiles/stateless_io_special_file.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

class CachedReadSpecialFile : public virtual StatelessIoSpecialFile {
 public:
  // Monotonic nanoseconds; tests pass their own.
  using Clock = std::function<std::int64_t()>;

  static constexpr std::int64_t kContentValidityNs = 1'000'000'000;

  CachedReadSpecialFile();
  explicit CachedReadSpecialFile(Clock clock);

  // The whole text of the file. A failure propagates out of the read or
  // getattr that asked for it and leaves the cached text as it was.
  virtual std::string generateContent() = 0;

  // Bytes of the text from `offset`; 0 at or past its end.
  std::int64_t read(char* buffer, std::uint64_t offset, std::uint64_t size) override
      EXCLUDES(contentMutex_);
  // `defaultAttributes()` with the length of the text.
  Attributes getattr() override EXCLUDES(contentMutex_);
  void onDescriptorClosed() override { clearContent(); }

  // A copy of the text, generated first when it is empty or too old.
  std::string getContent() EXCLUDES(contentMutex_);
  // Empties the text, so that the next read or getattr generates it anew.
  void clearContent() EXCLUDES(contentMutex_);

 private:
  // Regenerates the text when it is empty or older than the validity.
  const std::string& currentContent() REQUIRES(contentMutex_);

  const Clock clock_;
  Mutex contentMutex_;
  std::string content_ GUARDED_BY(contentMutex_);
  // When the text was last generated (at first, when the file was made).
  std::int64_t generatedAtNs_ GUARDED_BY(contentMutex_);
};
