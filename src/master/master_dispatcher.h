// `MasterDispatcher`: the dispatcher thread of the master session and the
// requests waiting for replies. A request gets a fresh message ID and a
// `PendingReply` in the pending table of the master's record; the dispatcher
// polls every connection of `MetadataServers`, hands unsolicited packets to
// their handlers, matches replies to their requests, sends what the periodic
// producers give, refreshes the session, and drops and reconnects the
// connections that failed.
//
// A requester reads the replies itself while no one else reads the master's
// connection: it takes the reading before its request leaves, and its reply
// then reaches it without being handed over by the dispatcher thread, whose
// wait leaves the connection alone meanwhile and is not woken by the reply.
// It hands the other requesters theirs. When its own reply came it hands the
// reading to a requester that still waits for its reply, if there is one, so
// that the next reply too is read by the thread that wants it instead of by
// the dispatcher, which would be woken only to wake that requester in turn;
// otherwise it leaves the connection to the dispatcher again. It leaves it
// to the dispatcher at once when it meets a packet for the dispatcher (an
// unsolicited one, an unknown message ID), with everything after it, so
// that packets are still taken in the order they came. The dispatcher's wait
// watches the connection again from the moment the reading is back, so that
// a packet that comes later never waits for its poll to time out; it is
// woken at once only when something that its socket no longer shows is left
// for it.
//
// Owned by `MasterConnection`. It keeps no lock of its own: its message
// counter, like every record, is guarded by the main mutex of
// `MetadataServers`, which it reaches as a friend. A dispatcher pass holds
// the hooks' `routinesMutex_` and then that mutex, and lets both go around
// handlers and joins. Any thread may send requests; `start` and `join` come
// from the owner.

#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "master/metadata_servers.h"
#include "master/pending_reply.h"
#include "master/session_hooks.h"
#include "protocol/network_packet.h"

struct Configuration;

// A reply of the master and the UUID of the server whose connection carried
// the request.
struct MasterResponse {
  NetworkPacket packet;
  std::string sourceUuid;
};

class MasterDispatcher {
 public:
  // Starts no thread; every argument must outlive the dispatcher.
  MasterDispatcher(const Configuration& configuration, const MasterSessionTimings& timings,
                   SessionHooks& hooks, MetadataServers& servers);
  MasterDispatcher(const MasterDispatcher&) = delete;
  MasterDispatcher& operator=(const MasterDispatcher&) = delete;
  // The thread must have been joined.
  ~MasterDispatcher();

  void start();
  // Waits for the thread to end once the servers saw the shutdown request.
  void join();

  // A request on the master session (it must carry kPlaceholderMessageId),
  // matched with its reply by a fresh message ID per attempt and retried
  // across reconnections and master changes within request-timeout.
  // `expectedType` 0 accepts a reply of any type. A status reply raises
  // VyrError.
  MasterResponse sendAndReceive(NetworkPacket request, std::uint32_t expectedType)
      EXCLUDES(servers_.mutex_);
  // Queues a packet to the master without waiting for anything.
  void send(NetworkPacket packet) EXCLUDES(servers_.mutex_);
  // A request on the master session (it must carry kPlaceholderMessageId)
  // that nobody waits for: sent once, if the session has a connection to the
  // master now, its reply handed to `onReply` by the thread that reads it
  // (`PendingReply`). Not retried; false when it was not sent.
  bool sendUnattended(NetworkPacket request, std::function<void(NetworkPacket)> onReply)
      EXCLUDES(servers_.mutex_);
  // The connection of `uuid` is dropped and made again.
  void closeConnectionOnProtocolError(const std::string& uuid) EXCLUDES(servers_.mutex_);

  // Raises what a master's reply to a request of `requestType` says went
  // wrong: an error packet its status as VyrError, a reply of another type
  // than `expectedType` (0 takes any) MasterConnectionException.
  static void checkReply(const NetworkPacket& reply, std::uint32_t requestType,
                         std::uint32_t expectedType);

