#include "kit/fuse_record_locks.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "core/logger.h"
#include "core/text_conversion.h"
#include "kit/fuse_requests.h"

namespace {

// How often a waiting lock request looks whether its issuer gave up.
constexpr std::chrono::milliseconds kInterruptPoll{50};

}  // namespace

std::optional<FuseRecordLocks::Conflict> FuseRecordLocks::conflicting(CBFileInfo* file,
                                                                      const Owner& owner,
                                                                      const RecordLock& wanted) {
  auto locks = locks_.find(file);
  if (locks == locks_.end()) {
    return std::nullopt;
  }
  for (const auto& [other, held] : locks->second) {
    if (other == owner) {
      continue;
    }
    for (const RecordLock& range : held.held) {
      if (overlaps(range, wanted.start, wanted.end) && (range.exclusive || wanted.exclusive)) {
        return Conflict{other, held.pid, range, closing_.count(held.carrier) != 0};
      }
    }
  }
  return std::nullopt;
}

bool FuseRecordLocks::waitsFor(const Owner& waiter, const Owner& holder) {
  std::vector<Owner> pending{waiter};
  std::set<Owner> seen{waiter};
  while (!pending.empty()) {
    const Owner current = pending.back();
    pending.pop_back();
    if (current == holder) {
      return true;
    }
    auto [first, last] = waits_.equal_range(current);
    for (auto wait = first; wait != last; ++wait) {
      if (seen.insert(wait->second).second) {
        pending.push_back(wait->second);
      }
    }
  }
  return false;
}

int FuseRecordLocks::change(FuseHandle& handle, const Owner& owner,
                            std::optional<RecordLock> wanted, std::uint64_t start,
                            std::uint64_t end, bool wait) {
  CBFileInfo* const file = handle.file;
  FuseHandle* carrier = nullptr;
  std::vector<RecordLock> held;
  {
    MutexLock lock(mutex_);
    // What the owner waits for, while it waits here.
    std::optional<std::multimap<Owner, Owner>::iterator> waitingFor;
    int refusal = 0;
    for (;;) {
      auto& owners = locks_[file];
      auto mine = owners.find(owner);
      const bool busy = mine != owners.end() && mine->second.busy;
      std::optional<Conflict> conflict;
      if (!busy && wanted) {
        conflict = conflicting(file, owner, *wanted);
      }
      if (!busy && !conflict) {
        break;
      }
      // A released handle's ranges are as good as gone: their close is
      // waited for, whether or not the request waits.
      const bool closing = conflict && conflict->closing;
      if (!busy && !closing && !wait) {
        refusal = -EAGAIN;
        break;
      }
      if (FuseRequests::interrupted()) {
        refusal = -EINTR;
        break;
      }
      if (conflict && !closing) {
        // A process that waits for one that waits for it, directly or
        // through others, would wait for ever. (flock has no such check.)
        if (!owner.flock && waitsFor(conflict->owner, owner)) {
          refusal = -EDEADLK;
          break;
        }
        if (!waitingFor) {
          waitingFor = waits_.emplace(owner, conflict->owner);
        }
        (*waitingFor)->second = conflict->owner;
      }
      changed_.wait_for(lock.native(), kInterruptPoll);
    }
    if (waitingFor) {
      waits_.erase(*waitingFor);
    }
    if (refusal != 0) {
      return refusal;
    }
    auto& owners = locks_[file];
    auto mine = owners.find(owner);
    if (mine == owners.end()) {
      if (!wanted) {
        // Nothing of the owner's to unlock (a close, most often).
        if (owners.empty()) {
          locks_.erase(file);
        }
        return 0;
      }
      mine = owners.emplace(owner, OwnerLocks{&handle}).first;
    }
    OwnerLocks& locks = mine->second;
    if (wanted) {
      if (std::optional<std::uint32_t> pid = FuseRequests::issuer()) {
        locks.pid = *pid;
      }
    }
    locks.busy = true;
    carrier = locks.carrier;
    held = locks.held;
  }
  const std::vector<RecordLockStep> steps =
      wanted ? planRecordLock(held, *wanted) : planRecordUnlock(held, start, end);
  int result = 0;
  try {
    result = carrySteps(*carrier, held, steps, wait);
  } catch (...) {
    result = -EIO;
  }
  {
    MutexLock lock(mutex_);
    auto& owners = locks_[file];
    auto mine = owners.find(owner);
    mine->second.busy = false;
    mine->second.held = std::move(held);
    if (mine->second.held.empty()) {
      owners.erase(mine);
    }
    if (owners.empty()) {
      locks_.erase(file);
    }
  }
  changed_.notify_all();
  return result;
}

