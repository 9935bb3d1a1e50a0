/*
 * Checks arguments and the order of calls for a mounted volume, then hands the work to a
 * KitBackend; refusals are errno codes thrown as ECBFSConnectError. The order is createStorage,
 * mountMedia, addMountingPoint, and back through unmountMedia to deleteStorage. State is tested
 * under mutex_, the backend is called without it, and the new value is stored under it afterwards,
 * so a backend call that throws leaves the stored value alone. Directory changes go through a
 * KitNotifier that createStorage makes and deleteStorage takes down. Name masks are matched here
 * without the backend.
 */
#include "kit/cbfs_connect.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "kit/kit_notifier.h"

namespace {

[[noreturn]] void refuse(std::int32_t code) { throw ECBFSConnectError(code); }

std::size_t characterCount(const std::string& utf8) {
  std::size_t count = 0;
  for (char c : utf8) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is 0xC3 0xA9, and
    // only 0xC3 adds one.
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  return count;
}

// Code points folded to one case, so that "ABC" and "abc" compare equal.
std::vector<UChar32> foldedCodePoints(std::u16string_view text) {
  std::vector<UChar32> result;
  result.reserve(text.size());
  const char16_t* units = text.data();
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t next = 0; next < length;) {
    UChar32 c;
    // Advances next by one or two units, so a surrogate pair becomes one code point and a single
    // "?" matches it.
    U16_NEXT(units, next, length, c);
    // Simple folding maps one code point to one, which keeps positions in name and mask
    // comparable.
    result.push_back(u_foldCase(c, U_FOLD_CASE_DEFAULT));
  }
  return result;
}

