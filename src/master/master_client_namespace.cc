// The namespace requests of the master client: permission checks, lookups,
// listings, creation, removal, renaming, attribute changes, statistics,
// quotas and the subscriptions to metadata changes.

#include <string>
#include <utility>

#include "core/logger.h"
#include "core/request_context.h"
#include "master/master_client.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_version_thresholds.h"

namespace {

// Carries out namespace operations on the master, with these two helpers supplying the uid and gid
// of the current request context while a packet is built. Ordinary calls go through request(),
// which pairs a serializer with the reply type and deserializer. Lookups from the mounted root
// first wait for the session and only then read rootInode_. The methods that take a Socket
// exchange messages directly on it and do not use connection_. Removal and renaming choose between
// two message forms by master version and report through a bool whether the parent attributes were
// filled in.
std::uint32_t requestUid() { return RequestContext::current().uid(); }
std::uint32_t requestGid() { return RequestContext::current().gid(); }

}  // namespace

// There is no result to test, so a refusal can reach the caller only as an exception, whereas
// canUnlink and canRmdir return a VyrStatus.
void MasterClient::access(std::uint32_t inode, std::uint8_t mask) {
  request(
      "access", [&] { return cltoma::access::serialize(inode, requestUid(), requestGid(), mask); },
      matocl::access::kType, matocl::access::deserialize);
}

VyrStatus MasterClient::canUnlink(std::uint32_t parent, std::string_view name) {
  return request(
      "canUnlink",
      [&] { return cltoma::canUnlink::serialize(parent, name, requestUid(), requestGid()); },
      matocl::canUnlink::kType, matocl::canUnlink::deserialize);
}

VyrStatus MasterClient::canRmdir(std::uint32_t parent, std::string_view name) {
  return request(
      "canRmdir",
      [&] { return cltoma::canRmdir::serialize(parent, name, requestUid(), requestGid()); },
      matocl::canRmdir::kType, matocl::canRmdir::deserialize);
}

VyrVolumeStats MasterClient::getStatistics() {
  return request(
      "getStatistics", [] { return cltoma::fsStats::serialize(); }, matocl::fsStats::kType,
      matocl::fsStats::deserialize);
}

QuotaInformation MasterClient::getQuota(std::uint32_t inode, QuotaOwnerType ownerType) {
  // For a project quota on an older master the caller gets a value-initialized QuotaInformation
  // and no request is sent. Other owner types are asked for whatever the version.
  if (ownerType == QuotaOwnerType::kProject && getMasterVersion() < kMasterWithProjectQuota) {
    return QuotaInformation{};
  }
  return guarded("getQuota", [&] {
    // A count other than one is a wrong answer, not a reply that cannot be
    // read: it is judged outside the inner guard and leaves the connection
    // open.
    return matocl::getQuota::onlyEntry(
        exchange(cltoma::getQuota::serialize(requestUid(), requestGid(), inode, ownerType),
                 matocl::getQuota::kType, matocl::getQuota::deserialize));
  });
}

// Builds the packet without sending it, so that the lookups by relative path and from the root
// share one way of computing flags.
NetworkPacket MasterClient::lookupRequest(std::uint32_t parent, std::string_view path,
                                          std::uint8_t mode, bool caseSensitive) {
  // The helper takes the opposite sense of case sensitivity: caseSensitive == true passes false
  // here. The version goes in as well, so the resulting flags may depend on the master.
  const std::uint8_t flags =
      cltoma::lookupPath::lookupFlags(mode, !caseSensitive, getMasterVersion());
  return cltoma::lookupPath::serialize(parent, path, flags, requestUid(), requestGid());
}

LookupResult MasterClient::lookupRelativePath(std::uint32_t parent, std::string_view path,
                                              std::uint8_t mode, bool caseSensitive) {
  return request(
      "lookupRelativePath", [&] { return lookupRequest(parent, path, mode, caseSensitive); },
      matocl::lookupPath::kType, matocl::lookupPath::deserialize);
}

// Throwing form of lookupPathOrStatus: any status other than kOk becomes a VyrError, so a returned
// result always belongs to a successful lookup.
LookupResult MasterClient::lookupPath(std::string_view path) {
  LookupResult result;
  if (const VyrStatus refused = lookupPathOrStatus(path, result); refused != VyrStatus::kOk) {
    throw VyrError(refused);
  }
  return result;
}

