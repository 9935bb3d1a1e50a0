/*
 * Drives a stripe reader against fake chunkservers that hold one chunk either as copies or as
 * erasure-coded parts, and checks the bytes, the counters and the error texts. A test sets the
 * timers in the process configuration, lays out the servers, scripts how some of them misbehave,
 * and only then makes the reader from the location list. Stripes have to be requested before they
 * are read, and they come back in that order. Most expectations depend on which timer fires first,
 * so the timer values and the scripted delays belong together and should be changed together.
 */
#include "chunkio/stripe_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/chunkserver_registry.h"
#include "chunkio/connection_limiter.h"
#include "config/configuration.h"
#include "core/clock.h"
#include "core/exception.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/stats_registry.h"
#include "protocol/chunkserver_messages_read.h"
#include "support/fake_chunkserver/fake_chunkserver.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kChunkId = 91;
constexpr std::uint32_t kVersion = 4;
// Stripes generated for each layout: the chunk gets kStripes * k blocks, so 8 for copies, 24 for
// EC(3) and 168 for EC(21).
constexpr std::uint32_t kStripes = 8;

std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter(name).value();
}

// The nine counters of one group, read together, to compare before and after.
struct GroupCounters {
  explicit GroupCounters(const std::string& group) {
    for (const char* name : {"total", "from-parity", "swift-read.attempt", "swift-read.done",
                             "immediate", "reconnect.attempt", "reconnect.done",
                             "connect-timeout-recovery.attempt", "connect-timeout-recovery.done"}) {
      // Group "first" and name "total" give "StripeReader.first.total". The tests use "first" for
      // the first stripe a reader delivers and "next" for those after it.
      values[name] = counter("StripeReader." + group + "." + name);
    }
  }
  std::map<std::string, std::int64_t> values;
};

// What changed in a group since `before`, the unchanged counters left out.
std::map<std::string, std::int64_t> delta(const GroupCounters& before, const std::string& group) {
  // The counters are read again at the moment of the call, so call this before another read moves
  // them. An unchanged counter has no entry: at() throws for it, and a test that expects no change
  // has to use count().
  std::map<std::string, std::int64_t> changed;
  for (const auto& [name, value] : GroupCounters(group).values) {
    if (value != before.values.at(name)) {
      changed[name] = value - before.values.at(name);
    }
  }
  return changed;
}

std::vector<std::uint8_t> chunkBytes(std::size_t blocks) {
  std::vector<std::uint8_t> bytes(blocks * kVyrBlockSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes at the same offset of neighbouring blocks differ by 29 + 128 = 157 modulo 256. As 157
    // is odd, the difference comes back to zero only after 256 blocks, more than any layout here
    // has, so a block delivered in the wrong place cannot compare equal.
    bytes[i] = static_cast<std::uint8_t>((i >> 16) * 29 + i * 7 + (i >> 9));
  }
  return bytes;
}

ChunkPart toPart(FakeChunkPart part) {
  if (part.isStandard()) return ChunkPart::standard();
  return part.isParity()
             ? ChunkPart::makeParity(part.k, static_cast<std::uint8_t>(part.parityIndex()))
             : ChunkPart::makeData(part.k, static_cast<std::uint8_t>(part.dataIndex()));
}

// Public: the failure table's set-up steps reach in through a reference.
class StripeReaderTest : public testing::Test {
 public:
  // A soft read timeout of 30 ms and a hard one of 300 ms, for tests that do not set their own.
  void SetUp() override { configure(30'000, 300'000); }
  // Timers that a loaded machine does not reach: only the path under test
  // acts.
  void configureCalm() { configure(1'000'000, 5'000'000, 1'000'000, 1'000'000); }
  // The readers and stripes of a test are locals and gone by now, so a buffer still acquired here
  // was leaked by the read path.
  void TearDown() override {
    EXPECT_EQ(blockReaderBlockBufferPool().acquiredBlockBufferCount(), 0u);
  }

