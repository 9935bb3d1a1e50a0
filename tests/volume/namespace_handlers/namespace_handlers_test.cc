// The handlers of names against the fake master: listings with every kind of
// mask, the information of one path, times, deletion and renaming, each seen
// by the kit and in the callback trace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text_conversion.h"
#include "fileservices/metadata_service.h"
#include "kit/cb_directory_enumeration_info.h"
#include "kit/cb_file_info.h"
#include "kit/cbfs_connect.h"
#include "protocol/master_messages_namespace.h"
#include "volume/conversions.h"
#include "volume/handler_test_support.h"

namespace {

using handler_test::HandlerTest;
using handler_test::TestHandle;

using fake_master::Version;
using testing::ElementsAre;
using testing::IsEmpty;

// What one enumerate event returned.
struct Listed {
  // The three lists run in parallel: the same index in each belongs to the same entry.
  std::vector<std::string> names;
  std::vector<std::int64_t> fileIds;
  std::vector<std::uint32_t> attributes;
};

class NamespaceHandlersTest : public HandlerTest {
 protected:
  // The options' defaults.
  NamespaceHandlersTest() {
    // Set in the constructor, before a test body mounts the volume, so a test can still change
    // either option ahead of startVolume.
    config().reportMtimeForCrtime = true;
    config().workaroundStaleParentMetadataAfterMove = true;
  }

  // Raises enumerate events on one listing of `directory` until none is
  // found, then closes the listing.
  Listed listAll(const std::u16string& directory, const char16_t* mask) {
    CBFileInfo directoryInfo(directory);
    // Carries the listing's state from one event to the next through its user context, so one
    // object has to serve the whole listing, including the close.
    CBDirectoryEnumerationInfo enumeration;
    Listed listed;
    // The limit ends the loop even if the handler kept reporting entries for ever.
    for (int event = 0; event < 100; ++event) {
      const std::optional<Entry> entry = enumerateOnce(directoryInfo, enumeration, mask, 0);
      if (!entry) {
        break;
      }
      listed.names.push_back(entry->name);
      listed.fileIds.push_back(entry->fileId);
      listed.attributes.push_back(entry->attributes);
    }
    close(directoryInfo, enumeration);
    return listed;
  }

  struct Entry {
    std::string name;
    std::int64_t fileId = 0;
    std::uint32_t attributes = 0;
  };

  std::optional<Entry> enumerateOnce(CBFileInfo& directory, CBDirectoryEnumerationInfo& enumeration,
                                     const char16_t* mask, std::int32_t restart) {
    // Starts as true, so the listing ends only when the handler itself clears it.
    bool found = true;
    std::u16string name;
    std::u16string shortName;
    FileTime creation = 0, access = 0, write = 0, change = 0;
    std::int64_t endOfFile = 0, allocation = 0, fileId = 0;
    std::uint32_t attributes = 0;
    const KitEventResult result =
        kit().raise(&CBFSConnectEvents::OnEnumerateDirectory, &directory, nullptr, &enumeration,
                    mask, 0, restart, found, name, shortName, creation, access, write, change,
                    endOfFile, allocation, fileId, attributes);
    // Reaching the end of a listing is a success with `found` cleared, not an error code.
    EXPECT_TRUE(result.ok()) << result.code << " " << result.text;
    if (!found) {
      return std::nullopt;
    }
    return Entry{toNarrow(name), fileId, attributes};
  }

  void close(CBFileInfo& directory, CBDirectoryEnumerationInfo& enumeration) {
    EXPECT_TRUE(
        kit()
            .raise(&CBFSConnectEvents::OnCloseDirectoryEnumeration, &directory, &enumeration)
            .ok());
    // The handler has to free its listing and clear the pointer; a pointer left behind would
    // outlive the object it refers to.
    EXPECT_EQ(enumeration.get_UserContext(), nullptr);
  }

