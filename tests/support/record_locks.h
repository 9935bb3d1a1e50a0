// fcntl(2) record locks as a test sets them on a descriptor of a mount.

#pragma once

#include <fcntl.h>
#include <sys/types.h>

// The lock of `type` (F_RDLCK, F_WRLCK or F_UNLCK) over [start, start +
// length) from the file's beginning; length 0 reaches to its end.
struct flock rangeOf(short type, off_t start, off_t length);

// Sets that lock on `fd` with `cmd` (F_SETLK or F_SETLKW, or their OFD
// forms); 0 or the errno of the refusal.
int setLock(int fd, short type, off_t start, off_t length, int cmd = F_SETLK);
