/*
 * Forwards the public operations of the data service to its implementation and gives failures a
 * uniform text. A call first asserts that the implementation still exists, then usually runs
 * inside `wrapped`, which adds the operation's name and main arguments to an escaping `Exception`.
 * Results pass through untouched, including short counts. Some calls go past the implementation
 * object to the write cache or the lock service that it holds. After `shutdown` the pointer is
 * null and the assertions stop further use.
 */
#include "fileservices/data_service.h"

#include <string>
#include <utility>

#include "controlfiles/special_file.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "fileservices/data_service_impl.h"

namespace {

// Runs `operation`, turning an `Exception` that escapes into a
// `DataServiceException` with `message()` as its text and the exception as
// cause. The message is only built on failure.
template <typename Operation, typename Message>
auto wrapped(Operation&& operation, Message&& message) -> decltype(operation()) {
  // Only `Exception` and classes derived from it are caught. A `VyrError` therefore keeps its
  // status on the way to the caller, who can test for it directly.
  try {
    // Also valid when the operation returns void, so one template serves both kinds of call.
    return operation();
  } catch (const Exception& e) {
    // The message lambda runs after the operation has failed, so it must capture only values that
    // the operation leaves intact, such as ids, offsets and paths.
    throw DataServiceException(message(), e);
  }
}

}  // namespace

DataService::DataService(MasterClient* masterClient, ReplayLog* replayLog,
                         LockSemantics lockSemantics, const DataPathFactory& dataPathFactory,
                         FileServicesTimings timings)
    : pimpl_(std::make_unique<Impl>(masterClient, replayLog, lockSemantics, dataPathFactory,
                                    timings)) {}

// Defined here and not in the header because `unique_ptr` needs the complete `Impl` type to delete
// it.
DataService::~DataService() = default;

// `reset` nulls the pointer before it deletes the old object, so a call that comes back into this
// service while the implementation is being destroyed already meets the assertion. A second
// `shutdown`, or the destructor after it, finds null and does nothing.
void DataService::shutdown() { pimpl_.reset(); }

OpenedDescriptor DataService::open(std::uint32_t inode, const std::string& path, std::uint8_t mode,
                                   SharingInfo sharing) {
  VYR_ASSERT(pimpl_ != nullptr);
  // Capturing by reference is enough, as `wrapped` runs both lambdas before it returns. For the
  // path "/a/b" the failure text is "DataService::open('/a/b') failed".
  return wrapped([&] { return pimpl_->open(inode, path, mode, sharing); },
                 [&] { return "DataService::open('" + path + "') failed"; });
}

void DataService::close(std::uint64_t descriptor) {
  VYR_ASSERT(pimpl_ != nullptr);
  wrapped([&] { pimpl_->close(descriptor); },
          [&] { return "DataService::close(" + std::to_string(descriptor) + ") failed"; });
}

void DataService::release(std::uint64_t descriptor) {
  VYR_ASSERT(pimpl_ != nullptr);
  wrapped([&] { pimpl_->release(descriptor); },
          [&] { return "DataService::release(" + std::to_string(descriptor) + ") failed"; });
}

std::uint64_t DataService::pread(std::uint64_t descriptor, std::uint64_t offset, std::uint64_t size,
                                 std::uint8_t* buffer, bool* endOfFile) {
  VYR_ASSERT(pimpl_ != nullptr);
  // `endOfFile` may be null and is passed on as it is. A failed read of 512 bytes at offset 4096
  // on descriptor 7 reads "DataService::pread(7, 4096, 512) failed".
  return wrapped([&] { return pimpl_->pread(descriptor, offset, size, buffer, endOfFile); },
                 [&] {
                   return "DataService::pread(" + std::to_string(descriptor) + ", " +
                          std::to_string(offset) + ", " + std::to_string(size) + ") failed";
                 });
}

std::uint64_t DataService::pwrite(std::uint64_t descriptor, std::uint64_t offset,
                                  std::uint64_t size, const std::uint8_t* data) {
  VYR_ASSERT(pimpl_ != nullptr);
  // A short write is a normal result, not a failure: the caller must compare the returned count
  // with `size` and deal with the rest itself.
  return wrapped([&] { return pimpl_->pwrite(descriptor, offset, size, data); },
                 [&] {
                   return "DataService::pwrite(" + std::to_string(descriptor) + ", " +
                          std::to_string(offset) + ", " + std::to_string(size) + ") failed";
                 });
}

void DataService::ftruncate(std::uint64_t descriptor, std::uint64_t length) {
  VYR_ASSERT(pimpl_ != nullptr);
  wrapped([&] { pimpl_->ftruncate(descriptor, length); },
          [&] {
            return "DataService::ftruncate(" + std::to_string(descriptor) + ", " +
                   std::to_string(length) + ") failed";
          });
}

bool DataService::fdatasync(std::uint64_t descriptor, std::uint8_t syncMode) {
  VYR_ASSERT(pimpl_ != nullptr);
  // True means that data is still buffered, so it must not be taken as a sign of success. The sync
  // mode does not appear in the failure text.
  return wrapped(
      [&] { return pimpl_->fdatasync(descriptor, syncMode); },
      [&] { return "DataService::fdatasync(" + std::to_string(descriptor) + ") failed"; });
}

bool DataService::writeBackAll(const Timeout& deadline) {
  VYR_ASSERT(pimpl_ != nullptr);
  // Goes straight to the write cache of the data path. Unlike in `fdatasync`, true is the good
  // outcome here.
  return wrapped([&] { return pimpl_->dataPath().writeCache->writeBackAll(deadline); },
                 [] { return std::string("DataService::writeBackAll() failed"); });
}

