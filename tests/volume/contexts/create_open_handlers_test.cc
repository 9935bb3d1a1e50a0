// The create and open events raised on a volume over the injecting kit
// backend against the fake master: what the master is asked, the contexts the
// handles get, the Win32 codes of failures and the callback trace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controlfiles/special_file.h"
#include "core/stats_registry.h"
#include "core/text_conversion.h"
#include "protocol/master_messages_namespace.h"
#include "support/timestamp_shape.h"
#include "volume/file_contexts.h"
#include "volume/volume_fixture.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeNormal = 0x80;
// Goes into the same fileAttributes field as the attributes above, because Windows passes flags
// and attributes to an open in one value.
constexpr std::uint32_t kNoBuffering = 0x20000000;

// Every successful open is remembered and undone at the end of the test, so a test may leave
// handles open and refer to them through open_ in the order they were opened.
class CreateOpenTest : public volume_test::VolumeTest {
 protected:
  // Runs before the test body, so a test can override these values either before mountVolume or
  // between two requests.
  CreateOpenTest() {
    // The option defaults.
    config().minimalFilePermissions = 0660;
    config().minimalDirectoryPermissions = 0770;
    config().ignoreNoBuffer = true;
    config().sharingRestrictions = true;
  }
  // The handles have to go here: the base fixture with its volume and kit is still alive while
  // this body runs, and drop needs both.
  ~CreateOpenTest() override {
    for (const KitHandle& handle : open_) {
      drop(handle);
    }
  }

  // Reading "/.-oplog.txt" from its first open makes the trace active.
  void traceOn() { trace_ = volume().findSpecialFile("/.-oplog.txt")->open(); }
  // The trace's lines without timestamps, elapsed times as "<N us>".
  std::vector<std::string> traceLines() {
    // Room for 64 KiB, that is 32768 UTF-16 units; the string is then shortened to the count that
    // read returned. A trace longer than this would be cut off.
    std::string bytes(1 << 16, '\0');
    bytes.resize(static_cast<std::size_t>(trace_->read(bytes.data(), 0, bytes.size())));
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // Only text ended by CR LF becomes a line; a remainder without it is dropped. Stepping by 2
    // skips the pair, so the next line starts at its first character.
    for (std::size_t end; (end = text.find(u"\r\n", begin)) != std::u16string::npos;
         begin = end + 2) {
      std::string line = vyr_test::afterTimestamp(toNarrow(text.substr(begin, end - begin)), true);
      // Searched from the end, since a path in the line could hold the same characters. "... ->
      // hid=7  <153 us>" becomes "... -> hid=7  <N us>", while a line without the suffix stays as
      // it is.
      const std::size_t open = line.rfind("  <");
      if (open != std::string::npos && line.ends_with(" us>")) {
        line = line.substr(0, open) + "  <N us>";
      }
      lines.push_back(line);
    }
    return lines;
  }

  KitOpenResult openName(const std::u16string& name, KitOpenRequest request) {
    KitOpenResult result = kit().open(name, request);
    // A failed open is not recorded, so it takes no index in open_ and is never dropped.
    if (result.result.ok()) {
      open_.push_back(result.handle);
    }
    return result;
  }

  // Removes the handle's contexts as the close handler does and lets the kit
  // close it.
  void drop(const KitHandle& handle) {
    auto* context = static_cast<WinVyrHandleContext*>(handle.handle->get_UserContext());
    auto* file = static_cast<WinVyrFileContext*>(handle.file->get_UserContext());
    if (context != nullptr && file != nullptr) {
      // Descriptor 0 means that the handle has no open file at the data service, as with
      // directories and control files. The descriptor is read and released before removeHandle,
      // after which the context must no longer be used.
      if (context->dataDescriptor() != 0) {
        volume().dataService().release(context->dataDescriptor());
      }
      file->removeHandle(context->id());
      handle.handle->set_UserContext(nullptr);
      // Handles opened on one file share its context, so it is deleted only with the last of them.
      // Clearing the kit's pointer keeps the close below from meeting a deleted object.
      if (file->handles().empty()) {
        delete file;
        handle.file->set_UserContext(nullptr);
      }
    }
    kit().close(handle);
  }

  // As a member of the derived class it is destroyed before the base fixture, so the trace's
  // descriptor does not outlive the volume it was opened on.
  std::unique_ptr<SpecialFile::Descriptor> trace_;
  std::vector<KitHandle> open_;
};

