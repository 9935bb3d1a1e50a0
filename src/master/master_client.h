// `MasterClient`: the one service through which the rest of the client talks
// to the master. It owns the master session (`MasterConnection`), registers
// the client's own session routines (the chunk-size query and the version
// checks before a session is registered, the lookup of the mounted subfolder
// after it, the periodic refresh of the chunkserver list) and offers one
// method per request to the master.
//
// Every request method follows one pattern (`request`, below): the request
// is sent on the session and its reply decoded inside an inner guard, which
// closes the connection that brought a reply it cannot read; an outer guard
// turns every other failure into MasterClientException "MasterClient::<method>
// failed" with the failure as its cause. Status replies of the master are
// `VyrError`s (not `Exception`s) and reach the caller unchanged.
//
// The request methods live in one source file per group: the namespace
// requests in master_client_namespace.cc, the file, chunk and lock requests in
// master_client_files.cc, the object-storage, subtree and tool requests in
// master_client_objects.cc; the frame is in master_client.cc.
//
// Owned by the client core, which builds exactly one. Request methods may be
// called from any thread at once after `initializeSession`; a request made
// while there is no session waits for one. The client keeps no lock of its
// own: `chunkSizeBits_` and `rootInode_` are atomics written by the thread
// that registers a session and read by requesters.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "core/element_eraser_guard.h"
#include "core/exceptions.h"
#include "core/network_address.h"
#include "core/version.h"
#include "core/vyr_status.h"
#include "master/master_connection.h"
#include "master/master_session_timings.h"
#include "net/socket.h"
#include "protocol/master_messages_chunks.h"
#include "protocol/master_messages_namespace.h"
#include "protocol/master_messages_session.h"
#include "protocol/network_packet.h"
#include "specialfiles/special_file.h"

// Stores the version of a chunkserver that the master listed. The chunk I/O
// layer, above this one, passes a function that writes into its registry.
using ChunkserverVersionCallback =
    std::function<void(const NetworkAddress& address, VyrVersion version)>;

class MasterClient {
 public:
  // Starts nothing. `configuration` must outlive the client. The volume-lost
  // callback is called once when the session is lost for good.
  MasterClient(const Configuration& configuration, std::function<void()> volumeLostCallback,
               ChunkserverVersionCallback chunkserverVersionCallback,
               MasterSessionTimings timings = {});
  MasterClient(const MasterClient&) = delete;
  MasterClient& operator=(const MasterClient&) = delete;
  // The session must have been shut down (or never started).
  ~MasterClient();

  // ---------------------------------------------------------------------------
  // Session

  // Registers the session routines, the chunkserver-list producer and its
  // handler, then starts the master session. Called once, after the other
  // services registered theirs. Fails with MasterClientException
  // "MasterClient::initializeSession failed".
  void initializeSession();
  // Stops the session's threads and ends the session with the master.
  void shutdown();

  // ---------------------------------------------------------------------------
  // Accessors

  // The cluster's chunk size in bytes (1 before the first session).
  std::uint64_t chunkSize() const { return std::uint64_t{1} << chunkSizeBits_.load(); }
  // Waits up to request-timeout for a session, then the inode of the mounted
  // directory; a failed wait raises that wait's exception unchanged.
  std::uint32_t getRootInode();
  // 0 when there is no session.
  std::uint32_t getSessionId() const { return connection_->getSessionId(); }
  std::string getMasterUuid() const { return connection_->getMasterUuid(); }
  VyrVersion getMasterVersion() const { return connection_->getMasterVersion(); }

  // ---------------------------------------------------------------------------
  // Registrations with the master session, for the other services

  // A later handler for the same type replaces the earlier one.
  void registerPacketHandler(std::uint32_t type, SpecialPacketHandler handler);
  ElementEraserGuard<MasterConnection::RoutineList> addRegistrationRoutine(
      RegistrationStage stage, RegistrationRoutine routine);
  ElementEraserGuard<MasterConnection::ProducerList> addPeriodicPacketProducer(
      PeriodicPacketProducer producer);

  // The "/.-master-connections" control file over this client's session; the
  // client must outlive it.
  std::unique_ptr<SpecialFile> createMasterConnectionsFile();

  // The statuses after which a caller may try a request again: 8 (chunk
  // lost), 11 (chunk locked), 12 (not enough chunkservers), 14 (chunk busy),
  // 49 (temporarily not possible).
  static bool isRetryableStatus(VyrStatus status);

  // ---------------------------------------------------------------------------
  // Namespace requests (master_client_namespace.cc)

  // Only from a registration routine, with the routine's socket: the inode
  // of the subfolder option below the root (4407 with flags 0x05, uid and gid
  // 0). Fails with "MasterClient::lookupRelativePath failed".
  std::uint32_t lookupSubfolder(Socket& socket);

  // ---------------------------------------------------------------------------
  // File, chunk and lock requests (master_client_files.cc)

  // ---------------------------------------------------------------------------
  // QoS requests (master_client_iolimit.cc)

