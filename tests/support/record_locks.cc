/*
 * Builds a zeroed struct flock from file-start offsets and hands it to fcntl; the OFD commands
 * require its l_pid to be 0.
 */
#include "support/record_locks.h"

#include "support/errno_of.h"

struct flock rangeOf(short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

int setLock(int fd, short type, off_t start, off_t length, int cmd) {
  struct flock lock = rangeOf(type, start, length);
  return errnoOf(::fcntl(fd, cmd, &lock));
}