  // Times, size and id start at -1, a value that shows whether the handler filled them in.
  struct Info {
    KitEventResult result;
    bool exists = false;
    FileTime creation = -1, access = -1, write = -1;
    std::int64_t endOfFile = -1, fileId = -1;
    std::uint32_t attributes = 0, links = 0;
    std::u16string realName;
  };

  Info getFileInfo(const std::u16string& name, bool askRealName = false) {
    Info info;
    FileTime change = 0;
    std::int64_t allocation = 0;
    std::u16string shortName;
    // A null pointer in the last place tells the handler that the real name is not wanted.
    info.result =
        kit().raise(&CBFSConnectEvents::OnGetFileInfo, name.c_str(), info.exists, info.creation,
                    info.access, info.write, change, info.endOfFile, allocation, info.fileId,
                    info.attributes, info.links, shortName, askRealName ? &info.realName : nullptr);
    return info;
  }

  KitEventResult rename(const std::u16string& from, const std::u16string& to) {
    // The kit object exists only for this one event and has no user context, so the handler has to
    // work from the name.
    CBFileInfo file(from);
    return kit().raise(&CBFSConnectEvents::OnRenameOrMoveFile, &file, to.c_str());
  }

  KitEventResult remove(const std::u16string& name) {
    CBFileInfo file(name);
    return kit().raise(&CBFSConnectEvents::OnDeleteFile, &file);
  }
};

// ---------------------------------------------------------------------------
// Listings

TEST_F(NamespaceHandlersTest, MasksListWhatTheyMatch) {
  config().caseInsensitiveLookup = true;
  const std::uint32_t docs = metadata().addDirectory(1, "docs");
  const std::uint32_t alpha = metadata().addFile(docs, "alpha.txt", 10);
  metadata().addFile(docs, "axe", 0);
  metadata().addFile(docs, "Beta", 0);
  const std::uint32_t top = metadata().addFile(1, "Top", 0);
  startVolume();

  struct Case {
    std::u16string directory;
    const char16_t* mask;
    std::vector<std::string> names;
  };
  // With "*" the names come in byte order, so "Beta" precedes "alpha.txt" because capitals sort
  // before small letters. "?x*" wants an x in second place, which "axe" has and "alpha.txt" has
  // not. The dot entries are subject to the mask as well. A plain name with a separator, such as
  // "..\Top", finds nothing although the file exists one level up.
  const std::vector<Case> cases = {
      {u"\\docs", u"*", {".", "..", "Beta", "alpha.txt", "axe"}},
      {u"\\docs", u"?x*", {"axe"}},
      {u"\\docs", u"*.TXT", {"alpha.txt"}},
      // A plain name is looked up, and comes back spelled as stored.
      {u"\\docs", u"ALPHA.TXT", {"alpha.txt"}},
      {u"\\", u"top", {"Top"}},
      {u"\\docs", u"missing", {}},
      {u"\\docs", u"..\\Top", {}},
      {u"\\docs", u"", {}},
      {u"\\docs", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toNarrow(c.mask != nullptr ? c.mask : u"(null)"));
    EXPECT_EQ(listAll(c.directory, c.mask).names, c.names);
  }

  const Listed plain = listAll(u"\\docs", u"alpha.txt");
  ASSERT_EQ(plain.names.size(), 1u);
  EXPECT_EQ(plain.fileIds[0], alpha);
  EXPECT_EQ(plain.attributes[0], 0x80u);
  // A lookup of a plain name returns the inode as file id, just as a listing entry does.
  EXPECT_EQ(listAll(u"\\", u"Top").fileIds, std::vector<std::int64_t>{top});
  EXPECT_EQ(listAll(u"\\", u"docs").attributes, std::vector<std::uint32_t>{0x10});

  // Each event leaves its own trace line, with the name found or "NO MORE FILES". An absent mask
  // is shown as "(null)".
  EXPECT_THAT(traceLines(),
              testing::IsSupersetOf({
                  "enumerateDirectory(path=\\docs, mask=*, restart=0) -> .",
                  "enumerateDirectory(path=\\docs, mask=*, restart=0) -> axe",
                  "enumerateDirectory(path=\\docs, mask=*, restart=0) -> NO MORE FILES",
                  "closeDirectoryEnumeration(path=\\docs) -> OK",
                  "enumerateDirectory(path=\\docs, mask=(null), restart=0) -> NO MORE FILES",
              }));
}

TEST_F(NamespaceHandlersTest, ARestartSeesNamesCreatedSinceTheListingBegan) {
  const std::uint32_t docs = metadata().addDirectory(1, "docs");
  metadata().addFile(docs, "a", 0);
  startVolume();
  CBFileInfo directory(u"\\docs");
  CBDirectoryEnumerationInfo enumeration;
  // The first event starts the listing, and the names are gathered at that point.
  ASSERT_EQ(enumerateOnce(directory, enumeration, u"*", 0)->name, ".");

  // Created through the volume's own metadata service while the listing is open, so the name
  // exists before the next event is raised.
  volume().metadataService().mknod("/docs/b", 0644, 0, 'f', 0);
  std::vector<std::string> rest;
  while (const std::optional<Entry> entry = enumerateOnce(directory, enumeration, u"*", 0)) {
    rest.push_back(entry->name);
  }
  // The running listing keeps the names it began with: "b" is absent although the master already
  // has it.
  EXPECT_THAT(rest, ElementsAre("..", "a"));

  std::vector<std::string> restarted;
  // Only the first event may ask for a restart.
  std::int32_t restart = 1;
  while (const std::optional<Entry> entry = enumerateOnce(directory, enumeration, u"*", restart)) {
    restarted.push_back(entry->name);
    // Without this reset each event would begin the listing anew and return "." again, and the
    // loop would not end.
    restart = 0;
  }
  EXPECT_THAT(restarted, ElementsAre(".", "..", "a", "b"));
  close(directory, enumeration);
}

TEST_F(NamespaceHandlersTest, ControlFilesAndMissingDirectoriesCannotBeListed) {
  startVolume();
  CBFileInfo control(u"\\.-metachanges");
  CBFileInfo missing(u"\\nowhere");
  CBDirectoryEnumerationInfo enumeration;
  bool found = false;
  std::u16string name, shortName;
  FileTime t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  std::int64_t eof = 0, allocation = 0, id = 0;
  std::uint32_t attributes = 0;
  // The control file exists, but it is not a directory of the namespace, so listing it is refused
  // with EPERM and not reported as missing.
  EXPECT_EQ(
      kit()
          .raise(&CBFSConnectEvents::OnEnumerateDirectory, &control, nullptr, &enumeration, u"*", 0,
                 0, found, name, shortName, t1, t2, t3, t4, eof, allocation, id, attributes)
          .code,
      EPERM);
  EXPECT_EQ(
      kit()
          .raise(&CBFSConnectEvents::OnEnumerateDirectory, &missing, nullptr, &enumeration, u"*", 0,
                 0, found, name, shortName, t1, t2, t3, t4, eof, allocation, id, attributes)
          .code,
      ENOENT);
  // A listing that failed to start leaves no state behind, so there is nothing to close here.
  EXPECT_EQ(enumeration.get_UserContext(), nullptr);
}

TEST_F(NamespaceHandlersTest, ADirectoryIsEmptyWithOnlyItsTwoDotEntries) {
  metadata().addDirectory(1, "empty");
  const std::uint32_t full = metadata().addDirectory(1, "full");
  metadata().addFile(full, "f", 0);
  startVolume();
  for (const auto& [name, expected] :
       std::vector<std::pair<std::u16string, bool>>{{u"\\empty", true}, {u"\\full", false}}) {
    CBFileInfo directory(name);
    // Starts as the opposite of the expected answer, so a handler that left it alone would fail
    // the check.
    bool empty = !expected;
    ASSERT_TRUE(
        kit().raise(&CBFSConnectEvents::OnIsDirectoryEmpty, &directory, name.c_str(), empty).ok());
    EXPECT_EQ(empty, expected) << toNarrow(name);
  }
  EXPECT_THAT(traceLines(), testing::IsSupersetOf({"isDirectoryEmpty(path=\\empty) -> TRUE",
                                                   "isDirectoryEmpty(path=\\full) -> FALSE"}));
}

// ---------------------------------------------------------------------------
// File information and times

TEST_F(NamespaceHandlersTest, FileInformationOfFilesDirectoriesLinksAndMissingNames) {
  config().caseInsensitiveLookup = true;
  const std::uint32_t docs = metadata().addDirectory(1, "docs");
  const std::uint32_t file = metadata().addFile(docs, "Report.txt", 1234);
  metadata().addSymlink(docs, "link", "Report.txt");
  startVolume();

  // The name is asked for in capitals, and the real name comes back as the master stores it.
  const Info regular = getFileInfo(u"\\docs\\REPORT.TXT", true);
  ASSERT_TRUE(regular.result.ok());
  EXPECT_TRUE(regular.exists);
  EXPECT_EQ(regular.fileId, file);
  EXPECT_EQ(regular.endOfFile, 1234);
  EXPECT_EQ(regular.attributes, 0x80u);
  EXPECT_EQ(regular.realName, u"Report.txt");
  // The creation time is the last write time by default.
  EXPECT_EQ(regular.creation, regular.write);

  const Info directory = getFileInfo(u"\\docs");
  EXPECT_EQ(directory.attributes, 0x10u);
  EXPECT_EQ(directory.links, 1u);
  // A link has 0x1000 on top of the 0x80 reported for the regular file.
  EXPECT_EQ(getFileInfo(u"\\docs\\link").attributes, 0x1080u);

  const Info missing = getFileInfo(u"\\docs\\nothing");
  // A name that does not exist is an answer, not a failure: the event succeeds with `exists`
  // cleared, and the id keeps the -1 it started with.
  EXPECT_TRUE(missing.result.ok());
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.fileId, -1);

