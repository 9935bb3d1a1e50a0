// Owning handles of APR memory pools. A pool frees everything allocated in it
// and runs its cleanups (closing sockets, destroying poll sets) when it is
// destroyed. A pool is used by one thread at a time; creating and destroying
// child pools of one parent from several threads is safe because every pool
// here draws from APR's global allocator, which has its own mutex.

#pragma once

#include <apr_pools.h>

#include <memory>

struct AprPoolDeleter {
  void operator()(apr_pool_t* pool) const { apr_pool_destroy(pool); }
};

using AprPoolPtr = std::unique_ptr<apr_pool_t, AprPoolDeleter>;

// A new pool, a child of `parent` (of APR's global pool when null). Failure:
// `SocketException` with `failureMessage` and the APR status.
AprPoolPtr createAprPool(const char* failureMessage, apr_pool_t* parent = nullptr);
