// Latency histograms: a row of counters of the statistics registry, one per
// bucket of equal width, the last one open-ended. Because the buckets are
// plain counters they show (and are reset) with every other counter, named
// after the histogram and the bucket's label: "histograms.requests.0-99ms",
// ..., "histograms.requests.900+ms".
//
// `Histograms` holds the four process-wide histograms. Their bucket width and
// count are the settings given to `Histograms::configure` before the first
// use, or 100 ms and 10 buckets when nothing was configured.
//
// Threads: `Histogram::add` is lock-free and may run on any thread. A
// histogram's fields are fixed once it is built.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/stats_registry.h"

class Histogram {
 public:
  // Creates (or fetches, when they exist) the counters of `count` buckets of
  // `widthUs` each. Widths under 10 ms that are not whole milliseconds are
  // kept in microseconds; every other width is counted in whole milliseconds,
  // truncated. Throws `Exception` for a width below 1 us or no bucket.
  Histogram(const std::string& name, std::int64_t widthUs, std::uint64_t count,
            StatsRegistry& registry);

  // Counts one duration in the bucket it falls into.
  void add(std::int64_t durationUs) {
    const std::int64_t value = useMicroseconds_ ? durationUs : durationUs / 1000;
    std::uint64_t index = static_cast<std::uint64_t>(value) / width_;
    if (index >= buckets_.size()) {
      index = buckets_.size() - 1;
    }
    buckets_[index]->increment();
  }

  // "us" or "ms", and the bucket width in that unit.
  const std::string& unit() const { return unit_; }
  std::uint64_t width() const { return width_; }

  // Refuses the settings that would leave no bucket or a width of 0.
  static void checkSettings(std::int64_t widthUs, std::uint64_t count);

 private:
  bool useMicroseconds_;
  std::uint64_t width_;
  std::string unit_;
  std::vector<Counter*> buckets_;
};

class Histograms {
 public:
  static constexpr std::int64_t kDefaultBucketWidthUs = 100000;
  static constexpr std::uint64_t kDefaultBucketCount = 10;

  // The program's bucket settings; to be called once at start-up, before the
  // first use of `instance`. Throws `Exception` for settings that
  // `Histogram` refuses, or when the histograms already exist.
  static void configure(std::int64_t bucketWidthUs, std::uint64_t bucketCount);

  // The process-wide histograms, created on first use and never destroyed.
  static Histograms& instance();

  Histograms(std::int64_t bucketWidthUs, std::uint64_t bucketCount, StatsRegistry& registry);

  // Every file-system callback of the volume.
  Histogram& requests() { return requests_; }
  // Every read of the data service.
  Histogram& pread() { return pread_; }
  // Every stripe read from chunkservers.
  Histogram& readStripe() { return readStripe_; }
  // Every TCP connect of a socket.
  Histogram& connect() { return connect_; }

 private:
  Histogram requests_;
  Histogram pread_;
  Histogram readStripe_;
  Histogram connect_;
};
