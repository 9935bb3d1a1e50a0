// The master proxy's dispatcher: every tool packet is answered here, on the
// connection's worker thread. The locally served requests run through this
// client's services as the tool's user; every other packet goes to the master
// as it came, and the master's reply goes back as it came.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/master_proxy.h"
#include "core/exception.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/request_context.h"
#include "core/stats_registry.h"
#include "fileservices/data_service.h"
#include "fileservices/metadata_service.h"
#include "master/master_client.h"
#include "protocol/packet_header.h"
#include "protocol/tool_messages.h"

namespace {

// The reference is looked up once, on the first packet; C++ makes that initialization safe when
// several workers arrive together.
Counter& requestsCounter() {
  static Counter& counter = StatsRegistry::instance().getCounter("MasterProxy.requests");
  return counter;
}

// The tool's identity for every master request this thread makes until the
// next locally served request.
void enterRequestContext(const tltocl::Credentials& credentials) {
  RequestContext& context = RequestContext::current();
  // The uid fills the low 32 bits and the gid the high 32: uid 1000 with gid 100 gives 100 * 2^32
  // + 1000 = 429496730600. The gid is widened before the shift, because shifting a 32-bit value by
  // 32 is undefined.
  context.identity = std::uint64_t{credentials.uid} | (std::uint64_t{credentials.gid} << 32);
  context.originator = credentials.pid;
  // One worker thread serves many requests in a row on the same context, so the value left by the
  // previous request must not carry over.
  context.masterRequests = 0;
}

// Shared by the two refusals in `handlePacket`: the thrown one for a packet that may not be
// forwarded and the logged one for a claimed identity.
std::string refusalText(std::uint32_t type, const ToolIdentity& caller) {
  return "Master proxy refused a request of type " + std::to_string(type) + " from user " +
         std::to_string(caller.uid);
}

// Decides two things that must agree: which form an error reply takes, and whether a
// `VyrDetailedError` can be answered at all. A new type whose status reply carries texts has to be
// added here.
bool isLinkRequest(std::uint32_t type) {
  return type == tltocl::createObjectStorageLink::kType ||
         type == tltocl::getObjectStorageLink::kType ||
         type == tltocl::deleteObjectStorageLink::kType ||
         type == tltocl::findObjectStorageLinks::kType;
}

// The two types for which a role out of range is answered with a status instead of ending the
// connection.
bool isSpecialIdRequest(std::uint32_t type) {
  return type == tltocl::subtreeSetSpecialIds::kType || type == tltocl::subtreeGetSpecialIds::kType;
}

// The status form of `type`'s reply: with two texts for the link requests.
NetworkPacket errorReply(std::uint32_t type, VyrStatus status, std::string_view text = {},
                         std::string_view detail = {}) {
  // For other types `text` and `detail` are dropped silently, so a caller that has texts to
  // deliver must check the type first.
  return isLinkRequest(type) ? tltocl::statusWithTextsReply(type, status, text, detail)
                             : tltocl::statusReply(type, status);
}

// A locally served request once decoded: its credentials, the further groups
// it claims, and the work that builds its reply.
struct LocalRequest {
  tltocl::Credentials credentials;
  // Filled by setPermissions alone; for the other types it stays empty and only the uid and gid
  // are checked.
  std::vector<std::uint32_t> claimedGroups;
  // Must not run before the credentials were accepted and entered into the thread's request
  // context.
  std::function<NetworkPacket()> serve;
};

}  // namespace

