/*
 * Keeps the record in a function-local static, built on first use; storing another destroys the
 * previous one and ends references to it.
 */
#include "config/configuration.h"

#include "core/logger.h"

namespace {

std::unique_ptr<Configuration>& slot() {
  static std::unique_ptr<Configuration> configuration;
  return configuration;
}

}  // namespace

void setProcessConfiguration(std::unique_ptr<Configuration> configuration) {
  slot() = std::move(configuration);
}

Configuration& processConfiguration() {
  VYR_ASSERT(slot() != nullptr);
  return *slot();
}
