// Requests, replies and the dispatcher against the fake cluster.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/stats_registry.h"
#include "master/session/master_session_fixture.h"
#include "protocol/master_messages_session.h"
#include "support/eventually.h"

namespace master_session_test {
namespace {

using fake_master::Action;

// Runs f and turns a VyrError into its status. A return without an exception gives nullopt, and so
// does another standard exception, which is also recorded as a test failure. A comparison with an
// expected status therefore fails in both cases.
std::optional<VyrStatus> vyrErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const VyrError& e) {
    return e.status();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected: " << e.what();
  }
  return std::nullopt;
}

TEST_F(MasterSession, RequestAndReply) {
  startWithMaster();
  // testReply() carries the value 9 unless the test gives another, hence the 9 expected below and
  // in later tests.
  master->setReply(kTestRequest, testReply());
  MasterResponse response = connection->sendAndReceive(testRequest(), kTestReply);
  EXPECT_EQ(replyValue(response.packet), 9u);
  EXPECT_EQ(response.sourceUuid, "master-uuid");

  // Expected type 0 takes a reply of any type.
  master->setReply(kTestRequest, testReply(7777));
  response = connection->sendAndReceive(testRequest(), 0);
  EXPECT_EQ(fake_master::packetType(response.packet.bytes()), 7777u);
}

// Requesters read their replies themselves, one at a time, and hand the
// others theirs; a packet for the dispatcher ends a requester's reading.
// Every reply reaches its own requester, and an unsolicited packet that came
// before a reply has been handled when that reply's requester gets it.
TEST_F(MasterSession, RepliesOfManyRequestersComeAfterThePacketsBeforeThem) {
  startWithMaster();
  // The handler below pushes to the connected peer, so the connection has to exist before the
  // first request is answered.
  ASSERT_TRUE(master->waitForConnections(1));
  // Guards the set, which the packet handler fills while the requester threads look values up in
  // it.
  Mutex mutex;
  std::set<std::uint32_t> handled;
  connection->registerSpecialPacketHandler(1400, [&](const NetworkPacket& packet, const std::string&) {
    fake_master::Reader r(fake_master::packetPayload(packet.bytes()));
    MutexLock lock(mutex);
    handled.insert(r.u32());
  });
  // Every third request is preceded by a push that carries its value.
  cluster.setHandler(kTestRequest, [&](const Bytes& request) -> std::optional<Bytes> {
    fake_master::Reader r(fake_master::packetPayload(request));
    r.u32();  // the message ID
    const std::uint32_t value = r.u32();
    // The push goes out before this function returns the reply, so it lies ahead of the reply on
    // the same connection. That order is what the requesters check.
    if (value % 3 == 0) {
      fake_master::Writer push;
      push.u32(value);
      master->push(fake_master::makeVersioned(1400, 0, push.bytes()));
    }
    Bytes reply = testReply(kTestReply, value);
    // The reply must carry the ID of the request it answers. An ID that no request waits for
    // closes the connection, as UnknownMessageIdClosesTheConnection shows.
    fake_master::setMessageIdOf(reply, *fake_master::messageIdOf(request));
    return reply;
  });
  constexpr std::uint32_t kThreads = 6;
  constexpr std::uint32_t kRequests = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kRequests; ++i) {
        // Gives each request of the test its own value, from 0 to 359: thread 2 at i = 5 sends 2 *
        // 60 + 5 = 125. A reply handed to the wrong requester is then seen by its value.
        const std::uint32_t value = t * kRequests + i;
        std::optional<MasterResponse> response;
        try {
          response.emplace(connection->sendAndReceive(testRequest(value), kTestReply));
        } catch (const std::exception& e) {
          // The exception has to end here: one that leaves a thread's function terminates the
          // whole process.
          ADD_FAILURE() << e.what();
          ++wrong;
          return;
        }
        bool pushHandled = true;
        // Only these values were preceded by a push: 126 was, 125 was not. The look-up is made
        // once, without waiting, because the push must already be handled when the reply is
        // returned.
        if (value % 3 == 0) {
          MutexLock lock(mutex);
          pushHandled = handled.count(value) != 0;
        }
        if (replyValue(response->packet) != value || !pushHandled) {
          ++wrong;
        }
      }
    });
  }
  // The threads use the locals of this test by reference, so they are joined before the counts are
  // read and the locals go away.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0) << testing::PrintToString(cluster.violations());
  MutexLock lock(mutex);
  // Of the values 0 to 359 every third one was pushed, so 360 / 3 = 120 different values are
  // expected. Being a set, it would count a value pushed twice only once.
  EXPECT_EQ(handled.size(), kThreads * kRequests / 3);
}