  // All times are in microseconds. The read timeout is the soft timer that starts a SwiftRead, the
  // RTO the one that opens a duplicate connection, and the connect timeout the one that starts
  // connect recovery. The whole configuration is replaced, so nothing set earlier survives a call.
  void configure(std::int64_t readTimeoutUs, std::int64_t hardReadTimeoutUs,
                 std::int64_t tcpRtoUs = 20'000, std::int64_t connectTimeoutUs = 1'000'000) {
    auto configuration = std::make_unique<Configuration>();
    configuration->checkReadCrc = true;
    configuration->csReadTimeout = readTimeoutUs;
    configuration->csHardReadTimeout = hardReadTimeoutUs;
    configuration->csTcpRto = tcpRtoUs;
    configuration->csConnectTimeout = connectTimeoutUs;
    setProcessConfiguration(std::move(configuration));
  }

  // `count` servers holding the chunk as EC(k)+p (k = 1: copies), server i
  // the part of slot i; `present` leaves parts out of the location list.
  void makeLayout(unsigned k, unsigned count, std::vector<bool> present = {}) {
    data_ = chunkBytes(std::size_t{kStripes} * k);
    k_ = k;
    std::vector<FakeChunkserver*> raw;
    for (unsigned i = 0; i < count; ++i) {
      // Servers are appended, while address() and the location list count from the front of
      // servers_. A second layout in the same test therefore has to clear servers_ first.
      servers_.push_back(std::make_unique<FakeChunkserver>());
      raw.push_back(servers_.back().get());
    }
    if (k == 1) {
      fakePreloadCopies(raw, kChunkId, kVersion, data_);
    } else {
      // Every server gets its part, also those that `present` leaves out: such a part exists but
      // the reader is never told of it.
      fakePreloadStripes(raw, kChunkId, kVersion, k, data_);
    }
    locations_.clear();
    for (unsigned i = 0; i < count; ++i) {
      if (!present.empty() && !present[i]) continue;
      // With k = 3 and five servers, slots 0 to 2 become data 0 to 2, slot 3 becomes parity 0 and
      // slot 4 parity 1.
      const FakeChunkPart part =
          k == 1  ? FakeChunkPart::standard()
          : i < k ? FakeChunkPart::data(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(i))
                  : FakeChunkPart::parity(static_cast<std::uint8_t>(k),
                                          static_cast<std::uint8_t>(i - k));
      locations_.push_back({address(i), toPart(part)});
    }
  }

  NetworkAddress address(unsigned server) const {
    return {servers_[server]->ip(), servers_[server]->port()};
  }

  std::unique_ptr<StripeReader> makeReader() {
    return std::make_unique<StripeReader>(kChunkId, kVersion, locations_, limiter_);
  }

  // Whether stripe `s` holds the chunk's bytes, block after block.
  void expectStripe(const Stripe& stripe, std::uint32_t s) {
    // Ends only this helper when it fails, but keeps the loop from indexing past the blocks that
    // came.
    ASSERT_EQ(stripe.size(), k_);
    for (std::uint32_t i = 0; i < k_; ++i) {
      const DataCacheBlock& block = stripe.blocks()[i];
      // Stripe 4 of EC(3) starts at chunk block 12, so its last block is 14.
      const std::uint32_t chunkBlock = s * k_ + i;
      EXPECT_EQ(block.blockIndex, chunkBlock);
      EXPECT_EQ(block.chunkIndex, 0u);
      // Compares the whole buffer and not just the span, because a rebuilt block holds its bytes
      // under an empty span.
      EXPECT_EQ(std::memcmp(block.buffer.data(),
                            data_.data() + std::size_t{chunkBlock} * kVyrBlockSize, kVyrBlockSize),
                0)
          << "chunk block " << chunkBlock;
    }
  }

  Stripe read(StripeReader& reader, std::chrono::milliseconds limit = 5s) {
    return reader.readStripe(Timeout(limit));
  }

  // "127.0.0.1:<port>" of the servers given, sorted by port.
  std::string serverList(std::vector<unsigned> servers) const {
    std::vector<std::uint16_t> ports;
    for (unsigned s : servers) ports.push_back(servers_[s]->port());
    // The error texts name the servers in port order, which need not be slot order.
    std::sort(ports.begin(), ports.end());
    std::string text;
    for (std::uint16_t port : ports) {
      text += (text.empty() ? "" : ", ") + std::string("127.0.0.1:") + std::to_string(port);
    }
    return text;
  }

