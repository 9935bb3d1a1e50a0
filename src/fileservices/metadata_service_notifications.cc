// Changes made by other clients, as the master pushes them: read, counted,
// written to the metadata-change log, used to invalidate the caches on the
// master dispatcher thread, and queued for the volume.

#include <array>

#include "config/configuration.h"
#include "core/logger.h"
#include "fileservices/metadata_service.h"
#include "protocol/master_reply.h"

namespace {

constexpr std::uint32_t kMetadataChangedType = 4558;
constexpr std::string_view kMetadataChangedName = "matocl::metadataChanged";

// Event bits.
constexpr std::uint16_t kCreate = 0x01;
constexpr std::uint16_t kCreateOrDelete = 0x03;
constexpr std::uint16_t kEntriesChanged = 0x33;  // create, delete, moves
// Create, length change and metafile change leave permissions as they were.
constexpr std::uint16_t kKeepsAcls = 0x49;
// Flag bit 0: the caches stay as they are.
constexpr std::uint32_t kKeepCaches = 0x1;

struct EventName {
  std::uint16_t bit;
  const char* letters;
  Counter& (*counter)(const MetadataServiceStats&);
};

const std::array<EventName, 7> kEvents = {{
    {0x01, "C", [](const MetadataServiceStats& s) -> Counter& { return s.metawatchCreate; }},
    {0x02, "D", [](const MetadataServiceStats& s) -> Counter& { return s.metawatchDelete; }},
    {0x04, "P", [](const MetadataServiceStats& s) -> Counter& { return s.metawatchPermChange; }},
    {0x08, "L", [](const MetadataServiceStats& s) -> Counter& { return s.metawatchLengthChange; }},
    {0x10, "MF", [](const MetadataServiceStats& s) -> Counter& { return s.metawatchMoveFrom; }},
    {0x20, "MT", [](const MetadataServiceStats& s) -> Counter& { return s.metawatchMoveTo; }},
    {0x40, "W",
     [](const MetadataServiceStats& s) -> Counter& { return s.metawatchMetafileChange; }},
}};

}  // namespace

MetadataNotificationsDispatcher::Notification deserializeMetadataChanged(
    const NetworkPacket& packet) {
  MasterReply reply(packet.bytes(), kMetadataChangedType, kMetadataChangedName);
  MetadataNotificationsDispatcher::Notification notification;
  switch (reply.version()) {
    case 0:
      reply.read(notification.inode, notification.events);
      break;
    case 1:
      reply.read(notification.inode, notification.path, notification.events);
      break;
    case 2:
      reply.read(notification.inode, notification.path, notification.directory,
                 notification.events);
      break;
    case 3:
      reply.read(notification.inode, notification.path, notification.directory, notification.events,
                 notification.flags);
      break;
    default:
      // A later version is passed on empty rather than refused: refusing
      // would close the master's connection at every such push.
      break;
  }
  return notification;
}

void MetadataService::onMetadataChanged(const NetworkPacket& packet) {
  handleExternalChange(deserializeMetadataChanged(packet));
}

void MetadataService::handleExternalChange(
    MetadataNotificationsDispatcher::Notification notification) {
  const std::uint16_t events = notification.events;
  std::string letters;
  for (const EventName& event : kEvents) {
    if ((events & event.bit) != 0) {
      letters += event.letters;
      event.counter(stats_).increment();
    }
  }
  stats_.metawatchTotal.increment();
  if (changeLog_) {
    changeLog_(std::to_string(notification.inode) + " " + letters + " " + notification.path);
  }
  if (!notification.path.empty()) {
    getLogger().log(kDebug) << "Received external change notification for " << notification.path
                            << " (" << letters << ")";
  } else {
    getLogger().log(kDebug) << "Received external change notification in directory "
                            << notification.directory << " (" << letters << ")";
  }

  if ((notification.flags & kKeepCaches) == 0) {
    const Configuration& configuration = processConfiguration();
    if (!notification.path.empty()) {
      CacheKey key = makeKey(notification.path);
      // Where nothing of the name is cached it gets a placeholder: a
      // look-up, open or rename of it may be under way, answered before the
      // change, and that answer must not be stored after it (the name would
      // lead to what it led to before for as long as it is cached).
      attributesCache_.placehold(key.value());
      if ((events & ~kCreate) != 0) {
        attributesCache_.invalidatePrefix(key.value());
      } else if (events == kCreate) {
        // Only a name that did not exist before appeared.
        attributesCache_.invalidateNegativePrefix(key.value());
      }
      if (configuration.cacheAcls && (events & ~kKeepsAcls) != 0) {
        aclCache_.invalidatePrefix(key.value());
      }
    } else if (!notification.directory.empty()) {
      CacheKey key = makeKey(notification.directory);
      if ((events & kEntriesChanged) != 0) {
        attributesCache_.invalidate(key.value());
      }
      if ((events & kCreateOrDelete) != 0) {
        attributesCache_.invalidateChildren(key.value(), events);
      }
    }
  }
  notificationsDispatcher_.enqueue(std::move(notification));
}