// A requester that read its own reply leaves the connection to the
// dispatcher, which watches it again at once: a packet that comes later is
// handled without waiting for the dispatcher's poll to time out (here never).
TEST_F(MasterSession, APacketAfterARequestersOwnReadIsHandledAtOnce) {
  MasterSessionTimings timings = fastTimings();
  // With these three at an hour, neither a poll timeout, a keep-alive nor the no-data limit comes
  // due during the test. A push can then only be handled in time if the dispatcher is already
  // watching the connection.
  timings.poll = std::chrono::hours(1);
  timings.keepAlive = std::chrono::hours(1);
  timings.noData = std::chrono::hours(1);
  startWithMaster(timings);
  ASSERT_TRUE(master->waitForConnections(1));
  std::atomic<std::uint32_t> handled{0};
  connection->registerSpecialPacketHandler(
      1400, [&](const NetworkPacket&, const std::string&) { ++handled; });
  master->setReply(kTestRequest, testReply());
  // Each round first lets a requester read its own reply and then pushes. Waiting for handled == i
  // finishes one round before the next starts, so a late push can't be hidden by the following
  // request.
  for (std::uint32_t i = 1; i <= 20; ++i) {
    connection->sendAndReceive(testRequest(), kTestReply);
    master->push(fake_master::makeVersioned(1400, 0, {}));
    ASSERT_TRUE(eventually([&] { return handled == i; }, std::chrono::seconds(5)))
        << "push " << i << " waits for the dispatcher's poll";
  }
}

// A requester that read its own reply while another requester waits for
// its reply hands that one the reading: the later reply is read by its own
// requester, not by the dispatcher, which would be woken for it only to wake
// the requester in turn.
TEST_F(MasterSession, TheReadingPassesToARequesterThatWaits) {
  startWithMaster();
  ASSERT_TRUE(master->waitForConnections(1));
  // Replies are sent by the test, one at a time.
  cluster.setHandler(kTestRequest, [](const Bytes&) -> std::optional<Bytes> { return {}; });
  // Answers the request at this index, in order of arrival, with that request's message ID and the
  // index as the value. The value then tells which requester got which reply.
  const auto replyTo = [&](std::size_t index) {
    const auto received = master->received(kTestRequest);
    Bytes reply = testReply(kTestReply, static_cast<std::uint32_t>(index));
    fake_master::setMessageIdOf(reply, *received.at(index).messageId);
    return master->push(reply);
  };
  // The counter comes from a registry shared by the whole process, so other tests may have raised
  // it. Only the difference from this starting value counts.
  Counter& dispatched = StatsRegistry::instance().getCounter("MasterConn.replies.dispatched");
  const std::int64_t dispatchedBefore = dispatched.value();
  std::uint32_t firstValue = 0;
  std::uint32_t secondValue = 0;
  // The first requester takes the reading; the second finds it taken.
  std::thread first([&] {
    firstValue = replyValue(connection->sendAndReceive(testRequest(), kTestReply).packet);
  });
  // The second requester starts only after the first request has arrived. This fixes the first
  // requester as index 0 and the second as index 1.
  ASSERT_TRUE(master->waitFor(kTestRequest, 1));
  std::thread second([&] {
    secondValue = replyValue(connection->sendAndReceive(testRequest(), kTestReply).packet);
  });
  ASSERT_TRUE(master->waitFor(kTestRequest, 2));
  ASSERT_TRUE(replyTo(0));
  // Once the first requester has returned, it has given up the reading. Only then is the second
  // reply sent, so it can't be read by the first requester on the other's behalf.
  first.join();
  ASSERT_TRUE(replyTo(1));
  second.join();
  EXPECT_EQ(firstValue, 0u);
  EXPECT_EQ(secondValue, 1u);
  EXPECT_EQ(dispatched.value() - dispatchedBefore, 0) << "replies handed over by the dispatcher";
}

