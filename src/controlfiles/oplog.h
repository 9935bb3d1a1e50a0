// An operation log: a bounded in-memory text log, readable as a control file,
// that can in addition be copied to a file on disk.
//
// Every line gets the log timestamp with microseconds. The in-memory part is
// a `TailBuffer` of twice the log's capacity, made when the log's control
// file is first opened and kept until the log is destroyed; lines logged
// before that are not kept in memory. `Oplog<char16_t>` (the callback trace)
// keeps its lines as UTF-16LE and copies them to disk as UTF-8;
// `Oplog<char>` (the metadata changes) keeps bytes as they are.
//
// Thread safety: `mutex_` guards everything; every operation of the log, of
// its `OplogFile` and of the file's descriptors takes it. A line reaches the
// file copy under the copy's own lock, always taken inside `mutex_`. Lines of
// concurrent callers never interleave.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "controlfiles/special_file.h"
#include "controlfiles/tail_buffer.h"
#include "core/log_sink.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

template <typename CharT>
class Oplog {
 public:
  // The control file that shows the log: a window of at most `sizeLimit`
  // bytes of the stream of lines.
  class OplogFile : public SpecialFile {
   public:
    // Reads the window that began at open: the newest `sizeLimit` bytes as
    // they stood then, followed by what was logged since, up to `sizeLimit`
    // bytes in all.
    class OplogDescriptor : public SpecialFile::FileDescriptor<OplogFile> {
     public:
      OplogDescriptor(OplogFile& file, std::uint64_t start)
          : SpecialFile::FileDescriptor<OplogFile>(file), start_(start) {}

      std::int64_t read(char* buffer, std::uint64_t offset, std::uint64_t size) override;

     private:
      // Position in the stream of this descriptor's offset 0.
      const std::uint64_t start_;
    };

    // `oplog` must outlive the file.
    OplogFile(Oplog& oplog, std::uint64_t sizeLimit) : oplog_(oplog), sizeLimit_(sizeLimit) {}

    // Makes the in-memory buffer when the log has none yet.
    std::unique_ptr<SpecialFile::Descriptor> open() override;
    // The default attributes with the length min(bytes logged, size limit),
    // 0 before the first open.
    Attributes getattr() override;

   private:
    Oplog& oplog_;
    const std::uint64_t sizeLimit_;
  };

  // `capacity` in bytes; the in-memory buffer holds twice as many.
  explicit Oplog(std::uint64_t capacity) : capacity_(capacity) {}

  Oplog(const Oplog&) = delete;
  Oplog& operator=(const Oplog&) = delete;

  // Appends one line (`text` without line end) to the file copy and to the
  // in-memory buffer, where they exist; with neither the line is lost.
  void log(std::basic_string_view<CharT> text) EXCLUDES(mutex_);
  // True once the buffer exists or while a file copy runs. Callers building
  // a costly line ask first.
  bool isActive() EXCLUDES(mutex_);

  // Copies every later line to the file `name` (appended to, created with
  // mode 0600), in place of a running copy. Throws `Exception` "could not
  // open file '" + name + "' for logging" and keeps the running copy when
  // the file cannot be opened.
  void startLogging(const std::string& name) EXCLUDES(mutex_);
  void startLogging(const std::u16string& name) EXCLUDES(mutex_);
  // Ends the file copy, if one runs.
  void stopLogging() EXCLUDES(mutex_);
  // "not logging", or "logging to " + the file's name.
  std::string status() EXCLUDES(mutex_);

 private:
  const std::uint64_t capacity_;
  Mutex mutex_;
  std::unique_ptr<LogSink> fileSink_ GUARDED_BY(mutex_);
  std::unique_ptr<TailBuffer> contents_ GUARDED_BY(mutex_);
  std::string status_ GUARDED_BY(mutex_) = "not logging";
};

extern template class Oplog<char>;
extern template class Oplog<char16_t>;