  EXPECT_THAT(traceLines(),
              testing::IsSupersetOf({
                  "getFileInfo(path=\\docs\\REPORT.TXT) -> file size=1234 realname Report.txt",
                  "getFileInfo(path=\\docs) -> dir",
                  "getFileInfo(path=\\docs\\link) -> OK",
                  "getFileInfo(path=\\docs\\nothing) -> DOES NOT EXIST",
              }));
}

TEST_F(NamespaceHandlersTest, ControlFilesAnswerFromTheirOwnAttributesWithoutATrace) {
  startVolume();
  // The answer comes from the control file itself, so no file has to be added to the master for
  // it.
  const Info control = getFileInfo(u"\\.-metachanges");
  ASSERT_TRUE(control.result.ok());
  EXPECT_TRUE(control.exists);
  // A file that takes no commands (mode 0444) is read-only.
  EXPECT_EQ(control.attributes, 0x1u);
  // A control file has no inode to report, so its id is 0.
  EXPECT_EQ(control.fileId, 0);
  // Checks each line instead of one exact text, so a mention of the control file in whatever form
  // would fail.
  for (const std::string& line : traceLines()) {
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("metachanges")));
  }
}

TEST_F(NamespaceHandlersTest, WithoutMtimeForCrtimeTheCreationTimeIsZero) {
  config().reportMtimeForCrtime = false;
  metadata().addFile(1, "f", 1);
  startVolume();
  const Info info = getFileInfo(u"\\f");
  // The option affects the creation time alone; the write time is still reported.
  EXPECT_EQ(info.creation, 0);
  EXPECT_NE(info.write, 0);
}

