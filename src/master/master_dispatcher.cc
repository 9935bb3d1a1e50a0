/*
 * Sends requests to the master from many threads, matches replies to them by message ID, and runs
 * the thread that polls the connections. A request is entered in its connection record under the
 * main mutex and then written by its own caller. One requester at a time may also take over the
 * reading of a connection: it hands out the replies it meets, leaves other packets to the
 * dispatcher in heldPackets, and at the end gives the reading back or passes it on. Failures
 * travel as exceptions: a requester marks a connection as errored, and the dispatcher closes it
 * and asks for a new one.
 */
#include "master/master_dispatcher.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/gauge_registry.h"
#include "core/logger.h"
#include "core/request_context.h"
#include "core/stats_registry.h"
#include "core/units.h"
#include "core/wait_with_timeout.h"
#include "protocol/master_messages_session.h"
#include "protocol/master_request.h"
#include "protocol/packet_header.h"

namespace {

// A request that keeps failing is given up after this many attempts.
constexpr std::uint32_t kMaxRequestAttempts = 10;
// A requester that reads its own reply looks this often whether the
// dispatcher failed its request meanwhile (a connection closed, a demotion).
constexpr std::int64_t kOwnReadSliceUs = 10'000;

// A packet that holds no readable message ID is looked up under 0 like any other, so the callers
// deal with it in their no-match branch instead of failing here.
std::uint32_t messageIdOrZero(const NetworkPacket& packet) {
  try {
    return getMessageId(packet);
  } catch (const IncorrectDeserializationException&) {
    return 0;
  }
}

std::string typeText(std::uint32_t type) { return "(type " + std::to_string(type) + ")"; }

NetworkPacket copyPacket(const NetworkPacket& packet) { return NetworkPacket(packet.bytes()); }

}  // namespace

MasterDispatcher::MasterDispatcher(const Configuration& configuration,
                                   const MasterSessionTimings& timings, SessionHooks& hooks,
                                   MetadataServers& servers)
    : config_(configuration), timings_(timings), hooks_(hooks), servers_(servers) {}

// Destroying a std::thread that is still joinable ends the process, so the assertion points at a
// skipped join() first.
MasterDispatcher::~MasterDispatcher() { VYR_ASSERT(!thread_.joinable()); }

void MasterDispatcher::start() { thread_ = std::thread(&MasterDispatcher::threadMain, this); }

// Does nothing when no thread was started, as after a MasterConnection::start() that threw.
void MasterDispatcher::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

// ---------------------------------------------------------------------------
// Requests

