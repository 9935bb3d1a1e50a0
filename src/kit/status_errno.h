// The errno that a Linux program gets for each of the cluster's statuses.
//
// The volume's handlers fail with the cluster's status and complete the kit's
// request with the errno of that status, which the FUSE backend answers the
// kernel with; it keeps apart what the Win32 codes join (a name too long, a
// loop of links, a missing attribute). Every status that has a nearer errno
// than EIO has its own row; the rest, and every status outside the table, is
// EIO. Immutable; read from any thread.

#pragma once

#include "core/vyr_status.h"

int errnoOfStatus(VyrStatus status);