  FakeReadScript stall() {
    FakeReadScript script;
    // Stalling at block 0 means that the request is taken but not a single block is sent.
    script.stallAtBlock = 0;
    return script;
  }
  void setReadScript(unsigned server, const FakeReadScript& read) {
    // The server's script is replaced as a whole, so passing an empty read script makes it answer
    // normally again.
    FakeConnectionScript script;
    script.read = read;
    servers_[server]->setScript(script);
  }
  void setReadScriptForConnection(unsigned server, int connection, const FakeReadScript& read) {
    // Applies to one connection only, counted from zero. Later connections to the same server
    // answer normally, which is what lets a duplicate succeed.
    FakeConnectionScript script;
    script.read = read;
    servers_[server]->setScriptForConnection(connection, script);
  }

  std::vector<std::unique_ptr<FakeChunkserver>> servers_;
  std::vector<ChunkPartLocation> locations_;
  std::vector<std::uint8_t> data_;
  // Data blocks in a stripe, kept from the last layout for expectStripe.
  unsigned k_ = 1;
  // Rate and burst are so large that no extra connection is refused here; the tests about refusals
  // bring a limiter of their own.
  ConnectionLimiter limiter_{1e6, 1e6};
};

TEST_F(StripeReaderTest, CopiesAreReadOneBlockAStripeFromOneServer) {
  configureCalm();
  makeLayout(1, 3);
  GroupCounters first("first");
  GroupCounters next("next");
  auto reader = makeReader();
  EXPECT_EQ(reader->blocksInStripe(), 1u);
  reader->requestStripes(0, 2);
  // Continues at stripe 2, where the first request ended, as the reader demands.
  reader->requestStripes(2, 2);
  for (std::uint32_t s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    expectStripe(read(*reader), s);
  }
  // Four stripes were read: one falls in "first" and three in "next".
  EXPECT_EQ(delta(first, "first").at("total"), 1);
  EXPECT_EQ(delta(next, "next").at("total"), 3);
  EXPECT_EQ(delta(first, "first").count("from-parity"), 0u);
  int serversAsked = 0;
  for (const auto& server : servers_) {
    serversAsked += server->received(cltocs::read::kType).empty() ? 0 : 1;
  }
  EXPECT_EQ(serversAsked, 1);

  // Idle connections go back to the pool.
  const std::int64_t put = counter("ConnectionPool.put");
  // Everything requested has been read, so the one connection in use carries nothing more and can
  // be kept for reuse.
  reader->cancel();
  EXPECT_EQ(counter("ConnectionPool.put") - put, 1);
}

TEST_F(StripeReaderTest, AMissingDataPartIsRebuiltWithAnEmptySpan) {
  configureCalm();
  // EC(3)+2 without data part 1: data 0, data 2 and parity 0 are read.
  makeLayout(3, 5, {true, false, true, true, true});
  GroupCounters first("first");
  GroupCounters next("next");
  auto reader = makeReader();
  EXPECT_EQ(reader->blocksInStripe(), 3u);
  reader->requestStripes(0, 6);
  for (std::uint32_t s = 0; s < 6; ++s) {
    SCOPED_TRACE(s);
    Stripe stripe = read(*reader);
    expectStripe(stripe, s);
    // Blocks 0 and 2 came from servers and have full spans. Block 1 was computed: its bytes are
    // right, as expectStripe has just checked, but its span stays empty.
    EXPECT_EQ(stripe.blocks()[0].sizeInBlock, kVyrBlockSize);
    EXPECT_EQ(stripe.blocks()[1].sizeInBlock, 0u);
    EXPECT_EQ(stripe.blocks()[1].offsetInBlock, 0u);
    EXPECT_EQ(stripe.blocks()[2].sizeInBlock, kVyrBlockSize);
  }
  // Comparing the whole map also proves that the other seven counters did not move, so no timer
  // took part.
  EXPECT_EQ(delta(first, "first"),
            (std::map<std::string, std::int64_t>{{"total", 1}, {"from-parity", 1}}));
  const auto nextDelta = delta(next, "next");
  EXPECT_EQ(nextDelta.at("total"), 5);
  EXPECT_EQ(nextDelta.at("from-parity"), 5);
  EXPECT_TRUE(servers_[4]->received(cltocs::read::kType).empty()) << "parity 1 stays a spare";
}

