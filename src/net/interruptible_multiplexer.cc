#include "net/interruptible_multiplexer.h"

#include "core/apr_error_text.h"
#include "core/logger.h"

InterruptibleMultiplexer::InterruptibleMultiplexer(std::uint32_t capacity)
    : Multiplexer(capacity, APR_POLLSET_WAKEABLE) {}

void InterruptibleMultiplexer::interrupt() {
  apr_status_t status = apr_pollset_wakeup(pollset());
  if (status != APR_SUCCESS) {
    logWarning() << "Failed to interrupt poll on pollset: " << aprErrorText(status);
  }
}
