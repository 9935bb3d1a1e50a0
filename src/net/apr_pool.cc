/*
 * Creates a pool, turning failure into an exception and success into ownership.
 */
#include "net/apr_pool.h"

#include "net/apr_socket.h"

AprPoolPtr createAprPool(const char* failureMessage, apr_pool_t* parent) {
  apr_pool_t* pool = nullptr;
  throwOnAprError(apr_pool_create(&pool, parent), failureMessage);
  return AprPoolPtr(pool);
}
