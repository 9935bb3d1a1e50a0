// Case folding runs for the path of every metadata operation when lookups
// ignore case, and every path of the volume is converted once each way.
#include "core/text_conversion.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string kAsciiPath = "/Projects/Vyr/Build/Release/Client.Library.Tests.ReadMe.TXT";
const std::string kNonAsciiPath =
    "/Projekte/\xC3\x84nderungen/\xC3\x9C"
    "bersicht.TXT";

void BM_ToLowerUtf8Ascii(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(toLowerUtf8(kAsciiPath));
  }
}
BENCHMARK(BM_ToLowerUtf8Ascii);

void BM_ToLowerUtf8NonAscii(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(toLowerUtf8(kNonAsciiPath));
  }
}
BENCHMARK(BM_ToLowerUtf8NonAscii);

void BM_RoundTrip(benchmark::State& state) {
  const std::string& path = state.range(0) ? kNonAsciiPath : kAsciiPath;
  for (auto _ : state) {
    benchmark::DoNotOptimize(toNarrow(toWide(path)));
  }
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1);

}  // namespace