TEST_F(CreateOpenTest, CreatedObjectsGetTheMinimalPermissionsThroughTheUmask) {
  mountVolume();
  KitOpenRequest file{.create = true,
                      .desiredAccess = 0x12019F,
                      .fileAttributes = kAttributeNormal,
                      .shareMode = 3};
  KitOpenRequest directory{
      .create = true, .desiredAccess = 0x1, .fileAttributes = kAttributeDirectory, .shareMode = 7};
  ASSERT_TRUE(openName(u"\\file", file).result.ok());
  ASSERT_TRUE(openName(u"\\dir", directory).result.ok());
  // Changed while the volume is mounted: the next creation has to pick up the new value without a
  // remount.
  config().minimalFilePermissions = 0666;
  config().minimalDirectoryPermissions = 0777;
  ASSERT_TRUE(openName(u"\\open-file", file).result.ok());
  ASSERT_TRUE(openName(u"\\open-dir", directory).result.ok());
  config().minimalFilePermissions = 04660;
  ASSERT_TRUE(openName(u"\\setuid", file).result.ok());
  // Reads the node that the fake master stores, not the attributes cached by the client. The path
  // must exist, which the assertions above ensure.
  const auto modeOf = [&](const std::string& path) {
    return metadata().node(*metadata().find(path))->mode;
  };
  // The configured bits are added to what the umask leaves. 0660 gives 0664, so the read bit for
  // others comes from the masked default; 0666 further down keeps the write bit for others, so the
  // configured minimum itself is not masked.
  EXPECT_EQ(modeOf("/file"), 0664);
  EXPECT_EQ(modeOf("/dir"), 0775);
  EXPECT_EQ(modeOf("/open-file"), 0666);
  EXPECT_EQ(modeOf("/open-dir"), 0777);
  // Bits above the nine permission bits pass through as well: 04660 ends as 04664.
  EXPECT_EQ(modeOf("/setuid"), 04664);
  EXPECT_EQ(metadata().node(*metadata().find("/dir"))->type, 'd');

  // The new file's handle is open for reading and writing at the master.
  const KitHandle& created = open_.front();
  const WinVyrHandleContext& handle = getHandleContext(created.handle);
  EXPECT_EQ(handle.mode(), 0x03);
  EXPECT_NE(handle.dataDescriptor(), 0u);
  EXPECT_EQ(getFileContext(created.file).inode(), *metadata().find("/file"));
  EXPECT_TRUE(getFileContext(open_[1].file).isDirectory());
}

TEST_F(CreateOpenTest, ControlFilesCannotBeCreatedAndOpenWithoutATraceLine) {
  // Creating a blocked name is refused with EPERM, but opening it reports ENOENT, as if the name
  // did not exist.
  config().blockFiles = {"/blocked"};
  mountVolume();
  traceOn();
  const KitOpenResult created =
      openName(u"\\.-metachanges",
               {.create = true, .desiredAccess = 0x3, .fileAttributes = kAttributeNormal});
  EXPECT_EQ(created.result.code, EPERM);
  const KitOpenResult opened = openName(u"\\.-metachanges", {.desiredAccess = 0x1, .shareMode = 7});
  ASSERT_TRUE(opened.result.ok());
  const WinVyrFileContext& file = getFileContext(opened.handle.file);
  EXPECT_EQ(file.type(), WinVyrFileContext::Type::kSpecialFile);
  const WinVyrHandleContext& handle = getHandleContext(opened.handle.handle);
  // A control file is served through its special descriptor, so the handle has no data descriptor
  // and no mode bits, although it was opened for reading.
  EXPECT_NE(handle.specialDescriptor(), nullptr);
  EXPECT_EQ(handle.dataDescriptor(), 0u);
  EXPECT_EQ(handle.mode(), 0);
  EXPECT_EQ(
      openName(u"\\blocked", {.create = true, .fileAttributes = kAttributeNormal}).result.code,
      EPERM);
  EXPECT_EQ(openName(u"\\blocked", {.desiredAccess = 0x1}).result.code, ENOENT);
  EXPECT_EQ(kit().openFile(u"\\blocked"), nullptr);
  // A name that differs in case goes to the master.
  EXPECT_EQ(openName(u"\\.-METACHANGES", {.desiredAccess = 0x1}).result.code, ENOENT);
  // The second number of a line counts the requests sent to the master: 0 for the two creations,
  // refused locally, and 1 for the look-up of the upper-case name. The successful open of the
  // control file and the failed open of the blocked name leave no line.
  EXPECT_THAT(traceLines(),
              ElementsAre("0 0 createFile(path=\\.-metachanges, access=DATA_R|DATA_W, share=0, "
                          "disp=CREATE, attr=NORMAL) -> ERROR 5 (Access denied)  <N us>",
                          "0 0 createFile(path=\\blocked, access=0, share=0, disp=CREATE, "
                          "attr=NORMAL) -> ERROR 5 (Access denied)  <N us>",
                          "0 1 openFile(path=\\.-METACHANGES, access=DATA_R, share=0, disp=OPEN, "
                          "attr=0) -> ERROR 2 (File not found)  <N us>"));
}

