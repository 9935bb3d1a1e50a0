// `MasterConnection`: the client's session with the metadata servers of a
// cluster, as `MasterClient` and the session's other users see it. It owns
// the parts that do the work, each with its own header:
//   - `SessionHooks`: the handlers of unsolicited packets, the registration
//     routines and the periodic producers that the session's users register;
//   - `SessionRegistrar`: the exchanges that register, reclaim and join the
//     session on a server's raw socket (password, TLS, Kerberos);
//   - `MetadataServers`: one `ConnectionRecord` per metadata server and for
//     the topology advertiser, the current session, the epoch and the master;
//     the first session, the topology followed, the connecting threads;
//   - `MasterDispatcher`: the dispatcher thread and the requests waiting for
//     replies.
//
// Threads: the dispatcher polls every connection and keeps the records in
// step; connecting threads make one connection each; any thread may send
// requests. Locks, always taken in this order: the routines' and the
// handlers' locks of `SessionHooks`, the main mutex of `MetadataServers`
// (every record included), the hooks' leaf lock. Handlers and routines must
// not register handlers, routines or producers, and handlers must not wait
// for replies of the master.

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/configuration.h"
#include "core/element_eraser_guard.h"
#include "core/version.h"
#include "master/master_dispatcher.h"
#include "master/master_session_timings.h"
#include "master/metadata_servers.h"
#include "master/session_hooks.h"
#include "master/session_registrar.h"
#include "protocol/network_packet.h"

class Socket;

class MasterConnection {
 public:
  using RoutineList = SessionHooks::RoutineList;
  using ProducerList = SessionHooks::ProducerList;

  // Starts no thread. `configuration` must outlive the connection; the
  // callback is called once when the session is lost for good.
  MasterConnection(const Configuration& configuration, std::function<void()> volumeLostCallback,
                   MasterSessionTimings timings = {});
  MasterConnection(const MasterConnection&) = delete;
  MasterConnection& operator=(const MasterConnection&) = delete;
  // A session must have been shut down and the dispatcher joined.
  ~MasterConnection();

  // Registers the keep-alive producer and the NOP handler, makes the first
  // session (retried until master-connect-timeout; in the background with
  // delayed-init) and starts the dispatcher. Called once, after the
  // session's users registered their handlers, routines and producers. Fails
  // with AllRetriesFailedException or a definitive MasterConnectionException;
  // no thread runs then.
  void start();
  // Stops the dispatcher and every connecting thread and ends the session
  // with the master. Not on the dispatcher thread.
  void shutdown();

  // A request on the master session (it must carry kPlaceholderMessageId),
  // matched with its reply by a fresh message ID per attempt and retried
  // across reconnections and master changes within request-timeout.
  // `expectedType` 0 accepts a reply of any type. A status reply raises
  // VyrError.
  MasterResponse sendAndReceive(NetworkPacket request, std::uint32_t expectedType);
  // Queues a packet to the master without waiting for anything.
  void send(NetworkPacket packet);
  // A request whose reply nobody waits for (`MasterDispatcher`); false when
  // it was not sent.
  bool sendUnattended(NetworkPacket request, std::function<void(NetworkPacket)> onReply);
  // A blocking exchange on a socket that no dispatcher serves yet; packets of
  // other types with a handler are handed to it on the way.
  NetworkPacket sendAndReceiveSync(Socket& socket, NetworkPacket request,
                                   std::uint32_t expectedType, std::int64_t timeoutUs);
  // Returns once a session exists.
  void waitForSession(std::int64_t timeoutUs);
  // For a caller that could not read a reply: the connection it came from is
  // dropped and made again.
  void closeConnectionOnProtocolError(const std::string& uuid);

  // A later registration for the same type replaces the earlier one.
  void registerSpecialPacketHandler(std::uint32_t type, SpecialPacketHandler handler);
  ElementEraserGuard<RoutineList> addRegistrationRoutine(RegistrationStage stage,
                                                         RegistrationRoutine routine);
  // The producer's timer holds its period; it starts now.
  ElementEraserGuard<ProducerList> addPeriodicPacketProducer(PeriodicPacketProducer producer);

  std::uint32_t getSessionId() const;
  std::string getMasterUuid() const;
  VyrVersion getMasterVersion() const { return servers_.getMasterVersion(); }

 private:
  friend class MasterConnectionTestPeer;
  // Reads the records of `servers_` to show them as a table.
  friend class MasterConnectionsFile;

  const Configuration& config_;
  const MasterSessionTimings timings_;
  // Declared in the order they use each other: the dispatcher goes first.
  SessionHooks hooks_;
  SessionRegistrar registrar_;
  MetadataServers servers_;
  MasterDispatcher dispatcher_;
};
