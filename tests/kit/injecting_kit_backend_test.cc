/*
 * Each test builds a KitFixture, whose kit runs over an injecting backend, and works from both
 * sides. Through the kit it makes ordinary calls, some of which the backend has been told to fail,
 * and checks what state the kit keeps afterwards. Through the backend it raises events as requests
 * would, one at a time or on many threads, and checks what the handlers see and how their
 * exceptions come back as results. The last two tests follow file and handle objects from open to
 * close.
 */
#include "kit/injecting_kit_backend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "kit/kit_test_support.h"

namespace {

using vyr_test::idleEvents;
using vyr_test::KitFixture;

TEST(InjectingKitBackend, AnInjectedFailureHitsExactlyTheNthCall) {
  KitFixture f;
  // The arguments are the call's name, which occurrence fails, and the code and message to throw.
  // Only the third call fails: properties 0 and 1 are set before it, and the retry for property 2
  // succeeds without any clearing.
  f.backend().failCall("setVolumeProperty", 3, 5, "Access is denied");
  f.kit().setVolumeProperty(0, 257);
  f.kit().setVolumeProperty(1, 1);
  try {
    f.kit().setVolumeProperty(2, 7);
    FAIL() << "the third call succeeded";
  } catch (const ECBFSConnectError& e) {
    EXPECT_EQ(e.code(), 5);
    EXPECT_EQ(e.message(), "Access is denied");
  }
  EXPECT_EQ(f.kit().volumeProperty(2), 0) << "a failed operation changes nothing";
  f.kit().setVolumeProperty(2, 7);
  EXPECT_EQ(f.kit().volumeProperty(2), 7);
  // The failed call is recorded too: two successes, the failure and the retry make four.
  EXPECT_EQ(f.backend().callsNamed("setVolumeProperty").size(), 4u);
}

TEST(InjectingKitBackend, EveryCallCanFailUntilTheFailuresAreCleared) {
  KitFixture f;
  f.kit().setEvents(idleEvents(false));
  f.backend().failEveryCall("createStorage", ENOSPC, "no room");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(f.kit().createStorage(), ECBFSConnectError);
    EXPECT_FALSE(f.kit().storageExists());
  }
  // Dropped, not queued for later: the first notification recorded at the end of this test is the
  // one for \y.
  f.kit().notifyDirectoryChange(u"\\x", 6, false);  // nothing to notify yet
  f.backend().clearFailures();
  f.kit().createStorage();
  EXPECT_TRUE(f.kit().storageExists());

  // A failed deletion keeps the storage, and with it the notifications.
  f.backend().failCall("deleteStorage", 1, EIO, "stuck");
  EXPECT_THROW(f.kit().deleteStorage(false), ECBFSConnectError);
  EXPECT_TRUE(f.kit().storageExists());
  f.kit().notifyDirectoryChange(u"\\y", 6, false);
  // Notifications may reach the backend after the kit's call has returned, so the test waits for
  // one before reading the list.
  ASSERT_TRUE(f.backend().waitForNotifications(1, 10000));
  EXPECT_EQ(f.backend().notifications()[0].path, u"\\y");
}