TEST_F(CreateOpenTest, TraceLinesOfCreateAndOpen) {
  const std::uint32_t inode = metadata().addFile(1, "a", 5);
  metadata().addDirectory(1, "d");
  mountVolume();
  traceOn();
  ASSERT_TRUE(openName(u"\\new", {.create = true,
                                  .desiredAccess = 0x12019F,
                                  .fileAttributes = kAttributeNormal,
                                  .shareMode = 3,
                                  .originator = 4242})
                  .result.ok());
  // The system asks for write data (0x2) where the caller asked only to append (0x4). The two
  // differ, so the trace prints both, and the originator 17 starts the line.
  const KitOpenResult added = openName(u"\\a", {.desiredAccess = 0x2,
                                                .fileAttributes = kNoBuffering,
                                                .shareMode = 7,
                                                .originalDesiredAccess = 0x4,
                                                .originator = 17});
  ASSERT_TRUE(added.result.ok());
  const WinVyrHandleContext& handle = getHandleContext(added.handle.handle);
  // 0x02 for writing plus 0x80 for the append-only original access. The no-buffering flag adds
  // nothing because ignoreNoBuffer is set; without that option it would add 0x30.
  EXPECT_EQ(handle.mode(), 0x82);
  EXPECT_EQ(getFileContext(added.handle.file).inode(), inode);
  const KitOpenResult directory = openName(u"\\d", {.desiredAccess = 0x1});
  ASSERT_TRUE(directory.result.ok());
  EXPECT_EQ(
      openName(u"\\a", {.create = true, .desiredAccess = 0x3, .fileAttributes = kAttributeNormal})
          .result.code,
      EEXIST);

  // Handle ids are given out at run time, so the expected lines are built from the contexts of the
  // handles.
  const auto id = [&](const KitOpenResult& r) {
    return std::to_string(getHandleContext(r.handle.handle).id());
  };
  const std::vector<std::string> lines = traceLines();
  // Has to stop the test on a mismatch, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u);
  // The request count is left open here; the later lines fix theirs. MatchesRegex compares the
  // whole line, hence the escaped parentheses, bars and backslash.
  EXPECT_THAT(lines[0], testing::MatchesRegex(
                            "4242 [0-9] createFile\\(path=\\\\new, access=GEN_RW, share=R\\|W, "
                            "disp=CREATE, attr=NORMAL\\) -> hid=[0-9]+  <N us>"));
  // Two requests: the look-up of the name and the open of the file. Only a file's line ends with a
  // descriptor; the directory's below has just the handle id.
  EXPECT_EQ(lines[1],
            "17 2 openFile(path=\\a, desiredAccess=DATA_W, originalDesiredAccess=APPEND, "
            "share=R|W|D, disp=OPEN, attr=NOBUFFER) -> hid=" +
                id(added) + ", descriptor=" + std::to_string(handle.dataDescriptor()) + "  <N us>");
  // Lookup and the access check of a listing.
  EXPECT_EQ(lines[2], "0 2 openFile(path=\\d, access=DATA_R, share=0, disp=OPEN, attr=0) -> hid=" +
                          id(directory) + "  <N us>");
  // The creation alone: the root is known from the first one.
  EXPECT_EQ(lines[3],
            "0 1 createFile(path=\\a, access=DATA_R|DATA_W, share=0, disp=CREATE, attr=NORMAL) -> "
            "ERROR 80 (File exists)  <N us>");
}

TEST_F(CreateOpenTest, AFileRemovedMeanwhileIsNotFoundAndLookedUpAgain) {
  metadata().addFile(1, "gone", 5);
  mountVolume();
  // Cached here; not held open, which would keep the file for this client.
  volume().metadataService().getattr("/gone");
  EXPECT_EQ(metadata().virtualDelete(1000, 1, "gone"), 0);
  // Counted after the getattr that filled the cache, so that the differences below belong to the
  // opens alone.
  const std::size_t lookups = master().received(cltoma::lookupPath::kType).size();
  // The cache led the open to the removed file: the master is asked once
  // what the name leads to now (another file renamed over it, say).
  EXPECT_EQ(openName(u"\\gone", {.desiredAccess = 0x1, .shareMode = 7}).result.code, ENOENT);
  EXPECT_EQ(master().received(cltoma::lookupPath::kType).size(), lookups + 1);
  // Its answer is cached: the next open asks nothing.
  EXPECT_EQ(openName(u"\\gone", {.desiredAccess = 0x1, .shareMode = 7}).result.code, ENOENT);
  EXPECT_EQ(master().received(cltoma::lookupPath::kType).size(), lookups + 1);
}

TEST_F(CreateOpenTest, RequestsAreCountedPerHandler) {
  metadata().addFile(1, "a", 5);
  mountVolume();
  // The registry is shared by the whole process and other tests count in it too, so only
  // differences from a starting value mean something.
  const auto count = [](const std::string& name) {
    return StatsRegistry::instance().getCounter(name).value();
  };
  const std::int64_t opens = count("requests.total.vyrOpenFile");
  const std::int64_t creates = count("requests.total.vyrCreateFile");
  ASSERT_TRUE(openName(u"\\a", {.desiredAccess = 0x1}).result.ok());
  EXPECT_EQ(openName(u"\\missing", {.desiredAccess = 0x1}).result.code, ENOENT);
  // The failed open of the missing name counts like the successful one, 1 + 1, and neither is
  // counted as a creation.
  EXPECT_EQ(count("requests.total.vyrOpenFile") - opens, 2);
  EXPECT_EQ(count("requests.total.vyrCreateFile") - creates, 0);
}

}  // namespace