MasterResponse MasterDispatcher::sendAndReceive(NetworkPacket request, std::uint32_t expectedType) {
  static Counter& requestsTotal = StatsRegistry::instance().getCounter("MasterConn.requests.total");
  static Gauge& requestsPending = GaugeRegistry::instance().getGauge("MasterConn.requests.pending");

  const std::uint32_t type = deserializePacketHeader(request.bytes()).type;
  const std::int64_t requestTimeoutUs = config_.requestTimeout;
  const Timeout deadline(std::chrono::microseconds{requestTimeoutUs});
  ++RequestContext::current().masterRequests;
  std::uint32_t attempts = 0;
  std::uint32_t expectedId = kPlaceholderMessageId;

  // Each pass is one attempt: enter a pending reply under the main mutex, write the request, wait
  // for the reply, and apply the retry rules to whatever failed. The deadline was set once before
  // the loop, so all attempts share one request timeout.
  while (true) {
    std::shared_ptr<PendingReply> reply;
    std::shared_ptr<VyrAsyncConnection> connection;
    std::string sourceUuid;
    std::uint32_t id = 0;
    std::optional<GaugeGuard> pendingGuard;
    std::exception_ptr failure;
    bool ownReading = false;
    // Whether the master may have this attempt, and whether it answered.
    bool sent = false;
    bool answered = false;
    {
      MutexLock lock(servers_.mutex_);
      id = nextMessageId_++;
      // The same packet is reused by later attempts, so it must carry the placeholder at first and
      // the previous attempt's ID afterwards. If one attempt went out with ID 42, the next expects
      // to find 42 and overwrites it, with 57 for instance if other requests took the numbers
      // between. The fresh ID keeps a late reply to the old attempt from passing as the answer to
      // the new one.
      const std::uint32_t found = getMessageId(request);
      if (found != expectedId) {
        throw IncorrectDeserializationException("expected packet ID " + std::to_string(expectedId) +
                                                " when setting packet message ID, got " +
                                                std::to_string(found));
      }
      setMessageId(request, id);
      expectedId = id;
      if (servers_.shutdownRequested_) {
        throw MasterConnectionException("shutdown requested before request could be sent");
      }
      // Two limits apply: the stopwatch measures how long there has been no master, the deadline
      // how long this call has run. With a request timeout of 30 s, a request made 31 s into an
      // outage fails at once, while one made 20 s into it waits on the condition, for at most its
      // own 30 s.
      while (!servers_.hasSession()) {
        if (servers_.noMasterStopwatch_.elapsedUs() > requestTimeoutUs) {
          throw MasterConnectionException("no connection to master server");
        }
        waitWithTimeout(servers_.sessionCondition_, lock.native(), deadline.remainingNs());
        if (!servers_.hasSession() && deadline.expired()) {
          throw TimeoutException("timeout waiting for master connection while handling message " +
                                 typeText(type) + ": " + formatDuration(requestTimeoutUs) +
                                 " elapsed");
        }
        if (servers_.shutdownRequested_) {
          break;
        }
      }
      if (servers_.shutdownRequested_) {
        throw MasterConnectionException("shutdown requested while waiting to connect");
      }
      // From here on an error is kept in `failure` instead of leaving the function, so that it
      // reaches the retry rules below after the mutex is released.
      try {
        sourceUuid = servers_.masterUuid_;
        ConnectionRecord* record = servers_.masterRecord();
        if (record == nullptr) [[unlikely]] {
          failAssertion(__FILE__, __LINE__, "metadataConnections_.count(masterUuid_) > 0");
        }
        reply = std::make_shared<PendingReply>();
        record->pendingRequests[id] = reply;
        // The copied pointer keeps the connection alive while it is used without the mutex, even
        // if the record gets another one meanwhile.
        connection = record->connection;
        pendingGuard.emplace(requestsPending.track());
        ownReading = takeReading(*record);
        if (!ownReading) {
          // Its reply may be read by the requester that reads now, which may
          // hand this one the reading once its own reply came.
          reply->acceptReading();
        }
      } catch (...) {
        failure = std::current_exception();
      }
    }

    // The caller writes the request itself when the connection is idle, and
    // wakes the dispatcher only for what the socket did not take. It writes
    // without the main mutex, so that the dispatcher, which matches the reply
    // under that mutex, never waits for a writer that the reply's arrival
    // preempted; the pending reply exists already, and a connection closed
    // meanwhile fails it.
    if (!failure) {
      if (ownReading) {
        // Before the request leaves, so that its reply never finds the
        // dispatcher's wait still watching the connection; outside the main
        // mutex, as the wishes are read afresh under the multiplexer's own.
        servers_.multiplexer_.refreshWishes(connection.get());
      }
      try {
        // A failed write may still have handed the whole request over.
        sent = true;
        // A copy is sent because the original is needed again if this attempt fails.
        if (connection->sendPacketNow(copyPacket(request))) {
          servers_.multiplexer_.interrupt();
        }
        requestsTotal.increment();
      } catch (...) {
        failure = std::current_exception();
      }
      if (ownReading && !failure) {
        // This may return without the reply, for example when a packet meant for the dispatcher
        // came first; the wait further down covers that case.
        readOwnReply(connection, sourceUuid, *reply, deadline);
      } else if (ownReading) {
        {
          // The write failed while this thread held the reading. Other requests may still have
          // replies due on this connection, so the reading must not stay with a thread that will
          // not read.
          MutexLock lock(servers_.mutex_);
          connection->giveBackReading();
        }
        servers_.multiplexer_.refreshWishes(connection.get());
      } else if (failure && reply->declineReading()) {
        {
          // declineReading() returned true, so another requester had already passed the reading to
          // this one, which will not use it. That requester left without waking the dispatcher, so
          // without the interrupt packets it had already read in full could lie unnoticed.
          MutexLock lock(servers_.mutex_);
          connection->giveBackReading();
        }
        servers_.multiplexer_.refreshWishes(connection.get());
        servers_.multiplexer_.interrupt();
      }
    }

    if (!failure) {
      try {
        // A requester that reads the connection for everyone may hand the
        // reading over to this one when its own reply came first; this one
        // then reads its reply itself, as if it had taken the reading.
        PendingReply::Wake wake;
        while ((wake = reply->wait(deadline)) == PendingReply::Wake::kReading) {
          readOwnReply(connection, sourceUuid, *reply, deadline);
        }
        if (wake != PendingReply::Wake::kReady) {
          throw MasterConnectionException(
              "timeout when waiting for response while handling message " + typeText(type));
        }
        NetworkPacket packet = reply->take();
        // Set before checkReply(), since a reply of an unexpected type is an answer too: it goes
        // through the retry rules as a failure, but must not count as an unanswered attempt.
        answered = true;
        checkReply(packet, type, expectedType);
        return MasterResponse{std::move(packet), std::move(sourceUuid)};
      } catch (...) {
        failure = std::current_exception();
      }
    }
    connection.reset();
    pendingGuard.reset();

    // Retry rules.
    try {
      std::rethrow_exception(failure);
    } catch (const VyrError& error) {
      const VyrStatus status = error.status();
      // These two statuses say that the request reached a server in the wrong role, so it is worth
      // another attempt, and the connection is kept. Any other status is the answer to the request
      // and goes to the caller unchanged.
      if (status != VyrStatus::kNotTheMaster && status != VyrStatus::kNotAShadowMaster) {
        throw;
      }
      {
        MutexLock lock(servers_.mutex_);
        if (deadline.expired() || servers_.shutdownRequested_) {
          throw;
        }
        // The comparison matters because the mutex was free since the request was sent: another
        // master may have been found by now, and a late answer from the old one must not unseat
        // it.
        if (status == VyrStatus::kNotTheMaster && servers_.masterUuid_ == sourceUuid) {
          getLogger().log(kInfo) << "The current master server (UUID " << sourceUuid << ")"
                                 << " responded with a 'not-master' error and will no longer be "
                                 << "considered to be the master server.";
          servers_.masterUuid_ = kUnknownMasterUuid;
          // The failover starts now: the request waits for the next master.
          servers_.noMasterStopwatch_.start();
        }
      }
      // The tenth failure ends the loop, as `attempts` goes from 9 to 10 and meets the limit. Both
      // catch branches count in the same variable, so mixed failures add up.
      if (++attempts >= kMaxRequestAttempts) {
        throw MasterConnectionException("failed to handle message " + typeText(type) + " after " +
                                            std::to_string(kMaxRequestAttempts) + " attempts",
                                        status);
      }
    } catch (const Exception& e) {
      bool giveUp = false;
      {
        MutexLock lock(servers_.mutex_);
        // A timeout takes this path as well. Nothing here erases the entry in pendingRequests; it
        // goes with the connection that is dropped.
        dropConnection(sourceUuid);
        giveUp = servers_.shutdownRequested_;
      }
      if (sent && !answered) {
        // The master may still carry this attempt out, before or after the
        // next one: the caller may meet its result.
        ++RequestContext::current().unansweredAttempts;
      }
      ++attempts;
      if (deadline.expired() || giveUp) {
        throw;
      }
      if (attempts >= kMaxRequestAttempts) {
        throw MasterConnectionException("failed to handle message " + typeText(type) + " after " +
                                            std::to_string(kMaxRequestAttempts) + " attempts",
                                        failure);
      }
      getLogger().log(kWarning) << Exception("Failed to handle message " + typeText(type) +
                                                 ", will retry",
                                             failure)
                                       .what();
    }
  }
}