// Lets a caller handle a refused lookup as a status instead of an exception. The result is written
// through out, which should be used only when kOk is returned. Other failures, such as those of
// the wait or the exchange, may still throw.
VyrStatus MasterClient::lookupPathOrStatus(std::string_view path, LookupResult& out) {
  // The wait has to come before rootInode_ is read below; otherwise the lookup could start from an
  // inode that the session has not set yet.
  connection_->waitForSession(config_.requestTimeout);
  return request(
      "lookupRelativePath",
      [&] {
        // The configured mode is adjusted for the master's version before it is turned into flags.
        // The overload with an explicit mode skips this step and uses the caller's value as given.
        const std::uint8_t mode = cltoma::lookupPath::rootLookupMode(
            static_cast<std::uint8_t>(config_.lookupMode), getMasterVersion());
        return lookupRequest(rootInode_.load(), path, mode, !config_.caseInsensitiveLookup);
      },
      matocl::lookupPath::kType,
      [&out](std::span<const std::uint8_t> reply) {
        // out is captured by reference, so the deserializer fills the caller's object directly and
        // the lambda itself returns only the status.
        return matocl::lookupPath::deserializeOrStatus(reply, out);
      });
}

// The same wait and starting inode as lookupPathOrStatus, but with the mode chosen by the caller.
// Case sensitivity still comes from the configuration, not from a parameter.
LookupResult MasterClient::lookupPath(std::string_view path, std::uint8_t mode) {
  connection_->waitForSession(config_.requestTimeout);
  return lookupRelativePath(rootInode_.load(), path, mode, !config_.caseInsensitiveLookup);
}

// Resolves config_.subfolder over the given socket and returns just the inode. It neither waits
// for a session nor reads rootInode_, so it can run before either is available.
std::uint32_t MasterClient::lookupSubfolder(Socket& socket) {
  // Follows symbolic links; sent for the mount itself, hence uid and gid 0.
  constexpr std::uint8_t kSubfolderLookupFlags = 0x05;
  // The search starts at the root of the whole file system, since the configured subfolder is a
  // path from there.
  constexpr std::uint32_t kRootInode = 1;
  return guarded("lookupRelativePath", [&] {
    const NetworkPacket reply = exchangeSync(
        socket,
        cltoma::lookupPath::serialize(kRootInode, config_.subfolder, kSubfolderLookupFlags, 0, 0),
        matocl::lookupPath::kType);
    return matocl::lookupPath::deserialize(reply.bytes()).inode;
  });
}

NodeResult MasterClient::mkdir(std::uint32_t parent, std::string_view name, std::uint16_t mode,
                               std::uint16_t umask, bool copySetGid) {
  return request(
      "mkdir",
      [&] {
        // mode and umask travel as two separate numbers and are not combined here: 0777 with 022
        // is sent as exactly these two values, not as 0755.
        return cltoma::mkdir::serialize(parent, name, mode, umask, requestUid(), requestGid(),
                                        copySetGid);
      },
      matocl::mkdir::kType, matocl::mkdir::deserialize);
}

NodeResult MasterClient::mknod(std::uint32_t parent, std::string_view name, std::uint16_t mode,
                               std::uint16_t umask, std::uint8_t type, std::uint32_t rdev) {
  return request(
      "mknod",
      [&] {
        // type moves ahead of mode and umask in the message, although it follows them in the
        // parameter list. The integer types convert implicitly, so a mix-up would not stop the
        // build.
        return cltoma::mknod::serialize(parent, name, type, mode, umask, requestUid(), requestGid(),
                                        rdev);
      },
      matocl::mknod::kType, matocl::mknod::deserialize);
}

std::vector<DirectoryEntry> MasterClient::readDir(std::uint32_t inode) {
  return request(
      "readDir", [&] { return cltoma::getDir::serialize(inode, requestUid(), requestGid()); },
      matocl::getDir::kType,
      [](std::span<const std::uint8_t> packet) -> std::vector<DirectoryEntry> {
        return std::move(matocl::getDir::deserialize(packet));
      });
}

