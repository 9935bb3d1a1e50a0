#include "kit/cbfs_connect_events.h"
#include "volume/event_handlers.h"

void installCreateOpenHandlers(CBFSConnectEvents&) {}