// Tells a reader whether it may go on. The main mutex is free between two of its looks, so finding
// the UUID proves little: the record may have a new connection, may have been put in error by
// dropConnection(), or may belong to a session that is no longer current. Null means that the
// reader has to stop.
ConnectionRecord* MasterDispatcher::readableRecord(
    const std::shared_ptr<VyrAsyncConnection>& connection, const std::string& sourceUuid) {
  auto found = servers_.metadataConnections_.find(sourceUuid);
  if (found == servers_.metadataConnections_.end()) {
    return nullptr;
  }
  ConnectionRecord& record = found->second;
  if (record.connection != connection || record.connectionState != ConnectionState::kActive ||
      record.sessionId != servers_.currentSession_.sessionId) {
    return nullptr;
  }
  return &record;
}

// Hands out complete replies up to the first packet that is not one, and returns true when such a
// packet was set aside. Given a reply to 7, a packet with a special handler and a reply to 8, it
// takes the first, holds the second and leaves the third in the connection. The dispatcher then
// goes on with the held packet before the rest, so the order of arrival is kept.
bool MasterDispatcher::takeOwnReplies(ConnectionRecord& record, ReplyHandOff& replies) {
  while (record.connection->isPacketComplete()) {
    NetworkPacket packet = record.connection->getPacket();
    const std::uint32_t type = deserializePacketHeader(packet.bytes()).type;
    // The type decides before the ID does: a packet with a special handler is not matched as a
    // reply, even if its ID equals a pending one.
    auto found = hooks_.hasSpecialPacketHandler(type)
                     ? record.pendingRequests.end()
                     : record.pendingRequests.find(messageIdOrZero(packet));
    if (found == record.pendingRequests.end()) {
      record.heldPackets.push_back(std::move(packet));
      return true;
    }
    replies.add(std::move(found->second), std::move(packet));
    record.pendingRequests.erase(found);
  }
  return false;
}

