/*
 * Checks how a worker thread runs posted tasks, serves a set of block writers, reports a failure
 * and lets its writers go, and how pools keep idle workers. The usual cycle is setConnections,
 * post, wait on the recorder, clearConnections, and only then finish or destroy the writers,
 * because the worker holds raw pointers to them. A failure ends the cycle early: the worker
 * reports it, drops its writers and stays idle until it is cleared and given a new set. Several
 * tests assert that something does not happen; these sleep longer than the delay in question and
 * then look at the recorder.
 */
#include "chunkio/connection_event_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chunkio/block_writer.h"
#include "chunkio/connection_pool.h"
#include "core/clock.h"
#include "core/stats_registry.h"
#include "protocol/chunkserver_messages_write.h"
#include "support/eventually.h"
#include "support/fake_chunkserver/fake_chunkserver.h"
#include "write_test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kChunkId = 23;
constexpr std::uint32_t kVersion = 2;
constexpr std::int64_t kConnectTimeoutUs = 3'000'000;
constexpr std::int64_t kNoDataTimeoutUs = 10'000'000;

std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter(name).value();
}

// Workers and writers are locals of each test, so they are destroyed before the pool and the
// recorder they refer to.
class ConnectionEventWorkerTest : public ::testing::Test {
 protected:
  // A writer of the standard part on `server`, which gets the part.
  std::unique_ptr<MultiplexableBlockWriter> writerTo(FakeChunkserver& server) {
    server.createPart(kChunkId, kVersion, FakeChunkPart::standard());
    return std::make_unique<MultiplexableBlockWriter>(
        kChunkId, kVersion, std::vector{locationOf(server, ChunkPart::standard())}, pool_);
  }

  // Posts one block write whose completion records `id`.
  void postWrite(ConnectionEventWorker& worker, MultiplexableBlockWriter& writer, int id) {
    // The remainder keeps the block index between 0 and 99 however large the id grows: id 99
    // writes block 99 and id 100 writes block 0. The completion still records the full id.
    auto block = makeBlock(static_cast<std::uint32_t>(id % 100), 0, 100, 1);
    worker.post([this, &writer, block, id] {
      writer.writeBlock(block, block->crc(2), recorder_.completion(id));
    });
  }

  ConnectionPool pool_;
  Recorder recorder_;
};

TEST_F(ConnectionEventWorkerTest, TasksRunAtOnceWhenWaitingAndAfterAPollOtherwise) {
  FakeChunkserver server;
  FakeConnectionScript slowAcks;
  // The delay leaves a wide gap in which event 2 has to arrive. If tasks had to wait for the
  // acknowledgement, 100 could come before 2.
  slowAcks.write.ackDelay = 600ms;
  server.setScript(slowAcks);
  auto writer = writerTo(server);
  ConnectionEventWorker worker;
  worker.setConnections({writer.get()}, kConnectTimeoutUs, kNoDataTimeoutUs);

  // Nothing to send or receive: the worker waits for tasks.
  worker.post([this] { recorder_.event(1); });
  ASSERT_TRUE(recorder_.waitForEvents(1));

  // While the write waits for its acknowledgement the worker polls; a task
  // posted meanwhile runs when a poll ends, long before the answer.
  postWrite(worker, *writer, 100);
  ASSERT_TRUE(server.waitForReceived(cltocs::writeData::kType, 1, 10s));  // sent: polling now
  worker.post([this] { recorder_.event(2); });
  // Waits for all three events, so that the order can be compared whole and the write is
  // acknowledged before the writer is finished.
  ASSERT_TRUE(recorder_.waitForEvents(3));
  EXPECT_EQ(recorder_.events(), (std::vector<int>{1, 2, 100}));
  worker.clearConnections();
  writer->finish();
}

