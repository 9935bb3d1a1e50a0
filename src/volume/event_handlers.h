// The volume's event handlers, installed into the kit's event table by
// `CbfsVolume::registerEventHandlers` before the media is mounted. Each
// family lives in its own file; each install function sets the handlers of
// its family and leaves every other event as it found it.

#pragma once

struct CBFSConnectEvents;

// Create file, open file.
void installCreateOpenHandlers(CBFSConnectEvents& events);
// Read, write, flush, cleanup, close, set end of file, set allocation size,
// set valid data length.
void installDataHandlers(CBFSConnectEvents& events);
// Enumerate directory, close directory enumeration, is directory empty, get
// file info, set file attributes, can file be deleted, delete, rename or move.
void installNamespaceHandlers(CBFSConnectEvents& events);
// Mount, unmount, storage ejected, volume id, size and label; lock and unlock
// file only with `rangeLocks` (enable-distributed-file-range-locks).
void installVolumeHandlers(CBFSConnectEvents& events, bool rangeLocks);