// Refuses in two cases even if nobody else holds the reading. While dispatcherReading is set the
// dispatcher is in the middle of takePackets(), perhaps with the mutex released for a handler; and
// while packets are held, anything read now would overtake them.
bool MasterDispatcher::takeReading(ConnectionRecord& record) {
  return !record.dispatcherReading && record.heldPackets.empty() &&
         record.connection->tryTakeReading();
}

// Alternates between two steps: under the main mutex it hands out what has been read in full, then
// without the mutex it waits for more data. The caller must hold the reading. On return it has
// either been given back and the wishes refreshed, or been passed to another requester.
void MasterDispatcher::readOwnReply(const std::shared_ptr<VyrAsyncConnection>& connection,
                                    const std::string& sourceUuid, const PendingReply& reply,
                                    const Timeout& deadline) {
  // Once the reading is back the dispatcher's wait watches the socket again
  // and wakes for what comes next; it is woken here only for what the socket
  // no longer shows: packets left to it, complete packets already read, and
  // a failure of the socket that it meets again when it reads.
  bool wakeDispatcher = false;
  while (true) {
    {
      // Declared before the lock: the replies reach their requesters once
      // it is let go.
      ReplyHandOff replies;
      MutexLock lock(servers_.mutex_);
      ConnectionRecord* record = readableRecord(connection, sourceUuid);
      if (record == nullptr || takeOwnReplies(*record, replies)) {
        connection->giveBackReading();
        wakeDispatcher = record != nullptr;
        break;
      }
    }
    const std::int64_t remainingUs = deadline.remainingUs();
    // The replies were delivered when the block above ended, so this requester's own reply, if it
    // was among them, already shows as ready and no further wait is made.
    if (reply.ready() || remainingUs == 0) {
      MutexLock lock(servers_.mutex_);
      ConnectionRecord* record = readableRecord(connection, sourceUuid);
      if (record != nullptr && handReading(*record)) {
        // The connection stays out of the dispatcher's wait: the requester
        // that took the reading reads on, and gives it back in its turn.
        return;
      }
      wakeDispatcher = record != nullptr && connection->isPacketComplete();
      connection->giveBackReading();
      break;
    }
    try {
      // With 25'000 us left and nothing arriving, the waits are about 10'000, 10'000 and 5'000 us.
      // After each one the top of the loop looks again whether the connection may still be read.
      connection->awaitData(std::min(remainingUs, kOwnReadSliceUs));
    } catch (const Exception&) {
      MutexLock lock(servers_.mutex_);
      connection->giveBackReading();
      wakeDispatcher = true;
      break;
    }
  }
  servers_.multiplexer_.refreshWishes(connection.get());
  if (wakeDispatcher) {
    servers_.multiplexer_.interrupt();
  }
}

// Offers the reading to the pending requests in turn and stops at the first that takes it.
// sendAndReceive() calls acceptReading() for a request that could not take the reading itself;
// sendUnattended() does not, as no thread waits there that could read.
bool MasterDispatcher::handReading(ConnectionRecord& record) {
  for (auto& [messageId, reply] : record.pendingRequests) {
    if (reply->offerReading()) {
      return true;
    }
  }
  return false;
}

// Does not wait for a session or retry: without a known and connected master it fails at once. The
// plain exceptions thrown inside are caught below and reach the caller as
// MasterConnectionException. Unlike the two request paths, this one writes with the main mutex
// held.
void MasterDispatcher::send(NetworkPacket packet) {
  const std::uint32_t type = deserializePacketHeader(packet.bytes()).type;
  try {
    MutexLock lock(servers_.mutex_);
    ConnectionRecord* record = servers_.masterKnown() ? servers_.masterRecord() : nullptr;
    if (record == nullptr) {
      throw Exception("no master present in cluster");
    }
    if (!record->hasConnection()) {
      throw Exception("no connection to master");
    }
    if (record->connection->sendPacketNow(std::move(packet))) {
      servers_.multiplexer_.interrupt();
    }
  } catch (const Exception& e) {
    throw MasterConnectionException("failed to send message " + typeText(type),
                                    std::current_exception());
  }
}

