// What the program's entry does with a volume: mount it, watch it while it is
// mounted and tear it down.
//
// The entry owns the volume and calls it from the main thread only.
// `isMounted` is asked every 100 ms while the kit's threads and the master
// session run. The destructor undoes whatever set-up is still in place, so a
// failure between construction and tear-down leaves nothing mounted.

#pragma once

#include <functional>
#include <string>

class Volume {
 public:
  virtual ~Volume() = default;

  // Sets the kit up and mounts the volume's storage. A kit failure comes out
  // wrapped as CbfsException.
  virtual void initializeAndMount() = 0;
  // Makes the volume reachable under `mountPoint`; a kit failure comes out as
  // the kit's own error.
  virtual void addMountPoint(const std::string& mountPoint, const std::string& volumeName,
                             const std::string& host) = 0;
  // False once every mount point is gone, removed from outside or by the
  // volume itself after its master session was lost for good.
  virtual bool isMounted() = 0;
  // Unmounts, deletes the storage and shuts the client core down. While
  // files are still open on the mount it waits for them, says once what it
  // waits for, and asks `stopWaiting` (when given) every 100 ms: once that
  // says so, it writes buffered data back for at most request-timeout and
  // unmounts by force. False when data was lost on the way.
  virtual bool unmountAndTearDown(const std::function<bool()>& stopWaiting = {}) = 0;
  // Whether the volume unmounted itself because its master session was lost
  // for good.
  virtual bool sessionLost() const = 0;
};