TEST(InjectingKitBackend, EventsSeeTheirRequestAndReturnTheirCodes) {
  KitFixture f;
  CBFSConnectEvents events = idleEvents(false);
  std::optional<std::uint32_t> originator;
  CBHandleInfo* current = nullptr;
  // The request's originator and handle can be read only while its event runs, so the handler
  // copies them out for the checks below.
  events.OnFlushFile = [&](CBFSConnect* sender, CBFileInfo*) {
    originator = sender->originatorProcessId();
    current = sender->currentHandleInfo();
    sender->resetTimeout(2000);
  };
  events.OnGetVolumeId = [](CBFSConnect*, std::uint32_t& id) {
    if (id == 32) {
      throw ECBFSConnectError(32, "The file is in use");
    }
    if (id == 1) {
      throw std::runtime_error("broken");
    }
    throw 7;
  };
  f.mount(events);
  InjectingKitBackend& backend = f.backend();

  CBHandleInfo handle(0x1, 1);
  CBFileInfo file(u"\\a");
  EXPECT_TRUE(backend.raiseAs({4242, &handle}, &CBFSConnectEvents::OnFlushFile, &file).ok());
  EXPECT_EQ(originator, std::optional<std::uint32_t>(4242));
  EXPECT_EQ(current, &handle);
  // Raised without a request, the same handler must see neither value, which shows that nothing is
  // left over from the request with originator 4242.
  EXPECT_TRUE(backend.raise(&CBFSConnectEvents::OnFlushFile, nullptr).ok());
  EXPECT_EQ(originator, std::nullopt);
  EXPECT_EQ(current, nullptr);
  EXPECT_EQ(f.kit().originatorProcessId(), std::nullopt) << "outside any request";
  // One entry for each of the two flush events raised above.
  EXPECT_EQ(backend.timeoutResets(), (std::vector<std::int32_t>{2000, 2000}));

  struct Case {
    std::uint32_t thrown;
    std::int32_t code;
    std::string text;
  };
  // The kit's own exception keeps its code and text. A standard exception, for id 1, becomes an
  // internal error with its what() as text. Anything else, here the int thrown for id 2, becomes
  // an internal error without text.
  for (const Case& c : {Case{32, 32, "The file is in use"}, Case{1, kEventInternalError, "broken"},
                        Case{2, kEventInternalError, ""}}) {
    std::uint32_t id = c.thrown;
    KitEventResult result = backend.raise(&CBFSConnectEvents::OnGetVolumeId, id);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.text, c.text);
    EXPECT_FALSE(result.ok());
  }
  // idleEvents(false) leaves the lock handlers unset, so the backend reports the event as
  // unhandled instead of calling an empty function.
  KitEventResult unhandled = backend.raise(&CBFSConnectEvents::OnLockFile, &file, &handle,
                                           std::uint64_t{0}, std::uint64_t{1}, 1, 1);
  EXPECT_FALSE(unhandled.handled);
}

TEST(InjectingKitBackend, EventsOnManyThreadsEachSeeTheirOwnRequest) {
  KitFixture f;
  CBFSConnectEvents events = idleEvents(false);
  events.OnReadFile = [](CBFSConnect* sender, CBFileInfo*, std::int64_t position, void*,
                         std::uint32_t, std::uint32_t& bytesRead) {
    // Gives the other threads a chance to enter their own events before the originator is read, so
    // that one shared between threads would show up as a mismatch.
    std::this_thread::yield();
    if (sender->originatorProcessId() != static_cast<std::uint32_t>(position)) {
      throw ECBFSConnectError(87, "another request's originator");
    }
    bytesRead = static_cast<std::uint32_t>(position);
  };
  f.mount(events);
  CBFileInfo file(u"\\a");
  std::vector<std::uint32_t> bytesRead(8);
  // Thread i passes i + 100 both as originator and as position, so thread 3 must see originator
  // 103 and report 103 bytes. Each thread writes only its own element of bytesRead, so the vector
  // needs no lock.
  std::vector<KitEventResult> results = f.backend().onThreads(8, [&](std::size_t i) {
    return f.backend().raiseAs({static_cast<std::uint32_t>(i + 100), nullptr},
                               &CBFSConnectEvents::OnReadFile, &file,
                               static_cast<std::int64_t>(i + 100), nullptr, 10u, bytesRead[i]);
  });
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].ok()) << results[i].text;
    EXPECT_EQ(bytesRead[i], i + 100);
  }
}