// Unlike sendAndReceive() this waits for no session, does not retry and does not take over the
// reading, so the reply comes through whoever reads the connection. False covers a lack of session
// or connection, a shutdown under way and a failed write.
bool MasterDispatcher::sendUnattended(NetworkPacket request,
                                      std::function<void(NetworkPacket)> onReply) {
  static Counter& requestsTotal = StatsRegistry::instance().getCounter("MasterConn.requests.total");
  std::shared_ptr<VyrAsyncConnection> connection;
  std::string sourceUuid;
  {
    MutexLock lock(servers_.mutex_);
    ConnectionRecord* record = servers_.hasSession() && !servers_.shutdownRequested_
                                   ? servers_.masterRecord()
                                   : nullptr;
    if (record == nullptr || !record->hasConnection()) {
      return false;
    }
    const std::uint32_t id = nextMessageId_++;
    setMessageId(request, id);
    // Entered before the write, because the reply may be read by another thread as soon as the
    // request is out.
    record->pendingRequests[id] = std::make_shared<PendingReply>(std::move(onReply));
    connection = record->connection;
    sourceUuid = servers_.masterUuid_;
  }
  ++RequestContext::current().masterRequests;
  try {
    if (connection->sendPacketNow(std::move(request))) {
      servers_.multiplexer_.interrupt();
    }
  } catch (const Exception&) {
    // The pending reply goes with the connection.
    MutexLock lock(servers_.mutex_);
    dropConnection(sourceUuid);
    return false;
  }
  requestsTotal.increment();
  return true;
}

void MasterDispatcher::closeConnectionOnProtocolError(const std::string& uuid) {
  MutexLock lock(servers_.mutex_);
  if (dropConnection(uuid)) {
    getLogger().log(kInfo) << "Closing connection with the metadata server due to a protocol error";
  }
}

// Only marks the record and wakes the dispatcher, which meets kError in handleConnectionEvents(),
// closes the connection there by way of an exception and asks for a new one. When several requests
// fail on one connection, the first call marks it and later ones return false until it is active
// again.
bool MasterDispatcher::dropConnection(const std::string& uuid) {
  auto found = servers_.metadataConnections_.find(uuid);
  if (found == servers_.metadataConnections_.end() ||
      found->second.connectionState != ConnectionState::kActive) {
    return false;
  }
  found->second.connectionState = ConnectionState::kError;
  servers_.multiplexer_.interrupt();
  return true;
}

// An error packet is looked at first, whatever type was expected, so an expectedType of 0 accepts
// any type but that one. The two exceptions lead to different retry rules in sendAndReceive(): an
// unexpected type costs the connection, a status does not.
void MasterDispatcher::checkReply(const NetworkPacket& reply, std::uint32_t requestType,
                                  std::uint32_t expectedType) {
  const std::uint32_t replyType = deserializePacketHeader(reply.bytes()).type;
  if (replyType == matoan::error::kType) {
    throw VyrError(deserializeErrorPacket(reply.bytes()).status);
  }
  if (expectedType != 0 && replyType != expectedType) {
    throw MasterConnectionException("unexpected response type #" + std::to_string(replyType) +
                                    " while waiting for a packet of type #" +
                                    std::to_string(expectedType) +
                                    " in response to request of type #" +
                                    std::to_string(requestType));
  }
}

// ---------------------------------------------------------------------------
// Dispatcher

void MasterDispatcher::threadMain() {
  // Starts runDispatcher() again after exceptions that it does not handle itself. The loop
  // condition is read with the mutex held, which is why the catch block takes the lock before it
  // continues.
  MutexLock lock(servers_.mutex_);
  while (!servers_.shutdownRequested_) {
    lock.unlock();
    try {
      runDispatcher();
    } catch (...) {
      getLogger().log(kError) << "Unexpected exception in dispatcher thread: "
                              << describeException(std::current_exception());
      lock.lock();
      if (!servers_.shutdownRequested_) {
        // The pause keeps a failure that repeats at once from becoming a busy loop. Waiting on the
        // condition releases the mutex, so requesters can go on meanwhile.
        waitWithTimeout(servers_.sessionCondition_, lock.native(),
                        std::chrono::nanoseconds(timings_.dispatcherFailurePause).count());
      }
      continue;
    }
    lock.lock();
  }
}