// Works in two stages. The switch only decodes a local request and stores its work in
// `local.serve`; after it, one shared path checks the claimed identity, sets the request context
// and runs that work. Nop and forwarded packets return before the second stage, so neither has its
// credentials checked there or touches the context.
NetworkPacket MasterProxy::handlePacket(NetworkPacket packet, CleanupList& cleanups,
                                        const ToolIdentity& caller) {
  // Counted before the header is read, so nops, refused packets and malformed ones are included.
  requestsCounter().increment();
  const std::uint32_t type = deserializePacketHeader(packet.bytes()).type;
  if (type == tltocl::kNopType) {
    return tltocl::nopReply();
  }

  // A view into `packet`, which stays in place until the function returns, except in the default
  // case, where it is moved away.
  const std::span<const std::uint8_t> bytes(packet.bytes());
  // Called only from inside the `serve` closures, so the path lookup too runs under the tool's
  // identity and its failure becomes an error reply like that of the operation itself.
  auto resolve = [this](const std::string& path) { return metadataService_->getattr(path).inode; };

  LocalRequest local;
  // Covers decoding and forwarding only; the closures run later, under the handlers at the end of
  // the function.
  try {
    switch (type) {
      case tltocl::snapshot::kType: {
        auto request = tltocl::snapshot::deserialize(bytes);
        local.credentials = request.credentials;
        // The request is captured by value because it is local to this case block, while the
        // closure runs after the switch.
        local.serve = [this, request] {
          metadataService_->makeSnapshot(request.destination, request.source, request.flag ? 1 : 0);
          return tltocl::statusReply(tltocl::snapshot::kType, VyrStatus::kOk);
        };
        break;
      }
      case tltocl::exchangeData::kType: {
        auto request = tltocl::exchangeData::deserialize(bytes);
        local.credentials = request.credentials;
        local.serve = [this, request] {
          dataService_->exchangeData(request.lhsPath, request.rhsPath);
          // Both paths now show the other's data, so what the client holds for each is dropped. A
          // failed exchange throws before this point and invalidates nothing.
          metadataService_->invalidateNode(request.lhsPath);
          metadataService_->invalidateNode(request.rhsPath);
          return tltocl::statusReply(tltocl::exchangeData::kType, VyrStatus::kOk);
        };
        break;
      }
      case tltocl::listLocks::kType: {
        auto request = tltocl::listLocks::deserialize(bytes);
        local.credentials = request.credentials;
        local.serve = [this, request] {
          std::vector<tltocl::LockInfo> locks;
          for (const LockListEntry& e : dataService_->listLocks(request.path)) {
            locks.push_back({e.inode, e.path, e.sessionId, e.pid, e.flags, e.start, e.end});
          }
          return tltocl::listLocks::serializeReply(locks);
        };
        break;
      }
      case tltocl::listOpenFiles::kType: {
        auto request = tltocl::listOpenFiles::deserialize(bytes);
        local.credentials = request.credentials;
        local.serve = [this, request] {
          // The reply carries this client's own session id beside the list, whose entries each
          // have a session id of their own.
          const std::uint32_t sessionId = metadataService_->sessionId();
          std::vector<tltocl::OpenFileInfo> files;
          for (const OpenFileListEntry& e : dataService_->listOpenFiles(request.path)) {
            files.push_back({e.inode, e.text, e.sessionId, e.fourthValue, e.fifthValue});
          }
          return tltocl::listOpenFiles::serializeReply(sessionId, files);
        };
        break;
      }
      case tltocl::openFile::kType: {
        auto request = tltocl::openFile::deserialize(bytes);
        local.credentials = request.credentials;
        // `cleanups` may be captured by reference: it belongs to the connection's worker and
        // outlives this call, within which the closure runs.
        local.serve = [this, request, resolve, &cleanups] {
          const std::uint32_t inode = resolve(request.path);
          const std::uint64_t descriptor =
              dataService_
                  ->open(inode, request.path, request.mode,
                         SharingInfo{request.accessMask, request.shareMode})
                  .descriptor;
          // The cleanup runs after this call has returned, so it takes copies of the service
          // pointer and the descriptor and nothing from this frame.
          DataService* dataService = dataService_;
          // Added only once the open has succeeded, so a failed open leaves nothing to close. The
          // file stays open across the tool's further requests until the connection ends.
          cleanups.emplace_back([dataService, descriptor] {
            // Released even when the close fails, so the descriptor never
            // outlives the connection.
            try {
              dataService->close(descriptor);
            } catch (...) {
              dataService->release(descriptor);
              // The worker logs the failure and goes on with the connection's next cleanup.
              throw;
            }
            dataService->release(descriptor);
          });
          return tltocl::statusReply(tltocl::openFile::kType, VyrStatus::kOk);
        };
        break;
      }
      case tltocl::subtreeSetSpecialIds::kType: {
        auto request = tltocl::subtreeSetSpecialIds::deserialize(bytes);
        local.credentials = request.credentials;
        local.serve = [this, request, resolve] {
          masterClient_->subtreeSetSpecialIds(resolve(request.path), request.value, request.role,
                                              request.ids);
          return tltocl::statusReply(tltocl::subtreeSetSpecialIds::kType, VyrStatus::kOk);
        };
        break;
      }
      case tltocl::subtreeGetSpecialIds::kType: {
        auto request = tltocl::subtreeGetSpecialIds::deserialize(bytes);
        local.credentials = request.credentials;
        local.serve = [this, request, resolve] {
          return tltocl::subtreeGetSpecialIds::serializeReply(masterClient_->subtreeGetSpecialIds(
              resolve(request.path), request.value, request.role));
        };
        break;
      }
      case tltocl::setPermissions::kType: {
        auto request = tltocl::setPermissions::deserialize(bytes);
        local.credentials = request.credentials;
        local.claimedGroups = request.groups;
        // Mutable because the closure appends to its own copy of the group list.
        local.serve = [this, request, resolve]() mutable {
          const std::uint32_t inode = resolve(request.path);
          // The identity check has seen this gid separately from `claimedGroups`, which was copied
          // before the append. With groups 4 and 27 and gid 100, the master is sent 4, 27, 100.
          request.groups.push_back(request.credentials.gid);
          const auto values = masterClient_->setPermissions(inode, request.groups, request.change);
          // The lowest bit of the value decides how much is invalidated: 5 (binary 101) drops the
          // whole subtree, 4 (binary 100) only the node itself.
          if ((request.change.value & 1) != 0) {
            metadataService_->invalidateSubtree(request.path);
          } else {
            metadataService_->invalidateNode(request.path);
          }
          return tltocl::setPermissions::serializeReply(values);
        };
        break;
      }
      case tltocl::createObjectStorageLink::kType: {
        // `std::function` copies its callable when it is itself copied; with a shared pointer such
        // a copy shares the request, metadata included, instead of duplicating it.
        auto request = std::make_shared<tltocl::createObjectStorageLink::Request>(
            tltocl::createObjectStorageLink::deserialize(bytes));
        local.credentials = request->credentials;
        local.serve = [this, request, resolve] {
          return tltocl::createObjectStorageLink::serializeReply(
              masterClient_->createObjectStorageLink(resolve(request->path), request->value,
                                                     request->metadata));
        };
        break;
      }
      case tltocl::getObjectStorageLink::kType: {
        auto request = tltocl::getObjectStorageLink::deserialize(bytes);
        local.credentials = request.credentials;
        local.serve = [this, request, resolve] {
          return tltocl::getObjectStorageLink::serializeReply(
              masterClient_->getObjectStorageLink(resolve(request.path)));
        };
        break;
      }
      case tltocl::deleteObjectStorageLink::kType: {
        auto request = tltocl::deleteObjectStorageLink::deserialize(bytes);
        local.credentials = request.credentials;
        local.serve = [this, request, resolve] {
          masterClient_->deleteObjectStorageLink(resolve(request.path), request.value);
          // Done after the master has confirmed the deletion; if that call throws, the cached
          // subtree is left as it was.
          metadataService_->invalidateSubtree(request.path);
          return tltocl::statusWithTextsReply(tltocl::deleteObjectStorageLink::kType,
                                              VyrStatus::kOk, {}, {});
        };
        break;
      }
      case tltocl::findObjectStorageLinks::kType: {
        auto request = tltocl::findObjectStorageLinks::deserialize(bytes);
        local.credentials = request.credentials;
        local.serve = [this, request, resolve] {
          return tltocl::findObjectStorageLinks::serializeReply(
              masterClient_->findObjectStorageLinks(resolve(request.path), request.value,
                                                    request.criteria));
        };
        break;
      }
      case tltocl::subtreeSetFlags::kType: {
        auto request = tltocl::subtreeSetFlags::deserialize(bytes);
        local.credentials = request.credentials;
        local.serve = [this, request, resolve] {
          masterClient_->subtreeSetFlags(resolve(request.path), request.first, request.second);
          return tltocl::statusReply(tltocl::subtreeSetFlags::kType, VyrStatus::kOk);
        };
        break;
      }
      case tltocl::subtreeGetFlags::kType: {
        auto request = tltocl::subtreeGetFlags::deserialize(bytes);
        local.credentials = request.credentials;
        local.serve = [this, request, resolve] {
          return tltocl::subtreeGetFlags::serializeReply(
              masterClient_->subtreeGetFlags(resolve(request.path)));
        };
        break;
      }
      default:
        // Not read, not checked: only who sends it is.
        if (!caller.mayForward()) {
          // Thrown rather than answered: the tool gets no reply, and the worker logs this text and
          // closes the connection.
          throw Exception(refusalText(type, caller));
        }
        // `bytes` must not be used after this move. A failure of the forward is not turned into a
        // status here, so it ends the connection.
        return masterClient_->forward(std::move(packet));
    }
  } catch (const SpecialIdRoleOutOfRangeException&) {
    // For other types there is no agreed status for this failure, so it goes on to the worker and
    // ends the connection.
    if (!isSpecialIdRequest(type)) {
      throw;
    }
    return tltocl::statusReply(type, VyrStatus::kOperationNotSupported);
  }

  // Comes before any path is resolved or service called, so a refused request has no effect on the
  // volume.
  if (!caller.mayClaim(local.credentials.uid, local.credentials.gid, local.claimedGroups)) {
    warnings_.warn(refusalText(type, caller));
    // Unlike a refused forward, this is a normal reply, and the connection stays open for further
    // requests. A link request gets its form with both texts empty.
    return errorReply(type, VyrStatus::kPermissionDenied);
  }
  // Has to precede `serve`, whose calls to the master take their identity from this thread's
  // context.
  enterRequestContext(local.credentials);
  try {
    // Failures of kinds not caught below leave the function, and the worker then ends the
    // connection without a reply.
    return local.serve();
  } catch (const VyrError& error) {
    return errorReply(type, error.status());
  } catch (const VyrDetailedError& error) {
    // The plain status reply has no room for the texts, so for these types the error is passed on
    // instead of being cut down to its status.
    if (!isLinkRequest(type)) {
      throw;
    }
    return errorReply(type, error.status(), error.text(), error.detail());
  }
}