TEST_F(NamespaceHandlersTest, OnlyAccessAndWriteTimesReachTheMaster) {
  const std::uint32_t inode = metadata().addFile(1, "f", 1);
  startVolume();
  TestHandle handle = openHandle(u"\\f");
  // Two different times, so that access and write times swapped on their way to the master would
  // be noticed.
  const FileTime kAt1 = static_cast<FileTime>(unixTimeToFileTime(1'000'000));
  const FileTime kAt2 = static_cast<FileTime>(unixTimeToFileTime(2'000'000));

  ASSERT_TRUE(kit()
                  .raise(&CBFSConnectEvents::OnSetFileAttributes, handle.file(), handle.handle(),
                         std::optional<FileTime>(kAt1), std::nullopt, std::nullopt, std::nullopt,
                         0x20u)
                  .ok());
  // The first event carries a creation time and attributes that leave the file writable. Neither
  // changes anything the master stores, so the event succeeds without a request.
  EXPECT_EQ(cluster().cluster().count(cltoma::setattr::kType), 0u);

  ASSERT_TRUE(kit()
                  .raise(&CBFSConnectEvents::OnSetFileAttributes, handle.file(), handle.handle(),
                         std::nullopt, std::optional<FileTime>(kAt1), std::optional<FileTime>(kAt2),
                         std::nullopt, 0u)
                  .ok());
  // Access and write time travel together: one event makes one setattr request, not two.
  EXPECT_EQ(cluster().cluster().count(cltoma::setattr::kType), 1u);
  EXPECT_EQ(metadata().node(inode)->atime, 1'000'000u);
  EXPECT_EQ(metadata().node(inode)->mtime, 2'000'000u);
  // Handle ids depend on how many handles the process made before, so the expected lines are put
  // together from the actual id.
  const std::string hid = std::to_string(handle.id());
  // The trace shows times in Unix seconds and writes 0 for each one that the event did not carry.
  EXPECT_THAT(traceLines(), testing::IsSupersetOf({
                                "setFileAttributes(path=\\f, hid=" + hid +
                                    ", crtime=1000000, atime=0, mtime=0, attr=ARCHIVE) -> OK",
                                "setFileAttributes(path=\\f, hid=" + hid +
                                    ", crtime=0, atime=1000000, mtime=2000000, attr=0) -> OK",
                            }));
}

