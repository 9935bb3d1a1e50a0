// The cost of a log statement: below the minimum severity (the price of every
// debug statement in production) and written to a log file.

#include "core/logger.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

namespace {

std::string benchLogPath() { return "/tmp/vyr-bench-logger-" + std::to_string(getpid()) + ".log"; }

void BM_FilteredOutLine(benchmark::State& state) {
  std::string path = benchLogPath();
  LevelAwareLogger logger(path, kInfo, false);
  std::string value = "value";
  for (auto _ : state) {
    logger.log(kDebug) << "chunk " << 42u << " part " << value << " offset " << 65536;
  }
  unlink(path.c_str());
}
BENCHMARK(BM_FilteredOutLine);

void BM_LineToFile(benchmark::State& state) {
  std::string path = benchLogPath();
  LevelAwareLogger logger(path, kInfo, state.range(0) != 0);
  std::string value = "value";
  for (auto _ : state) {
    logger.log(kInfo) << "chunk " << 42u << " part " << value << " offset " << 65536;
  }
  unlink(path.c_str());
}
BENCHMARK(BM_LineToFile)->Arg(0)->Arg(1)->ArgName("microseconds");

}  // namespace
