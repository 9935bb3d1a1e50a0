/*
 * Keeps a table of bandwidth limiters by group in step with the master's pushes, and makes callers
 * wait on the limiter that matches them. A push runs through `handleConfigPacket` into
 * `applyConfig`, which adds and removes groups but creates no limiter. The first `acquire` that
 * needs a limiter creates it, and `removeIdleLimiters` drops it again once unused. The special
 * file walks the same table to print its rows.
 */
#include "chunkio/qos_service.h"

#include <cstdio>
#include <set>
#include <utility>

#include "controlfiles/text_table.h"
#include "core/logger.h"
#include "master/master_client.h"
#include "protocol/master_messages_chunks.h"
#include "protocol/network_packet.h"

QosService::MasterBandwidthSource::MasterBandwidthSource(MasterClient& client, std::string group)
    : client_(client), group_(std::move(group)) {}

IoLimitGrant QosService::MasterBandwidthSource::request(std::uint64_t bytes) {
  return client_.iolimit(group_, bytes);
}

QosService::QosService(MasterClient& client, std::shared_ptr<Clock> clock)
    : client_(client), clock_(std::move(clock)) {
  // The handler captures `this`, so the destructor has to replace it before the object goes away.
  client_.registerPacketHandler(
      matocl::iolimitsConfig::kType,
      [this](const NetworkPacket& packet, const std::string&) { handleConfigPacket(packet); });
}

QosService::~QosService() {
  // A push may still arrive while the client shuts down (or inside a TLS
  // registration, which insists on a handler for it): it must find a handler
  // that does nothing rather than none, or a dangling one.
  client_.registerPacketHandler(matocl::iolimitsConfig::kType,
                                [](const NetworkPacket&, const std::string&) {});
}

void QosService::handleConfigPacket(const NetworkPacket& packet) {
  if (getPacketVersion(packet) == 1) {
    const IoLimitsConfig config = matocl::iolimitsConfig::deserialize(packet.bytes());
    applyConfig(config.flags, config.groups);
  } else {
    // An empty list erases every group, so later `acquire` calls return at once.
    applyConfig(0, {});
  }
}

void QosService::applyConfig(std::uint64_t flags, const std::vector<std::string>& groups) {
  MutexLock lock(mutex_);
  perRequester_ = (flags & 1) != 0;
  // A set makes the lookups below cheap and collapses repeated names.
  const std::set<std::string> named(groups.begin(), groups.end());
  for (auto group = groups_.begin(); group != groups_.end();) {
    if (named.contains(group->first)) {
      ++group;
      continue;
    }
    getLogger().log(kInfo) << "Disabling QoS for storage node group " << group->first;
    // Requests waiting on these limiters hold them until they return.
    for (const auto& [key, limiter] : group->second) {
      // Erasing the group only drops the map's references; without this call a waiting request
      // would stay on a limiter that no later push can reach.
      limiter->disable();
    }
    // `erase` returns the next entry, so the loop never steps from a removed one.
    group = groups_.erase(group);
  }
  for (const std::string& name : groups) {
    // `emplace` leaves an existing group untouched, so a repeated push keeps its limiters and logs
    // nothing.
    if (groups_.emplace(name, LimiterMap{}).second) {
      getLogger().log(kInfo) << "Enabling QoS for storage node group " << name;
    }
  }
}

void QosService::acquire(const std::string& group, std::uint32_t uid, std::uint64_t bytes,
                         const Timeout& timer) {
  std::shared_ptr<BandwidthLimiter> limiter;
  {
    MutexLock lock(mutex_);
    auto found = groups_.find(group);
    if (found == groups_.end()) {
      return;
    }
    // User 1000 gets key 1000 with per requester limits; otherwise all users share key 0.
    const std::uint64_t key = perRequester_ ? uid : 0;
    // Indexing inserts a null slot on first use; it is filled under the same lock because the
    // other loops dereference slots unchecked.
    std::shared_ptr<BandwidthLimiter>& slot = found->second[key];
    if (slot == nullptr) {
      const std::string name = perRequester_ ? group + std::to_string(uid) : group;
      slot = std::make_shared<BandwidthLimiter>(
          name, std::make_shared<MasterBandwidthSource>(client_, group), clock_);
    }
    // This copy raises the use count to at least 2, which keeps `removeIdleLimiters` from dropping
    // the limiter after the lock is released.
    limiter = slot;
  }
  // The limiter's deadline is a time point of its own clock.
  limiter->wait(bytes, clock_->now() + timer.remainingNs());
}

void QosService::removeIdleLimiters() {
  MutexLock lock(mutex_);
  for (auto& [name, limiters] : groups_) {
    for (auto limiter = limiters.begin(); limiter != limiters.end();) {
      // Every waiting request holds a reference, taken under mutex_: a
      // limiter held only here has nobody waiting on it.
      if (limiter->second.use_count() == 1 && limiter->second->isIdle()) {
        limiter = limiters.erase(limiter);
      } else {
        ++limiter;
      }
    }
  }
}

QosService::QosSpecialFile::QosSpecialFile(QosService& service) : service_(service) {}

std::string QosService::QosSpecialFile::generateContent() {
  TextTable table(6);
  for (const char* header :
       {"storage-node-group", "uid", "req-waiting-count", "req-waiting-size", "throughput"}) {
    table.addCell(header);
  }
  table.endRow();
  {
    MutexLock lock(service_.mutex_);
    for (const auto& [name, limiters] : service_.groups_) {
      if (limiters.empty()) {
        table.addCell(name);
        // Four dashes after the name fill the five columns of the header.
        for (int i = 0; i < 4; ++i) {
          table.addCell("-");
        }
        table.endRow();
        continue;
      }
      for (const auto& [key, limiter] : limiters) {
        const BandwidthLimiter::Status status = limiter->status();
        char throughput[64];
        // A throughput of 1572864 prints as 1.5 MiB/s.
        std::snprintf(throughput, sizeof throughput, "%5.1f MiB/s",
                      status.throughput / 1024 / 1024);
        table.addCell(name);
        // Key 0 of a shared limiter is no user id, so a dash is shown.
        table.addCell(service_.perRequester_ ? std::to_string(key) : "-");
        table.addCell(std::to_string(status.waitingCount));
        table.addCell(std::to_string(status.waitingBytes));
        table.addCell(throughput);
        table.endRow();
      }
    }
  }
  return table.render("", false) + "\n";
}
