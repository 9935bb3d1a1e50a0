/*
 * Maps each histogram to a row of named registry counters and builds the process-wide set from
 * settings that can change only until first use. The constructor picks the unit, then creates the
 * labelled counters in bucket order, so that a duration divided by the width indexes them
 * directly. The settings mutex orders configure against creation: either the new settings are used
 * or configure throws.
 */
#include "core/histogram.h"

#include "core/exception.h"
#include "core/mutex.h"

Histogram::Histogram(const std::string& name, std::int64_t widthUs, std::uint64_t count,
                     StatsRegistry& registry) {
  checkSettings(widthUs, count);
  // A width of 1500 stays 1500 us, 2000 becomes 2 ms and 12500 becomes 12 ms. Widths below 1000
  // always stay in microseconds, so the division by 1000 never yields a width of 0.
  useMicroseconds_ = widthUs < 10000 && widthUs % 1000 != 0;
  unit_ = useMicroseconds_ ? "us" : "ms";
  width_ = static_cast<std::uint64_t>(useMicroseconds_ ? widthUs : widthUs / 1000);

  buckets_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t lower = i * width_;
    std::string label = std::to_string(lower);
    // Tested first so that the last bucket is open-ended even at width 1, where the others carry a
    // single number such as "3ms".
    if (i == count - 1) {
      label += "+";
    } else if (width_ != 1) {
      label += '-';
      label += std::to_string(lower + width_ - 1);
    }
    buckets_.push_back(&registry.getCounter(name + "." + label + unit_));
  }
}

void Histogram::checkSettings(std::int64_t widthUs, std::uint64_t count) {
  if (widthUs < 1) {
    throw Exception("histogram bucket size must be at least 1us, not " + std::to_string(widthUs) +
                    "us");
  }
  if (count < 1) {
    throw Exception("histogram bucket count must be at least 1");
  }
}

namespace {

// Guards the settings below and whether the histograms were created.
// Constant-initialised, so usable from any static initialiser.
Mutex settingsMutex;
std::int64_t configuredWidthUs GUARDED_BY(settingsMutex) = Histograms::kDefaultBucketWidthUs;
std::uint64_t configuredCount GUARDED_BY(settingsMutex) = Histograms::kDefaultBucketCount;
bool histogramsCreated GUARDED_BY(settingsMutex) = false;

Histograms& createHistograms() {
  MutexLock lock(settingsMutex);
  histogramsCreated = true;
  // Leaked on purpose, like the registry that holds its counters.
  return *new Histograms(configuredWidthUs, configuredCount, StatsRegistry::instance());
}

}  // namespace

void Histograms::configure(std::int64_t bucketWidthUs, std::uint64_t bucketCount) {
  // Checked before anything is stored, so refused settings leave the earlier ones in place.
  Histogram::checkSettings(bucketWidthUs, bucketCount);
  MutexLock lock(settingsMutex);
  if (histogramsCreated) {
    throw Exception("histograms are already in use and cannot be configured");
  }
  configuredWidthUs = bucketWidthUs;
  configuredCount = bucketCount;
}

Histograms& Histograms::instance() {
  // The static's initialisation runs once even when several threads arrive together.
  static Histograms& histograms = createHistograms();
  return histograms;
}

Histograms::Histograms(std::int64_t bucketWidthUs, std::uint64_t bucketCount,
                       StatsRegistry& registry)
    : requests_("histograms.requests", bucketWidthUs, bucketCount, registry),
      pread_("histograms.pread", bucketWidthUs, bucketCount, registry),
      readStripe_("histograms.read-stripe", bucketWidthUs, bucketCount, registry),
      connect_("histograms.connect", bucketWidthUs, bucketCount, registry) {}
