// The contexts alone: ids, the handle list and the accessors, with the kit's
// request handle coming from an injecting backend.

#include "volume/file_contexts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/stats_registry.h"
#include "core/text_conversion.h"
#include "kit/cbfs_connect.h"
#include "kit/kit_test_support.h"
#include "volume/handler_frame.h"

namespace {

// Tells its owner when the volume destroys it.
class WatchedDescriptor : public SpecialFile::Descriptor {
 public:
  // Keeps a reference to the counter, so the counter has to be declared before whatever ends up
  // owning the descriptor.
  explicit WatchedDescriptor(int& destroyed) : destroyed_(destroyed) {}
  ~WatchedDescriptor() override { ++destroyed_; }

 private:
  int& destroyed_;
};

// Handles get their ids when they are made, not when they are added to a file, so the order of
// calls to this helper fixes the order of ids.
std::unique_ptr<WinVyrHandleContext> handleWithMode(std::uint8_t mode) {
  auto handle = std::make_unique<WinVyrHandleContext>();
  handle->setMode(mode);
  return handle;
}

// Gives back the message of an Exception after checking that its status is kIoError. An exception
// of another kind passes through and fails the test, and an operation that ends normally yields
// "no failure", which differs from the messages compared below.
std::string failureOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const Exception& e) {
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
    return e.what();
  }
  return "no failure";
}

// The counters belong to the whole process, so tests compare them with a value taken at their
// start instead of with fixed numbers.
std::int64_t liveObjects(const std::string& type) {
  return StatsRegistry::instance().getCounter("objects." + type).value();
}