// parentsUpdated tells the caller whether the two attribute outputs may be used. On an older
// master the rename can succeed while it stays false, so false is not a sign of failure; the
// caller then has to get fresh parent attributes in another way.
NodeResult MasterClient::rename(std::uint32_t srcParent, std::string_view srcName,
                                std::uint32_t dstParent, std::string_view dstName,
                                Attributes& srcParentAttributes, Attributes& dstParentAttributes,
                                bool& parentsUpdated) {
  // Cleared before anything can throw, so a failed call never leaves a true from an earlier use of
  // the variable.
  parentsUpdated = false;
  if (getMasterVersion() < kMasterWithRenameAttributes) {
    return renameLegacy(srcParent, srcName, dstParent, dstName);
  }
  RenameResult result = request(
      "rename",
      [&] {
        return cltoma::rename::serialize(srcParent, srcName, dstParent, dstName, requestUid(),
                                         requestGid());
      },
      matocl::rename::kType, matocl::rename::deserialize);
  // The outputs are assigned only after the reply has been read in full; if request() throws, the
  // caller's attributes keep their old contents.
  srcParentAttributes = result.sourceParentAttributes;
  dstParentAttributes = result.destinationParentAttributes;
  parentsUpdated = true;
  return result.node;
}

// Returns the node alone; this form has no parent attributes to give, which is why rename leaves
// parentsUpdated false after it.
NodeResult MasterClient::renameLegacy(std::uint32_t srcParent, std::string_view srcName,
                                      std::uint32_t dstParent, std::string_view dstName) {
  return request(
      "renameLegacy",
      [&] {
        return cltoma::renameLegacy::serialize(srcParent, srcName, dstParent, dstName, requestUid(),
                                               requestGid());
      },
      matocl::renameLegacy::kType, matocl::renameLegacy::deserialize);
}

// Success is a normal return; parentUpdated says only whether parentAttributes was overwritten. It
// stays false on an older master, and also on a newer one whose reply holds no attributes.
void MasterClient::unlink(std::uint32_t parent, std::string_view name, Attributes& parentAttributes,
                          bool& parentUpdated) {
  parentUpdated = false;
  if (getMasterVersion() < kMasterWithRemovalAttributes) {
    request(
        "unlink",
        [&] { return cltoma::unlinkLegacy::serialize(parent, name, requestUid(), requestGid()); },
        matocl::unlinkLegacy::kType, matocl::unlinkLegacy::deserialize);
    return;
  }
  const std::optional<Attributes> attributes = request(
      "unlink", [&] { return cltoma::unlink::serialize(parent, name, requestUid(), requestGid()); },
      matocl::unlink::kType, matocl::unlink::deserialize);
  // An empty optional is a valid answer: the entry is removed, but the caller's copy of the parent
  // attributes is left untouched.
  if (attributes) {
    parentAttributes = *attributes;
    parentUpdated = true;
  }
}

// Follows the same contract as unlink: false in parentUpdated means no new parent attributes, not
// a failed removal.
void MasterClient::rmdir(std::uint32_t parent, std::string_view name, Attributes& parentAttributes,
                         bool& parentUpdated) {
  parentUpdated = false;
  if (getMasterVersion() < kMasterWithRemovalAttributes) {
    request(
        "rmdir",
        [&] { return cltoma::rmdirLegacy::serialize(parent, name, requestUid(), requestGid()); },
        matocl::rmdirLegacy::kType, matocl::rmdirLegacy::deserialize);
    return;
  }
  const std::optional<Attributes> attributes = request(
      "rmdir", [&] { return cltoma::rmdir::serialize(parent, name, requestUid(), requestGid()); },
      matocl::rmdir::kType, matocl::rmdir::deserialize);
  if (attributes) {
    parentAttributes = *attributes;
    parentUpdated = true;
  }
}

