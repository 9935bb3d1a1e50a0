#include "kit/fuse_sessions.h"

#define FUSE_USE_VERSION 314

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/logger.h"
#include "core/text_conversion.h"
#include "kit/cbfs_connect.h"
#include "kit/fuse_device_io.h"
#include "kit/fuse_open_files.h"
#include "kit/fuse_operations.h"
#include "kit/fuse_requests.h"
#include "kit/mount_point.h"

extern char** environ;

namespace {

// How long an unmount waits for the loop of a mount that went to end.
constexpr std::chrono::milliseconds kDetachedLetGoTime{500};

[[noreturn]] void fail(int code, const std::string& message) {
  throw ECBFSConnectError(code, message);
}

// A value for a -o option list, where "," separates and "\" escapes.
std::string optionValue(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == ',' || c == '\\') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

// Ends the mount's kernel side without closing the session's device, so the
// loop's threads see the end of the connection and none of them can reach a
// descriptor number that something else has taken meanwhile. `lazy` detaches
// the mount even while it is in use (files still open on it keep being
// served until they are closed); otherwise a mount in use stays, and the
// result says so. True when the mount is gone.
bool unmountPath(const std::string& path, bool lazy) {
  if (::geteuid() == 0) {
    if (::umount2(path.c_str(), lazy ? MNT_DETACH : 0) == 0 || errno == EINVAL || errno == ENOENT) {
      return true;
    }
    if (errno != EBUSY) {
      getLogger().log(kWarning) << "Unmounting " << path << " failed: " << systemErrorText(errno);
    }
    return false;
  }
  std::vector<const char*> argv = {"fusermount3", "-u", "-q"};
  if (lazy) {
    argv.push_back("-z");
  }
  argv.insert(argv.end(), {"--", path.c_str(), nullptr});
  pid_t child = 0;
  int error = ::posix_spawnp(&child, "fusermount3", nullptr, nullptr,
                             const_cast<char**>(argv.data()), environ);
  if (error != 0) {
    getLogger().log(kWarning) << "Unmounting " << path
                              << " failed: fusermount3: " << systemErrorText(error);
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The device of the FUSE mount on `path`, "major:minor" as
// /proc/self/mountinfo lists it; its minor number is the connection's.
std::optional<std::string> deviceOf(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  std::optional<std::string> found;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, target;
    fields >> id >> parent >> device >> root >> target;
    // Blanks and backslashes in mount points are written as octal escapes.
    std::string unescaped;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == '\\' && i + 3 < target.size()) {
        unescaped += static_cast<char>(std::stoi(target.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += target[i];
      }
    }
    if (unescaped == path && device.find(':') != std::string::npos) {
      found = device;
    }
  }
  return found;
}

// Fails every request of the connection that is still waiting and every later
// one, as when the serving process dies: what is still open on the mount stops
// waiting for a session that is going. Root forces the unmount, which aborts
// the connection; others abort it through the FUSE control file system, where
// that is mounted.
void abortConnection(const std::string& path, std::optional<unsigned> connection) {
  // A detached mount is no longer at its path: only its connection reaches it.
  if (::geteuid() == 0) {
    if (::umount2(path.c_str(), MNT_FORCE) == 0 || errno == EBUSY) {
      return;
    }
  }
  if (connection) {
    constexpr long kControlMagic = 0x65735543;
    const std::string connections = "/sys/fs/fuse/connections";
    struct statfs control {};
    if (::statfs(connections.c_str(), &control) == 0 && control.f_type == kControlMagic) {
      // Without the file the connection has gone already.
      std::ofstream(connections + "/" + std::to_string(*connection) + "/abort") << "1";
      return;
    }
  }
  getLogger().log(kWarning) << "The FUSE connection of " << path
                            << " cannot be aborted; the session ends when its files are closed";
}

}  // namespace

FuseSessions::FuseSessions(FuseRequests& requests, FuseOpenFiles& files, FuseOperations& operations)
    : requests_(requests),
      files_(files),
      operations_(operations),
      checker_([this] { runChecks(); }) {}

FuseSessions::~FuseSessions() {
  {
    MutexLock lock(checksMutex_);
    stopping_ = true;
    checks_.clear();
  }
  checksChanged_.notify_all();
  checker_.join();
}

void FuseSessions::enqueueCheck(Check check) {
  {
    MutexLock lock(checksMutex_);
    // Once is enough for a name that changed again before it was asked of.
    for (const Check& queued : checks_) {
      if (queued.nodes == check.nodes && queued.node == check.node) {
        return;
      }
    }
    checks_.push_back(std::move(check));
  }
  checksChanged_.notify_all();
}

void FuseSessions::runChecks() {
  MutexLock lock(checksMutex_);
  for (;;) {
    while (!stopping_ && checks_.empty()) {
      checksChanged_.wait(lock.native());
    }
    if (stopping_) {
      return;
    }
    Check check = std::move(checks_.front());
    checks_.pop_front();
    lock.unlock();
    try {
      check.nodes->operations().checkName(*check.nodes, check.node);
    } catch (const std::exception& e) {
      getLogger().log(kWarning) << "Checking a changed name failed: " << e.what();
    } catch (...) {
      getLogger().log(kWarning) << "Checking a changed name failed";
    }
    check.nodes.reset();
    lock.lock();
  }
}

void FuseSessions::add(const std::u16string& point) {
  std::string text = toNarrow(point);
  std::vector<std::string> fields;
  for (std::size_t begin = 0;;) {
    std::size_t end = text.find(';', begin);
    fields.push_back(text.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) {
      break;
    }
    begin = end + 1;
  }
  if (fields.size() != 3 || fields[0].empty()) {
    fail(EINVAL, "Invalid mounting point '" + text + "': expected mount point;server;volume");
  }
  const std::string mountPath = localMountPath(fields[0]);
  struct stat info {};
  if (::stat(mountPath.c_str(), &info) != 0) {
    int error = errno;
    fail(error, "Mount point " + mountPath + ": " + systemErrorText(error));
  }
  if (!S_ISDIR(info.st_mode)) {
    fail(ENOTDIR, "Mount point " + mountPath + ": " + systemErrorText(ENOTDIR));
  }
  {
    MutexLock lock(mutex_);
    for (const auto& session : sessions_) {
      if (!session->ended && session->mountPath == mountPath) {
        fail(EBUSY, "Mount point " + mountPath + " is mounted already");
      }
    }
  }

  std::string subtype = requests_.kit().fileSystemName();
  std::string options = "fsname=" + optionValue(fields[1] + ":" + fields[2]) +
                        ",subtype=" + optionValue(subtype.empty() ? "VYR" : subtype) +
                        ",max_read=" + std::to_string(FuseOperations::kMaxRequestBytes);
  std::string program = "vyr";
  std::string dashO = "-o";
  char* argv[] = {program.data(), dashO.data(), options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  const CBFSConnectEvents& events = requests_.kit().events();
  fuse_lowlevel_ops ops = FuseOperations::table(events.OnLockFile && events.OnUnlockFile);
  auto session = std::make_unique<Session>();
  session->point = point;
  session->mountPath = mountPath;
  session->nodes = std::make_shared<FuseNodes>(operations_);
  session->fuse = fuse_session_new(&args, &ops, sizeof ops, session->nodes.get());
  fuse_opt_free_args(&args);
  if (session->fuse == nullptr) {
    fail(EINVAL, "FUSE session for " + mountPath + " could not be created");
  }
  session->nodes->setSession(session->fuse);
  if (fuse_session_mount(session->fuse, mountPath.c_str()) != 0) {
    fuse_session_destroy(session->fuse);
    fail(EIO, "Mounting " + mountPath + " failed");
  }
  if (fuse_session_custom_io(session->fuse, &FuseDeviceIo::io(), fuse_session_fd(session->fuse)) !=
      0) {
    fuse_session_unmount(session->fuse);
    fuse_session_destroy(session->fuse);
    fail(EIO, "Mounting " + mountPath + " failed");
  }
  // The loop's threads wait for the device's requests and then take one
  // without blocking: one that another thread took first must not keep a
  // thread waiting for its turn (`FuseOperations::io`).
  const int fd = fuse_session_fd(session->fuse);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    fuse_session_unmount(session->fuse);
    fuse_session_destroy(session->fuse);
    fail(EIO, "Mounting " + mountPath + " failed");
  }
  if (const std::optional<std::string> device = deviceOf(mountPath)) {
    session->connection = static_cast<unsigned>(std::stoul(device->substr(device->find(':') + 1)));
    session->nodes->readAhead().setDevice(*device);
  }
  Session* running = session.get();
  running->loop = std::thread([running] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, FuseOperations::kMaxLoopThreads);
    // Idle threads are kept, as many as may run. libfuse's own default for
    // that ("no limit") makes it log an invalid-value error at every mount.
    fuse_loop_cfg_set_idle_threads(config, FuseOperations::kMaxLoopThreads);
    int result = fuse_session_loop_mt(running->fuse, config);
    fuse_loop_cfg_destroy(config);
    // An aborted connection ends a session whose files were closed after it
    // had been detached.
    if (result != 0 && result != -ECONNABORTED && result != ECONNABORTED) {
      getLogger().log(kWarning) << "FUSE session on " << running->mountPath
                                << " ended: " << systemErrorText(result < 0 ? -result : result);
    }
    running->ended = true;
  });
  MutexLock lock(mutex_);
  sessions_.push_back(std::move(session));
}

