/*
 * Checks which parts of an erasure-coded chunk get read, in two stages. ChunkReadPlan takes the
 * known part locations, picks one width and keeps the locations of that width;
 * ChunkPartLocationChooser then picks one location for each part it needs, going by the failures
 * recorded in a ChunkserverRegistry, and returns the others as spares. The chooser tests run both
 * stages through choose(), with a registry whose clock the fixture sets. Lists are compared as
 * text made by describe(), so their order counts.
 */
#include "chunkio/chunk_read_plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chunkio/chunk_part_location_chooser.h"
#include "chunkio/chunkserver_registry.h"

namespace {

// A part as a two-byte wire form carries it, whatever its width and index.
ChunkPart partFromWire(std::uint8_t width, std::uint8_t partByte) {
  // Goes through deserialize() rather than the make functions, so that a table can name parts such
  // as width 22 or width 0.
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(width | 0x80), partByte};
  const std::uint8_t* source = bytes;
  std::uint32_t left = 2;
  ChunkPart part;
  part.deserialize(source, left);
  return part;
}

ChunkPart data(std::uint8_t width, std::uint8_t index) { return ChunkPart::makeData(width, index); }
ChunkPart parity(std::uint8_t width, std::uint8_t index) {
  return ChunkPart::makeParity(width, index);
}

// Server n listens on 10.0.0.n:9422.
ChunkPartLocation at(std::uint32_t server, ChunkPart part) {
  return {NetworkAddress{0x0A000000u + server, 9422}, part};
}

// The server number is the low byte of the address, so servers must stay below 256 to be told
// apart.
std::string describe(const std::vector<ChunkPartLocation>& locations) {
  std::string text;
  for (const auto& location : locations) {
    text += std::to_string(location.address.ip & 0xFF) + ":" + location.chunkPart.toString() + " ";
  }
  return text;
}