void MasterDispatcher::runDispatcher() {
  bool needsSession = false;
  {
    MutexLock lock(servers_.mutex_);
    // A session ID of 0 means that no session has been made yet, as after a start with
    // delayed-init. When threadMain() calls again after a failure and a session exists, polling
    // simply resumes.
    needsSession = servers_.currentSession_.sessionId == 0;
  }
  if (needsSession) {
    servers_.connectUntilEstablished();
  }
  {
    MutexLock lock(servers_.mutex_);
    if (servers_.shutdownRequested_) {
      return;
    }
  }
  // Each pass looks for a shutdown once it holds the main mutex after the
  // poll; shutdown interrupts the poll, so that look comes at once. Taking the
  // mutex before the poll as well would meet the caller whose reply was just
  // handed over, on its way to write the next request.
  while (true) {
    try {
      servers_.multiplexer_.poll(timings_.poll.count());
      // Declared before both locks and so destroyed after them: the replies go out with neither
      // mutex held, also when an exception cuts the pass short.
      ReplyHandOff replies;
      MutexLock routinesLock(hooks_.routinesMutex());
      MutexLock lock(servers_.mutex_);
      if (servers_.shutdownRequested_) {
        return;
      }
      bool metadataConnectionSeen = false;
      for (auto it = servers_.metadataConnections_.begin();
           it != servers_.metadataConnections_.end();) {
        ConnectionRecord& record = it->second;
        if (record.connectionState == ConnectionState::kDiscarded) {
          // masterUuid_ must not go on naming an erased record, because sendAndReceive() asserts
          // that the master's record can be found. The other erase below follows the same rule.
          if (it->first == servers_.masterUuid_) {
            servers_.masterUuid_ = kUnknownMasterUuid;
          }
          it = servers_.metadataConnections_.erase(it);
          continue;
        }
        if (record.connectionState == ConnectionState::kGivenUp) {
          {
            // Both mutexes are let go for the join, so that a thread still in need of one can
            // finish. The guards are destroyed in reverse order, which takes the routines' mutex
            // back before the main one and so keeps the lock order.
            MutexUnlock unlock(servers_.mutex_);
            MutexUnlock unlockRoutines(hooks_.routinesMutex());
            record.joinConnectingThread();
          }
          // Looked at only after the join, since a shutdown or a change of the server's status may
          // have come while the mutexes were free. A server still in the cluster is tried again;
          // otherwise the record goes.
          if (!servers_.shutdownRequested_ && record.serverStatus == ServerStatus::kInCluster) {
            servers_.reconnectIfNeeded(record);
            ++it;
          } else {
            if (it->first == servers_.masterUuid_) {
              servers_.masterUuid_ = kUnknownMasterUuid;
            }
            it = servers_.metadataConnections_.erase(it);
          }
          continue;
        }
        if (record.hasConnection()) {
          metadataConnectionSeen = true;
          handleConnectionEvents(record, replies);
        }
        ++it;
      }
      if (servers_.topologyAdvertiser_ != nullptr &&
          servers_.topologyAdvertiser_->hasConnection()) {
        handleConnectionEvents(*servers_.topologyAdvertiser_, replies);
        // The topology is asked for again when no metadata server is connected, the master is
        // unknown, or the master goes by the non-HA UUID. The stopwatch restarts with each
        // request, so passes that come before topologyRefetch has elapsed send nothing.
        if (!(metadataConnectionSeen && servers_.masterKnown() &&
              servers_.masterUuid_ != kNonHaMasterUuid) &&
            servers_.topologyRefetchStopwatch_.elapsedNs() >
                std::chrono::nanoseconds(timings_.topologyRefetch).count()) {
          getLogger().log(kInfo) << "There is no connection to the master metadata server. "
                                 << "Trying to fetch cluster topology again...";
          servers_.topologyAdvertiser_->connection->sendPacket(serializeTopologyRequestPacket());
          servers_.topologyRefetchStopwatch_.start();
        }
      } else if (!metadataConnectionSeen) {
        // Reached when neither the advertiser nor a metadata server has a connection. The message
        // is tied to an epoch other than 0, so a long outage logs it once and not on each pass.
        if (servers_.epoch_ != 0) {
          getLogger().log(kInfo)
              << "There are no connections to metadata servers. Resetting epoch.";
        }
        servers_.epoch_ = 0;
      }
      servers_.refreshSessionIfNeeded();
      runProducers();
    } catch (const Exception&) {
      // The failure ends this pass, not the thread. Unwinding has released both mutexes by now, so
      // the handler can take the main one, and records that were not reached get their turn in the
      // next pass.
      handleDispatcherFailure(std::current_exception());
    }
  }
}