std::int32_t FuseSessions::count() {
  MutexLock lock(mutex_);
  return static_cast<std::int32_t>(std::count_if(
      sessions_.begin(), sessions_.end(), [](const auto& session) { return !session->ended; }));
}

void FuseSessions::remove(std::int32_t index) {
  std::unique_ptr<Session> session;
  {
    MutexLock lock(mutex_);
    std::int32_t position = 0;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if ((*it)->ended) {
        continue;
      }
      if (position++ == index) {
        session = std::move(*it);
        sessions_.erase(it);
        break;
      }
    }
  }
  // The kit checked the index, but the session may have ended from outside.
  if (!session) {
    throw ECBFSConnectError(EINVAL);
  }
  // A mount in use stays where it is, served, until its files are closed (a
  // session thread's call must not wait for them): the unmount of the media
  // tries again, reaps it once it is gone, or ends it by force.
  unmountPath(session->mountPath, false);
  MutexLock lock(mutex_);
  parked_.push_back(std::move(session));
}

void FuseSessions::end(std::unique_ptr<Session> session, bool force) {
  // The loop ends once the kernel has let go of the connection: at once
  // without open files, else when the last one closes, or now when forced.
  if (force && !session->ended) {
    abortConnection(session->mountPath, session->connection);
  }
  unmountPath(session->mountPath, true);
  if (FuseRequests::serving()) {
    // The loop cannot end while this request is being served.
    MutexLock lock(mutex_);
    parked_.push_back(std::move(session));
    return;
  }
  reapOne(std::move(session));
}