// A file's read-only attribute is its mode in the cluster: setting it takes
// the write bits away (one setattr, and only when something changes), and a
// read-only file refuses opens that would write it. Directories keep none.
TEST_F(NamespaceHandlersTest, TheReadOnlyAttributeOfAFileIsItsWriteBits) {
  const std::uint32_t inode = metadata().addFile(1, "f", 1, 0, 0640);
  const std::uint32_t directory = metadata().addDirectory(1, "d");
  startVolume();
  struct Step {
    const char16_t* name;
    std::uint32_t attributes;
    std::uint16_t mode;
    // Counts setattr requests since the start of the test, not per step, so a repeated number
    // means that the step sent none.
    std::size_t setattrs;
    std::uint32_t reported;
  };
  // From 0640 the read-only bit gives 0440 with one request, and repeating it sends nothing.
  // Clearing it with 0x20 gives a write bit to everyone who may read, so 0440 becomes 0660 and not
  // the former 0640. With 0x80 the file is already writable, and the directory keeps 0755 whatever
  // is set.
  const Step steps[] = {
      {u"\\f", 0x1, 0440, 1, 0x1},   {u"\\f", 0x1, 0440, 1, 0x1},  {u"\\f", 0x20, 0660, 2, 0x80},
      {u"\\f", 0x80, 0660, 2, 0x80}, {u"\\d", 0x1, 0755, 2, 0x10},
  };
  for (const Step& step : steps) {
    // An open with this access must succeed on a read-only file too: the second and third step
    // open the file while its mode is 0440, and otherwise the attribute could not be cleared
    // again.
    TestHandle handle(volume(), step.name, 0x100);
    ASSERT_TRUE(kit()
                    .raise(&CBFSConnectEvents::OnSetFileAttributes, handle.file(), handle.handle(),
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt, step.attributes)
                    .ok());
    // The character after the leading backslash tells the file from the directory.
    const std::uint32_t changed = step.name[1] == u'f' ? inode : directory;
    EXPECT_EQ(metadata().node(changed)->mode, step.mode) << step.attributes;
    EXPECT_EQ(cluster().cluster().count(cltoma::setattr::kType), step.setattrs) << step.attributes;
    EXPECT_EQ(getFileInfo(step.name).attributes, step.reported) << step.attributes;
  }

  // The steps left the file at 0660, so it is made read-only once more before the opens are tried.
  TestHandle changer(volume(), u"\\f", 0x100);
  ASSERT_TRUE(kit()
                  .raise(&CBFSConnectEvents::OnSetFileAttributes, changer.file(), changer.handle(),
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0x1u)
                  .ok());
  for (std::uint32_t access : {0x2u, 0x4u, 0x12019Fu}) {
    try {
      // The open happens in the constructor. When it throws, the object was never complete and its
      // destructor doesn't run, so there is nothing to close.
      TestHandle refused(volume(), u"\\f", access);
      ADD_FAILURE() << "opened for writing: " << std::hex << access;
    } catch (const VyrError& e) {
      EXPECT_EQ(e.status(), VyrStatus::kPermissionDenied);
    }
  }
  // The open itself is the check: a refusal would throw out of the test and fail it.
  TestHandle reader(volume(), u"\\f", 0x120089);
}