TEST(InjectingKitBackend, KitObjectsLiveFromOpenToClose) {
  KitFixture f;
  CBFSConnectEvents events = idleEvents(false);
  std::vector<std::string> seen;
  int contexts = 0;
  events.OnCreateFile = [&](CBFSConnect* sender, const char16_t*, std::uint32_t desiredAccess,
                            std::uint32_t, std::uint32_t, CBFileInfo* file, CBHandleInfo* handle) {
    // The log holds the desired access, the original desired access and the create disposition, in
    // that order; the whole sequence is compared at the end.
    seen.push_back("create " + std::to_string(desiredAccess) + " " +
                   std::to_string(handle->get_OriginalDesiredAccess()) + " " +
                   std::to_string(handle->get_CreateDisposition()));
    EXPECT_EQ(sender->currentHandleInfo(), handle);
    file->set_UserContext(&contexts);
    handle->set_UserContext(&contexts);
  };
  events.OnOpenFile = [&](CBFSConnect*, const char16_t* name, std::uint32_t desiredAccess,
                          std::uint32_t, std::uint32_t, CBFileInfo* file, CBHandleInfo* handle) {
    seen.push_back("open " + std::to_string(desiredAccess) + " " +
                   std::to_string(handle->get_OriginalDesiredAccess()) + " " +
                   std::to_string(handle->get_CreateDisposition()));
    // Thrown before the context checks, which hold only for a file that the create handler has
    // already marked.
    if (std::u16string(name) == u"\\missing") {
      throw ECBFSConnectError(2, "File not found");
    }
    EXPECT_EQ(file->get_UserContext(), &contexts) << "the file's object is shared";
    EXPECT_EQ(handle->get_UserContext(), nullptr) << "each handle gets its own";
  };
  events.OnCloseFile = [&](CBFSConnect* sender, CBFileInfo* file, CBHandleInfo* handle) {
    EXPECT_EQ(sender->currentHandleInfo(), handle);
    seen.push_back("close " + std::string(file->get_UserContext() ? "with" : "without"));
  };
  f.mount(events);
  InjectingKitBackend& backend = f.backend();

  KitOpenResult first = backend.open(u"\\a", {.create = true, .desiredAccess = 3});
  ASSERT_TRUE(first.result.ok());
  // Here the two access values differ, giving "open 3 4 1"; the creation left the original one out
  // and logs 3 for both.
  KitOpenResult second =
      backend.open(u"\\a", {.desiredAccess = 3, .originalDesiredAccess = 4, .originator = 9});
  ASSERT_TRUE(second.result.ok());
  EXPECT_EQ(second.handle.file, first.handle.file);
  EXPECT_NE(second.handle.handle, first.handle.handle);
  EXPECT_EQ(second.handle.file->get_FileName(), std::u16string(u"\\a"));

  // A failed open hands out no objects and leaves none behind for the name, and no close event
  // follows it in the log.
  KitOpenResult missing = backend.open(u"\\missing", {.desiredAccess = 1});
  EXPECT_EQ(missing.result.code, 2);
  EXPECT_EQ(missing.handle.file, nullptr);
  EXPECT_EQ(backend.openFile(u"\\missing"), nullptr);

  EXPECT_TRUE(backend.cleanup(first.handle).ok());
  EXPECT_TRUE(backend.close(first.handle).ok());
  EXPECT_EQ(backend.openFile(u"\\a"), second.handle.file) << "a handle of the file is open";
  EXPECT_TRUE(backend.close(second.handle).ok());
  EXPECT_EQ(backend.openFile(u"\\a"), nullptr);
  // Both closes still find the context set at creation, since the file's object lasts until its
  // last handle is closed.
  EXPECT_EQ(seen, (std::vector<std::string>{"create 3 3 2", "open 3 4 1", "open 1 1 1",
                                            "close with", "close with"}));
}

TEST(InjectingKitBackend, OpensOfOneFileOnManyThreadsShareItsObject) {
  KitFixture f;
  CBFSConnectEvents events = idleEvents(false);
  int opened = 0;  // guarded by the file's mutex, which the kit holds
  events.OnOpenFile = [&](CBFSConnect*, const char16_t*, std::uint32_t, std::uint32_t,
                          std::uint32_t, CBFileInfo* file, CBHandleInfo*) {
    // Whichever thread comes first marks the object; the others must find it marked.
    if (file->get_UserContext() == nullptr) {
      file->set_UserContext(&opened);
    }
    ++opened;
  };
  f.mount(events);
  std::vector<KitHandle> handles(8);
  f.backend().onThreads(8, [&](std::size_t i) {
    KitOpenResult result = f.backend().open(u"\\shared", {.desiredAccess = 1});
    handles[i] = result.handle;
    return result.result;
  });
  // Read without the lock, as onThreads has returned and its threads are done. Eight means that no
  // open was skipped and no increment lost.
  EXPECT_EQ(opened, 8);
  for (const KitHandle& handle : handles) {
    EXPECT_EQ(handle.file, handles[0].file);
    f.backend().close(handle);
  }
  EXPECT_EQ(f.backend().openFile(u"\\shared"), nullptr);
}

}  // namespace