Attributes MasterClient::setattr(std::uint32_t inode, std::uint8_t setMask, std::uint16_t mode,
                                 std::uint32_t newUid, std::uint32_t newGid, std::uint32_t atime,
                                 std::uint32_t mtime, SugidClearMode sugidClearMode) {
  return request(
      "setattr",
      [&] {
        // Every value is copied whether or not setMask selects it, and the mask travels with them,
        // so the mask must match the fields the caller means to change.
        AttributeChanges changes;
        changes.setMask = setMask;
        changes.newMode = mode;
        changes.newUid = newUid;
        changes.newGid = newGid;
        changes.newAtime = atime;
        changes.newMtime = mtime;
        changes.sugidClearMode = sugidClearMode;
        // requestUid() and requestGid() identify who asks; newUid and newGid inside changes are
        // the owner to set. With a caller of uid 0 and newUid 1000, both numbers are in the
        // message.
        return cltoma::setattr::serialize(inode, requestUid(), requestGid(), changes);
      },
      matocl::setattr::kType, matocl::setattr::deserialize);
}

// Sends the subscription without waiting for the answer. The returned bool comes from
// sendUnattended and says nothing about the master's verdict, which is dealt with later in the
// reply handler. A refusal reaches the caller only through the refused callback; success is not
// reported.
bool MasterClient::subscribeForChanges(std::uint32_t inode, std::uint16_t events,
                                       std::uint16_t subscriptionFlags,
                                       std::function<void(VyrStatus)> refused) {
  return guarded("subscribeForChanges", [&] {
    // The handler owns refused by move, as the reply may arrive after this method and its
    // parameters are gone. Anything added to the handler must likewise be captured by value.
    return connection_->sendUnattended(
        cltoma::metadataChangeSubscribe::serialize(inode, events, subscriptionFlags),
        [refused = std::move(refused)](NetworkPacket reply) {
          try {
            // request() is not involved here, so the handler has to check the reply itself before
            // reading its bytes.
            MasterDispatcher::checkReply(reply, cltoma::metadataChangeSubscribe::kType,
                                         matocl::metadataChangeSubscribe::kType);
            matocl::metadataChangeSubscribe::deserialize(reply.bytes());
          } catch (const VyrError& error) {
            // Only an error that carries a status can be passed on. The callback must not be
            // empty, because calling an empty std::function throws.
            refused(error.status());
          } catch (const Exception&) {
            // Other exceptions have no status to hand over, so they end in the log and refused is
            // not called.
            getLogger().log(kWarning)
                << Exception("MasterClient::subscribeForChanges failed", std::current_exception())
                       .what();
          }
        });
  });
}

// Subscribes over a given socket and waits for the reply, so a refusal surfaces as an exception
// here instead of through a callback.
void MasterClient::subscribeForChangesSync(Socket& socket, std::uint32_t inode,
                                           std::uint16_t events, std::uint16_t subscriptionFlags) {
  guarded("subscribeForChanges (sync)", [&] {
    const NetworkPacket reply = exchangeSync(
        socket, cltoma::metadataChangeSubscribe::serialize(inode, events, subscriptionFlags),
        matocl::metadataChangeSubscribe::kType);
    matocl::metadataChangeSubscribe::deserialize(reply.bytes());
  });
}

void MasterClient::subscribeForChangesInRoot(Socket& socket, std::uint16_t events,
                                             std::uint16_t subscriptionFlags) {
  guarded("subscribeForChangesInRoot", [&] {
    // The subfolder "/" is inode 1 without asking the master. Any other path needs a lookup first,
    // on the same socket, and its reply must be consumed before the subscription is sent.
    const std::uint32_t inode = config_.subfolder == "/" ? 1 : lookupSubfolder(socket);
    subscribeForChangesSync(socket, inode, events, subscriptionFlags);
  });
}

void MasterClient::unsubscribeFromChanges(std::uint32_t inode) {
  request(
      "unsubscribeFromChanges", [&] { return cltoma::metadataChangeUnsubscribe::serialize(inode); },
      matocl::metadataChangeUnsubscribe::kType, matocl::metadataChangeUnsubscribe::deserialize);
}

void MasterClient::broadcastMetadataChange(std::uint32_t inode, std::uint16_t flags) {
  sendWithoutReply("broadcastMetadataChange", [&] {
    // The check runs before the packet is built, so if it throws for an unsupported version
    // nothing is sent. As no reply is awaited, this is the place where the caller can learn of
    // missing support.
    cltoma::broadcastMetadataChange::requireSupport(getMasterVersion());
    return cltoma::broadcastMetadataChange::serialize(inode, flags);
  });
}
