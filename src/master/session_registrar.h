// `SessionRegistrar`: the exchanges on the raw socket of a metadata server
// before the dispatcher serves it: asking for the server's version and
// topology, registering a new session (by password, optionally inside TLS,
// or by Kerberos), reclaiming the session after a reconnection and joining
// a shadow to it. The registration routines of `SessionHooks` run around
// these steps, and packets that have a handler are handed to it on the way.
//
// Owned by `MasterConnection`; it keeps no state of its own, so any thread
// may use it at once (start-up, the dispatcher, connecting threads). It takes
// the hooks' `routinesMutex_` and `handlersMutex_` and never the metadata
// servers' main mutex, so callers must not hold that one.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/version.h"
#include "master/session_info.h"
#include "protocol/network_packet.h"

class AprSocket;
class ConnectionRecord;
struct Configuration;
class EncryptedSocket;
class SessionHooks;
class Socket;
class VyrError;
struct HaClusterTopology;

// "text (status text)" for a status failure, or the status text alone when it
// has no text.
std::string describeVyrError(const VyrError& error);

class SessionRegistrar {
 public:
  // `configuration` and `hooks` must outlive the registrar.
  SessionRegistrar(const Configuration& configuration, SessionHooks& hooks);
  SessionRegistrar(const SessionRegistrar&) = delete;
  SessionRegistrar& operator=(const SessionRegistrar&) = delete;

  // A blocking exchange on a socket that no dispatcher serves yet; packets of
  // other types with a handler are handed to it on the way.
  NetworkPacket sendAndReceiveSync(Socket& socket, NetworkPacket request,
                                   std::uint32_t expectedType, std::int64_t timeoutUs);
  VyrVersion getServerInfo(Socket& socket);
  HaClusterTopology fetchTopology(Socket& socket);

  // The pre-register routines, the registration and the post-register
  // routines; the record names the server (not read under a lock: its
  // address, UUID and version do not change while it is being connected).
  SessionInfo registerNewSession(AprSocket& socket, const ConnectionRecord& record);
  // Takes the session over on a new connection to the master, then runs the
  // post-reclaim routines and sends at once what the producers for the
  // master give.
  void reclaimSession(AprSocket& socket, const SessionInfo& session,
                      const ConnectionRecord& record);
  void registerToShadow(AprSocket& socket, const SessionInfo& session,
                        const ConnectionRecord& record);

 private:
  SessionInfo requestNewSession(Socket& socket, VyrVersion version, const std::string& serverName);
  SessionInfo requestNewGssapiSession(Socket& socket, VyrVersion version);
  void requestSessionReclaim(Socket& socket, const SessionInfo& session,
                             const std::string& serverName);
  void requestShadowRegistration(Socket& socket, const SessionInfo& session,
                                 const std::string& serverName);
  // With the tls option: 4402 in plain text, then the TLS client over the
  // socket; without it, none.
  std::unique_ptr<EncryptedSocket> startAuthenticationTls(Socket& socket,
                                                          const std::string& serverName);
  // 4403 inside TLS, then the plain socket again (no closing alert).
  void stopAuthenticationTls(std::unique_ptr<EncryptedSocket> tls);
  // Inside TLS the master follows a granted registration with the I/O
  // limits; they go to their handler.
  void receiveIoLimits(EncryptedSocket& tls);
  // The host the TLS certificate of the record's server must name.
  std::string tlsServerName(const ConnectionRecord& record) const;

  const Configuration& config_;
  SessionHooks& hooks_;
};