  // Asks for `bytes` of the storage node group's budget (1529) on behalf of
  // the calling thread's user and group (its request context). Fails with
  // "MasterClient::iolimit failed".
  IoLimitGrant iolimit(const std::string& group, std::uint64_t bytes);

  // ---------------------------------------------------------------------------
  // Object-storage, subtree and tool requests (master_client_objects.cc)

 private:
  friend class MasterClientTestPeer;

  // ---------------------------------------------------------------------------
  // The request pattern (shared by every request method; templates below)

  // Runs `body`; every Exception it raises becomes MasterClientException
  // "MasterClient::<method> failed" with the exception as cause (and its
  // status). VyrError and VyrDetailedError pass unchanged.
  template <typename Body>
  std::invoke_result_t<Body&> guarded(std::string_view method, Body&& body);

  // Sends `request` on the session (it must carry the placeholder message
  // ID), waits for its reply of `replyType` and returns `decode(reply bytes)`.
  // A decoding failure (any Exception raised by `decode`) first closes the
  // connection of the server that answered, so that it is made again.
  template <typename Decode>
  std::invoke_result_t<Decode&, std::span<const std::uint8_t>> exchange(NetworkPacket request,
                                                                        std::uint32_t replyType,
                                                                        Decode&& decode);

  // The whole pattern: `build()` makes the request (its local checks run
  // before anything is sent), `exchange` sends it and decodes the reply, all
  // inside `guarded(method)`.
  template <typename Build, typename Decode>
  std::invoke_result_t<Decode&, std::span<const std::uint8_t>> request(std::string_view method,
                                                                       Build&& build,
                                                                       std::uint32_t replyType,
                                                                       Decode&& decode);

  // A request without a reply: `build()` is queued to the master inside
  // `guarded(method)`.
  template <typename Build>
  void sendWithoutReply(std::string_view method, Build&& build);

  // A blocking exchange on a registration socket with request-timeout; no
  // inner guard (no connection of the session is involved).
  NetworkPacket exchangeSync(Socket& socket, NetworkPacket request, std::uint32_t replyType);

  [[noreturn]] static void raiseFailure(std::string_view method, const Exception& cause);
  void closeConnectionOnProtocolError(const std::string& sourceUuid);

  // ---------------------------------------------------------------------------
  // Session routines

  // Pre-register: asks for the chunk-size exponent (4005) and stores it.
  void fetchChunkSizeBits(Socket& socket);
  // Pre-register: refuses masters too old for this client, warns about
  // masters too old for notifications, and refreshes the chunkserver list.
  void checkMasterVersion(Socket& socket, VyrVersion version);
  // Post-register: `rootInode_` from the subfolder lookup.
  void lookupSubfolderRoutine(Socket& socket);
  // Post-register: "The chunk size is <n> MiB" (KiB below 1 MiB).
  void logChunkSize() const;
  // 1549, without a message ID.
  static NetworkPacket makeListChunkserversPacket();
  // The unsolicited 1550 that answers the periodic 1549.
  void handleListChunkservers(const NetworkPacket& packet);
  // Hands the version of every listed chunkserver to the callback, except
  // those listed with the version 256.0.0.
  void updateChunkserverRegistry(const std::vector<ChunkserverEntry>& entries);

  // ---------------------------------------------------------------------------
  // Helpers of the namespace requests

  // ---------------------------------------------------------------------------
  // Helpers of the file, chunk and lock requests

  // ---------------------------------------------------------------------------
  // Helpers of the object-storage, subtree and tool requests

  // ---------------------------------------------------------------------------
  // Fields

  const Configuration& config_;
  const ChunkserverVersionCallback chunkserverVersionCallback_;
  std::unique_ptr<MasterConnection> connection_;
  // Base-2 logarithm of the chunk size; 0 until the first session.
  std::atomic<std::uint8_t> chunkSizeBits_{0};
  // The mounted directory; the cluster's root until the subfolder routine ran.
  std::atomic<std::uint32_t> rootInode_{1};
};

// -----------------------------------------------------------------------------
// The request pattern

template <typename Body>
std::invoke_result_t<Body&> MasterClient::guarded(std::string_view method, Body&& body) {
  try {
    return body();
  } catch (const Exception& e) {
    raiseFailure(method, e);
  }
}

template <typename Decode>
std::invoke_result_t<Decode&, std::span<const std::uint8_t>> MasterClient::exchange(
    NetworkPacket request, std::uint32_t replyType, Decode&& decode) {
  MasterResponse response = connection_->sendAndReceive(std::move(request), replyType);
  try {
    return decode(std::span<const std::uint8_t>(response.packet.bytes()));
  } catch (const Exception&) {
    closeConnectionOnProtocolError(response.sourceUuid);
    throw;
  }
}

template <typename Build, typename Decode>
std::invoke_result_t<Decode&, std::span<const std::uint8_t>> MasterClient::request(
    std::string_view method, Build&& build, std::uint32_t replyType, Decode&& decode) {
  return guarded(method, [&] { return exchange(build(), replyType, decode); });
}

template <typename Build>
void MasterClient::sendWithoutReply(std::string_view method, Build&& build) {
  guarded(method, [&] { connection_->send(build()); });
}
