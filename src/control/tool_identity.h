// Who is at the other end of a tool's loopback connection to the master
// proxy. A tool names the user and groups that its requests run as, and the
// master believes the client's session; so the proxy asks the kernel which
// user owns the tool's socket (the socket-diagnostics netlink interface,
// looked up by both ends' addresses) and lets a tool claim only that user and
// that user's groups, unless the user is root.
//
// Plain values and free functions; any thread.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

struct ToolIdentity {
  std::uint32_t uid = 0;
  // The user's groups from the group database, primary group included; empty
  // when the user has no entry in the user database.
  std::vector<std::uint32_t> groups;

  bool isRoot() const { return uid == 0; }
  bool hasGroup(std::uint32_t gid) const;
  // Whether the tool may run a request as `claimedUid` and `claimedGid`, with
  // `extraGroups` (setPermissions' list) as further groups.
  bool mayClaim(std::uint32_t claimedUid, std::uint32_t claimedGid,
                const std::vector<std::uint32_t>& extraGroups = {}) const;
  // Whether the tool may have a packet passed to the master unread: root, or
  // the user this client runs as.
  bool mayForward() const;

  // root: any claim passes (the in-process tests use it).
  static ToolIdentity root() { return ToolIdentity{}; }
};

// The owner of the IPv4 TCP socket that is connected to the accepted socket
// `fd`, with its groups. Fails with Exception whose text is the reason.
ToolIdentity identifyLoopbackPeer(int fd);

// The groups of `uid` (getgrouplist); empty when the user database has no
// entry for it.
std::vector<std::uint32_t> groupsOfUser(std::uint32_t uid);