int FuseRecordLocks::carryStep(FuseHandle& carrier, const RecordLockStep& step, bool wait) {
  using Role = RecordLockStep::Role;
  const std::uint64_t length = step.range.end - step.range.start;
  if (!step.isLock()) {
    return requests_.raise(carrier.info.get(), &CBFSConnectEvents::OnUnlockFile, carrier.file,
                           carrier.info.get(), step.range.start, length);
  }
  // What the owner held already is waited for; a part the owner's own ranges
  // cover cannot be refused but by a race.
  const bool waits = step.role == Role::kRestore ||
                     ((step.role == Role::kNew || step.role == Role::kChange) && wait);
  return requests_.raise(carrier.info.get(), &CBFSConnectEvents::OnLockFile, carrier.file,
                         carrier.info.get(), step.range.start, length,
                         std::int32_t{step.range.exclusive}, std::int32_t{!waits});
}

int FuseRecordLocks::carrySteps(FuseHandle& carrier, std::vector<RecordLock>& held,
                                const std::vector<RecordLockStep>& steps, bool wait) {
  using Role = RecordLockStep::Role;
  auto lost = [&](const RecordLockStep& step, int error) {
    getLogger().log(kWarning) << "A record lock of " << toNarrow(carrier.file->get_FileName())
                              << " over [" << step.range.start << ", " << step.range.end
                              << ") could not be locked again and is lost: "
                              << systemErrorText(-error);
  };
  std::vector<RecordLockStep> done;
  int result = 0;
  for (const RecordLockStep& step : steps) {
    int error = carryStep(carrier, step, wait);
    if (error == 0 || !step.isLock()) {
      // An unlock that failed is forgotten all the same: the volume drops
      // what the handle still holds when it is closed.
      applyRecordLockStep(held, step);
      done.push_back(step);
      if (result == 0) {
        result = error;
      }
      continue;
    }
    if (step.role == Role::kRestore) {
      lost(step, error);
      if (result == 0) {
        result = error;
      }
      continue;
    }
    // Refused: what was done is taken back, so the owner holds what it held.
    for (auto back = done.rbegin(); back != done.rend(); ++back) {
      const RecordLockStep inverse = inverseOf(*back);
      const int undone = carryStep(carrier, inverse, wait);
      if (undone == 0 || !inverse.isLock()) {
        applyRecordLockStep(held, inverse);
      } else {
        lost(inverse, undone);
      }
    }
    return FuseRequests::interrupted() ? -EINTR : error;
  }
  return result;
}