TEST(FileContextsTest, TheFirstHandleOfAProcessHasIdOneAndIdsKeepGrowing) {
  // With this style the child process starts the binary again instead of forking the running one,
  // so ids handed out by earlier tests don't count there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: the test binary runs this test alone.
  EXPECT_EXIT(
      {
        WinVyrHandleContext first;
        WinVyrHandleContext second;
        std::exit(first.id() == 1 && second.id() == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // These two must stay below the exit check. The child runs the test from its beginning up to
  // that check, so handles made above it would take ids 1 and 2 first.
  WinVyrHandleContext a;
  WinVyrHandleContext b;
  // Earlier tests in this process may have used up ids, so only the step between two neighbours is
  // fixed here.
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(a.dataDescriptor(), 0u);
  EXPECT_EQ(a.specialDescriptor(), nullptr);
  EXPECT_EQ(a.mode(), 0);
}

TEST(FileContextsTest, FindHandleTakesTheFirstOpenedWithEveryBit) {
  WinVyrFileContext file(WinVyrFileContext::Type::kVyrFile);
  file.addHandle(handleWithMode(0x01));
  file.addHandle(handleWithMode(0x03));
  file.addHandle(handleWithMode(0x83));
  // The three handles were made one after another, so their ids are consecutive: first, first + 1
  // for mode 0x03 and first + 2 for mode 0x83.
  const std::uint64_t readWrite = file.handles().front()->id() + 1;
  EXPECT_EQ(file.findHandle(0x01)->id(), file.handles().front()->id());
  // Mode 0x01 lacks bit 0x02, so the search passes the first handle. Both 0x03 and 0x83 have the
  // bit, and the one added earlier wins.
  EXPECT_EQ(file.findHandle(0x02)->id(), readWrite);
  // Both bits of 0x82 are required: 0x03 & 0x82 is only 0x02, so the second handle is passed over
  // and 0x83 is taken.
  EXPECT_EQ(file.findHandle(0x82)->id(), readWrite + 1);
  // A mask without bits asks for nothing, so the first handle in the list satisfies it.
  EXPECT_EQ(file.findHandle(0)->id(), file.handles().front()->id());
  EXPECT_EQ(failureOf([&] { file.findHandle(0x20); }), "A suitable handle has not been found");

  WinVyrFileContext readOnly(WinVyrFileContext::Type::kVyrFile);
  readOnly.addHandle(handleWithMode(0x01));
  EXPECT_EQ(failureOf([&] { readOnly.findHandle(0x02); }), "A suitable handle has not been found");
}

TEST(FileContextsTest, RemovingAHandleDestroysItAndItsControlFileDescriptor) {
  const std::int64_t filesBefore = liveObjects("WinVyrFileContext");
  const std::int64_t handlesBefore = liveObjects("WinVyrHandleContext");
  // Declared outside the inner block because the descriptors still write to it when the file
  // context is destroyed.
  int destroyed = 0;
  {
    WinVyrFileContext file(WinVyrFileContext::Type::kSpecialFile);
    auto special = std::make_unique<WinVyrHandleContext>();
    special->setSpecialDescriptor(std::make_unique<WatchedDescriptor>(destroyed));
    const std::uint64_t id = special->id();
    file.addHandle(std::move(special));
    auto other = std::make_unique<WinVyrHandleContext>();
    other->setSpecialDescriptor(std::make_unique<WatchedDescriptor>(destroyed));
    file.addHandle(std::move(other));
    EXPECT_EQ(liveObjects("WinVyrFileContext") - filesBefore, 1);
    EXPECT_EQ(liveObjects("WinVyrHandleContext") - handlesBefore, 2);

    // An id that is not in the list is ignored: both handles stay.
    file.removeHandle(id + 100);
    EXPECT_EQ(file.handles().size(), 2u);
    file.removeHandle(id);
    // The descriptor goes together with its handle, at the removal and not only when the file
    // context ends.
    EXPECT_EQ(destroyed, 1);
    ASSERT_EQ(file.handles().size(), 1u);
    EXPECT_EQ(file.handles().front()->id(), id + 1);
    file.clearHandles();
    EXPECT_EQ(destroyed, 2);
    EXPECT_TRUE(file.handles().empty());
    EXPECT_EQ(liveObjects("WinVyrHandleContext"), handlesBefore);
    EXPECT_EQ(file.type(), WinVyrFileContext::Type::kSpecialFile);
    EXPECT_FALSE(file.isDirectory());
  }
  EXPECT_EQ(liveObjects("WinVyrFileContext"), filesBefore);
}

TEST(FileContextsDeathTest, OnlyANamespaceObjectHasAnInode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WinVyrFileContext file(WinVyrFileContext::Type::kVyrFile);
  file.setInode(17);
  EXPECT_EQ(file.inode(), 17u);
  WinVyrFileContext special(WinVyrFileContext::Type::kSpecialFile);
  // The inode belongs to type kVyrFile alone. Setting it and reading it on another type both end
  // the process through an assertion, so callers must check the type first.
  EXPECT_DEATH(special.setInode(1),
               "file_contexts.cc:[0-9]+ assertion failed: type_ == Type::kVyrFile");
  EXPECT_DEATH(static_cast<void>(special.inode()),
               "file_contexts.cc:[0-9]+ assertion failed: type_ == Type::kVyrFile");
}

TEST(FileContextsTest, AccessorsFailForObjectsTheVolumeNeverOpened) {
  CBFileInfo fileInfo(u"\\a");
  CBHandleInfo handleInfo(0x1, 1);
  // A fresh kit object has no user context yet, and a null kit object is answered with the same
  // failure instead of a crash.
  EXPECT_EQ(failureOf([&] { getFileContext(&fileInfo); }),
            "file context not allocated in callback");
  EXPECT_EQ(failureOf([&] { getFileContext(nullptr); }), "file context not allocated in callback");
  EXPECT_EQ(failureOf([&] { getHandleContext(&handleInfo); }),
            "handle context not allocated in callback");
  // No request is running here, so the lookup by mode turns to the file's handles. It therefore
  // fails over the missing file context, not over a handle context.
  EXPECT_EQ(failureOf([&] { getHandleContext(&fileInfo, 0x01); }),
            "file context not allocated in callback");

  WinVyrFileContext file(WinVyrFileContext::Type::kVyrFile);
  WinVyrHandleContext handle;
  fileInfo.set_UserContext(&file);
  handleInfo.set_UserContext(&handle);
  // Addresses are compared to show that the accessors return the very object stored as user
  // context, not a copy.
  EXPECT_EQ(&getFileContext(&fileInfo), &file);
  EXPECT_EQ(&getHandleContext(&handleInfo), &handle);
}

// A handle found by mode stays usable while another thread closes it, and
// the list holds while handles come and go beside the search.
TEST(FileContextsTest, HandlesFoundByModeOutliveAConcurrentClose) {
  WinVyrFileContext file(WinVyrFileContext::Type::kVyrFile);
  file.addHandle(handleWithMode(0x03));
  std::shared_ptr<WinVyrHandleContext> found = file.findHandle(0x02);
  // The result is the number of handles left in the list. The shared pointer in `found` keeps the
  // removed handle alive, so its mode can still be read afterwards.
  EXPECT_EQ(file.removeHandle(found->id()), 0u);
  EXPECT_EQ(found->mode(), 0x03);
  found.reset();

  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread searcher([&] {
    while (!done) {
      try {
        seen += file.findHandle(0x02)->mode() == 0x03;
      } catch (const Exception&) {
        // None open at this moment.
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto handle = handleWithMode(0x03);
    const std::uint64_t id = handle->id();
    file.addHandle(std::move(handle));
    file.addHandle(handleWithMode(0x01));
    // Two handles were added and one is taken out, so one is left. It has mode 0x01 and can't
    // satisfy the searcher's 0x02, so between here and the next round the search fails with the
    // exception caught above.
    EXPECT_EQ(file.removeHandle(id), 1u);
    file.clearHandles();
  }
  // The flag must be set before the join, or the searcher would loop on and the join would not
  // return.
  done = true;
  searcher.join();
  EXPECT_TRUE(file.handles().empty());
}

// Within a request the kit's handle wins; without one the file's handles are
// searched by mode, and the id says so.
TEST(FileContextsTest, TheRequestsOwnHandleComesFirst) {
  vyr_test::KitFixture fixture;
  CBFileInfo fileInfo(u"\\a");
  CBHandleInfo readerInfo(0x1, 1);
  CBHandleInfo writerInfo(0x2, 1);
  WinVyrFileContext file(WinVyrFileContext::Type::kVyrFile);
  file.addHandle(handleWithMode(0x01));
  file.addHandle(handleWithMode(0x02));
  // These references stay valid because `file` keeps both handles until the test ends.
  WinVyrHandleContext& reader = *file.handles().front();
  WinVyrHandleContext& writer = *file.handles().back();
  fileInfo.set_UserContext(&file);
  readerInfo.set_UserContext(&reader);
  writerInfo.set_UserContext(&writer);

  std::vector<std::uint64_t> chosen;
  std::vector<std::u16string> ids;
  CBFSConnectEvents events = vyr_test::idleEvents(false);
  events.OnFlushFile = [&](CBFSConnect* sender, CBFileInfo* info) {
    // The scope makes the sender's request handle reachable through currentRequestHandle while the
    // event runs. Without it both events below would fall back to the search by mode.
    CurrentRequestScope scope(sender);
    WinVyrHandleContext& handle = *getHandleContext(info, 0x02);
    chosen.push_back(handle.id());
    ids.push_back(handleIdText(handle, info));
  };
  fixture.kit().setEvents(std::move(events));
  InjectingKitBackend& backend = fixture.backend();
  // The event runs on behalf of the reader, whose mode 0x01 lacks the 0x02 asked for. The reader
  // is chosen all the same: the request's own handle is not checked against the mode.
  EXPECT_TRUE(
      backend.raiseAs(KitRequest{{}, &readerInfo}, &CBFSConnectEvents::OnFlushFile, &fileInfo)
          .ok());
  // Raised without a request handle, the same event searches the file for 0x02 and finds the
  // writer.
  EXPECT_TRUE(backend.raise(&CBFSConnectEvents::OnFlushFile, &fileInfo).ok());
  EXPECT_EQ(chosen, (std::vector<std::uint64_t>{reader.id(), writer.id()}));
  const std::u16string readerId = toWide(std::to_string(reader.id()));
  const std::u16string writerId = toWide(std::to_string(writer.id()));
  // The question mark marks an id that does not come from the request's handle but was found by
  // searching.
  EXPECT_EQ(ids, (std::vector<std::u16string>{readerId, writerId + u"?"}));
  // Outside a request there is no request handle.
  EXPECT_EQ(currentRequestHandle(), nullptr);
  // The mark depends on the request, not on the handle: the reader had a plain id inside its own
  // request and gets the question mark outside it.
  EXPECT_EQ(handleIdText(reader, &fileInfo), readerId + u"?");
}

}  // namespace