void FuseSessions::reapOne(std::unique_ptr<Session> session) {
  if (session->loop.joinable()) {
    session->loop.join();
  }
  // The kernel drops the releases still pending when a connection ends: the
  // handles they were for are closed here, so the volume lets go of them,
  // with those kept for retries of opens that never came.
  for (std::unique_ptr<FuseHandle>& kept : session->nodes->retries().takeAll()) {
    files_.closeHandle(std::move(kept));
  }
  files_.closeHandlesOf(session->fuse);
  {
    // The session's names are asked of no more.
    MutexLock lock(checksMutex_);
    std::erase_if(checks_, [&](const Check& check) { return check.nodes == session->nodes; });
  }
  // Waits for an invalidation that still uses the session's objects.
  session->nodes->detachSession();
  { MutexLock delivery(deliveryMutex_); }
  fuse_session_unmount(session->fuse);
  fuse_session_destroy(session->fuse);
  session->fuse = nullptr;
  session->nodes.reset();
}

void FuseSessions::reap(bool all) {
  std::vector<std::unique_ptr<Session>> ended;
  std::vector<std::unique_ptr<Session>> running;
  std::vector<std::unique_ptr<Session>> detached;
  {
    MutexLock lock(mutex_);
    // A detached session whose files are still open is ended by force, or
    // stays parked; never by a request's thread, which its loop runs.
    const bool force = all && !FuseRequests::serving();
    for (auto& session : parked_) {
      (session->ended || force ? ended : detached).push_back(std::move(session));
    }
    parked_ = std::move(detached);
    detached.clear();
    for (auto& session : sessions_) {
      (session->ended ? ended : running).push_back(std::move(session));
    }
    sessions_.clear();
    if (!all) {
      sessions_ = std::move(running);
      running.clear();
    }
  }
  for (auto& session : running) {
    end(std::move(session), true);
  }
  for (auto& session : ended) {
    if (!session->ended) {
      // Left in use: what is still open on it fails from now on.
      abortConnection(session->mountPath, session->connection);
      unmountPath(session->mountPath, true);
    }
    reapOne(std::move(session));
  }
}