// ---------------------------------------------------------------------------
// Deletion

class DeletionTest : public NamespaceHandlersTest, public testing::WithParamInterface<Version> {};

TEST_P(DeletionTest, OnlyAMasterThatCanTellIsAskedWhetherANameMayGo) {
  // The version is set before the volume is mounted and connects.
  master().setVersion(GetParam());
  const std::uint32_t full = metadata().addDirectory(1, "full");
  metadata().addFile(full, "f", 0);
  metadata().addDirectory(1, "empty");
  startVolume();
  // From 2.10.1 on the master is asked. For 2.10.0 this is false, and both directories are then
  // expected to be deletable.
  const bool asks = GetParam() >= Version{2, 10, 1};

  // The full directory gets "no" only from a master that can be asked. An older one leaves the
  // decision to the deletion itself, so the answer is yes for both names.
  for (const auto& [name, mayGo] :
       std::vector<std::pair<std::u16string, bool>>{{u"\\full", !asks}, {u"\\empty", true}}) {
    TestHandle handle = openHandle(name);
    // Neither 0 nor 1, so an answer the handler never wrote would fail the comparison.
    std::int32_t answer = -1;
    ASSERT_TRUE(
        kit()
            .raise(&CBFSConnectEvents::OnCanFileBeDeleted, handle.file(), handle.handle(), answer)
            .ok());
    EXPECT_EQ(answer, mayGo ? 1 : 0) << toNarrow(name);
  }
  // Adds both kinds of request, so the check does not depend on which of them is used. The sum has
  // to be above zero exactly when the master is new enough.
  EXPECT_EQ(cluster().cluster().count(cltoma::canRmdir::kType) +
                    cluster().cluster().count(cltoma::canUnlink::kType) >
                0,
            asks);
}

// The two versions lie directly on either side of the boundary, so a shifted comparison would fail
// one of them.
INSTANTIATE_TEST_SUITE_P(MasterVersions, DeletionTest,
                         testing::Values(Version{2, 10, 0}, Version{2, 10, 1}));

TEST_F(NamespaceHandlersTest, DeleteRemovesTheNameAndControlFilesStay) {
  metadata().addFile(1, "f", 0);
  startVolume();
  ASSERT_TRUE(remove(u"\\f").ok());
  EXPECT_FALSE(metadata().find("/f"));
  // The second deletion is sent for a name that is already gone, and the master's answer reaches
  // the kit as ENOENT.
  EXPECT_EQ(remove(u"\\f").code, ENOENT);

  CBFileInfo control(u"\\.-metachanges");
  std::int32_t answer = -1;
  // The control file is answered with 0 although the event brings no handle and the file has no
  // context.
  ASSERT_TRUE(kit().raise(&CBFSConnectEvents::OnCanFileBeDeleted, &control, nullptr, answer).ok());
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(remove(u"\\.-metachanges").code, EPERM);
  // Read once, so that all three expectations look at the same lines. The failures appear with
  // Win32 codes, 2 for ENOENT and 5 for EPERM, and only the beginning is compared because the text
  // follows.
  const std::vector<std::string> trace = traceLines();
  EXPECT_THAT(trace, testing::Contains("deleteFile(path=\\f) -> OK"));
  EXPECT_THAT(trace, testing::Contains(testing::StartsWith("deleteFile(path=\\f) -> ERROR 2 (")));
  EXPECT_THAT(trace, testing::Contains(
                         testing::StartsWith("deleteFile(path=\\.-metachanges) -> ERROR 5 (")));
}

