/*
 * Answers two kinds of request on a fake cluster: access to an object storage link, looked up by
 * its key, and the object behind an inode. A test sets answers ahead of time; attach() registers
 * answer() for both types, and it picks the reply and counts the request. The answers, counters
 * and clock are shared between the test and the code that calls the handlers, so they are used
 * under mutex_.
 */
#include "support/fake_master_objects/fake_master_objects.h"

#include <stdexcept>
#include <thread>

#include "support/fake_master/fake_cluster.h"
#include "support/fake_master/wire.h"

using fake_master::Bytes;

FakeAccessAnswer FakeAccessAnswer::grant(std::string bucket, std::string region,
                                         std::string accessKeyId, std::string secretAccessKey,
                                         std::string sessionToken,
                                         std::chrono::milliseconds validFor) {
  // The form is not set here, so a grant relies on the default form of FakeAccessAnswer.
  FakeAccessAnswer answer;
  answer.bucket = std::move(bucket);
  answer.region = std::move(region);
  answer.accessKeyId = std::move(accessKeyId);
  answer.secretAccessKey = std::move(secretAccessKey);
  answer.sessionToken = std::move(sessionToken);
  answer.validFor = validFor;
  return answer;
}

FakeAccessAnswer FakeAccessAnswer::refuse(std::uint8_t status, std::string text,
                                          std::string detail) {
  FakeAccessAnswer answer;
  answer.form = Form::kStatus;
  answer.status = status;
  answer.text = std::move(text);
  answer.detail = std::move(detail);
  return answer;
}

FakeAccessAnswer FakeAccessAnswer::silence() {
  FakeAccessAnswer answer;
  answer.form = Form::kSilence;
  return answer;
}

// Callable on a temporary, as in FakeAccessAnswer::silence().after(wait), and moves the answer out
// of it.
FakeAccessAnswer FakeAccessAnswer::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

void FakeMasterObjects::attach(fake_master::FakeCluster& cluster) {
  for (std::uint32_t type :
       {wire::cltoma::kGetObjectStorageLinkAccess, wire::cltoma::kReadObject}) {
    // The handler keeps a bare pointer to this object, which must therefore live as long as the
    // cluster may call it.
    cluster.setHandler(type, [this](const Bytes& request) { return answer(request); });
  }
}

void FakeMasterObjects::setAccess(const std::string& linkKey, FakeAccessAnswer answer) {
  MutexLock lock(mutex_);
  // Replaces the standing answer but leaves queued ones alone; those are still used up first.
  access_[linkKey].standing = std::move(answer);
}

void FakeMasterObjects::scriptAccess(const std::string& linkKey, FakeAccessAnswer answer,
                                     int times) {
  MutexLock lock(mutex_);
  // The lock is held for the whole loop, so a request sees either none or all of the copies. A
  // count of zero or less adds nothing.
  for (int i = 0; i < times; ++i) access_[linkKey].next.push_back(answer);
}

int FakeMasterObjects::accessRequests(const std::string& linkKey) const {
  MutexLock lock(mutex_);
  auto found = access_.find(linkKey);
  // Uses find(), so asking about an unknown key returns 0 without creating an entry.
  return found == access_.end() ? 0 : found->second.requests;
}

void FakeMasterObjects::setObject(std::uint32_t inode, FakeObjectAnswer answer) {
  MutexLock lock(mutex_);
  objects_[inode] = std::move(answer);
}

int FakeMasterObjects::objectRequests(std::uint32_t inode) const {
  MutexLock lock(mutex_);
  auto found = objectRequests_.find(inode);
  return found == objectRequests_.end() ? 0 : found->second;
}

void FakeMasterObjects::setWallClock(std::function<std::uint64_t()> nowMs) {
  MutexLock lock(mutex_);
  nowMs_ = std::move(nowMs);
}

