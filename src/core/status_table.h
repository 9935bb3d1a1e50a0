// What each of the cluster's statuses means, read from one row per status
// (status_table.cc): its text (`statusText`), the errno that a Linux program
// gets for it, the Win32 code that the volume answers with and that its
// trace shows (`win32ErrorForStatus`, `kStatusToWin32Error`), and whether
// the client asks again after it. Every table and rule of a status is read
// from that row, so that a status means the same everywhere.
//
// Immutable; read from any thread without locks.

#pragma once

#include <cstdint>
#include <string>

#include "core/vyr_status.h"

// The errno of a failure with the status: EIO for every status that has no
// nearer one, and for every status outside the table; 0 for kOk.
int errnoOfStatus(VyrStatus status);

// The description of a Win32 error code the volume answers with ("File not
// found", "Access denied", ...); "Success" for 0, "Unknown error" for codes
// the volume never produces.
std::u16string win32ErrorText(std::uint32_t code);

// The Win32 code of a failure that carries an errno alone (the kit's own):
// that of the first status with this errno and a Win32 code of its own,
// 1359 when there is none.
std::uint32_t win32ErrorForErrno(int error);

// Whether a request that failed with the status is asked again: a lost,
// locked or busy chunk, too few chunkservers, or an operation the master
// cannot do just now.
bool isRetryableStatus(VyrStatus status);
