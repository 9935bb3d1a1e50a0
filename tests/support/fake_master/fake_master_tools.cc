/*
 * Answers the requests of the command-line tools on a fake cluster: object-storage links, subtree
 * flags and IDs, permissions, snapshots and the like. Attaching installs one handler per tool
 * request type plus a fallback that echoes whatever nothing else answers. A handled request is
 * decoded, its inode turned into a path through the metadata model, and the call recorded; then a
 * script for that type and path decides, else the model for four types, else a small built-in
 * state of links, flags and IDs. Handlers run on the connections' threads, so that state, the
 * scripts and the recordings share one mutex.
 */
#include "support/fake_master/fake_master_tools.h"

#include "support/fake_master/fake_cluster.h"
#include "support/fake_master/fake_metadata.h"

namespace fake_master {

namespace {

// These requests take a status with two texts, so a plain status script for them is sent in that
// form with both texts empty.
bool isLinkRequest(std::uint32_t type) {
  return type == wire::cltoma::kCreateObjectStorageLink ||
         type == wire::cltoma::kGetObjectStorageLink ||
         type == wire::cltoma::kDeleteObjectStorageLink ||
         type == wire::cltoma::kFindObjectStorageLinks;
}

bool answeredByModel(std::uint32_t type) {
  return type == wire::cltoma::kMakeSnapshot || type == wire::cltoma::kExchangeData ||
         type == wire::cltoma::kListLocks || type == wire::cltoma::kListOpenFiles;
}

// The reply type is the request type plus one. Only types above the unversioned range carry a
// version field, here 1; the message ID leads the payload in both forms.
Bytes versionOne(std::uint32_t requestType, std::uint32_t messageId, const Bytes& fields) {
  Writer w;
  w.u32(messageId).raw(fields);
  return requestType + 1 > kLastUnversionedType ? makeVersioned(requestType + 1, 1, w.bytes())
                                                : makePacket(requestType + 1, w.bytes());
}

// One length byte, then that many bytes, so at most 255.
std::string shortString(Reader& r) {
  const std::uint8_t size = r.u8();
  const Bytes bytes = r.raw(size);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// The handlers capture this object, so it must outlive the cluster's use of them. The model is set
// first, so that the first request already finds it.
void FakeMasterTools::attach(FakeCluster& cluster) {
  {
    MutexLock lock(mutex_);
    metadata_ = &cluster.metadata();
  }
  for (std::uint32_t type : kTypes) {
    cluster.setHandler(type, [this](const Bytes& request) { return answer(request); });
  }
  cluster.setFallbackHandler([this](const Bytes& request) { return echo(request); });
}

// A script is not used up: it answers each matching request until it is replaced by one for the
// same type and path, or cleared.
void FakeMasterTools::script(std::uint32_t type, std::string path, ToolAnswer answer) {
  MutexLock lock(mutex_);
  scripts_[{type, std::move(path)}] = std::move(answer);
}

void FakeMasterTools::clearScripts() {
  MutexLock lock(mutex_);
  scripts_.clear();
}

std::vector<ToolCall> FakeMasterTools::calls(std::optional<std::uint32_t> type) const {
  MutexLock lock(mutex_);
  std::vector<ToolCall> result;
  for (const ToolCall& call : calls_) {
    if (!type || call.type == *type) result.push_back(call);
  }
  return result;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeMasterTools::echoed() const {
  MutexLock lock(mutex_);
  return echoed_;
}

// Only the leading four type bytes change, raised by one; length, version, message ID and fields
// go back as they came.
Bytes FakeMasterTools::echo(const Bytes& request) {
  {
    MutexLock lock(mutex_);
    echoed_.emplace_back(packetType(request), messageIdOf(request).value_or(0));
  }
  Bytes reply = request;
  Writer w;
  w.u32(packetType(request) + 1);
  std::copy(w.bytes().begin(), w.bytes().end(), reply.begin());
  return reply;
}

std::optional<Bytes> FakeMasterTools::answer(const Bytes& request) {
  ToolCall call;
  call.type = packetType(request);
  call.messageId = messageIdOf(request);
  call.bytes = request;
  Reader r(packetPayload(request));
  const std::uint32_t id = r.u32();
  // Each case reads just the leading fields. For the types answered by default, the reader must
  // stop exactly where defaultAnswer goes on reading.
  switch (call.type) {
    case wire::cltoma::kSetPermissions: {
      call.inode = r.u32();
      call.uid = r.u32();
      for (std::uint32_t n = r.u32(); n > 0; --n) call.groups.push_back(r.u32());
      break;
    }
    case wire::cltoma::kMakeSnapshot:
      call.inode = r.u32();
      r.u32();
      shortString(r);
      call.uid = r.u32();
      call.gid = r.u32();
      break;
    case wire::cltoma::kExchangeData:
      call.inode = r.u32();
      r.u32();
      call.uid = r.u32();
      call.gid = r.u32();
      break;
    case wire::cltoma::kListLocks:
    case wire::cltoma::kListOpenFiles:
      call.inode = r.u32();
      break;
    default:
      call.inode = r.u32();
      call.uid = r.u32();
      call.gid = r.u32();
      break;
  }
  MetadataModel* model;
  {
    MutexLock lock(mutex_);
    model = metadata_;
  }
  // An inode the model does not know leaves the path empty, so only a script for the empty path
  // can match it.
  if (model != nullptr && model->node(call.inode)) call.path = model->pathOf(call.inode);

  // Held from here on: the script found below is used by reference, and defaultAnswer changes
  // shared state. The call is recorded before any answer is chosen, so scripted ones are listed
  // too.
  MutexLock lock(mutex_);
  calls_.push_back(call);
  if (auto found = scripts_.find({call.type, call.path}); found != scripts_.end()) {
    const ToolAnswer& a = found->second;
    switch (a.kind) {
      case ToolAnswer::Kind::kStatus:
        return isLinkRequest(call.type) ? statusTextsReply(call.type, id, a.status, "", "")
                                        : statusReply(call.type, id, a.status);
      case ToolAnswer::Kind::kStatusTexts:
        return statusTextsReply(call.type, id, a.status, a.text, a.detail);
      case ToolAnswer::Kind::kAnswer:
        return versionOne(call.type, id, a.fields);
    }
  }
  if (answeredByModel(call.type)) {
    // The model is called without this mutex, as in the path lookup above.
    lock.unlock();
    // The model answers for session 0: these answers do not depend on it.
    return model != nullptr ? model->answer(0, request) : std::nullopt;
  }
  return defaultAnswer(request, call, id, r);
}

// The caller holds the mutex, and the reader stands just after the fields that answer() decoded.
Bytes FakeMasterTools::defaultAnswer(const Bytes& request, const ToolCall& call,
                                     std::uint32_t messageId, Reader& r) {
  (void)request;
  // One layout for create, get and find, so a link reads the same in all three replies.
  auto record = [](Writer& w, const Link& link) {
    w.string(link.path).string(link.key).u8(1);
    for (const std::string& text : link.strings) w.string(text);
    w.u64(link.value).u64(0);
  };
  Writer w;
  switch (call.type) {
    case wire::cltoma::kCreateObjectStorageLink: {
      Link link;
      // The path is fixed at creation; a later rename in the model does not change it. Creating
      // again for the same inode replaces the link.
      link.path = call.path;
      link.key = call.path;
      link.value = r.u64();
      for (int i = 0; i < 5; ++i) link.strings.push_back(r.string());
      links_[call.inode] = link;
      record(w, link);
      return versionOne(call.type, messageId, w.take());
    }
    case wire::cltoma::kGetObjectStorageLink: {
      auto found = links_.find(call.inode);
      if (found == links_.end()) {
        return statusTextsReply(call.type, messageId, wire::status::kNoSuchFileOrDirectory,
                                "no such link", "");
      }
      record(w, found->second);
      return versionOne(call.type, messageId, w.take());
    }
    case wire::cltoma::kDeleteObjectStorageLink:
      return statusTextsReply(
          call.type, messageId,
          links_.erase(call.inode) != 0 ? wire::status::kOk : wire::status::kNoSuchFileOrDirectory,
          "", "");
    case wire::cltoma::kFindObjectStorageLinks: {
      std::uint32_t count = 0;
      // The count precedes the entries on the wire but is known only after the loop, hence a
      // second writer.
      Writer entries;
      for (const auto& [inode, link] : links_) {
        // The added slash keeps siblings out: "/a" finds "/a" and "/a/b" but not "/ab".
        if (call.path == "/" || link.path == call.path || link.path.starts_with(call.path + "/")) {
          record(entries, link);
          ++count;
        }
      }
      w.u32(count).raw(entries.bytes());
      return versionOne(call.type, messageId, w.take());
    }
    case wire::cltoma::kSubtreeSetFlags:
      flags_[call.inode] = r.u64();
      return statusReply(call.type, messageId, wire::status::kOk);
    case wire::cltoma::kSubtreeGetFlags:
      // An inode whose flags were never set reads as 0.
      w.u64(flags_[call.inode]);
      return versionOne(call.type, messageId, w.take());
    case wire::cltoma::kSubtreeSetSpecialIds: {
      r.u32();
      r.u8();
      std::vector<std::uint32_t> ids;
      for (std::uint32_t n = r.u32(); n > 0; --n) ids.push_back(r.u32());
      specialIds_[call.inode] = std::move(ids);
      return statusReply(call.type, messageId, wire::status::kOk);
    }
    case wire::cltoma::kSubtreeGetSpecialIds: {
      // Without an earlier set this makes an empty list, and the reply is a count of 0.
      const std::vector<std::uint32_t>& ids = specialIds_[call.inode];
      w.u32(static_cast<std::uint32_t>(ids.size()));
      for (std::uint32_t value : ids) w.u32(value);
      return versionOne(call.type, messageId, w.take());
    }
    case wire::cltoma::kSetPermissions: {
      r.u64();
      r.u8();
      r.raw(12);
      const std::uint32_t entries = r.u32();
      // Entries of 17 bytes are skipped, so 2 entries skip 34 bytes. The widening to size_t comes
      // before the multiplication.
      r.raw(std::size_t{entries} * 17);
      const std::uint32_t shortEntries = r.u32();
      // Nothing is applied to the model; the reply only repeats the three counts of the request.
      w.u32(static_cast<std::uint32_t>(call.groups.size())).u32(entries).u32(shortEntries);
      return versionOne(call.type, messageId, w.take());
    }
    default:
      return statusReply(call.type, messageId, wire::status::kOk);
  }
}

}  // namespace fake_master
