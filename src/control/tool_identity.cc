/*
 * Finds the local user who holds the far end of an accepted connection and decides what that user
 * may claim. `identifyLoopbackPeer` reads both addresses off the descriptor, asks the kernel over
 * netlink for the uid of the socket between them, and looks up that uid's groups. Failing to find
 * the owner throws, because an identity left at its default uid 0 would count as root. A uid
 * without a user entry merely gets an empty group list.
 */
#include "control/tool_identity.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/exception.h"

namespace {

std::string errnoText(const std::string& step, int error) {
  return step + " (" + std::strerror(error) + ")";
}

// Closes a descriptor when it goes out of scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in addressOf(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                          : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (result != 0) {
    throw Exception(errnoText(peer ? "getpeername failed" : "getsockname failed", errno));
  }
  // The buffer only has room for an IPv4 address, so the family must be checked before a caller
  // reads the port and address from it.
  if (address.sin_family != AF_INET) {
    throw Exception("not an IPv4 connection");
  }
  return address;
}

// Asks the kernel for the one TCP socket whose source is `tool` and whose
// destination is `proxy`: the tool's end of the connection.
std::uint32_t ownerOfSocket(const sockaddr_in& tool, const sockaddr_in& proxy) {
  FdGuard netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) {
    throw Exception(errnoText("cannot open a socket-diagnostics socket", errno));
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so no TCP state is excluded from the query.
  message.request.idiag_states = ~0U;
  // The tool is the source here. The proxy's accepted socket has the same two ends the other way
  // round, and swapping them would ask for the proxy's own uid. Ports and addresses stay in
  // network byte order, which both structures use.
  message.request.id.idiag_sport = tool.sin_port;
  message.request.id.idiag_dport = proxy.sin_port;
  message.request.id.idiag_src[0] = tool.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = proxy.sin_addr.s_addr;
  // Without a cookie the kernel matches by addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The port id stays zero, which addresses the kernel itself and not another process.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    throw Exception(errnoText("cannot query the socket diagnostics", errno));
  }
  alignas(nlmsghdr) std::uint8_t buffer[8192];
  ssize_t received = 0;
  // A signal may interrupt the wait; only then is it repeated.
  do {
    received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    throw Exception(errnoText("no answer from the socket diagnostics", errno));
  }
  auto length = static_cast<unsigned int>(received);
  // One datagram may carry several messages; NLMSG_NEXT steps to the next and lowers `length` by
  // what it skipped.
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    // The kernel reports errors as negative errno values, so -ENOENT is negated before it is
    // turned into text.
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      throw Exception(errnoText("the socket diagnostics found no such connection", -error->error));
    }
    // The length check ensures that the whole inet_diag_msg, uid included, lies inside the
    // message.
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // An answer counts only if it names the same two ends, so that the uid of some other socket,
      // such as a listening one on that port, is not taken for the tool's.
      if (diag->id.idiag_sport == tool.sin_port && diag->id.idiag_dport == proxy.sin_port &&
          diag->id.idiag_src[0] == tool.sin_addr.s_addr &&
          diag->id.idiag_dst[0] == proxy.sin_addr.s_addr) {
        return diag->idiag_uid;
      }
    }
  }
  throw Exception("the socket diagnostics did not name the connection's owner");
}

}  // namespace

bool ToolIdentity::hasGroup(std::uint32_t gid) const {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// With uid 1000 and groups {1000, 27}, a claim of 1000 and 27 passes, but adding extra group 0
// refuses it. An empty extra list adds no condition. A non-root user with no known groups can
// claim nothing, since the primary group must match too.
bool ToolIdentity::mayClaim(std::uint32_t claimedUid, std::uint32_t claimedGid,
                            const std::vector<std::uint32_t>& extraGroups) const {
  if (isRoot()) {
    return true;
  }
  return claimedUid == uid && hasGroup(claimedGid) &&
         std::all_of(extraGroups.begin(), extraGroups.end(),
                     [this](std::uint32_t gid) { return hasGroup(gid); });
}

// Compares with the effective uid, the one this process acts under.
bool ToolIdentity::mayForward() const { return isRoot() || uid == ::geteuid(); }

std::vector<std::uint32_t> groupsOfUser(std::uint32_t uid) {
  // `entry` points into this buffer for its strings, so it must live until getgrouplist has used
  // `pw_name`.
  std::vector<char> text(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A failed lookup gives the same empty list as a missing entry.
  if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  std::vector<gid_t> groups(64);
  // `count` passes the capacity in and the number of groups out. For a user in 100 groups, the
  // first try with 64 fails and reports 100, the list grows to 128, and the second try succeeds
  // and is trimmed to 100. Doubling at least guarantees progress on every round.
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    // Too small: count now holds the number needed.
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
  return {groups.begin(), groups.end()};
}

ToolIdentity identifyLoopbackPeer(int fd) {
  const sockaddr_in tool = addressOf(fd, true);
  const sockaddr_in proxy = addressOf(fd, false);
  ToolIdentity identity;
  identity.uid = ownerOfSocket(tool, proxy);
  identity.groups = groupsOfUser(identity.uid);
  return identity;
}
