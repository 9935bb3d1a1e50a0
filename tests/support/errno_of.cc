/*
 * Folds a system call's result and errno into one number.
 */
#include "support/errno_of.h"

#include <cerrno>

// On success errno may be stale, so it is not read.
int errnoOf(long result) { return result < 0 ? errno : 0; }