TEST_F(StripeReaderTest, WideStripesAreRebuiltFromAllFourParities) {
  configureCalm();
  // EC(21)+4 with four data parts missing: every parity is needed.
  std::vector<bool> present(25, true);
  // This leaves 17 data parts, and with the four parities exactly the 21 that are needed, so there
  // is no spare.
  for (unsigned missing : {0u, 5u, 11u, 20u}) present[missing] = false;
  makeLayout(21, 25, present);
  auto reader = makeReader();
  EXPECT_EQ(reader->blocksInStripe(), 21u);
  // The first request may begin anywhere in the chunk. Stripe 3 starts at chunk block 63.
  reader->requestStripes(3, 2);
  for (std::uint32_t s = 3; s < 5; ++s) {
    SCOPED_TRACE(s);
    Stripe stripe = read(*reader);
    expectStripe(stripe, s);
    EXPECT_EQ(stripe.blocks()[5].sizeInBlock, 0u);
    EXPECT_EQ(stripe.blocks()[6].sizeInBlock, kVyrBlockSize);
  }
  for (unsigned parity = 21; parity < 25; ++parity) {
    EXPECT_FALSE(servers_[parity]->received(cltocs::read::kType).empty());
  }
}

TEST_F(StripeReaderTest, DataAlreadyInTheSocketsIsReadInTheFirstPass) {
  configureCalm();
  makeLayout(3, 3);
  auto reader = makeReader();
  reader->requestStripes(0, kStripes);
  // Taken before the prefetch, to show that it connects and sends the requests but leaves the data
  // in the sockets.
  const std::int64_t used = counter("BlockReader.blocks.used");
  reader->prefetch(Timeout(5s));
  for (const auto& server : servers_) {
    EXPECT_TRUE(server->waitForReceived(cltocs::read::kType, 1, 5s));
  }
  EXPECT_EQ(counter("BlockReader.blocks.used"), used) << "prefetch consumes no data";
  // The servers stream the requested stripes into the sockets meanwhile.
  for (const auto& server : servers_) {
    // Without this wait the read below could begin before the data is there, and "immediate" would
    // depend on luck.
    EXPECT_TRUE(server->waitForReadsAnswered(1, 5s));
  }
  GroupCounters first("first");
  expectStripe(read(*reader), 0);
  EXPECT_EQ(delta(first, "first").at("immediate"), 1);
}

TEST_F(StripeReaderTest, PrefetchFailsWhenAServerDoesNotConnectByTheDeadline) {
  makeLayout(1, 1);
  servers_[0]->setConnectMode(FakeConnectMode::kHang);
  auto reader = makeReader();
  reader->requestStripes(0, 1);
  try {
    // The connect timeout is a full second here, so the 50 ms deadline is what ends the wait.
    reader->prefetch(Timeout(50ms));
    FAIL() << "prefetch succeeded";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "failed to prefetch data for chunk #91");
  }
}