// The plain wildcard match; on a mismatch after a "*" it lets that star take
// one more character and tries again, which never needs more than one star's
// worth of backtracking.
bool wildcardMatch(const std::vector<UChar32>& name, std::size_t nameEnd,
                   const std::vector<UChar32>& mask, std::size_t maskEnd) {
  std::size_t n = 0;
  std::size_t m = 0;
  // maskEnd means that no star was met yet; a real star's index is always below it.
  std::size_t starMask = maskEnd;
  std::size_t starName = 0;
  while (n < nameEnd) {
    // A "*" in the mask must not be compared as a plain character, even against a "*" in the name,
    // or it would match just that one.
    if (m < maskEnd && (mask[m] == '?' || (mask[m] != '*' && mask[m] == name[n]))) {
      ++n;
      ++m;
    } else if (m < maskEnd && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != maskEnd) {
      // For "aab" and "*ab" the star first takes nothing, "a" matches, then "a" meets "b". The
      // star now takes the first "a", and matching resumes at the second one and succeeds.
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  // The name is used up, so only stars, which can stand for nothing, may remain: "a" matches "a*"
  // but not "a?".
  while (m < maskEnd && mask[m] == '*') {
    ++m;
  }
  return m == maskEnd;
}

bool maskMatch(const std::vector<UChar32>& name, const std::vector<UChar32>& mask,
               std::size_t maskEnd) {
  if (wildcardMatch(name, name.size(), mask, maskEnd)) {
    return true;
  }
  // "name.*" stands for the name with any extension or none.
  if (maskEnd >= 2 && mask[maskEnd - 1] == '*' && mask[maskEnd - 2] == '.') {
    // Each round drops two characters, so the recursion ends. "*.*" becomes "*" and thus matches
    // "readme".
    return maskMatch(name, mask, maskEnd - 2);
  }
  // "name." stands for the name without an extension.
  if (maskEnd >= 1 && mask[maskEnd - 1] == '.') {
    // The mask "*." accepts "readme" but not "readme.txt". A name that itself ends in a dot was
    // already accepted by the plain match above.
    for (UChar32 c : name) {
      if (c == '.') {
        return false;
      }
    }
    return wildcardMatch(name, name.size(), mask, maskEnd - 1);
  }
  return false;
}

}  // namespace

CBFSConnect::CBFSConnect(std::unique_ptr<KitBackend> backend) : backend_(std::move(backend)) {
  backend_->attach(*this);
}

CBFSConnect::~CBFSConnect() {
  // Declared outside the inner block, so it is destroyed after the lock is released but while
  // backend_, which its callback uses, still exists.
  std::unique_ptr<KitNotifier> notifier;
  {
    MutexLock lock(mutex_);
    notifier = std::move(notifier_);
  }
}

void CBFSConnect::Initialize(const std::string& productName) { backend_->initialize(productName); }

// The caller holds mutex_, which guards the flag.
void CBFSConnect::requireNoStorage() const {
  if (storageExists_) {
    refuse(EBUSY);
  }
}

void CBFSConnect::setFileSystemName(const std::string& name) {
  // The limit counts characters, not bytes.
  std::size_t length = characterCount(name);
  if (length == 0 || length > kMaxFileSystemNameLength) {
    refuse(EINVAL);
  }
  {
    MutexLock lock(mutex_);
    requireNoStorage();
  }
  backend_->setFileSystemName(name);
  MutexLock lock(mutex_);
  fileSystemName_ = name;
}

std::string CBFSConnect::fileSystemName() const {
  MutexLock lock(mutex_);
  return fileSystemName_;
}

void CBFSConnect::setSectorSize(std::int32_t bytes) {
  if (bytes < kMinSectorSize || bytes > kMaxSectorSize || bytes % kMinSectorSize != 0) {
    refuse(EINVAL);
  }
  {
    MutexLock lock(mutex_);
    requireNoStorage();
  }
  backend_->setSectorSize(bytes);
  MutexLock lock(mutex_);
  sectorSize_ = bytes;
}

std::int32_t CBFSConnect::sectorSize() const {
  MutexLock lock(mutex_);
  return sectorSize_;
}

void CBFSConnect::setMetadataCacheTimeout(std::int64_t microseconds) {
  if (microseconds < 0) {
    refuse(EINVAL);
  }
  MutexLock lock(mutex_);
  requireNoStorage();
  // This value is only stored, not passed to the backend, so a single lock covers test and change.
  // Zero is accepted.
  metadataCacheTimeout_ = microseconds;
}

std::int64_t CBFSConnect::metadataCacheTimeout() const {
  MutexLock lock(mutex_);
  return metadataCacheTimeout_;
}

void CBFSConnect::setAllocationUnit(std::int32_t bytes) {
  {
    MutexLock lock(mutex_);
    // Tested under the lock because it reads sectorSize_. With sectors of 512 bytes, 4096 is
    // accepted and 1000 is refused.
    if (bytes <= 0 || bytes % sectorSize_ != 0) {
      refuse(EINVAL);
    }
    requireNoStorage();
  }
  backend_->setAllocationUnit(bytes);
  MutexLock lock(mutex_);
  allocationUnit_ = bytes;
}

std::int32_t CBFSConnect::allocationUnit() const {
  MutexLock lock(mutex_);
  return allocationUnit_;
}

void CBFSConnect::setVolumeProperty(int index, std::int64_t value) {
  if (index < 0 || index >= kVolumePropertyCount) {
    refuse(EINVAL);
  }
  {
    MutexLock lock(mutex_);
    requireNoStorage();
  }
  backend_->setVolumeProperty(index, value);
  MutexLock lock(mutex_);
  volumeProperties_[static_cast<std::size_t>(index)] = value;
}

std::int64_t CBFSConnect::volumeProperty(int index) const {
  if (index < 0 || index >= kVolumePropertyCount) {
    refuse(EINVAL);
  }
  MutexLock lock(mutex_);
  return volumeProperties_[static_cast<std::size_t>(index)];
}

// Has no state check, so the context can be replaced while the media is active.
void CBFSConnect::setUserContext(void* context) {
  backend_->setUserContext(context);
  MutexLock lock(mutex_);
  userContext_ = context;
}

void* CBFSConnect::userContext() const {
  MutexLock lock(mutex_);
  return userContext_;
}

void CBFSConnect::setEvents(CBFSConnectEvents events) {
  {
    MutexLock lock(mutex_);
    // Only active media blocks the change; handlers may still be set once the storage exists.
    if (mediaActive_) {
      refuse(EBUSY);
    }
  }
  // Must come before the move below, which empties the events.
  backend_->setEvents(events.handledEvents());
  MutexLock lock(mutex_);
  events_ = std::move(events);
}

void CBFSConnect::createStorage() {
  {
    MutexLock lock(mutex_);
    requireNoStorage();
    // The sector size may have changed after the unit was set: a unit of 512 fits sectors of 512
    // but is refused here once they are 4096.
    if (allocationUnit_ % sectorSize_ != 0) {
      refuse(EINVAL);
    }
  }
  backend_->createStorage();
  // Made only after the backend has created the storage, so a failure there leaves no notifier
  // behind.
  auto notifier = std::make_unique<KitNotifier>(
      [this](const KitDirectoryChange& change) { backend_->deliverDirectoryChange(change); });
  MutexLock lock(mutex_);
  storageExists_ = true;
  notifier_ = std::move(notifier);
}

void CBFSConnect::mountMedia(std::int32_t timeoutMs) {
  {
    MutexLock lock(mutex_);
    if (!storageExists_) {
      refuse(ENODEV);
    }
    if (mediaActive_) {
      refuse(EBUSY);
    }
    // An empty result means that no mandatory event lacks a handler.
    if (timeoutMs < 0 || !events_.firstMissingMandatoryEvent().empty()) {
      refuse(EINVAL);
    }
  }
  backend_->mountMedia(timeoutMs);
  MutexLock lock(mutex_);
  // Set only once the backend has returned, so mediaActive still answers false during the mount
  // and after one that throws.
  mediaActive_ = true;
}

void CBFSConnect::addMountingPoint(const std::u16string& point, std::uint32_t flags) {
  {
    MutexLock lock(mutex_);
    if (!mediaActive_) {
      refuse(ENODEV);
    }
  }
  backend_->addMountingPoint(point, flags);
}

std::int32_t CBFSConnect::mountingPointCount() { return backend_->mountingPointCount(); }

void CBFSConnect::deleteMountingPoint(std::int32_t index) {
  // Valid indexes run from 0 to the backend's current count less one; no count is kept here.
  if (index < 0 || index >= backend_->mountingPointCount()) {
    refuse(EINVAL);
  }
  backend_->deleteMountingPoint(index);
}

void CBFSConnect::unmountMedia(bool force) {
  {
    MutexLock lock(mutex_);
    if (!mediaActive_) {
      // Unmounting inactive media is no error, so the call can be repeated.
      return;
    }
  }
  backend_->unmountMedia(force);
  MutexLock lock(mutex_);
  mediaActive_ = false;
}

void CBFSConnect::deleteStorage(bool force) {
  std::unique_ptr<KitNotifier> notifier;
  {
    MutexLock lock(mutex_);
    if (!storageExists_) {
      return;
    }
    if (mediaActive_) {
      refuse(EBUSY);
    }
  }
  // The media must be inactive and the mounting points gone before anything is taken down.
  if (backend_->mountingPointCount() > 0) {
    refuse(EBUSY);
  }
  {
    MutexLock lock(mutex_);
    // From here on notifyDirectoryChange finds no notifier and drops its changes.
    notifier = std::move(notifier_);
  }
  // Delivers what is queued and joins, outside the lock: a delivery may ask
  // the kit for its settings.
  notifier.reset();
  try {
    backend_->deleteStorage(force);
  } catch (...) {
    // The storage stays; so must a notifier, for the next attempt.
    auto restarted = std::make_unique<KitNotifier>(
        [this](const KitDirectoryChange& change) { backend_->deliverDirectoryChange(change); });
    MutexLock lock(mutex_);
    notifier_ = std::move(restarted);
    throw;
  }
  MutexLock lock(mutex_);
  storageExists_ = false;
}

bool CBFSConnect::mediaActive() const {
  MutexLock lock(mutex_);
  return mediaActive_;
}

bool CBFSConnect::storageExists() const {
  MutexLock lock(mutex_);
  return storageExists_;
}

void CBFSConnect::notifyDirectoryChange(const std::u16string& path, std::int32_t action,
                                        bool flag) {
  // Holding the lock while queueing keeps deleteStorage from taking the notifier away in between.
  MutexLock lock(mutex_);
  if (notifier_) {
    notifier_->enqueue(KitDirectoryChange{path, action, flag});
  }
}

void CBFSConnect::resetTimeout(std::int32_t timeoutMs) { backend_->resetTimeout(timeoutMs); }

std::optional<std::uint32_t> CBFSConnect::originatorProcessId() {
  return backend_->originatorProcessId();
}

CBHandleInfo* CBFSConnect::currentHandleInfo() { return backend_->currentHandleInfo(); }

bool CBFSConnect::requestInterrupted() { return backend_->requestInterrupted(); }

bool CBFSConnect::nameMatchesMask(std::u16string_view name, std::u16string_view mask) {
  // Folded once; maskMatch shortens the mask by passing a smaller end instead of copying it.
  std::vector<UChar32> foldedMask = foldedCodePoints(mask);
  return maskMatch(foldedCodePoints(name), foldedMask, foldedMask.size());
}