// ---------------------------------------------------------------------------
// Renames

TEST_F(NamespaceHandlersTest, RenamesTellTheKitWhichParentsChanged) {
  const std::uint32_t a = metadata().addDirectory(1, "a");
  metadata().addDirectory(1, "b");
  metadata().addFile(a, "f", 0);
  metadata().addFile(1, "r", 0);
  startVolume();

  // A rename inside one directory changes one parent, so it gives a single notification for \a.
  ASSERT_TRUE(rename(u"\\a\\f", u"\\a\\g").ok());
  // A move between directories changes two parents and notifies both, the old one first.
  ASSERT_TRUE(rename(u"\\a\\g", u"\\b\\g").ok());
  // A file at the top has the root as its parent, which is written as a lone backslash.
  ASSERT_TRUE(rename(u"\\r", u"\\s").ok());
  EXPECT_TRUE(metadata().find("/b/g"));
  EXPECT_TRUE(metadata().find("/s"));

  // Notifications arrive apart from the rename events, so the test waits for the full number, 1 +
  // 2 + 1 = 4, before it compares them.
  ASSERT_TRUE(kit().waitForNotifications(4, 5000));
  EXPECT_THAT(
      kit().notifications(),
      ElementsAre(KitDirectoryChange{u"\\a", 6, false}, KitDirectoryChange{u"\\a", 6, false},
                  KitDirectoryChange{u"\\b", 6, false}, KitDirectoryChange{u"\\", 6, false}));
  EXPECT_THAT(traceLines(),
              testing::Contains("renameOrMoveFile(path=\\a\\f, newpath=\\a\\g) -> OK"));
}

TEST_F(NamespaceHandlersTest, WithoutTheWorkaroundRenamesNotifyNothing) {
  // Overrides the constructor's setting and has to come before the volume is mounted.
  config().workaroundStaleParentMetadataAfterMove = false;
  const std::uint32_t a = metadata().addDirectory(1, "a");
  metadata().addDirectory(1, "b");
  metadata().addFile(a, "f", 0);
  startVolume();
  ASSERT_TRUE(rename(u"\\a\\f", u"\\b\\f").ok());
  // Changes reach the kit in order: a marker sent after the rename comes
  // first when the rename sent nothing.
  volume().notifyDirectoryChange(u"\\marker", 1, false);
  // Waiting for nothing to arrive would need a guessed delay. Waiting for the one marker ends as
  // soon as it is there.
  ASSERT_TRUE(kit().waitForNotifications(1, 5000));
  EXPECT_THAT(kit().notifications(), ElementsAre(KitDirectoryChange{u"\\marker", 1, false}));
}

TEST_F(NamespaceHandlersTest, ControlFilesCanNeitherMoveNorBeReplaced) {
  metadata().addFile(1, "f", 0);
  startVolume();
  // Both ends of a rename are checked: here the control file is the source, below it is the
  // target.
  EXPECT_EQ(rename(u"\\.-metachanges", u"\\x").code, EPERM);
  EXPECT_EQ(rename(u"\\f", u"\\.-oplogctl").code, EPERM);
  EXPECT_TRUE(metadata().find("/f"));
  // There are two kinds of rename request, and the sum covers both: the refusal is decided in the
  // volume, and the master hears nothing of it.
  EXPECT_EQ(cluster().cluster().count(cltoma::rename::kType) +
                cluster().cluster().count(cltoma::renameLegacy::kType),
            0u);
}

}  // namespace
