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

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "controlfiles/special_file.h"
#include "core/element_eraser_guard.h"
#include "core/exceptions.h"
#include "core/network_address.h"
#include "core/version.h"
#include "core/vyr_status.h"
#include "master/master_connection.h"
#include "master/master_session_timings.h"
#include "master/sharing_info.h"
#include "net/socket.h"
#include "protocol/master_messages_chunks.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_messages_namespace.h"
#include "protocol/master_messages_session.h"
#include "protocol/master_messages_storage.h"
#include "protocol/network_packet.h"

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

  // ---------------------------------------------------------------------------
  // Namespace requests (master_client_namespace.cc)

  // The user and group of every request that carries them are those of the
  // calling thread's RequestContext. A name of 256 bytes or more that must
  // travel as a short string fails with VyrError 53 before anything is sent.

  // Whether the user may access the node with the bits of `mask`; a refusal
  // is a VyrError.
  void access(std::uint32_t inode, std::uint8_t mask);
  // The master's verdict on removing the entry (0: it may go), never raised.
  VyrStatus canUnlink(std::uint32_t parent, std::string_view name);
  VyrStatus canRmdir(std::uint32_t parent, std::string_view name);
  VyrVolumeStats getStatistics();
  // The quota of the inode's owner of `ownerType`. A project quota asked of
  // a master older than 5.1.0 is all zeros, without a request.
  QuotaInformation getQuota(std::uint32_t inode, QuotaOwnerType ownerType);
  // `path` ("/"-separated) below `parent`. Mode 0 resolves as is, 1 asks for
  // an entry about to be removed, 2 follows symbolic links; without
  // `caseSensitive` a master from 2.14.5 on may ignore case. Does not wait
  // for a session.
  LookupResult lookupRelativePath(std::uint32_t parent, std::string_view path, std::uint8_t mode,
                                  bool caseSensitive);
  // From the mounted directory, after waiting up to request-timeout for a
  // session (a failed wait raises its own exception); case as the
  // case-insensitive-lookup option says. The first form uses mode 0, or the
  // configured lookup mode with masters older than 5.11.0.
  LookupResult lookupPath(std::string_view path);
  LookupResult lookupPath(std::string_view path, std::uint8_t mode);
  // The first form, except that the master's refusal (its status form) is
  // returned instead of raised, `out` left as it was; 0 with the answer in
  // `out`. Every other failure is raised as `lookupPath` raises it.
  VyrStatus lookupPathOrStatus(std::string_view path, LookupResult& out);
  // Only from a registration routine, with the routine's socket: the inode
  // of the subfolder option below the root (4407 with flags 0x05, uid and gid
  // 0). Fails with "MasterClient::lookupRelativePath failed".
  std::uint32_t lookupSubfolder(Socket& socket);
  NodeResult mkdir(std::uint32_t parent, std::string_view name, std::uint16_t mode,
                   std::uint16_t umask, bool copySetGid);
  // `type` is the node type letter ('f' for a regular file).
  NodeResult mknod(std::uint32_t parent, std::string_view name, std::uint16_t mode,
                   std::uint16_t umask, std::uint8_t type, std::uint32_t rdev);
  // The entries in the master's order.
  std::vector<DirectoryEntry> readDir(std::uint32_t inode);
  // Moves an entry. From master 5.4.6 on the parents' attributes after the
  // move are written into the caller's records and `parentsUpdated` is set;
  // with older masters (renameLegacy) they stay untouched and it is false.
  NodeResult rename(std::uint32_t srcParent, std::string_view srcName, std::uint32_t dstParent,
                    std::string_view dstName, Attributes& srcParentAttributes,
                    Attributes& dstParentAttributes, bool& parentsUpdated);
  NodeResult renameLegacy(std::uint32_t srcParent, std::string_view srcName,
                          std::uint32_t dstParent, std::string_view dstName);
  // Removes an entry. From master 5.0.1 on an answer with the parent's
  // attributes writes them into `parentAttributes` and sets `parentUpdated`.
  void unlink(std::uint32_t parent, std::string_view name, Attributes& parentAttributes,
              bool& parentUpdated);
  void rmdir(std::uint32_t parent, std::string_view name, Attributes& parentAttributes,
             bool& parentUpdated);
  // The node's attributes after the change; `setMask` tells which values
  // apply.
  Attributes setattr(std::uint32_t inode, std::uint8_t setMask, std::uint16_t mode,
                     std::uint32_t newUid, std::uint32_t newGid, std::uint32_t atime,
                     std::uint32_t mtime, SugidClearMode sugidClearMode);
  // Metadata-change notifications of the kinds in `events` for the node;
  // `subscriptionFlags` bit 0 extends them to its subtree. Nothing waits for
  // the master's answer: it comes before the answer to any later request,
  // and a refusal reaches `refused` on the thread that reads it (a reply
  // that cannot be read is logged). False when no connection to the master
  // could take it now.
  bool subscribeForChanges(std::uint32_t inode, std::uint16_t events,
                           std::uint16_t subscriptionFlags,
                           std::function<void(VyrStatus)> refused);
  // The same from a registration routine, on its socket.
  void subscribeForChangesSync(Socket& socket, std::uint32_t inode, std::uint16_t events,
                               std::uint16_t subscriptionFlags);
  // From a registration routine: subscribes the mounted directory (looked up
  // on the socket, as the routine runs before the new session's root is
  // known).
  void subscribeForChangesInRoot(Socket& socket, std::uint16_t events,
                                 std::uint16_t subscriptionFlags);
  void unsubscribeFromChanges(std::uint32_t inode);
  // Tells the other clients that the node changed; queued, nothing awaited.
  // Masters older than 2.14.4 cannot pass it on: every call fails then.
  void broadcastMetadataChange(std::uint32_t inode, std::uint16_t flags);

  // ---------------------------------------------------------------------------
  // File, chunk and lock requests (master_client_files.cc)
  //
  // None of them retries: callers decide with isRetryableStatus
  // (core/status_table.h). Status replies raise VyrError unwrapped; the methods
  // that return nothing succeed on status 0, the others raise on every status
  // form, 0 included.

  // Registers an open of the file with the master. From master 2.12.1 on it
  // carries the sharing pair (4430; fails "MasterClient::open (with sharing
  // info) failed"); an older master gets the plain open below, whose result
  // has an empty node group.
  OpenedFile open(std::uint32_t inode, std::uint8_t mode, const SharingInfo& sharing);
  // The plain open (430): only the mode bits 0x87 travel. Fails
  // "MasterClient::open failed".
  OpenedFile open(std::uint32_t inode, std::uint8_t mode);
  // Tells the master that this client holds the file open no longer (4600).
  // Masters older than 2.11.3 are told nothing.
  void close(std::uint32_t inode);
  // The sharing pair that the file's remaining opens need together (4602).
  // Masters older than 2.12.1 are told nothing.
  void updateInodeAccess(std::uint32_t inode, const SharingInfo& sharing);

  // Where the parts of chunk `chunkIndex` of the file lie, and the file's
  // length as the master knows it.
  ReadChunkAnswer readChunk(std::uint32_t inode, std::uint32_t chunkIndex);
  // Locks a chunk for writing. `lockId` is 0 for a new lock, or a lock the
  // master already granted on the chunk (an earlier one of the writer, or
  // that of a truncation). `noMtimeUpdate` reaches masters from 5.4.9 on.
  WriteChunkAnswer writeChunk(std::uint32_t inode, std::uint32_t chunkIndex, std::uint32_t lockId,
                              bool noMtimeUpdate);
  // Releases the lock of writeChunk with the file's length after the write.
  // The session may send it again after a lost connection.
  void writeChunkEnd(std::uint64_t chunkId, std::uint32_t inode, std::uint32_t lockId,
                     std::uint64_t fileLength, bool noMtimeUpdate);
  // The first step of a truncation. A lock ID of 0 in the result means the
  // master finished it; otherwise the master locked the chunk that now ends
  // the file, the caller rewrites its tail under that lock and then calls
  // truncateEnd with the same lock and length.
  TruncateResult truncate(std::uint32_t inode, bool opened, std::uint64_t length);
  void truncateEnd(std::uint32_t inode, std::uint64_t length, std::uint32_t lockId);
  // Swaps the data of two files, which the caller has flushed.
  void exchangeData(std::uint32_t inode1, std::uint32_t inode2);

  // The locks and the open files of a file (0: of all files), in the
  // master's order, for the tools.
  std::vector<LockEntry> listLocks(std::uint32_t inode);
  std::vector<OpenFileListEntry> listOpenFiles(std::uint32_t inode);
  // Releases this client's whole-file lock on a file.
  void unlockFile(std::uint32_t inode);
  // Reports every byte-range lock that this client holds on the file after a
  // change (an empty list: none any more). `nonBlocking` is true when the
  // request that caused the change must fail at once rather than wait, and
  // for every unlock; it is the word the message catalogue calls `blocking`,
  // with the same value. Returns 0 (granted) or 60 (another client holds a
  // conflicting range); any other status raises VyrError.
  VyrStatus updateRangeLocks(std::uint32_t inode, bool nonBlocking,
                             const std::vector<RangeLockEntry>& ranges);
  // Acknowledges the mandatory-lock picture `changeId` of the file (4606,
  // queued without waiting). Fails only when the packet cannot be handed to
  // the session.
  void acknowledgeRemoteMandatoryLocks(std::uint32_t inode, std::uint64_t changeId);

  // ---------------------------------------------------------------------------
  // QoS requests (master_client_iolimit.cc)

  // Asks for `bytes` of the storage node group's budget (1529) on behalf of
  // the calling thread's user and group (its request context). Fails with
  // "MasterClient::iolimit failed".
  IoLimitGrant iolimit(const std::string& group, std::uint64_t bytes);

  // ---------------------------------------------------------------------------
  // Object-storage, subtree and tool requests (master_client_objects.cc)
  //
  // The master proxy serves the cluster's tools with these; the values they
  // pass through are the master's and the tools' and are carried unchanged.
  // The link replies and the access information have a status form with two
  // texts, raised as VyrDetailedError (unwrapped) whatever its status; the
  // other status forms raise VyrError, always where the answer carries data,
  // else for any status but 0.

  ObjectStorageLinkRecord createObjectStorageLink(
      std::uint32_t inode, std::uint64_t value,
      const ObjectStorageLink::AmazonS3Metadata& metadata);
  ObjectStorageLinkRecord getObjectStorageLink(std::uint32_t inode);
  void deleteObjectStorageLink(std::uint32_t inode, std::uint64_t value);
  // The criteria travel in ascending key order; the links come in the
  // master's order.
  std::vector<ObjectStorageLinkRecord> findObjectStorageLinks(
      std::uint32_t inode, std::uint64_t value, const std::map<std::string, std::string>& criteria);
  // The credentials of an access name (they hold secrets: never log or show
  // them). A reply of a version above 1 raises VyrError 39 ("Operation not
  // supported") and leaves the connection alone.
  AwsS3AccessInfo getObjectStorageLinkAccess(std::string_view accessId);
  // Where a file held in object storage lies, and the access name of its
  // credentials.
  ObjectLocation readObject(std::uint32_t inode);

  std::uint64_t subtreeGetFlags(std::uint32_t inode);
  void subtreeSetFlags(std::uint32_t inode, std::uint64_t first, std::uint64_t second);
  std::vector<std::uint32_t> subtreeGetSpecialIds(std::uint32_t inode, std::uint32_t value,
                                                  SpecialIdRole role);
  void subtreeSetSpecialIds(std::uint32_t inode, std::uint32_t value, SpecialIdRole role,
                            const std::vector<std::uint32_t>& ids);
  // Sends the user but not the group; `groups` travel first (they replace
  // the change's own list). Returns the master's three values in its order.
  std::array<std::uint32_t, 3> setPermissions(std::uint32_t inode,
                                              const std::vector<std::uint32_t>& groups,
                                              const PermissionBody& change);
  // Snapshots `src` as `dstName` in `dstParent`. A name of 256 bytes or more
  // raises VyrError 53 ("Name too long") before anything is sent.
  void makeSnapshot(std::uint32_t dstParent, std::string_view dstName, std::uint32_t src,
                    std::uint8_t flag);

  // Sends a tool's packet, of any type, under this client's session and
  // returns the master's reply, of any type, with message ID 0. The packet
  // must carry message ID 0 (else MasterClientException "trying to forward a
  // packet with a non-zero message ID", nothing sent). Nothing is wrapped:
  // failures of the session (a 4012 as VyrError included) reach the caller
  // as raised, and no connection is closed here.
  NetworkPacket forward(NetworkPacket packet);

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

  // The look-up request of `path` below `parent` (see `lookupRelativePath`).
  NetworkPacket lookupRequest(std::uint32_t parent, std::string_view path, std::uint8_t mode,
                              bool caseSensitive);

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
