// The QoS service behind the data service's seam: the `qos` member of the
// program's data path. It owns the service, which is built (and installs its
// handler of the master's configuration push) with the data path and goes
// with it; the control files it makes must not outlive it.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chunkio/qos_service.h"
#include "fileservices/data_path.h"

class QosDataPath : public DataPathQos {
 public:
  explicit QosDataPath(MasterClient& masterClient) : service_(masterClient) {}

  void acquire(const std::string& nodeGroup, std::uint32_t uid, std::uint64_t size,
               const Timeout& deadline) override {
    service_.acquire(nodeGroup, uid, size, deadline);
  }
  void removeIdleLimiters() override { service_.removeIdleLimiters(); }
  std::unique_ptr<SpecialFile> createSpecialFile() override {
    return std::make_unique<QosService::QosSpecialFile>(service_);
  }

  QosService& service() { return service_; }

 private:
  QosService service_;
};