// Handles both registered types and may run while a test changes the scripts. An empty result
// means that there is no reply to send; a malformed request throws from the reader.
std::optional<Bytes> FakeMasterObjects::answer(std::span<const std::uint8_t> request) {
  const std::uint32_t type = fake_master::packetType(request);
  fake_master::Reader reader(fake_master::packetPayload(request));
  const std::uint32_t messageId = reader.u32();
  if (type == wire::cltoma::kReadObject) {
    const std::uint32_t inode = reader.u32();
    reader.expectEnd();
    MutexLock lock(mutex_);
    // Counted before the lookup, so requests for inodes without an answer are included.
    ++objectRequests_[inode];
    auto found = objects_.find(inode);
    if (found == objects_.end())
      return fake_master::statusReply(wire::cltoma::kReadObject, messageId,
                                      wire::status::kNoSuchFileOrDirectory);
    const FakeObjectAnswer& object = found->second;
    if (object.status != wire::status::kOk)
      return fake_master::statusReply(wire::cltoma::kReadObject, messageId, object.status);
    fake_master::Writer writer;
    writer.u32(messageId).u64(object.size).string(object.objectKey).string(object.linkKey);
    return fake_master::makeVersioned(wire::matocl::kReadObject, 1, writer.bytes());
  }
  if (type != wire::cltoma::kGetObjectStorageLinkAccess) {
    throw std::runtime_error("fake master: no object answer for type " + std::to_string(type));
  }
  const std::string linkKey = reader.string();
  reader.expectEnd();
  // The choice is copied out under the lock and used after its release. Sleeping with the lock
  // held would block other requests and the test's own calls for the whole delay.
  std::optional<FakeAccessAnswer> chosen;
  std::function<std::uint64_t()> nowMs;
  {
    MutexLock lock(mutex_);
    // Creates the entry for an unknown key, so its requests are counted too; without a standing
    // answer it leads to "no such link" below.
    AccessScript& script = access_[linkKey];
    ++script.requests;
    // Queued answers go first, one per request. With a refusal scripted twice and a standing
    // grant, requests 1 and 2 are refused and the third is granted.
    if (!script.next.empty()) {
      chosen = std::move(script.next.front());
      script.next.pop_front();
    } else {
      chosen = script.standing;
    }
    nowMs = nowMs_;
  }
  if (!chosen) {
    return fake_master::statusTextsReply(wire::cltoma::kGetObjectStorageLinkAccess, messageId,
                                         wire::status::kNoSuchFileOrDirectory, "no such link",
                                         "unknown access name " + linkKey);
  }
  // The delay comes before the form is looked at, so it holds up refusals and silence as well as
  // grants.
  if (chosen->delay.count() > 0) std::this_thread::sleep_for(chosen->delay);
  switch (chosen->form) {
    case FakeAccessAnswer::Form::kSilence:
      return std::nullopt;
    case FakeAccessAnswer::Form::kStatus:
      return fake_master::statusTextsReply(wire::cltoma::kGetObjectStorageLinkAccess, messageId,
                                           chosen->status, chosen->text, chosen->detail);
    case FakeAccessAnswer::Form::kGrant:
      break;
  }
  // The clock is read after the delay, so the validity counts from the reply and not from the
  // arrival of the request. Without a clock set by the test, system time in milliseconds is used.
  const std::uint64_t now =
      nowMs ? nowMs()
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  fake_master::Writer writer;
  // The last field is the moment of expiry. A negative validFor gives one in the past: the
  // unsigned sum wraps, so 10000 with -1000 becomes 9000.
  writer.u32(messageId)
      .string(chosen->bucket)
      .string(chosen->region)
      .string(chosen->accessKeyId)
      .string(chosen->secretAccessKey)
      .string(chosen->sessionToken)
      .u64(now + static_cast<std::uint64_t>(chosen->validFor.count()));
  return fake_master::makeVersioned(wire::matocl::kGetObjectStorageLinkAccess, 1, writer.bytes());
}
