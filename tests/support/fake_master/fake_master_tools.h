// The fake master's answers to what the master proxy sends on behalf of the
// command-line tools, for the proxy's tests: the object-storage link, subtree
// and permission requests (4624 to 4630, 4638, 4640, 4596, 4598, 4620), the
// snapshot (468), exchangeData (4484), listLocks (4576) and listOpenFiles
// (4578); and every other versioned request that nothing else answers is
// echoed as type + 1 with its payload unchanged (the proxy's pass-through).
// `attach` makes every server of a fake cluster hand those requests over, so
// the cluster's scripts (FakeServer::script) still come first. Declare it
// before the cluster, so that it outlives the servers.
//
//   FakeMasterTools tools;
//   fake_master::FakeCluster cluster;
//   tools.attach(cluster);
//   tools.script(wire::cltoma::kSubtreeGetFlags, "/d",
//                ToolAnswer::answer(flagsFields));  // one path only
//   tools.script(wire::cltoma::kGetObjectStorageLink, "/f",
//                ToolAnswer::statusTexts(wire::status::kNoSuchFileOrDirectory, "no link",
//                                        "detail"));
//   ... tools.calls(wire::cltoma::kSubtreeGetFlags)[0].uid ...
//
// Default answers (the request's path is the metadata model's path of its
// inode; a link, the subtree flags and the special ids are kept per inode):
//   4624 create link     4625 v1: path, the link (key = the path, provider 1,
//                        the five strings), the value, 0
//   4626 get link        4627 v1 with the kept link, or v0 3 "no such link", ""
//   4628 delete link     4629 v0 status 0 and two empty texts (3 without a link)
//   4630 find links      4631 v1: the kept links at or below the path
//   4638 / 4640          status 0, keeping the first u64 / 4641 v1 with it
//   4596 / 4598          status 0, keeping the ids / 4599 v1 with them
//   4620 permissions     4621 v1: the number of groups, of entries and of
//                        short entries
//   468, 4484, 4576, 4578  the metadata model's answer
// A script answers one type on one path instead: a status, a status with two
// texts (the detailed form of the link requests), or version 1 with the
// given fields after the message ID. An unknown inode has the path "".
//
// Records: every answered request with its message ID, inode, path and the
// uid, gid and groups it carried; every echoed request's type and message ID.
//
// Thread-safe: the fake master's threads call the handlers, the test's
// thread everything else; the object's mutex is taken before the model's.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "support/fake_master/wire.h"

namespace fake_master {

class FakeCluster;
class MetadataModel;

struct ToolCall {
  std::uint32_t type = 0;
  std::optional<std::uint32_t> messageId;
  std::uint32_t inode = 0;  // the source of a snapshot, the first file of exchangeData
  std::string path;
  std::optional<std::uint32_t> uid;  // when the request carries them
  std::optional<std::uint32_t> gid;
  std::vector<std::uint32_t> groups;  // 4620
  Bytes bytes;                        // the whole request
};

struct ToolAnswer {
  enum class Kind { kStatus, kStatusTexts, kAnswer };
  Kind kind = Kind::kStatus;
  std::uint8_t status = 0;
  std::string text;
  std::string detail;
  Bytes fields;

  static ToolAnswer statusOnly(std::uint8_t status) { return {Kind::kStatus, status, {}, {}, {}}; }
  static ToolAnswer statusTexts(std::uint8_t status, std::string text, std::string detail) {
    return {Kind::kStatusTexts, status, std::move(text), std::move(detail), {}};
  }
  static ToolAnswer answer(Bytes fields) { return {Kind::kAnswer, 0, {}, {}, std::move(fields)}; }
};

class FakeMasterTools {
 public:
  static constexpr std::uint32_t kTypes[] = {wire::cltoma::kCreateObjectStorageLink,
                                             wire::cltoma::kGetObjectStorageLink,
                                             wire::cltoma::kDeleteObjectStorageLink,
                                             wire::cltoma::kFindObjectStorageLinks,
                                             wire::cltoma::kSubtreeSetFlags,
                                             wire::cltoma::kSubtreeGetFlags,
                                             wire::cltoma::kSubtreeSetSpecialIds,
                                             wire::cltoma::kSubtreeGetSpecialIds,
                                             wire::cltoma::kSetPermissions,
                                             wire::cltoma::kMakeSnapshot,
                                             wire::cltoma::kExchangeData,
                                             wire::cltoma::kListLocks,
                                             wire::cltoma::kListOpenFiles};

  // Answers the types above on every server of the cluster, and echoes the
  // versioned requests that nothing else answers.
  void attach(FakeCluster& cluster) EXCLUDES(mutex_);
  // The standing answer for requests of `type` on `path`.
  void script(std::uint32_t type, std::string path, ToolAnswer answer) EXCLUDES(mutex_);
  void clearScripts() EXCLUDES(mutex_);

  std::vector<ToolCall> calls(std::optional<std::uint32_t> type = std::nullopt) const
      EXCLUDES(mutex_);
  // (type, message ID) of every echoed request.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> echoed() const EXCLUDES(mutex_);

  // The whole reply to a request, as the servers send it.
  std::optional<Bytes> answer(const Bytes& request) EXCLUDES(mutex_);
  Bytes echo(const Bytes& request) EXCLUDES(mutex_);

 private:
  struct Link {
    std::string path;
    std::string key;
    std::vector<std::string> strings;
    std::uint64_t value = 0;
  };

  Bytes defaultAnswer(const Bytes& request, const ToolCall& call, std::uint32_t messageId,
                      Reader& rest) REQUIRES(mutex_);

  mutable Mutex mutex_;
  MetadataModel* metadata_ GUARDED_BY(mutex_) = nullptr;
  std::map<std::pair<std::uint32_t, std::string>, ToolAnswer> scripts_ GUARDED_BY(mutex_);
  std::vector<ToolCall> calls_ GUARDED_BY(mutex_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> echoed_ GUARDED_BY(mutex_);
  std::map<std::uint32_t, Link> links_ GUARDED_BY(mutex_);
  std::map<std::uint32_t, std::uint64_t> flags_ GUARDED_BY(mutex_);
  std::map<std::uint32_t, std::vector<std::uint32_t>> specialIds_ GUARDED_BY(mutex_);
};

}  // namespace fake_master
