// What the tests of the namespace and volume handlers share on top of the
// volume fixture: the callback trace as plain lines, handles opened as the
// open handler opens them, and the master's version.
//
//   class MyTest : public handler_test::HandlerTest {};
//   TEST_F(MyTest, ...) {
//     metadata().addFile(1, "f", 10);
//     startVolume();                        // mounted, trace kept in memory
//     handler_test::TestHandle handle = openHandle(u"\\f");
//     kit().raise(&CBFSConnectEvents::OnLockFile, handle.file(), handle.handle(), ...);
//     EXPECT_THAT(traceLines(), Contains("lockFile(path=\\f, ...) -> OK"));
//   }

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/control_file_io.h"
#include "core/text_conversion.h"
#include "kit/cb_file_info.h"
#include "kit/cb_handle_info.h"
#include "volume/conversions.h"
#include "volume/file_contexts.h"
#include "volume/volume_fixture.h"

namespace handler_test {

// One handle of a namespace object, opened as the open handler opens it,
// with its own kit objects; closed and released at the data service when the
// handle goes.
class TestHandle {
 public:
  TestHandle(CbfsVolume& volume, const std::u16string& name, std::uint32_t access)
      : volume_(&volume),
        file_(std::make_unique<CBFileInfo>(name)),
        handle_(std::make_unique<CBHandleInfo>(access, 1)) {
    // Read and write data, shared with everyone.
    context_ = &openDataHandle(volume.metadataService(), volume.dataService(), file_.get(),
                               handle_.get(), toInternalPath(name), nullptr, access, access, 7, 0);
  }
  TestHandle(TestHandle&&) = default;
  TestHandle& operator=(TestHandle&&) = delete;
  ~TestHandle() {
    if (file_ == nullptr) {
      return;
    }
    if (const std::uint64_t descriptor = context_->dataDescriptor(); descriptor != 0) {
      volume_->dataService().close(descriptor);
      volume_->dataService().release(descriptor);
    }
    // The tests run without metawatch: no directory was subscribed.
    std::unique_ptr<WinVyrFileContext> owned(
        static_cast<WinVyrFileContext*>(file_->get_UserContext()));
    file_->set_UserContext(nullptr);
    handle_->set_UserContext(nullptr);
  }

  CBFileInfo* file() const { return file_.get(); }
  CBHandleInfo* handle() const { return handle_.get(); }
  std::uint64_t id() const { return context_->id(); }

 private:
  CbfsVolume* volume_;
  std::unique_ptr<CBFileInfo> file_;
  std::unique_ptr<CBHandleInfo> handle_;
  WinVyrHandleContext* context_ = nullptr;
};

class HandlerTest : public volume_test::VolumeTest {
 protected:
  // Mounts the volume and keeps the callback trace in memory from here on.
  CbfsVolume& startVolume() {
    CbfsVolume& volume = mountVolume();
    SpecialFile* trace = volume.findSpecialFile("/.-oplog.txt");
    EXPECT_NE(trace, nullptr);
    if (trace != nullptr) {
      control_test::readFile(*trace);
    }
    return volume;
  }

  // The handlers' trace lines since `startVolume`, without the timestamp,
  // the originator, the master-request count and the elapsed time.
  std::vector<std::string> traceLines() {
    SpecialFile* trace = volume().findSpecialFile("/.-oplog.txt");
    const std::string bytes = control_test::readFile(*trace);
    const std::string text = toNarrow(
        std::u16string_view(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line.empty()) {
        continue;
      }
      // Date, time, originator and master-request count come first.
      std::size_t textStart = 0;
      for (int field = 0; field < 4 && textStart != std::string::npos; ++field) {
        textStart = line.find(' ', textStart);
        if (textStart != std::string::npos) {
          ++textStart;
        }
      }
      const std::size_t elapsed = line.rfind("  <");
      if (textStart == std::string::npos || elapsed == std::string::npos || elapsed < textStart ||
          !line.ends_with(" us>")) {
        ADD_FAILURE() << "not a trace line: " << line;
        continue;
      }
      lines.push_back(line.substr(textStart, elapsed - textStart));
    }
    return lines;
  }

  // A handle opened for reading and writing data.
  TestHandle openHandle(const std::u16string& name) { return TestHandle(volume(), name, 0x3); }
};

}  // namespace handler_test
