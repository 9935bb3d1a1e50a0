// The client side of the master's I/O limits.
//
// The master pushes which storage node groups it limits
// (matocl::iolimitsConfig); for every limited group the service keeps
// bandwidth limiters whose bytes come from the master (`iolimit` requests),
// one per group or, when the master asks for it, one per group and user id.
// The data service makes every read and write wait in `acquire` before it
// touches data, and calls `removeIdleLimiters` from its maintenance thread.
// "/.-qos" (`QosSpecialFile`) shows every group and limiter.
//
// Owned by the data service, built with the master client, which must
// outlive it. Threads: the push arrives on the master session's dispatcher
// thread, `acquire` runs on every thread of the volume, the file's text on
// the reading thread. `mutex_` guards the groups and the per-requester flag;
// it is taken before a limiter's mutex and let go before a request waits, so
// a slow group never blocks the others or a new configuration.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chunkio/bandwidth_limiter.h"
#include "controlfiles/cached_read_special_file.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

class MasterClient;
class NetworkPacket;

class QosService {
 public:
  // The bytes of one group, asked of the master on behalf of the calling
  // thread's user and group (its request context).
  class MasterBandwidthSource : public BandwidthSource {
   public:
    MasterBandwidthSource(MasterClient& client, std::string group);
    IoLimitGrant request(std::uint64_t bytes) override;

   private:
    MasterClient& client_;
    const std::string group_;
  };

  // "/.-qos": one row per limiter (one per group without limiter) under the
  // header "storage-node-group", "uid", "req-waiting-count",
  // "req-waiting-size", "throughput". The service must outlive the file.
  class QosSpecialFile : public CachedReadSpecialFile {
   public:
    explicit QosSpecialFile(QosService& service);
    std::string generateContent() override;

   private:
    QosService& service_;
  };

  // Installs the handler of the configuration push. The limiters read
  // `clock` (tests move it on instead of waiting for a grant to expire).
  explicit QosService(MasterClient& client,
                      std::shared_ptr<Clock> clock = std::make_shared<RealClock>());
  // Leaves a handler in place that ignores further pushes.
  ~QosService();
  QosService(const QosService&) = delete;
  QosService& operator=(const QosService&) = delete;

  // Waits until the master granted `bytes` to the group (and user, when the
  // master limits per requester); returns at once when the group is not
  // limited. Throws the limiter's `TimeoutException` at the timer's end.
  void acquire(const std::string& group, std::uint32_t uid, std::uint64_t bytes,
               const Timeout& timer) EXCLUDES(mutex_);

  // Bit 0 of `flags`: one limiter per user id inside a group. Groups no
  // longer named are disabled (their waiters go through) and dropped; new
  // names are added without limiter; the others keep theirs.
  void applyConfig(std::uint64_t flags, const std::vector<std::string>& groups) EXCLUDES(mutex_);

  // Drops the limiters nobody waits on whose grant is unset or expired.
  void removeIdleLimiters() EXCLUDES(mutex_);

 private:
  // By key: the user id with per requester limits, else 0.
  using LimiterMap = std::map<std::uint64_t, std::shared_ptr<BandwidthLimiter>>;

  // Version 1 is decoded; any other version is an empty configuration.
  void handleConfigPacket(const NetworkPacket& packet);

  MasterClient& client_;
  const std::shared_ptr<Clock> clock_;
  Mutex mutex_;
  std::map<std::string, LimiterMap> groups_ GUARDED_BY(mutex_);
  bool perRequester_ GUARDED_BY(mutex_) = false;
};