// Sorts failures by whether they name a connection. A MultiplexableException does, so just that
// connection is closed and made again; if no record holds it any more, nothing happens. Any other
// exception cannot be pinned on one server and takes the broader path at the end.
void MasterDispatcher::handleDispatcherFailure(const std::exception_ptr& failure) {
  MutexLock lock(servers_.mutex_);
  try {
    std::rethrow_exception(failure);
  } catch (const MultiplexableException& e) {
    if (servers_.topologyAdvertiser_ != nullptr && servers_.topologyAdvertiser_->hasConnection() &&
        servers_.topologyAdvertiser_->connection.get() == e.multiplexable()) {
      getLogger().log(kWarning) << "Connection to topology advertiser lost: " << e.what();
      servers_.topologyAdvertiser_->closeConnection(servers_.multiplexer_, failure);
      servers_.reconnectIfNeeded(*servers_.topologyAdvertiser_);
      return;
    }
    for (auto& [uuid, record] : servers_.metadataConnections_) {
      if (record.hasConnection() && record.connection.get() == e.multiplexable()) {
        getLogger().log(kWarning) << "Exception: connection to "
                                  << record.describe(uuid != servers_.masterUuid_)
                                  << " lost: " << e.what();
        record.closeConnection(servers_.multiplexer_, failure);
        servers_.reconnectIfNeeded(record);
        // sendAndReceive() measures the time without a master from here, so the loss of a shadow
        // must not restart the stopwatch.
        if (uuid == servers_.masterUuid_) {
          servers_.noMasterStopwatch_.start();
        }
        return;
      }
    }
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Exception: failed to poll metadata servers: " << e.what();
    for (auto& [uuid, record] : servers_.metadataConnections_) {
      // Records in other states are left alone; one in kConnected, for example, is attached to the
      // multiplexer only when handleConnectionEvents() reaches it.
      if (record.connectionState == ConnectionState::kActive ||
          record.connectionState == ConnectionState::kError) {
        record.closeConnection(servers_.multiplexer_, failure);
        servers_.reconnectIfNeeded(record);
      }
    }
    servers_.noMasterStopwatch_.start();
  }
}

// Delivery happens in the destructor so that it follows from scope: an owner declares the object
// before its locks, and the replies go out once those are released. A requester woken this way
// does not run straight into a mutex that its waker still holds.
MasterDispatcher::ReplyHandOff::~ReplyHandOff() {
  for (auto& [pending, reply] : replies_) {
    pending->setValue(std::move(reply));
  }
}

void MasterDispatcher::ReplyHandOff::add(std::shared_ptr<PendingReply> pending,
                                         NetworkPacket reply) {
  replies_.emplace_back(std::move(pending), std::move(reply));
}

// Moves one connection a step forward according to its state. Whatever should end the connection
// is thrown as a MultiplexableException naming it, and handleDispatcherFailure() does the closing,
// so closing code is in one place.
void MasterDispatcher::handleConnectionEvents(ConnectionRecord& record, ReplyHandOff& replies) {
  VYR_ASSERT(record.hasConnection());
  const bool metadataServer = record.kind == ConnectionRecord::Kind::kMetadataServer;
  const auto checkSession = [&]() REQUIRES(servers_.mutex_) {
    // The topology advertiser is exempt, as it is not bound to the metadata session. A metadata
    // connection registered under session 5 is given up once the current session is 6.
    if (metadataServer && record.sessionId != servers_.currentSession_.sessionId) {
      throw MultiplexableException(record.connection.get(),
                                   "the connection's session (ID " +
                                       std::to_string(record.sessionId) + ") " +
                                       "has become obsolete; current session ID is " +
                                       std::to_string(servers_.currentSession_.sessionId) + ".");
    }
  };
  switch (record.connectionState) {
    case ConnectionState::kError:
      throw MultiplexableException(record.connection.get(), "error signaled by user thread");
    case ConnectionState::kConnected:
      if (record.connectingThread != nullptr) {
        // The main mutex is released for the join, because the connecting thread may still need it
        // before it can end.
        MutexUnlock unlock(servers_.mutex_);
        record.joinConnectingThread();
      }
      record.attachToMultiplexer(servers_.multiplexer_);
      // Requesters in sendAndReceive() wait on this condition for a session, and the newly
      // attached connection may be the one they need.
      servers_.sessionCondition_.notify_all();
      checkSession();
      break;
    case ConnectionState::kActive:
      checkSession();
      takePackets(record, replies);
      break;
    default:
      failAssertion(__FILE__, __LINE__, "Impossible connection state in handleConnectionEvents()");
  }
  // Tested after the packets were taken, so replies that a superseded server had already sent
  // still reach their requesters.
  if (record.serverStatus == ServerStatus::kSuperseded) {
    throw MultiplexableException(record.connection.get(),
                                 "server was superseded by another server and will be replaced");
  }
}