TEST_F(MasterSession, AnUnattendedRequestsReplyGoesToItsHandlerWhoeverReadsIt) {
  startWithMaster();
  master->setReply(kTestRequest, testReply(kTestReply, 5));
  std::atomic<int> handled{0};
  // The handler may run on the requester's thread or on the dispatcher's, so the count is atomic.
  const auto handler = [&](NetworkPacket reply) {
    EXPECT_EQ(replyValue(reply), 5u);
    ++handled;
  };
  // Followed by a request that waits, whose requester may read both answers.
  ASSERT_TRUE(connection->sendUnattended(testRequest(), handler));
  EXPECT_EQ(replyValue(connection->sendAndReceive(testRequest(), kTestReply).packet), 5u);
  // The waiting request's return doesn't prove that the other answer's handler has finished, so
  // the count is polled for.
  EXPECT_TRUE(eventually([&] { return handled.load() == 1; }));
  // Alone: the dispatcher reads it.
  ASSERT_TRUE(connection->sendUnattended(testRequest(), handler));
  EXPECT_TRUE(eventually([&] { return handled.load() == 2; }));

  // A connection that ends before the answer ends it unheard.
  master->script(kTestRequest, Action::close());
  ASSERT_TRUE(connection->sendUnattended(testRequest(), handler));
  // The second connection shows that the first one has ended, and with it the unanswered request.
  // If the request were sent again, the reply set at the start would answer it and the count could
  // reach 3.
  ASSERT_TRUE(master->waitForConnections(2));
  EXPECT_EQ(handled.load(), 2);
}

TEST_F(MasterSession, RequestWithoutPlaceholderIsRefused) {
  startWithMaster();
  NetworkPacket request = testRequest();
  // Overwrites the placeholder that sendAndReceive replaces with an ID of its own. Any other value
  // there, such as this 7, is refused.
  setMessageId(request, 7);
  EXPECT_THAT([&] { connection->sendAndReceive(std::move(request), kTestReply); },
              testing::ThrowsMessage<IncorrectDeserializationException>(
                  "expected packet ID 3735908525 when setting packet message ID, got 7"));
  // A request answered behind it shows that it never went out.
  master->setReply(kTestRequest, testReply());
  connection->sendAndReceive(testRequest(), kTestReply);
  EXPECT_EQ(master->received(kTestRequest).size(), 1u);
}

