// Reaches into a MasterClient for the tests: its master connection, the
// request pattern with a test request, and the session routines run on a
// socket of the test's choosing.

#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "master/master_client.h"

class MasterClientTestPeer {
 public:
  explicit MasterClientTestPeer(MasterClient& client) : client_(client) {}

  MasterConnection& connection() { return *client_.connection_; }

  template <typename Build, typename Decode>
  auto request(std::string_view method, Build&& build, std::uint32_t replyType, Decode&& decode) {
    return client_.request(method, std::forward<Build>(build), replyType,
                           std::forward<Decode>(decode));
  }

  template <typename Build>
  void sendWithoutReply(std::string_view method, Build&& build) {
    client_.sendWithoutReply(method, std::forward<Build>(build));
  }

  void checkMasterVersion(Socket& socket, VyrVersion version) {
    client_.checkMasterVersion(socket, version);
  }

 private:
  MasterClient& client_;
};
