#include "net/interruptible_multiplexer.h"

#include "core/apr_error_text.h"
#include "core/logger.h"

namespace {

// Only epoll's poll set takes changes while another thread waits in it; the
// poll set must then guard its own bookkeeping (thread-safe), and no other
// method may stand in.
constexpr apr_uint32_t kRefreshedFromAnyThreadFlags =
    APR_POLLSET_WAKEABLE | APR_POLLSET_THREADSAFE | APR_POLLSET_NODEFAULT;

}  // namespace

InterruptibleMultiplexer::InterruptibleMultiplexer(std::uint32_t capacity, Wishes wishes)
    : Multiplexer(capacity,
                  wishes == Wishes::kRefreshedFromAnyThread ? kRefreshedFromAnyThreadFlags
                                                            : APR_POLLSET_WAKEABLE,
                  wishes == Wishes::kRefreshedFromAnyThread ? APR_POLLSET_EPOLL
                                                            : APR_POLLSET_POLL) {}

void InterruptibleMultiplexer::interrupt() {
  apr_status_t status = apr_pollset_wakeup(pollset());
  if (status != APR_SUCCESS) {
    logWarning() << "Failed to interrupt poll on pollset: " << aprErrorText(status);
  }
}