TEST_F(MasterSession, ErrorReplyBecomesStatus) {
  startWithMaster();
  // A scripted action answers a limited number of requests, here one, and goes before a reply
  // given with setReply.
  master->script(kTestRequest, Action::error(VyrStatus::kNoSuchFileOrDirectory, "gone"));
  EXPECT_EQ(vyrErrorOf([&] { connection->sendAndReceive(testRequest(), kTestReply); }),
            VyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(MasterSession, EveryAttemptHasItsOwnMessageId) {
  startWithMaster();
  master->setReply(kTestRequest, testReply());
  // The script spoils the first attempt only; the second gets the reply set above. Both attempts
  // happen within the one call below.
  master->script(kTestRequest, Action::error(VyrStatus::kNotAShadowMaster));
  MasterResponse response = connection->sendAndReceive(testRequest(), kTestReply);
  const auto received = master->received(kTestRequest);
  ASSERT_EQ(received.size(), 2u);
  // With an ID per attempt, a late answer to the first attempt can't be taken for the answer to
  // the second.
  EXPECT_NE(received[0].messageId, received[1].messageId);
  EXPECT_EQ(response.packet.messageId(), *received[1].messageId);
}

TEST_F(MasterSession, TenFailedAttemptsEndTheRequest) {
  startWithMaster();
  // Ten errors use up all the attempts of one call. This status leads to another attempt, while
  // kNoSuchFileOrDirectory in ErrorReplyBecomesStatus reaches the caller as a VyrError.
  master->script(kTestRequest, Action::error(VyrStatus::kNotAShadowMaster), 10);
  EXPECT_THAT([&] { connection->sendAndReceive(testRequest(), kTestReply); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "failed to handle message (type 1234) after 10 attempts (Server is not a shadow "
                  "master)"));
  EXPECT_EQ(master->received(kTestRequest).size(), 10u);
}

TEST_F(MasterSession, ReplyOfAnotherTypeFailsTheConnection) {
  // The value is in microseconds, so this is 500 ms. The wrong reply is followed by a retry, and
  // this limit keeps the call from going on for long.
  config.requestTimeout = 500'000;
  startWithMaster();
  // wrongType() changes the type of the reply but not its message ID: 1235 becomes 1237. The reply
  // therefore still finds its requester, which refuses it and signals the error to the connection.
  master->script(kTestRequest, Action::reply(testReply()).wrongType());
  EXPECT_THROW(connection->sendAndReceive(testRequest(), kTestReply), Exception);
  stop();
  const auto lines = log.lines();
  EXPECT_TRUE(hasEntry(lines,
                       "[WARNING] Failed to handle message (type 1234), will retry\n"
                       "  caused by: unexpected response type #1237 while waiting for a packet of "
                       "type #1235 in response to request of type #1234"));
  EXPECT_TRUE(hasLine(lines,
                      "[WARNING] Exception: connection to the master metadata server at "
                      "127.0.0.1:" +
                          std::to_string(master->port()) +
                          " (UUID master-uuid) lost: error signaled by user thread"));
}

TEST_F(MasterSession, UnknownMessageIdClosesTheConnection) {
  config.requestTimeout = 500'000;
  startWithMaster();
  master->script(kTestRequest, Action::noReply());
  // The call blocks until it fails, so it runs on its own thread while the test sends the stray
  // packet.
  std::thread requester(
      [&] { EXPECT_THROW(connection->sendAndReceive(testRequest(), kTestReply), Exception); });
  // Makes sure that a request is waiting when the stray packet arrives, so that the loss of the
  // connection can be seen from the requester's side too.
  ASSERT_TRUE(master->waitFor(kTestRequest));
  Bytes stray = testReply();
  fake_master::setMessageIdOf(stray, 999);
  master->push(stray);
  requester.join();
  stop();
  const auto lines = log.lines();
  const std::string text =
      "wrong message ID (999) received in packet type #1235 (packet length is 12)";
  EXPECT_TRUE(hasLine(lines,
                      "[WARNING] Exception: connection to the master metadata server at "
                      "127.0.0.1:" +
                          std::to_string(master->port()) + " (UUID master-uuid) lost: " + text));
  EXPECT_TRUE(hasEntry(lines,
                       "[WARNING] Failed to handle message (type 1234), will retry\n"
                       "  caused by: " +
                           text));
}

TEST_F(MasterSession, NoMasterForLongerThanRequestTimeoutFailsAtOnce) {
  config.requestTimeout = 100'000;
  makeConnection();
  // The connection is never started here. The session is put in by hand, so there is a session but
  // no master.
  peer->setSession(SessionInfo{1, "token", {5, 13, 1}, 0x61});
  // Without a master for longer than request-timeout.
  clock.skip(150ms);
  const Stopwatch stopwatch;
  EXPECT_THAT([&] { connection->sendAndReceive(testRequest(), kTestReply); },
              testing::ThrowsMessage<MasterConnectionException>("no connection to master server"));
  EXPECT_THAT([&] { connection->waitForSession(5'000'000); },
              testing::ThrowsMessage<MasterConnectionException>("no connection to master server"));
  // Covers both calls. waitForSession was allowed 5 seconds, so staying under one second shows
  // that it didn't wait for its own limit.
  EXPECT_LT(stopwatch.elapsedUs(), 1'000'000);
  peer->requestShutdown();
}

TEST_F(MasterSession, WaitingForASessionEnds) {
  config.requestTimeout = 300'000;
  // The connection is not started, so no session can appear and each wait has to end for another
  // reason.
  makeConnection();
  EXPECT_THAT([&] { connection->waitForSession(50'000); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "timeout while waiting for a session with the master server to be established"));
  // Here the limit is request-timeout rather than an argument: 300'000 microseconds, reported as
  // 300 milliseconds.
  EXPECT_THAT([&] { connection->sendAndReceive(testRequest(), kTestReply); },
              testing::ThrowsMessage<TimeoutException>(
                  "timeout waiting for master connection while handling message (type 1234): "
                  "300 milliseconds elapsed"));
  // From here on the same two calls name the shutdown as the reason instead of the timeout.
  peer->requestShutdown();
  EXPECT_THAT([&] { connection->waitForSession(50'000); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "client was requested to shut down before establishing a session with the "
                  "master server"));
  EXPECT_THAT([&] { connection->sendAndReceive(testRequest(), kTestReply); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "shutdown requested before request could be sent"));
}

TEST_F(MasterSession, NotMasterInAnOldSessionWaitsForTheNextMaster) {
  config.requestTimeout = 400'000;
  startWithMaster();
  clock.skip(450ms);  // the session is older than request-timeout
  master->setReply(kTestRequest, testReply());
  master->script(kTestRequest, Action::error(VyrStatus::kNotTheMaster));
  // The requester stays blocked between the refusal and the naming of the next master, so it needs
  // a thread of its own.
  std::thread requester([&] {
    MasterResponse response = connection->sendAndReceive(testRequest(), kTestReply);
    EXPECT_EQ(replyValue(response.packet), 9u);
  });
  ASSERT_TRUE(master->waitFor(kTestRequest));
  EXPECT_TRUE(eventually([&] { return connection->getMasterUuid() == "???"; }));
  peer->setMaster("master-uuid");  // the next master
  requester.join();
  // The refused attempt and the one after the master was named again; no attempt is made while the
  // master is unknown.
  EXPECT_EQ(master->received(kTestRequest).size(), 2u);
  stop();
  EXPECT_TRUE(hasLine(log.lines(),
                      "[INFO] The current master server (UUID master-uuid) responded with a "
                      "'not-master' error and will no longer be considered to be the master "
                      "server."));
}

TEST_F(MasterSession, SendQueuesWithoutWaiting) {
  makeConnection();
  EXPECT_THAT([&] { connection->send(testRequest()); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "failed to send message (type 1234)\n  caused by: no master present in cluster"));
  // The placeholder UUID counts as no master, so the failure is the same as with none set.
  peer->setMaster("???");
  EXPECT_THAT([&] { connection->send(testRequest()); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "failed to send message (type 1234)\n  caused by: no master present in cluster"));
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  peer->setSession(SessionInfo{1, "token", {5, 13, 1}, 0x61});
  // Now the master is known, but its record has no connection, and the reason in the message
  // changes accordingly.
  peer->addRecord("master-uuid", addressOf(*master), {5, 13, 1}, nullptr, true);
  EXPECT_THAT([&] { connection->send(testRequest()); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "failed to send message (type 1234)\n  caused by: no connection to master"));
}

TEST_F(MasterSession, SendReachesTheMaster) {
  startWithMaster();
  connection->send(testRequest(11));
  ASSERT_TRUE(master->waitFor(kTestRequest));
  // send() expects no reply, so the message ID is left as the placeholder instead of being
  // replaced by an ID to wait for.
  EXPECT_EQ(master->received(kTestRequest)[0].messageId, kPlaceholderMessageId);
}

TEST_F(MasterSession, KeepAlivesAndProducers) {
  // With the delayed start, start() doesn't make the session itself, so the test can put in the
  // session and the records beforehand.
  config.delayedInit = true;
  makeConnection();
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  peer->setSession(SessionInfo{1, "token", {5, 13, 1}, 0x61});
  installRecord(*master, true);
  installRecord(shadow, false);
  peer->addAdvertiser(connectTo(cluster.advertiser()));
  auto guard = connection->addPeriodicPacketProducer(PeriodicPacketProducer{
      [](VyrVersion) -> std::optional<NetworkPacket> { return testRequest(3); },
      ProducerTarget::kMaster, Timeout(100ms), VyrVersion{}});
  guard.commit();
  // This producer asks for version 6.0.0, above the 5.13.1 of the session set earlier. It aims at
  // all metadata servers, so a request at the shadow would show that the version was ignored.
  auto newer = connection->addPeriodicPacketProducer(PeriodicPacketProducer{
      [](VyrVersion) -> std::optional<NetworkPacket> { return testRequest(4); },
      ProducerTarget::kMetadataServers, Timeout(100ms), VyrVersion{6, 0, 0}});
  newer.commit();
  connection->start();
  ASSERT_TRUE(master->waitFor(0, 3));
  ASSERT_TRUE(shadow.waitFor(0, 3));
  ASSERT_TRUE(cluster.advertiser().waitFor(0, 3));
  ASSERT_TRUE(master->waitFor(kTestRequest, 2));
  // Tests both producers at once: the first is meant for the master only, the second for a newer
  // version.
  EXPECT_TRUE(shadow.received(kTestRequest).empty());
  EXPECT_TRUE(cluster.advertiser().received(kTestRequest).empty());
}

TEST_F(MasterSession, ThrowingHandlerClosesEveryMetadataConnection) {
  config.delayedInit = true;
  makeConnection();
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  peer->setSession(SessionInfo{1, "token", {5, 13, 1}, 0x61});
  installRecord(*master, true);
  installRecord(shadow, false);
  std::atomic<int> calls{0};
  connection->registerSpecialPacketHandler(1400, [&](const NetworkPacket&, const std::string&) {
    ++calls;
    // The exception leaves the handler while the metadata servers are being polled. It is treated
    // as a failure of the whole poll, which is why the shadow loses its connection although it
    // sent nothing.
    throw Exception("handler broke");
  });
  connection->start();
  ASSERT_TRUE(master->waitForConnections(1));
  master->push(fake_master::makeVersioned(1400, 0));
  // Both connections are dropped, and made again.
  EXPECT_TRUE(master->waitForConnections(2));
  EXPECT_TRUE(shadow.waitForConnections(2));
  // There was a single push, and the new connections don't bring it back to the handler.
  EXPECT_EQ(calls, 1);
  stop();
  EXPECT_TRUE(hasEntry(log.lines(),
                       "[WARNING] Exception: failed to poll metadata servers: failure running a "
                       "special packet handler type=1400\n  caused by: handler broke"));
}

TEST_F(MasterSession, HandlersGetTheSourceAndLaterRegistrationsReplace) {
  startWithMaster();
  std::string source = "none";
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  connection->registerSpecialPacketHandler(
      1400, [&](const NetworkPacket&, const std::string&) { ++first; });
  connection->registerSpecialPacketHandler(1400, [&](const NetworkPacket&, const std::string& s) {
    // The source is written before the count is raised and is read only after stop(), so the
    // string itself needs no lock.
    source = s;
    ++second;
  });
  ASSERT_TRUE(master->waitForConnections(1));
  master->push(fake_master::makeVersioned(1400, 0));
  ASSERT_TRUE(eventually([&] { return second != 0; }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  stop();
  EXPECT_EQ(source, "master-uuid");
}

TEST_F(MasterSession, ProtocolErrorClosesTheConnection) {
  startWithMaster();
  // A UUID other than the master's must change nothing. The single log line expected at the end
  // shows that only the second call closed a connection.
  connection->closeConnectionOnProtocolError("other-uuid");
  connection->closeConnectionOnProtocolError("master-uuid");
  EXPECT_TRUE(eventually([&] { return master->openConnections() == 0; }));
  stop();
  EXPECT_EQ(
      countLines(log.lines(),
                 "[INFO] Closing connection with the metadata server due to a protocol error"),
      1u);
}

TEST_F(MasterSession, ShutdownClosesTheSession) {
  startWithMaster();
  stop();
  // The fake may read the packet after stop() has returned, so its arrival is waited for.
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType));
  const auto received = master->received(cltoma::registerClient::kType);

  // The fixture's start sends no registration of its own, so the one packet of this type is the
  // close, in form 2.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].version, 2u);
  EXPECT_EQ(received[0].bytes, cltoma::registerClient::serializeCloseSession(1).bytes());
  EXPECT_TRUE(hasLine(log.lines(), "[INFO] Metadata session closed gracefully"));
}

// The synchronous exchange on a socket that no dispatcher serves.
class SyncExchange : public MasterSession {
 protected:
  // The connection object is made but not started, so no dispatcher competes for the packets. The
  // socket is connected directly and belongs to no server record. EXPECT is used because ASSERT
  // returns from the function, which a constructor doesn't allow.
  SyncExchange() {
    makeConnection();
    master = &cluster.addServer(Role::kMaster, "master-uuid");
    master->setReply(kTestRequest, testReply());
    socket = std::make_unique<AprSocket>(connectTo(*master));
    EXPECT_TRUE(master->waitForConnections(1));
  }

  // As a member of the derived class it is destroyed before the fixture's own members.
  std::unique_ptr<AprSocket> socket;
};

TEST_F(SyncExchange, HandlersRunOnTheWay) {
  // The starting value tells a handler called with an empty source from one that was never called.
  std::string source = "none";
  connection->registerSpecialPacketHandler(
      1400, [&](const NetworkPacket&, const std::string& s) { source = s; });
  // The push is sent before the request, so it is read first, and the synchronous exchange has to
  // run the handler itself before it goes on to the reply.
  master->push(fake_master::makeVersioned(1400, 0));
  NetworkPacket reply =
      connection->sendAndReceiveSync(*socket, testRequest(), kTestReply, 1'000'000);
  EXPECT_EQ(replyValue(reply), 9u);
  EXPECT_EQ(source, "");
}

TEST_F(SyncExchange, Failures) {
  // Unlike sendAndReceive, which throws a VyrError with the status, the synchronous call reports
  // the master's error as the text of a cause.
  master->script(kTestRequest, Action::error(VyrStatus::kNoSuchFileOrDirectory, "bad"));
  EXPECT_THAT(
      [&] { connection->sendAndReceiveSync(*socket, testRequest(), kTestReply, 1'000'000); },
      testing::ThrowsMessage<MasterConnectionException>(
          "failed to handle message (type 1234) synchronously\n"
          "  caused by: master signaled an error while processing request type 1234: bad "
          "(No such file or directory)"));

  // Each failure gets a new socket, so nothing left over from the exchange before it can be read
  // as an answer.
  AprSocket second = connectTo(*master);
  master->script(kTestRequest, Action::noReply());
  EXPECT_THAT([&] { connection->sendAndReceiveSync(second, testRequest(), kTestReply, 50'000); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "failed to handle message (type 1234) synchronously\n"
                  "  caused by: timeout when receiving packet"));

  AprSocket third = connectTo(*master);
  // Counts the fixture's socket and the two made here. The push must find the third one connected.
  ASSERT_TRUE(master->waitForConnections(3));
  // No handler is registered for type 1401. Such a packet isn't skipped: it ends the exchange as a
  // reply of the wrong type.
  master->push(fake_master::makeVersioned(1401, 0));
  EXPECT_THAT([&] { connection->sendAndReceiveSync(third, testRequest(), kTestReply, 1'000'000); },
              testing::ThrowsMessage<MasterConnectionException>(
                  "failed to handle message (type 1234) synchronously\n"
                  "  caused by: unexpected response type 1401 while waiting for 1235"));
}

}  // namespace
}  // namespace master_session_test