TEST(ChunkReadPlanTest, PicksTheWidthThatNeedsTheLeastWork) {
  struct Case {
    const char* name;
    std::vector<ChunkPartLocation> locations;
    // -1 means that no width can be read; `kept` is then not compared.
    std::int32_t width;
    std::vector<ChunkPartLocation> kept;
  };
  // Width k is readable with k different parts. In the second case width 3 has three, but one is
  // parity and needs decoding, so width 4 with its four data parts wins. In the fourth case width
  // 3 has two parts and width 5 has one, so neither will do.
  const Case cases[] = {
      {"a standard copy beats erasure coding",
       {at(2, data(2, 0)), at(1, ChunkPart::standard()), at(3, data(2, 1))},
       1,
       {at(1, ChunkPart::standard())}},
      {"all data parts of width 4 beat a width 3 that needs decoding",
       {at(1, data(3, 0)), at(2, data(3, 1)), at(3, parity(3, 0)), at(4, data(4, 0)),
        at(5, data(4, 1)), at(6, data(4, 2)), at(7, data(4, 3))},
       4,
       {at(4, data(4, 0)), at(5, data(4, 1)), at(6, data(4, 2)), at(7, data(4, 3))}},
      {"the narrowest decodable width, every copy kept",
       {at(1, data(3, 0)), at(2, data(3, 2)), at(3, parity(3, 0)), at(4, parity(3, 1)),
        at(5, data(3, 0))},
       3,
       {at(1, data(3, 0)), at(2, data(3, 2)), at(3, parity(3, 0)), at(4, parity(3, 1)),
        at(5, data(3, 0))}},
      {"no width with enough parts",
       {at(1, data(3, 0)), at(2, parity(3, 0)), at(3, data(5, 4))},
       -1,
       {}},
      {"copies of one part count once", {at(1, data(2, 0)), at(2, data(2, 0))}, -1, {}},
      {"unusable parts are left out as if absent",
       {at(1, data(3, 0)), at(2, data(3, 1)), at(3, partFromWire(3, 5)),
        at(4, partFromWire(3, 0x84)), at(5, partFromWire(22, 0)), at(6, partFromWire(0, 0))},
       -1,
       {}},
      {"a chunk with unusable locations still reads",
       {at(3, partFromWire(3, 5)), at(1, data(3, 0)), at(2, data(3, 1)), at(4, parity(3, 0)),
        at(5, partFromWire(22, 0))},
       3,
       {at(1, data(3, 0)), at(2, data(3, 1)), at(4, parity(3, 0))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReadPlan plan(c.locations);
    EXPECT_EQ(plan.width(), c.width);
    EXPECT_EQ(plan.isReadable(), c.width != -1);
    if (plan.isReadable()) {
      EXPECT_EQ(describe(plan.locations()), describe(c.kept));
    }
  }
}

TEST(ChunkReadPlanDeathTest, AnUnreadablePlanHasNoLocations) {
  // One part of the three that width 3 needs.
  ChunkReadPlan plan({at(1, data(3, 0))});
  EXPECT_DEATH(plan.locations(), "assertion failed: isReadable\\(\\)");
}

class ChunkPartLocationChooserTest : public testing::Test {
 protected:
  static constexpr std::int64_t kSecond = 1'000'000'000;

  ChunkPartLocationChooser::Choice choose(const std::vector<ChunkPartLocation>& locations) {
    ChunkReadPlan plan(locations);
    return ChunkPartLocationChooser(plan.locations(), *registry_).choose();
  }
  // A failure is stamped with the registry's clock, so now_ is set back for the call and restored
  // after it. The part is left empty because the address alone finds the server's record.
  void failAt(std::uint32_t server, std::int64_t whenNs) {
    std::int64_t saved = now_;
    now_ = whenNs;
    registry_->get(at(server, {}).address).markFailed();
    now_ = saved;
  }
  // A new registry knows no failures, so the cases of a table do not influence each other.
  void forgetServers() {
    registry_ = std::make_unique<ChunkserverRegistry>([this] { return now_; });
  }

  std::int64_t now_ = 100 * kSecond;
  // The callback reads now_ through `this` at each call, so changing the member moves the
  // registry's clock.
  std::unique_ptr<ChunkserverRegistry> registry_ =
      std::make_unique<ChunkserverRegistry>([this] { return now_; });
};

TEST_F(ChunkPartLocationChooserTest, DataFirstThenParityAndTheRestAsSpares) {
  // Width 3 needs three parts and two data parts are there, so one parity joins: parity 0, though
  // parity 1 comes first in the list. The spares have an entry for each of the four different
  // parts, empty where the chosen location was the only one.
  auto choice = choose({at(1, data(3, 0)), at(2, data(3, 2)), at(3, parity(3, 1)),
                        at(4, parity(3, 0)), at(5, data(3, 0))});
  EXPECT_EQ(describe(choice.chosenLocations),
            describe({at(1, data(3, 0)), at(2, data(3, 2)), at(4, parity(3, 0))}));
  ASSERT_EQ(choice.remainingLocations.size(), 4u);
  EXPECT_EQ(describe(choice.remainingLocations[data(3, 0)]), describe({at(5, data(3, 0))}));
  EXPECT_TRUE(choice.remainingLocations[data(3, 2)].empty());
  EXPECT_TRUE(choice.remainingLocations[parity(3, 0)].empty());
  EXPECT_EQ(describe(choice.remainingLocations[parity(3, 1)]), describe({at(3, parity(3, 1))}));
}

TEST_F(ChunkPartLocationChooserTest, FollowsTheServersRecentFailures) {
  // Data 1's only server is 2; parity 0 sits on server 3, parity 1 on 4.
  const std::vector<ChunkPartLocation> locations = {at(1, data(3, 0)), at(2, data(3, 1)),
                                                    at(3, parity(3, 0)), at(4, parity(3, 1))};
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::int64_t>> failures;  // server, seconds ago
    std::vector<ChunkPartLocation> chosen;
  };
  // The chosen list shows the passes in turn: healthy servers first, then those that failed 4 s
  // ago, then those that failed 1 or 2 s ago. In the fifth case data 0 and parity 0 are healthy,
  // and data 1, failed 4 s ago, is added by a later pass; so it stands behind parity 0 and still
  // beats parity 1, failed 1 s ago.
  const Case cases[] = {
      {"all healthy", {}, {at(1, data(3, 0)), at(2, data(3, 1)), at(3, parity(3, 0))}},
      {"failed 1 s ago: parity instead",
       {{2, 1}},
       {at(1, data(3, 0)), at(3, parity(3, 0)), at(4, parity(3, 1))}},
      {"failed 1 s ago, no healthy spare: taken in the last pass, in part order",
       {{2, 1}, {4, 1}},
       {at(1, data(3, 0)), at(3, parity(3, 0)), at(2, data(3, 1))}},
      {"failed 4 s ago beats failed 1 s ago",
       {{2, 1}, {4, 4}},
       {at(1, data(3, 0)), at(3, parity(3, 0)), at(4, parity(3, 1))}},
      {"failed 4 s ago, no healthy spare: pass 3 takes it",
       {{2, 4}, {4, 1}},
       {at(1, data(3, 0)), at(3, parity(3, 0)), at(2, data(3, 1))}},
      {"only recently failed servers: pass 4 takes them",
       {{1, 1}, {2, 1}, {3, 2}, {4, 1}},
       {at(1, data(3, 0)), at(2, data(3, 1)), at(3, parity(3, 0))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetServers();
    // The clock stands at 100 s, so {2, 4} makes server 2 fail at 96 s.
    for (auto [server, secondsAgo] : c.failures) failAt(server, now_ - secondsAgo * kSecond);
    EXPECT_EQ(describe(choose(locations).chosenLocations), describe(c.chosen));
  }
}

TEST_F(ChunkPartLocationChooserTest, AFailedServerThatConnectedAgainIsHealthy) {
  // Without clearFailed() below, so fresh a failure would let parity 0 take the place of data 1.
  failAt(2, now_);
  registry_->get(at(2, {}).address).clearFailed();
  auto choice = choose({at(1, data(2, 0)), at(2, data(2, 1)), at(3, parity(2, 0))});
  EXPECT_EQ(describe(choice.chosenLocations), describe({at(1, data(2, 0)), at(2, data(2, 1))}));
}

TEST(ChunkserverRegistryTest, RecordsLiveForeverAndKeepTheVersion) {
  ChunkserverRegistry& registry = ChunkserverRegistry::instance();
  ChunkserverRecord& record = registry.get({0x7F000001, 9422});
  EXPECT_EQ(record.version(), VyrVersion{});
  record.setVersion({5, 13, 1});
  // Each port has a record of its own. Adding 199 of them must not move the first one, to which
  // `record` still refers.
  for (std::uint16_t port = 1; port < 200; ++port) registry.get({0x7F000001, port});
  EXPECT_EQ(&registry.get({0x7F000001, 9422}), &record);
  EXPECT_EQ(record.version(), (VyrVersion{5, 13, 1}));
  EXPECT_FALSE(record.health().failed);
}

}  // namespace