int FuseRecordLocks::test(FuseHandle& handle, const Owner& owner, const RecordLock& wanted,
                          struct flock& lock) {
  auto describe = [&](short type, const RecordLock& range, std::uint32_t pid) {
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(range.start);
    lock.l_len = range.end == kEndOfEveryFile ? 0 : static_cast<off_t>(range.end - range.start);
    lock.l_pid = static_cast<pid_t>(pid);
  };
  std::vector<RecordLock> own;
  {
    MutexLock guard(mutex_);
    for (;;) {
      std::optional<Conflict> held = conflicting(handle.file, owner, wanted);
      if (!held) {
        break;
      }
      if (!held->closing) {
        describe(held->range.exclusive ? F_WRLCK : F_RDLCK, held->range, held->pid);
        return 0;
      }
      if (FuseRequests::interrupted()) {
        return -EINTR;
      }
      changed_.wait_for(guard.native(), kInterruptPoll);
    }
    if (auto locks = locks_.find(handle.file); locks != locks_.end()) {
      if (auto mine = locks->second.find(owner); mine != locks->second.end()) {
        own = mine->second.held;
      }
    }
  }
  // Other clients: the volume has no question for the holder of a range,
  // so each part the owner does not hold is locked at once and given back.
  auto tryRange = [&](const RecordLock& range, bool& taken) {
    int error = requests_.raise(handle.info.get(), &CBFSConnectEvents::OnLockFile, handle.file,
                                handle.info.get(), range.start, range.end - range.start,
                                std::int32_t{range.exclusive}, std::int32_t{1});
    taken = error == -EAGAIN;
    if (error != 0) {
      return taken ? 0 : error;
    }
    return requests_.raise(handle.info.get(), &CBFSConnectEvents::OnUnlockFile, handle.file,
                           handle.info.get(), range.start, range.end - range.start);
  };
  for (RecordLock part : uncoveredParts(own, wanted.start, wanted.end)) {
    part.exclusive = wanted.exclusive;
    bool taken = false;
    if (int error = tryRange(part, taken)) {
      return error;
    }
    if (!taken) {
      continue;
    }
    // Held by another client: shared when a shared lock would still be
    // granted.
    bool exclusive = true;
    if (wanted.exclusive) {
      RecordLock shared = part;
      shared.exclusive = false;
      if (int error = tryRange(shared, exclusive)) {
        return error;
      }
    }
    describe(exclusive ? F_WRLCK : F_RDLCK, part, 0);
    return 0;
  }
  lock.l_type = F_UNLCK;
  return 0;
}

void FuseRecordLocks::closing(const FuseHandle* handle) {
  MutexLock lock(mutex_);
  closing_.insert(handle);
}

void FuseRecordLocks::awaitCarriedIdle(const FuseHandle& handle, MutexLock& lock) {
  for (;;) {
    auto locks = locks_.find(handle.file);
    if (locks == locks_.end() ||
        std::none_of(locks->second.begin(), locks->second.end(), [&](const auto& each) {
          return each.second.carrier == &handle && each.second.busy;
        })) {
      return;
    }
    changed_.wait(lock.native());
  }
}

void FuseRecordLocks::forgetCarriedBy(const FuseHandle& handle) {
  if (auto locks = locks_.find(handle.file); locks != locks_.end()) {
    std::erase_if(locks->second, [&](const auto& each) { return each.second.carrier == &handle; });
    if (locks->second.empty()) {
      locks_.erase(locks);
    }
  }
  closing_.erase(&handle);
}

void FuseRecordLocks::dropCarriedBy(FuseHandle& handle) {
  {
    MutexLock lock(mutex_);
    awaitCarriedIdle(handle, lock);
    forgetCarriedBy(handle);
  }
  changed_.notify_all();
}

void FuseRecordLocks::unlockCarriedBy(FuseHandle& handle) {
  // What each owner holds through the handle, kept busy meanwhile; the
  // handle is no request's any more, and a request that meets its ranges
  // waits for them as for any closing handle's.
  std::vector<std::vector<RecordLock>> carried;
  {
    MutexLock lock(mutex_);
    awaitCarriedIdle(handle, lock);
    if (auto locks = locks_.find(handle.file); locks != locks_.end()) {
      for (auto& [owner, held] : locks->second) {
        if (held.carrier == &handle) {
          held.busy = true;
          carried.push_back(held.held);
        }
      }
    }
  }
  for (std::vector<RecordLock>& held : carried) {
    try {
      carrySteps(handle, held, planRecordUnlock(held, 0, kEndOfEveryFile), false);
    } catch (...) {
      // What an unlock left, the volume drops with its handle's close.
    }
  }
  {
    MutexLock lock(mutex_);
    forgetCarriedBy(handle);
  }
  changed_.notify_all();
}
