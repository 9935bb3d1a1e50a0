// The server side of a Kerberos token exchange, as the master runs it: accepts
// one client token with the keys of the service keytab (KRB5_KTNAME) and
// reports what it saw.

#pragma once

#include <gssapi/gssapi.h>

#include <cstdint>
#include <string>
#include <vector>

struct AcceptedToken {
  std::vector<std::uint8_t> answer;  // the token that proves the server
  std::string client;                // the client principal
  std::string target;                // the service principal the client asked for
  OM_uint32 flags = 0;               // the context flags the client requested
};

// Throws std::runtime_error with the GSSAPI texts when the token is refused or
// the context would need another round.
AcceptedToken acceptGssToken(const std::vector<std::uint8_t>& token);