void FuseSessions::unmount(bool force) {
  if (!force) {
    if (count() > 0) {
      throw ECBFSConnectError(EBUSY, "The volume is still mounted");
    }
    // Mounts left in use go once nothing uses them any more; the loop of one
    // that went takes a moment to see it.
    std::vector<std::string> leftInUse;
    {
      MutexLock lock(mutex_);
      for (const auto& session : parked_) {
        if (!session->ended) {
          leftInUse.push_back(session->mountPath);
        }
      }
    }
    for (const std::string& path : leftInUse) {
      unmountPath(path, false);
    }
    const auto letGo = std::chrono::steady_clock::now() + kDetachedLetGoTime;
    std::vector<struct fuse_session*> inUse;
    for (;;) {
      inUse.clear();
      {
        MutexLock lock(mutex_);
        for (const auto& session : parked_) {
          if (!session->ended) {
            inUse.push_back(session->fuse);
          }
        }
      }
      if (inUse.empty() || std::chrono::steady_clock::now() >= letGo) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!inUse.empty()) {
      const std::size_t open = files_.handleCount(inUse);
      throw ECBFSConnectError(EBUSY,
                              "The mount is still in use: " + std::to_string(open) +
                                  (open == 1 ? " open file" : " open files") +
                                  (open == 0 ? " (a working directory in it, perhaps)" : ""));
    }
  }
  reap(force);
}

void FuseSessions::deliverDirectoryChange(const KitDirectoryChange& change) {
  const bool entryChanged = change.action == CBFSConnect::kDirectoryChangeAdded ||
                            change.action == CBFSConnect::kDirectoryChangeRemoved;
  if (change.action == CBFSConnect::kDirectoryChangeRemoved) {
    files_.forgetName(change.path);
  }
  MutexLock delivery(deliveryMutex_);
  std::vector<std::shared_ptr<FuseNodes>> targets;
  {
    MutexLock lock(mutex_);
    for (const auto& session : sessions_) {
      if (!session->ended) {
        targets.push_back(session->nodes);
      }
    }
  }
  auto check = [&](int result) {
    // ENOENT: the kernel holds nothing of it, so nothing is stale.
    if (result != 0 && result != -ENOENT) {
      throw ECBFSConnectError(
          -result, "Invalidating " + toNarrow(change.path) + ": " + systemErrorText(-result));
    }
  };
  for (const std::shared_ptr<FuseNodes>& nodes : targets) {
    std::optional<FuseNodes::Resolved> place = nodes->resolve(change.path);
    if (!place) {
      continue;
    }
    if (entryChanged && place->parent != 0) {
      const std::string name = toNarrow(place->name);
      check(fuse_lowlevel_notify_inval_entry(nodes->session(), place->parent, name.c_str(),
                                             name.size()));
      check(fuse_lowlevel_notify_inval_inode(nodes->session(), place->parent, 0, 0));
      if (place->node != 0 && (nodes->heldOpen(place->node) || nodes->directory(place->node))) {
        // A file held open here, or a folder that the kernel holds (a
        // program's working folder, a descriptor of it, or a folder on the
        // way to one), whose name went (removed, moved, or another file
        // renamed over it) loses it now: its descriptors show a link count
        // of 0, and no name relative to the folder reaches what its old path
        // leads to now. The volume is asked, away from this delivery: the
        // change may be older than what the name leads to now.
        enqueueCheck(Check{nodes, place->node});
      }
    } else if (place->node != 0) {
      check(fuse_lowlevel_notify_inval_inode(nodes->session(), place->node, 0, 0));
    }
  }
}