bool DataService::dropReadData(std::uint32_t inode) {
  VYR_ASSERT(pimpl_ != nullptr);
  return wrapped([&] { return pimpl_->dropReadData(inode); },
                 [&] { return "DataService::dropReadData(" + std::to_string(inode) + ") failed"; });
}

void DataService::exchangeData(const std::string& lhsPath, const std::string& rhsPath) {
  VYR_ASSERT(pimpl_ != nullptr);
  wrapped([&] { pimpl_->exchangeData(lhsPath, rhsPath); },
          [&] { return "DataService::exchangeData(" + lhsPath + ", " + rhsPath + ") failed"; });
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> DataService::getFileLengthLowerBounds() {
  VYR_ASSERT(pimpl_ != nullptr);
  return wrapped([&] { return pimpl_->getFileLengthLowerBounds(); },
                 [] { return std::string("DataService::getFileLengthLowerBounds() failed"); });
}

bool DataService::holdsOpen(std::uint32_t inode) {
  VYR_ASSERT(pimpl_ != nullptr);
  return wrapped([&] { return pimpl_->holdsOpen(inode); },
                 [&] { return "DataService::holdsOpen(" + std::to_string(inode) + ") failed"; });
}

void DataService::lockFileRange(std::uint64_t descriptor, std::uint64_t owner, std::uint8_t mode,
                                std::uint32_t blockingMode, std::uint32_t kind, std::uint64_t start,
                                std::uint64_t end) {
  VYR_ASSERT(pimpl_ != nullptr);
  // The text names only the descriptor; owner and range are left out. The documented lock
  // statuses, such as 61 for a taken range, are `VyrError`s and arrive without this text.
  wrapped([&] { pimpl_->lockFileRange(descriptor, owner, mode, blockingMode, kind, start, end); },
          [&] { return "DataService::lockFileRange(" + std::to_string(descriptor) + ") failed"; });
}

void DataService::unlockFileRange(std::uint64_t descriptor, std::uint64_t owner,
                                  std::uint64_t start, std::uint64_t end) {
  VYR_ASSERT(pimpl_ != nullptr);
  wrapped(
      [&] { pimpl_->unlockFileRange(descriptor, owner, start, end); },
      [&] { return "DataService::unlockFileRange(" + std::to_string(descriptor) + ") failed"; });
}

std::vector<LockListEntry> DataService::listLocks(const std::string& path) {
  VYR_ASSERT(pimpl_ != nullptr);
  // Answered by the lock service, whereas `listOpenFiles` below is answered by the implementation
  // itself.
  return wrapped([&] { return pimpl_->locks().listLocks(path); },
                 [] { return std::string("DataService::listLocks failed"); });
}

std::vector<OpenFileListEntry> DataService::listOpenFiles(const std::string& path) {
  VYR_ASSERT(pimpl_ != nullptr);
  return wrapped([&] { return pimpl_->listOpenFiles(path); },
                 [] { return std::string("DataService::listOpenFiles failed"); });
}

std::vector<LockSpecialFileEntry> DataService::lockSpecialFileEntries() {
  VYR_ASSERT(pimpl_ != nullptr);
  return wrapped([&] { return pimpl_->locks().lockSpecialFileEntries(); },
                 [] { return std::string("DataService::lockSpecialFileEntries() failed"); });
}

void DataService::registerFileChangeNotifier(std::function<void(const std::string&)> notifier) {
  VYR_ASSERT(pimpl_ != nullptr);
  // Moving out of the captured parameter is fine because the lambda runs exactly once and the
  // parameter is this call's own copy.
  wrapped([&] { pimpl_->registerFileChangeNotifier(std::move(notifier)); },
          [] { return std::string("DataService::registerFileChangeNotifier() failed"); });
}

void DataService::registerLockWaitAbandonedCheck(std::function<bool()> abandoned) {
  VYR_ASSERT(pimpl_ != nullptr);
  // Handed to the lock service, whose waiting requests ask it.
  pimpl_->locks().registerLockWaitAbandonedCheck(std::move(abandoned));
}

// Overload resolution separates the two notifiers by their call signature: a lambda without
// parameters lands here, one that takes a string lands in the overload above. Both use the same
// failure text, so only the cause tells them apart.
void DataService::registerFileChangeNotifier(std::function<void()> timeoutResetNotifier) {
  VYR_ASSERT(pimpl_ != nullptr);
  wrapped([&] { pimpl_->locks().registerTimeoutResetNotifier(std::move(timeoutResetNotifier)); },
          [] { return std::string("DataService::registerFileChangeNotifier() failed"); });
}

void DataService::disableMtimeUpdatesOnWriteback(std::uint32_t inode) {
  VYR_ASSERT(pimpl_ != nullptr);
  wrapped([&] { pimpl_->disableMtimeUpdatesOnWriteback(inode); },
          [&] {
            return "DataService::disableMtimeUpdatesOnWriteback(" + std::to_string(inode) +
                   ") failed";
          });
}

std::vector<OpenFileRecord> DataService::describeOpenFiles() {
  VYR_ASSERT(pimpl_ != nullptr);
  return pimpl_->describeOpenFiles();
}

std::unique_ptr<SpecialFile> DataService::createQosSpecialFile() {
  VYR_ASSERT(pimpl_ != nullptr);
  // The caller owns the returned file object.
  return pimpl_->createQosSpecialFile();
}