TEST_F(StripeReaderTest, ASlowServerIsOvertakenBySwiftReadOfTheSpares) {
  // The soft timer fires after 30 ms, and the hard timeout of 2 s leaves ample room for the spares
  // to deliver.
  configure(30'000, 2'000'000);
  makeLayout(3, 5);
  setReadScript(0, stall());  // data part 0 never answers
  GroupCounters first("first");
  GroupCounters next("next");
  auto reader = makeReader();
  reader->requestStripes(0, 3);
  expectStripe(read(*reader), 0);
  const auto firstDelta = delta(first, "first");
  EXPECT_EQ(firstDelta.at("swift-read.attempt"), 1);
  EXPECT_EQ(firstDelta.at("swift-read.done"), 1);
  // Data 1, data 2 and one parity make up the three parts needed, so block 0 is rebuilt.
  EXPECT_EQ(firstDelta.at("from-parity"), 1);
  // The slow reader and the parity that came second were dropped; the
  // stripes after it come from the three readers that delivered.
  expectStripe(read(*reader), 1);
  expectStripe(read(*reader), 2);
  const auto nextDelta = delta(next, "next");
  EXPECT_EQ(nextDelta.at("total"), 2);
  EXPECT_EQ(nextDelta.at("from-parity"), 2);

  // The dropped locations are spares again: when the parity in use stalls,
  // SwiftRead finds data part 0 answering again.
  FakeReadScript late;
  // Five times the soft timeout of 30 ms, so the parity in use is certain to be overtaken.
  late.firstByteDelay = 150ms;
  setReadScript(0, {});
  setReadScript(3, late);
  setReadScript(4, late);
  reader->requestStripes(3, 1);
  GroupCounters later("next");
  Stripe stripe = read(*reader);
  expectStripe(stripe, 3);
  // A full span shows that block 0 now came from its own server instead of being rebuilt, which is
  // also why "from-parity" is missing below.
  EXPECT_EQ(stripe.blocks()[0].sizeInBlock, kVyrBlockSize);
  const auto laterDelta = delta(later, "next");
  EXPECT_EQ(laterDelta.at("swift-read.attempt"), 1);
  EXPECT_EQ(laterDelta.at("swift-read.done"), 1);
  EXPECT_EQ(laterDelta.count("from-parity"), 0u);
}

TEST_F(StripeReaderTest, WithoutSparesASlowReaderIsDuplicated) {
  configure(30'000, 2'000'000);
  makeLayout(1, 1);
  // Only connection 0 stalls; the second one to the same server is answered.
  setReadScriptForConnection(0, 0, stall());  // the first connection hangs after its request
  GroupCounters first("first");
  auto reader = makeReader();
  reader->requestStripes(0, 2);
  expectStripe(read(*reader), 0);
  const auto firstDelta = delta(first, "first");
  // There is no other location to open, so SwiftRead is not even tried.
  EXPECT_EQ(firstDelta.count("swift-read.attempt"), 0u);
  EXPECT_EQ(firstDelta.at("reconnect.attempt"), 1);
  // The attempt is counted once for the stripe, but on a slow machine the timer may open more than
  // one duplicate, hence the lower bound.
  EXPECT_GE(firstDelta.at("reconnect.done"), 1);
  EXPECT_GE(servers_[0]->connectionsAccepted(), 2);
  // The duplicate delivered, so it serves the next stripe alone.
  GroupCounters next("next");
  expectStripe(read(*reader), 1);
  EXPECT_EQ(delta(next, "next").count("reconnect.attempt"), 0u);
}

TEST_F(StripeReaderTest, RefusedExtraConnectionsAreTriedAgainLater) {
  configure(30'000, 2'000'000);
  makeLayout(3, 5);
  setReadScript(0, stall());
  // Two tokens in half a second: the first SwiftRead of two readers is
  // refused, a later try is granted.
  ConnectionLimiter limiter(4, 2);
  // Empties the bucket, so that the two tokens which the SwiftRead asks for at 30 ms are not
  // there.
  ASSERT_TRUE(limiter.attempt(2));
  GroupCounters first("first");
  const std::int64_t requests = counter("ConnectionLimiter.requests");
  const std::int64_t grants = counter("ConnectionLimiter.grants");
  StripeReader reader(kChunkId, kVersion, locations_, limiter);
  reader.requestStripes(0, 1);
  expectStripe(reader.readStripe(Timeout(5s)), 0);
  const auto firstDelta = delta(first, "first");
  EXPECT_EQ(firstDelta.at("swift-read.attempt"), 1);
  EXPECT_EQ(firstDelta.at("swift-read.done"), 1);
  // Requests ahead of grants prove that at least one try was refused before the successful one.
  EXPECT_GT(counter("ConnectionLimiter.requests") - requests,
            counter("ConnectionLimiter.grants") - grants);
}

TEST_F(StripeReaderTest, ARefusedReconnectIsTriedAgainLater) {
  configure(30'000, 2'000'000);
  makeLayout(1, 1);
  setReadScriptForConnection(0, 0, stall());
  // One token every half second and a burst of one, spent at once. The reconnect is refused until
  // about 500 ms, still well within the hard timeout of 2 s.
  ConnectionLimiter limiter(2, 1);
  ASSERT_TRUE(limiter.attempt(1));
  GroupCounters first("first");
  const std::int64_t requests = counter("ConnectionLimiter.requests");
  const std::int64_t grants = counter("ConnectionLimiter.grants");
  StripeReader reader(kChunkId, kVersion, locations_, limiter);
  reader.requestStripes(0, 1);
  expectStripe(reader.readStripe(Timeout(5s)), 0);
  const auto firstDelta = delta(first, "first");
  EXPECT_EQ(firstDelta.at("reconnect.attempt"), 1);
  EXPECT_GE(firstDelta.at("reconnect.done"), 1);
  EXPECT_GT(counter("ConnectionLimiter.requests") - requests,
            counter("ConnectionLimiter.grants") - grants);
}

TEST_F(StripeReaderTest, AHangingConnectIsRecoveredOnceThenTheServerIsMarkedFailed) {
  // Soft and reconnect timers far off: only connect recovery acts, and the
  // SwiftRead that follows it opens the healthy copy.
  configure(1'000'000, 2'000'000, 1'000'000, 50'000);
  makeLayout(1, 2);
  servers_[0]->setConnectMode(FakeConnectMode::kHang);
  FakeReadScript slow;
  // Three times the connect timeout of 50 ms, so the recovered connect also runs out, and its
  // server is marked failed, before this copy can complete the stripe.
  slow.firstByteDelay = 150ms;
  setReadScript(1, slow);
  GroupCounters first("first");
  auto reader = makeReader();
  reader->requestStripes(0, 1);
  expectStripe(read(*reader), 0);
  const auto firstDelta = delta(first, "first");
  EXPECT_EQ(firstDelta.at("connect-timeout-recovery.attempt"), 1);
  EXPECT_EQ(firstDelta.at("connect-timeout-recovery.done"), 1);
  EXPECT_TRUE(ChunkserverRegistry::instance().get(address(0)).health().failed);

  // The next reader goes to the healthy copy first.
  setReadScript(1, {});
  // The failure is kept in the process-wide registry, so a new reader knows of it without trying
  // the hanging server. The equality below shows that it needed no recovery and no SwiftRead.
  GroupCounters again("first");
  auto second = makeReader();
  second->requestStripes(0, 1);
  expectStripe(read(*second), 0);
  EXPECT_EQ(delta(again, "first"), (std::map<std::string, std::int64_t>{{"total", 1}}));
  // One connection for each of the two readers.
  EXPECT_EQ(servers_[1]->connectionsAccepted(), 2);
}

TEST_F(StripeReaderTest, AFailedServerIsReplacedBySparesWithAWarning) {
  configure(30'000, 2'000'000);
  makeLayout(3, 5);
  // Stopped before the reader connects, so this is an error reported at once and not a timer
  // running out.
  servers_[1]->stop();
  std::ostringstream logText;
  // The logger belongs to the whole process. It has to be put back before logText goes out of
  // scope, because the replacement writes into that stream.
  std::unique_ptr<LevelAwareLogger> previous = std::move(loggerSlot());
  loggerSlot() = std::make_unique<LevelAwareLogger>(logText, kDebug, false);
  GroupCounters first("first");
  {
    // The inner scope destroys the reader while the capturing logger is still in place.
    auto reader = makeReader();
    reader->requestStripes(0, 2);
    expectStripe(read(*reader), 0);
    expectStripe(read(*reader), 1);
  }
  loggerSlot() = std::move(previous);
  EXPECT_EQ(delta(first, "first").at("swift-read.done"), 1);
  EXPECT_NE(logText.str().find("[WARNING] Exception while reading stripe: "), std::string::npos)
      << logText.str();
}

TEST_F(StripeReaderTest, ReadsFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(StripeReaderTest&)> setUp;
    std::chrono::milliseconds deadline;
    // A function and not a string, because the ports in the text are known only after setUp has
    // started the servers.
    std::function<std::string(StripeReaderTest&)> expected;
    std::function<bool(const Exception&)> isKind;
  };
  auto unresponsive = [](const Exception& e) {
    return dynamic_cast<const ChunkserversUnresponsiveException*>(&e) != nullptr;
  };
  auto timeout = [](const Exception& e) {
    return dynamic_cast<const TimeoutException*>(&e) != nullptr;
  };
  // Being a StripeReaderException is not enough: the unresponsive kind is ruled out, so that the
  // two outcomes stay apart.
  auto tooManyErrors = [](const Exception& e) {
    return dynamic_cast<const StripeReaderException*>(&e) != nullptr &&
           dynamic_cast<const ChunkserversUnresponsiveException*>(&e) == nullptr;
  };
  const Case cases[] = {
      {"every server silent",
       [](StripeReaderTest& t) {
         // The hard timeout of 300 ms passes long before the deadline of 5 s, so it decides the
         // error.
         t.configure(30'000, 300'000);
         t.makeLayout(3, 5);
         for (unsigned s = 0; s < 5; ++s) t.setReadScript(s, t.stall());
       },
       5000ms,
       [](StripeReaderTest& t) {
         return "reading aborted because the following servers did not respond within the hard "
                "read timeout of 300 milliseconds: " +
                t.serverList({0, 1, 2, 3, 4});
       },
       unresponsive},
      {"the caller's deadline first",
       [](StripeReaderTest& t) {
         // The same timers, but the deadline of 100 ms now comes before the hard timeout.
         t.configure(30'000, 300'000);
         t.makeLayout(1, 2);
         for (unsigned s = 0; s < 2; ++s) t.setReadScript(s, t.stall());
       },
       100ms,
       [](StripeReaderTest& t) {
         return "timeout while reading stripe; the following servers did not respond: " +
                t.serverList({0, 1});
       },
       timeout},
      {"every reader failing without spares",
       [](StripeReaderTest& t) {
         t.configureCalm();  // no duplicate to fail over to
         t.makeLayout(1, 1);
         FakeReadScript close;
         // The connection is closed before the first block. With the timers at a second or more,
         // no other reader exists when this one fails.
         close.closeAtBlock = 0;
         t.setReadScript(0, close);
       },
       5000ms,
       [](StripeReaderTest&) {
         return std::string("cannot read stripe - too many errors to complete");
       },
       tooManyErrors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The layout appends servers and addresses them from the front, so those of the previous case
    // have to go first.
    servers_.clear();
    c.setUp(*this);
    auto reader = makeReader();
    reader->requestStripes(0, 1);
    try {
      reader->readStripe(Timeout(c.deadline));
      ADD_FAILURE() << "the read succeeded";
    } catch (const Exception& e) {
      const std::string text = e.what();
      const std::string expected = c.expected(*this);
      // The message may continue on further lines; only the first one is fixed.
      EXPECT_EQ(text.substr(0, text.find('\n')), expected);
      EXPECT_TRUE(c.isKind(e));
    }
  }
}

TEST_F(StripeReaderTest, TooFewPartsCannotBeRead) {
  // Data 0 and data 2 are two parts where EC(3) needs three, so already the constructor refuses.
  makeLayout(3, 5, {true, false, true, false, false});
  try {
    makeReader();
    FAIL() << "a reader was made";
  } catch (const StripeReaderException& e) {
    EXPECT_STREQ(e.what(), "cannot read chunk - not enough parts available");
  }
  locations_.clear();
  EXPECT_THROW(makeReader(), StripeReaderException);
}

TEST_F(StripeReaderTest, RequestsMustFollowTheRequestedRange) {
  makeLayout(1, 1);
  auto reader = makeReader();
  reader->requestStripes(0, 8);
  // The requested range ends at stripe 8, so the next request has to start there; 10 would leave a
  // gap.
  EXPECT_DEATH(reader->requestStripes(10, 1),
               "assertion failed: firstStripeIndex == requestedStripeIndexEnd_");
}

}  // namespace
