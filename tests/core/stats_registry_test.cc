/*
 * Checks the named counters of the statistics registry and the live-object counts built on them.
 * Most tests use a registry of their own and so start empty; the last one needs the process-wide
 * instance, because that is where StatsCountable types register. Callers may hold on to a counter
 * reference, so several tests compare addresses as well as values.
 */
#include "core/stats_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "core/stats_countable.h"

namespace {

TEST(StatsRegistry, OneCounterPerNameStartingAtZero) {
  StatsRegistry registry;
  Counter& counter = registry.getCounter("AprSocket.created");
  EXPECT_EQ(counter.value(), 0);
  EXPECT_EQ(registry.snapshot(), (std::map<std::string, std::int64_t>{{"AprSocket.created", 0}}));

  EXPECT_EQ(counter.increment(), 1);
  EXPECT_EQ(counter.add(41), 42);
  EXPECT_EQ(counter.decrement(), 41);
  EXPECT_EQ(&registry.getCounter("AprSocket.created"), &counter);
  EXPECT_EQ(registry.getCounter("AprSocket.created").value(), 41);
  counter.store(-7);
  EXPECT_EQ(registry.snapshot().at("AprSocket.created"), -7);
}

TEST(StatsRegistry, CountersStayInPlaceAsTheMapGrows) {
  StatsRegistry registry;
  Counter& first = registry.getCounter("first");
  first.store(5);
  for (int i = 0; i < 5000; ++i) {
    registry.getCounter("filler." + std::to_string(i));
  }
  // Compares addresses: a container that moved its elements while growing by 5000 names would
  // leave earlier references dangling.
  EXPECT_EQ(&registry.getCounter("first"), &first);
  EXPECT_EQ(first.value(), 5);
}

TEST(StatsRegistry, SnapshotIsInByteOrder) {
  StatsRegistry registry;
  for (const char* name : {"b", "\xc3\xa9t\xc3\xa9", "a.b", "B", "a", "a-b"}) {
    registry.getCounter(name);
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : registry.snapshot()) {
    names.push_back(name);
  }
  // Bytes compare as unsigned: 'B' (0x42) precedes 'a' (0x61), '-' (0x2D) precedes '.' (0x2E), and
  // the name starting with 0xC3 comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a-b", "a.b", "b", "\xc3\xa9t\xc3\xa9"}));
}

TEST(StatsRegistry, ResetKeepsLiveObjectCounts) {
  struct Case {
    const char* name;
    std::int64_t afterReset;
  };
  // Only names that begin with exactly "objects." survive a reset; the dot and the lower case both
  // matter.
  const Case cases[] = {
      {"objects.BlockBuffer", 3}, {"objects.", 3},           {"objects", 0},
      {"Objects.x", 0},           {"ConnectionPool.put", 0}, {"histograms.requests.0-99ms", 0},
  };
  StatsRegistry registry;
  for (const auto& c : cases) {
    registry.getCounter(c.name).store(3);
  }
  registry.reset();
  for (const auto& c : cases) {
    EXPECT_EQ(registry.getCounter(c.name).value(), c.afterReset) << c.name;
  }
}

TEST(StatsRegistry, ConcurrentIncrementsAreNotLost) {
  StatsRegistry registry;
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry] {
      // Each thread looks the counter up itself, so the first creation of the name is contested as
      // well as the 80,000 increments.
      Counter& counter = registry.getCounter("shared");
      for (int i = 0; i < kIncrements; ++i) {
        counter.increment();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(registry.getCounter("shared").value(), kThreads * kIncrements);
}

class CountedProbe : public StatsCountable<CountedProbe> {
 public:
  static std::string statsTypeName() { return "CountedProbe"; }
};

TEST(StatsCountable, CountsLiveInstances) {
  // The counter exists from start-up, before the first instance.
  const auto atStart = StatsRegistry::instance().snapshot();
  ASSERT_EQ(atStart.count("objects.CountedProbe"), 1u);
  EXPECT_EQ(atStart.at("objects.CountedProbe"), 0);

  Counter& live = StatsRegistry::instance().getCounter("objects.CountedProbe");
  EXPECT_EQ(&CountedProbe::objectCounter(), &live);
  {
    CountedProbe a;
    EXPECT_EQ(live.value(), 1);
    CountedProbe b = a;
    CountedProbe c = std::move(a);
    // Copy and move construction each add one, and the moved-from `a` still counts until it is
    // destroyed. The assignments below create nothing and leave the count at 3.
    EXPECT_EQ(live.value(), 3);
    b = c;
    c = std::move(b);
    EXPECT_EQ(live.value(), 3);
    std::vector<CountedProbe> many(4);
    EXPECT_EQ(live.value(), 7);
    // Zeroing a live count here would drive it to -7 once the seven objects are destroyed.
    StatsRegistry::instance().reset();
    EXPECT_EQ(live.value(), 7);
  }
  EXPECT_EQ(live.value(), 0);
}

}  // namespace