// Takes complete packets until none is left or a requester holds the reading. Each goes either to
// its special handler or to the pending request with its message ID; replies are only collected
// here and delivered when the caller's hand-off object is destroyed.
void MasterDispatcher::takePackets(ConnectionRecord& record, ReplyHandOff& replies) {
  // Each costs its requester a wake-up after the dispatcher's own.
  static Counter& repliesHandedOver =
      StatsRegistry::instance().getCounter("MasterConn.replies.dispatched");
  // Handlers below run with the main mutex released. The flag makes takeReading() refuse during
  // that time, so a requester cannot start reading in the middle of this loop.
  record.dispatcherReading = true;
  try {
    while (true) {
      std::optional<NetworkPacket> next;
      // Held packets were read earlier than anything still in the connection, so they go first.
      // They are taken even while a requester holds the reading, since they are no longer part of
      // the connection's buffer.
      if (!record.heldPackets.empty()) {
        next.emplace(std::move(record.heldPackets.front()));
        record.heldPackets.pop_front();
      } else if (!record.connection->readingTaken() && record.connection->isPacketComplete()) {
        next.emplace(record.connection->getPacket());
      } else {
        break;
      }
      NetworkPacket& packet = *next;
      const PacketHeader header = deserializePacketHeader(packet.bytes());
      if (hooks_.hasSpecialPacketHandler(header.type)) {
        // The UUID is copied while the mutex is still held. The handler then runs without it and
        // may therefore send packets itself, which needs that mutex.
        std::string sourceUuid = record.uuid;
        MutexUnlock unlock(servers_.mutex_);
        const bool handled = hooks_.processSpecialPacket(packet, std::move(sourceUuid));
        VYR_ASSERT(handled);
        continue;
      }
      const std::uint32_t messageId = messageIdOrZero(packet);
      auto found = record.pendingRequests.find(messageId);
      // A reply that nobody waits for means that the two sides disagree about the exchange, so the
      // whole connection is given up rather than this one packet.
      if (found == record.pendingRequests.end()) {
        throw MultiplexableException(record.connection.get(),
                                     "wrong message ID (" + std::to_string(messageId) +
                                         ") received in packet type " + "#" +
                                         std::to_string(header.type) + " (packet length is " +
                                         std::to_string(header.length) + ")");
      }
      replies.add(std::move(found->second), std::move(packet));
      record.pendingRequests.erase(found);
      repliesHandedOver.increment();
    }
  } catch (...) {
    // The flag has to be cleared on this path too, as takeReading() refuses for as long as it is
    // set.
    record.dispatcherReading = false;
    throw;
  }
  record.dispatcherReading = false;
}

// Sends what the periodic producers have due. The timer is tested once per producer, before the
// loop over the servers, so restarting it for the first server does not keep the others from
// getting their packet in the same pass.
void MasterDispatcher::runProducers() {
  for (PeriodicPacketProducer& producer : hooks_.periodicProducers()) {
    if (!producer.timer.expired()) {
      continue;
    }
    const ProducerTarget target = producer.target;
    const auto produceFor = [&producer](ConnectionRecord& record) {
      VYR_ASSERT(record.hasConnection());
      // A producer may return nothing. Its timer then stays expired unless another server got a
      // packet, and the producer is asked again in the next pass.
      if (std::optional<NetworkPacket> packet = producer.producer(record.serverVersion)) {
        producer.restartTimer();
        record.connection->sendPacket(std::move(*packet));
      }
    };
    for (auto& [uuid, record] : servers_.metadataConnections_) {
      if (record.connectionState != ConnectionState::kActive ||
          record.serverVersion < producer.minimumVersion) {
        continue;
      }
      const bool isMaster = uuid == servers_.masterUuid_;
      // With three servers of which one is the master, kMaster selects one, kShadows two, and the
      // two wider targets all three. A server counts as a shadow whenever its UUID is not
      // masterUuid_.
      const bool targeted =
          target == ProducerTarget::kMetadataServers || target == ProducerTarget::kAllServers ||
          (isMaster ? target == ProducerTarget::kMaster : target == ProducerTarget::kShadows);
      if (targeted) {
        produceFor(record);
      }
    }
    // The advertiser has no role in the metadata cluster, so only kAllServers reaches it, under
    // the same conditions on state and version as the servers above.
    if (target == ProducerTarget::kAllServers && servers_.topologyAdvertiser_ != nullptr &&
        servers_.topologyAdvertiser_->connectionState == ConnectionState::kActive &&
        !(servers_.topologyAdvertiser_->serverVersion < producer.minimumVersion)) {
      produceFor(*servers_.topologyAdvertiser_);
    }
  }
}
