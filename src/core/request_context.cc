/*
 * Builds a thread's context on its first call to `current` and returns that same object
 * afterwards.
 */
#include "core/request_context.h"

RequestContext& RequestContext::current() {
  thread_local RequestContext context;
  return context;
}
