// The errno that a Linux program gets for each of the cluster's statuses.
//
// The volume's handlers fail with the cluster's status (and the Win32 code
// the kit completes a request with); the FUSE backend answers the kernel
// with the errno of that status, which keeps apart what the Win32 codes join
// (a name too long, a loop of links, a missing attribute). Every status that
// has a nearer errno than EIO has its own row; the rest, and every status
// outside the table, is EIO. A handler that failed with a Win32 code alone
// answers with the errno of that code, EIO for codes without a counterpart.
// Immutable; read from any thread.

#pragma once

#include <cstdint>

#include "core/vyr_status.h"

int errnoOfStatus(VyrStatus status);
int errnoOfWin32Code(std::int32_t code);