TEST_F(ConnectionEventWorkerTest, AFailureIsReportedOnceDropsEveryWriterAndLeavesTheWorkerIdle) {
  FakeChunkserver quiet, silent;
  FakeConnectionScript noInitAck;
  // Only the server behind the second writer stays quiet about the init; the first writer is in
  // the set to show that it is dropped along with the failing one.
  noInitAck.write.neverAckInit = true;
  silent.setScript(noInitAck);
  auto first = writerTo(quiet);
  auto second = writerTo(silent);
  ConnectionEventWorker worker;
  worker.setErrorHandler(recorder_.errorHandler());
  worker.setConnections({first.get(), second.get()}, kConnectTimeoutUs, 200'000);
  postWrite(worker, *second, 1);
  ASSERT_TRUE(recorder_.waitForFailures(1));
  const std::string text = recorder_.failureTexts().at(0);
  // Only the fixed start and end of the text are compared. The limit also watches the connected
  // writer that sends nothing, so either server may be the one named.
  EXPECT_EQ(text.rfind("no data received from 127.0.0.1:", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(" within 200 milliseconds")) << text;

  // Idle now: a write posted later never runs, and the owner's
  // clearConnections drops it.
  postWrite(worker, *first, 2);
  // A write that must never run has no event to wait for.
  std::this_thread::sleep_for(150ms);
  // Needed before the next setConnections: it empties the queue, so the write to the first writer
  // cannot run once the worker serves again.
  worker.clearConnections();
  EXPECT_TRUE(recorder_.events().empty());

  // The handler went with the first failure: a second one reports nothing.
  auto third = writerTo(silent);
  // No handler is installed for this set on purpose. The third writer runs into the 100 ms limit
  // as well, and the recorder must still hold one failure.
  worker.setConnections({third.get()}, kConnectTimeoutUs, 100'000);
  postWrite(worker, *third, 3);
  // Longer than the 100 ms receive limit: a report that must not come.
  std::this_thread::sleep_for(500ms);
  worker.clearConnections();
  EXPECT_EQ(recorder_.failureTexts().size(), 1u);
  EXPECT_TRUE(recorder_.events().empty());
}

TEST_F(ConnectionEventWorkerTest, ClearingAnIdleWorkerReturnsAtOnceAndDropsItsTasks) {
  ConnectionEventWorker worker;
  // The worker has no connections yet, so this task stays in the queue until clearConnections
  // drops it.
  worker.post([this] { recorder_.event(1); });
  Stopwatch stopwatch;
  worker.clearConnections();
  // A wide bound of 5 seconds: it catches a clear that waits for a run that never started, without
  // depending on the load of the machine.
  EXPECT_LT(stopwatch.elapsedUs(), 5'000'000);

  FakeChunkserver server;
  auto writer = writerTo(server);
  worker.setConnections({writer.get()}, kConnectTimeoutUs, kNoDataTimeoutUs);
  worker.post([this] { recorder_.event(2); });
  ASSERT_TRUE(recorder_.waitForEvents(1));
  worker.clearConnections();
  // Had the first task survived the clear, it would have run with the new set and event 1 would be
  // here as well.
  EXPECT_EQ(recorder_.events(), std::vector<int>{2});
}

TEST_F(ConnectionEventWorkerTest, WritersInFlightCanBeDestroyedOnceCleared) {
  FakeChunkserver server;
  FakeConnectionScript slowAcks;
  slowAcks.write.ackDelay = 300ms;
  server.setScript(slowAcks);
  ConnectionEventWorker worker;
  std::vector<std::unique_ptr<MultiplexableBlockWriter>> writers;
  for (int i = 0; i < 3; ++i) {
    writers.push_back(writerTo(server));
  }
  worker.setErrorHandler(recorder_.errorHandler());
  worker.setConnections({writers[0].get(), writers[1].get(), writers[2].get()}, kConnectTimeoutUs,
                        kNoDataTimeoutUs);
  for (int i = 0; i < 30; ++i) {
    // The 30 writes go round the three writers, ten each: writer 0 gets ids 0, 3, 6 and so on.
    postWrite(worker, *writers[static_cast<std::size_t>(i % 3)], i);
  }
  // One write packet at the server proves that at least one exchange is under way when the
  // connections are cleared.
  ASSERT_TRUE(server.waitForReceived(cltocs::writeData::kType, 1, 10s));
  worker.clearConnections();
  const std::int64_t closedBefore = counter("BlockWriter.closed-sockets");
  writers.clear();  // pending completions are dropped; no callback runs
  // At least one, not three: the wait above vouches for one open connection only, and the others
  // may not have come as far.
  EXPECT_GE(counter("BlockWriter.closed-sockets"), closedBefore + 1);
  // Callbacks that must not come have no event to wait for.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(recorder_.events().empty());
  EXPECT_TRUE(recorder_.failureTexts().empty());

  // The worker serves a new set afterwards.
  server.setScript(FakeConnectionScript{});
  auto writer = writerTo(server);
  worker.setConnections({writer.get()}, kConnectTimeoutUs, kNoDataTimeoutUs);
  postWrite(worker, *writer, 99);
  ASSERT_TRUE(recorder_.waitForEvents(1));
  worker.clearConnections();
  writer->finish();
}

// Left as it stands: the no-data limit watches every connected writer, also
// one with nothing pending, so a writer idle beside a busy sibling fails the
// run (which the chunk writer retries).
TEST_F(ConnectionEventWorkerTest, AnIdleWriterBesideABusySiblingFailsTheRun) {
  FakeChunkserver idleServer, busyServer;
  auto idle = writerTo(idleServer);
  auto busy = writerTo(busyServer);
  ConnectionEventWorker worker;
  worker.setErrorHandler(recorder_.errorHandler());
  worker.setConnections({idle.get(), busy.get()}, kConnectTimeoutUs, 1'000'000);
  // One completed write makes sure the idle writer is connected before it falls silent, which is
  // what puts it under the limit.
  postWrite(worker, *idle, 0);
  ASSERT_TRUE(recorder_.waitForEvents(1));
  Timeout deadline(20s);
  // The wait of up to 50 ms also paces the loop. The busy writer thus gets an answer many times
  // within the 1 second limit, while the idle one gets none and has to be the one that fails. The
  // deadline ends the loop if no failure comes.
  for (int id = 1; !recorder_.waitForFailures(1, 50ms) && !deadline.expired(); ++id) {
    postWrite(worker, *busy, id);
  }
  worker.clearConnections();
  EXPECT_EQ(recorder_.failureTexts(),
            std::vector<std::string>{"no data received from " + addressText(idleServer) +
                                     " within 1 second"});
}

TEST(ConnectionEventWorkerPool, KeepsTwelveIdleWorkersOnceTheIdleTimeHasPassed) {
  const std::int64_t workersBefore = ConnectionEventWorker::objectCounter().value();
  {
    // The pool may keep 12 workers, counts one as idle for too long after 50'000 microseconds and
    // looks for such workers every 10 ms.
    Pool<ConnectionEventWorker> pool(12, 50'000, 10ms);
    std::vector<ConnectionEventWorker> workers;
    // All 20 are held at the same time, so the pool has to make 20 different ones; releasing each
    // before the next acquire would hand out the same worker again.
    for (int i = 0; i < 20; ++i) {
      workers.push_back(pool.acquire());
    }
    for (ConnectionEventWorker& worker : workers) {
      pool.release(std::move(worker));
    }
    // The vector still holds 20 moved-from objects, which go before the counting starts.
    workers.clear();
    eventually(
        [&] { return ConnectionEventWorker::objectCounter().value() - workersBefore <= 12; });
    std::this_thread::sleep_for(50ms);  // more passes change nothing
    // Eight of the 20 are gone, and the count must stop there: the first check accepts any number
    // up to 12, this one catches a pool that keeps shrinking.
    EXPECT_EQ(ConnectionEventWorker::objectCounter().value() - workersBefore, 12);
  }
  EXPECT_EQ(ConnectionEventWorker::objectCounter().value(), workersBefore);
}

TEST(ConnectionEventWorkerPool, CleanupStopsEveryIdleWorkerOfTheProcessPool) {
  const std::int64_t workersBefore = ConnectionEventWorker::objectCounter().value();
  // The sums below rely on the process pool having no idle worker at this point. Otherwise acquire
  // would take it and the count would not rise by two.
  const std::int64_t entriesBefore = counter("objects.Pool<ConnectionEventWorker>::ItemEntry");
  {
    // Both are held at once, so they are two workers and give two entries when released.
    ConnectionEventWorker a = connectionEventWorkerPool().acquire();
    ConnectionEventWorker b = connectionEventWorkerPool().acquire();
    connectionEventWorkerPool().release(std::move(a));
    connectionEventWorkerPool().release(std::move(b));
  }
  EXPECT_EQ(counter("objects.Pool<ConnectionEventWorker>::ItemEntry"), entriesBefore + 2);
  cleanupConnectionEventWorkerPool();
  EXPECT_EQ(counter("objects.Pool<ConnectionEventWorker>::ItemEntry"), entriesBefore);
  EXPECT_EQ(ConnectionEventWorker::objectCounter().value(), workersBefore);
}

TEST(ConnectionEventWorkerDeathTest, ASecondSetOfConnectionsWhileServingIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Everything is built inside the death statement, so the server, the pool and the worker thread
  // belong to the child process. The first set is still being served when the second comes. The
  // expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        FakeChunkserver server;
        server.createPart(kChunkId, kVersion, FakeChunkPart::standard());
        ConnectionPool pool;
        MultiplexableBlockWriter writer(kChunkId, kVersion,
                                        {locationOf(server, ChunkPart::standard())}, pool);
        ConnectionEventWorker worker;
        worker.setConnections({&writer}, kConnectTimeoutUs, kNoDataTimeoutUs);
        worker.setConnections({&writer}, kConnectTimeoutUs, kNoDataTimeoutUs);
      },
      "assertion failed: state_->connections.empty\\(\\)");
}

}  // namespace