 private:
  // The replies that one dispatcher pass matched. They reach their callers
  // when the hand-off is destroyed, after the pass has let go of its locks,
  // so that a woken caller does not find the main mutex still taken.
  class ReplyHandOff {
   public:
    ReplyHandOff() = default;
    ReplyHandOff(const ReplyHandOff&) = delete;
    ReplyHandOff& operator=(const ReplyHandOff&) = delete;
    ~ReplyHandOff();
    void add(std::shared_ptr<PendingReply> pending, NetworkPacket reply);

   private:
    std::vector<std::pair<std::shared_ptr<PendingReply>, NetworkPacket>> replies_;
  };

  // Has the dispatcher drop the connection of `uuid` and make it again, when
  // it is active; true when it was.
  bool dropConnection(const std::string& uuid) REQUIRES(servers_.mutex_);
  // Takes the reading of the record's connection for the calling requester
  // when no one else reads it and nothing waits for the dispatcher; true
  // when taken. The taker then refreshes the connection's wishes in the
  // multiplexer, so that the dispatcher's wait no longer watches it, and
  // again once it gave the reading back, so that the wait watches it again
  // and wakes at once if something waits on its socket.
  bool takeReading(ConnectionRecord& record) REQUIRES(servers_.mutex_);
  // Reads the master's connection, its reading taken by the calling thread,
  // for the reply of `reply` while no one else does, until the reply came,
  // the connection went from its record, a packet for the dispatcher came or
  // the deadline passed; then hands the reading to a requester that waits
  // (`handReading`) or gives it back.
  void readOwnReply(const std::shared_ptr<VyrAsyncConnection>& connection,
                    const std::string& sourceUuid, const PendingReply& reply,
                    const Timeout& deadline) EXCLUDES(servers_.mutex_);
  // Hands the reading of the record's connection, taken by the calling
  // thread, to a requester that waits for a reply on it; true when one took
  // it over.
  bool handReading(ConnectionRecord& record) REQUIRES(servers_.mutex_);
  // The record of `sourceUuid` when it still serves the current session with
  // `connection`, else null.
  ConnectionRecord* readableRecord(const std::shared_ptr<VyrAsyncConnection>& connection,
                                   const std::string& sourceUuid) REQUIRES(servers_.mutex_);
  // Moves the complete packets of the connection (its reading taken by the
  // calling thread) to their requesters; true when it met one that it left
  // to the dispatcher.
  bool takeOwnReplies(ConnectionRecord& record, ReplyHandOff& replies)
      REQUIRES(servers_.mutex_);
  // The packets that a requester left, then those of the connection while
  // no requester reads it: replies into `replies`, unsolicited packets to
  // their handlers.
  void takePackets(ConnectionRecord& record, ReplyHandOff& replies)
      REQUIRES(hooks_.routinesMutex(), servers_.mutex_);
  void threadMain() EXCLUDES(servers_.mutex_);
  void runDispatcher() EXCLUDES(servers_.mutex_);
  // Takes in what one record received, the replies into `replies`; fails with
  // MultiplexableException naming its connection when the connection must
  // go. Lets the main mutex go around handlers and joins.
  void handleConnectionEvents(ConnectionRecord& record, ReplyHandOff& replies)
      REQUIRES(hooks_.routinesMutex(), servers_.mutex_);
  void runProducers() REQUIRES(hooks_.routinesMutex(), servers_.mutex_);
  void handleDispatcherFailure(const std::exception_ptr& failure) EXCLUDES(servers_.mutex_);

  const Configuration& config_;
  const MasterSessionTimings& timings_;
  SessionHooks& hooks_;
  MetadataServers& servers_;
  std::uint32_t nextMessageId_ GUARDED_BY(servers_.mutex_) = 1;
  std::thread thread_;
};
