// Cost of counting on the hot paths: a counter increment (one relaxed atomic
// add, alone and contended), a histogram add, a live-object count and a gauge
// update (a mutex per change).

#include <benchmark/benchmark.h>

#include "core/gauge_registry.h"
#include "core/histogram.h"
#include "core/stats_countable.h"
#include "core/stats_registry.h"

namespace {

void CounterIncrement(benchmark::State& state) {
  Counter& counter = StatsRegistry::instance().getCounter("bench.counter");
  for (auto _ : state) {
    counter.increment();
  }
  benchmark::DoNotOptimize(counter.value());
}
BENCHMARK(CounterIncrement)->ThreadRange(1, 8)->UseRealTime();

void HistogramAdd(benchmark::State& state) {
  Histogram& histogram = Histograms::instance().requests();
  std::int64_t durationUs = 0;
  for (auto _ : state) {
    histogram.add(durationUs);
    durationUs = (durationUs + 7919) % 2000000;
  }
}
BENCHMARK(HistogramAdd)->ThreadRange(1, 8)->UseRealTime();

class Counted : public StatsCountable<Counted> {
 public:
  static std::string statsTypeName() { return "bench.Counted"; }
};

void StatsCountableLifetime(benchmark::State& state) {
  for (auto _ : state) {
    Counted counted;
    benchmark::DoNotOptimize(&counted);
  }
}
BENCHMARK(StatsCountableLifetime);

void GaugeSet(benchmark::State& state) {
  Gauge& gauge = GaugeRegistry::instance().getGauge("bench.gauge");
  std::uint64_t value = 0;
  for (auto _ : state) {
    gauge.set(++value & 15);
  }
}
BENCHMARK(GaugeSet);

}  // namespace
