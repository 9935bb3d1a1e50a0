#include "kit/fuse_operations.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/kit_constants.h"
#include "core/text_conversion.h"
#include "kit/fuse_mode_policy.h"
#include "kit/fuse_operations_callbacks.h"
#include "kit/fuse_read_reply.h"
#include "kit/posix_name.h"

using Callbacks = FuseOperations::Callbacks;

FuseNodes::Hold Callbacks::holdNode(Served& s, fuse_ino_t node) {
  FuseNodes::Hold hold = s.nodes.holdNode(node);
  if (!hold && refound(s, node)) {
    hold = s.nodes.holdNode(node);
  }
  return hold;
}

FuseNodes::Hold Callbacks::holdName(Served& s, fuse_ino_t folder, std::u16string_view name,
                                    bool changes) {
  FuseNodes::Hold hold = s.nodes.holdName(folder, name, changes);
  if (!hold && refound(s, folder)) {
    hold = s.nodes.holdName(folder, name, changes);
  }
  return hold;
}

FuseNodes::Hold Callbacks::holdRename(Served& s, const FuseNodes::Place& from,
                                      const FuseNodes::Place& to) {
  FuseNodes::Hold hold = s.nodes.holdRename(from, to);
  if (!hold && (refound(s, from.parent) || refound(s, to.parent))) {
    hold = s.nodes.holdRename(from, to);
  }
  return hold;
}

int Callbacks::heldName(Served& s, fuse_ino_t parent, const char* name, bool changes,
                        std::u16string& component, FuseNodes::Hold& hold) {
  if (int error = kitComponent(name, component)) {
    return error;
  }
  hold = holdName(s, parent, component, changes);
  return hold ? 0 : -ENOENT;
}

bool Callbacks::refound(Served& s, fuse_ino_t node) {
  const std::uint64_t folder = s.nodes.namelessOnWay(node);
  if (folder == 0) {
    return false;
  }
  FuseNodes::Hold former = s.nodes.holdFormerName(folder);
  Found there;
  return former && lookUpFound(s.self, former.name().path, there) == 0 && there.exists &&
         s.nodes.foundAgain(folder, former.name(), there.st, there.zeroId);
}

// A name with "\" in it would reach the cluster as a different path: refused,
// as are names that the cluster cannot hold as they are (`posixNameError`).
int Callbacks::kitComponent(const char* name, std::u16string& component) {
  std::string_view text(name);
  if (text.find('\\') != std::string_view::npos) {
    return -EINVAL;
  }
  if (int error = posixNameError(text)) {
    return -error;
  }
  component = toWide(text);
  return 0;
}

int Callbacks::lookUp(FuseOperations& self, const std::u16string& path, CBHandleInfo* handle,
                      bool& exists, KitFileInformation& i) {
  std::u16string shortName;
  return self.requests_.raise(handle, &CBFSConnectEvents::OnGetFileInfo, path.c_str(), exists,
                              i.creationTime, i.lastAccessTime, i.lastWriteTime, i.changeTime,
                              i.endOfFile, i.allocationSize, i.fileId, i.attributes,
                              i.numberOfLinks, shortName, static_cast<std::u16string*>(nullptr));
}

int Callbacks::lookUpFound(FuseOperations& self, const std::u16string& path, Found& found) {
  KitFileInformation information;
  found = Found{};
  if (int error = lookUp(self, path, nullptr, found.exists, information)) {
    return error;
  }
  if (found.exists) {
    found.st = self.modes_.statOf(information);
    found.zeroId = information.fileId == 0;
  }
  return 0;
}

fuse_entry_param Callbacks::entryOf(Served& s, fuse_ino_t parent, const std::u16string& name,
                                    const KitFileInformation& information,
                                    const std::u16string* asked) {
  fuse_entry_param entry{};
  entry.attr = s.self.modes_.statOf(information);
  entry.ino = s.nodes.found(parent, name, entry.attr, information.fileId == 0, asked);
  entry.attr_timeout = s.nodes.cacheSeconds();
  entry.entry_timeout = entry.attr_timeout;
  return entry;
}

int Callbacks::replyEntry(Served& s, fuse_ino_t parent, const std::u16string& name,
                          const KitFileInformation& information) {
  return replyEntry(s, entryOf(s, parent, name, information));
}

int Callbacks::replyEntry(Served& s, const fuse_entry_param& entry) {
  if (fuse_reply_entry(s.request, &entry) != 0) {
    // The kernel took nothing (its caller gave up).
    s.nodes.forget(entry.ino, 1);
  }
  return 0;
}

int Callbacks::lookedUpEntry(Served& s, fuse_ino_t parent, const std::u16string& path,
                             const std::u16string& component, fuse_entry_param& entry) {
  bool exists = false;
  KitFileInformation information;
  if (int error = lookUp(s.self, path, nullptr, exists, information)) {
    return error;
  }
  if (!exists) {
    // The kernel keeps no missing names: the volume's are dropped by changes
    // that it hears nothing of.
    return -ENOENT;
  }
  entry = entryOf(s, parent, component, information, &path);
  // The folder lost its name while the cluster answered: nothing by name
  // reaches below it.
  return entry.ino != 0 ? 0 : -ENOENT;
}

int Callbacks::openedFile(Served& s, const std::u16string& path, const FuseHandle& handle,
                          KitFileInformation& information) {
  if (const std::optional<KitFileInformation>& opened = handle.info->get_OpenedFileInformation()) {
    information = *opened;
    return 0;
  }
  // Nothing on the handle: the volume did not tell what it opened (the
  // events leave that to it; a control file, or a volume that never tells).
  // The volume is asked by name, as a look-up would.
  bool exists = false;
  if (int error = lookUp(s.self, path, handle.info.get(), exists, information)) {
    return error;
  }
  return exists ? 0 : -ENOENT;
}

bool Callbacks::nameGone(FuseOperations& self, FuseNodes& nodes, const FuseNodes::Name& name,
                         const Found& found, std::uint64_t answering) {
  // The request holds every folder on the way, so no rename here moves one
  // while they are asked.
  FuseNodes::Name gone = name;
  Found goneFound = found;
  for (std::uint64_t folder = name.folder; folder != 0 && folder != FuseNodes::kRoot;
       folder = nodes.folderOf(folder)) {
    std::optional<FuseNodes::Name> folderName = nodes.nameOf(folder);
    Found there;
    if (!folderName || lookUpFound(self, folderName->path, there) != 0 ||
        (there.exists && nodes.holds(folder, there.st, there.zeroId))) {
      break;
    }
    gone = std::move(*folderName);
    goneFound = there;
  }
  return nodes.lostName(gone, goneFound.file(), goneFound.zeroId,
                        answering != 0 && gone.node == answering);
}

void Callbacks::init(void* userdata, fuse_conn_info* conn) {
  auto& nodes = *static_cast<FuseNodes*>(userdata);
  FuseOperations& self = nodes.operations();
  // Names and attributes stay in the kernel as long as in the volume's
  // cache; a change that the volume hears of reaches the kernel as an
  // invalidation (`FuseSessions::deliverDirectoryChange`).
  nodes.setCacheSeconds(static_cast<double>(self.requests_.kit().metadataCacheTimeout()) / 1e6);
  conn->max_write = kMaxRequestBytes;
  conn->max_read = kMaxRequestBytes;
  // A truncating open arrives as an open followed by a truncate on the new
  // handle, which the kit has events for.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  // Look-ups and listings in one directory run side by side; the volume has
  // no per-directory order to keep.
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) {
    conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  }
  // Every listing hands the kernel its names' entries while the kernel may
  // keep them: `ls -l`, `find` and `rm -rf` read a whole directory before
  // they look at one name, so the kernel's own choice (entries only while it
  // sees look-ups follow a listing) would list the rest without them.
  if (nodes.cacheSeconds() > 0 && (conn->capable & FUSE_CAP_READDIRPLUS)) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  } else {
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  }
  // Read replies go to the kernel spliced from a pipe (FuseReadReply).
  // Moving pages would not help: the pipe refers to the client's own memory,
  // which the kernel may not take over.
  const bool splices = (conn->capable & FUSE_CAP_SPLICE_WRITE) != 0;
  if (splices) {
    conn->want |= FUSE_CAP_SPLICE_WRITE;
  }
  FuseReadReply::setKernelTakesSplices(splices);
  self.requests_.raise(nullptr, &CBFSConnectEvents::OnMount);
}

void Callbacks::destroy(void* userdata) {
  auto& nodes = *static_cast<FuseNodes*>(userdata);
  nodes.operations().requests_.raise(nullptr, &CBFSConnectEvents::OnUnmount);
}

void Callbacks::forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
  static_cast<FuseNodes*>(fuse_req_userdata(req))->forget(ino, count);
  fuse_reply_none(req);
}

void Callbacks::forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto* nodes = static_cast<FuseNodes*>(fuse_req_userdata(req));
  for (size_t i = 0; i < count; ++i) {
    nodes->forget(forgets[i].ino, forgets[i].nlookup);
  }
  fuse_reply_none(req);
}

void Callbacks::statfs(fuse_req_t req, fuse_ino_t) {
  serve(req, [&](Served& s) {
    std::int64_t total = 0;
    std::int64_t available = 0;
    if (int error = s.self.requests_.raise(nullptr, &CBFSConnectEvents::OnGetVolumeSize, total,
                                           available)) {
      return error;
    }
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = static_cast<unsigned long>(s.self.requests_.kit().sectorSize());
    st.f_blocks = static_cast<fsblkcnt_t>(std::max<std::int64_t>(total, 0));
    st.f_bfree = static_cast<fsblkcnt_t>(std::max<std::int64_t>(available, 0));
    st.f_bavail = st.f_bfree;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
    return 0;
  });
}

// What the volume has no event for: links, extended attributes and space
// reservation, with the errnos of `FuseModePolicy`.
void Callbacks::symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
  fuse_reply_err(req, FuseModePolicy::kLinkError);
}
void Callbacks::link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
  fuse_reply_err(req, FuseModePolicy::kLinkError);
}
void Callbacks::fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
  fuse_reply_err(req, FuseModePolicy::kAllocateError);
}
void Callbacks::setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
  fuse_reply_err(req, FuseModePolicy::kExtendedAttributeError);
}
void Callbacks::getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) {
  fuse_reply_err(req, FuseModePolicy::kExtendedAttributeError);
}
void Callbacks::listxattr(fuse_req_t req, fuse_ino_t, size_t) {
  fuse_reply_err(req, FuseModePolicy::kExtendedAttributeError);
}
void Callbacks::removexattr(fuse_req_t req, fuse_ino_t, const char*) {
  fuse_reply_err(req, FuseModePolicy::kExtendedAttributeError);
}

FuseOperations::FuseOperations(FuseRequests& requests, FuseOpenFiles& files,
                               FuseRecordLocks& recordLocks)
    : requests_(requests),
      files_(files),
      recordLocks_(recordLocks),
      modes_(requests, ::getuid(), ::getgid()) {}

bool FuseOperations::checkName(FuseNodes& nodes, std::uint64_t node) {
  FuseNodes::Hold hold = nodes.holdNode(node);
  if (!hold) {
    return false;
  }
  Callbacks::Found found;
  if (Callbacks::lookUpFound(*this, hold.name().path, found) != 0 ||
      (found.exists && nodes.holds(node, found.st, found.zeroId))) {
    return false;
  }
  return Callbacks::nameGone(*this, nodes, hold.name(), found);
}

fuse_lowlevel_ops FuseOperations::table(bool locks) {
  using C = Callbacks;
  fuse_lowlevel_ops ops{};
  ops.init = C::init;
  ops.destroy = C::destroy;
  ops.lookup = C::lookup;
  ops.forget = C::forget;
  ops.forget_multi = C::forgetMulti;
  ops.getattr = C::getattr;
  ops.setattr = C::setattr;
  ops.statfs = C::statfs;
  ops.opendir = C::opendir;
  ops.readdir = C::readdir;
  ops.readdirplus = C::readdirplus;
  ops.releasedir = C::release;
  ops.fsyncdir = C::fsyncdir;
  ops.mkdir = C::mkdir;
  ops.mknod = C::mknod;
  ops.create = C::create;
  ops.open = C::open;
  ops.read = C::read;
  ops.write = C::write;
  ops.flush = C::flush;
  ops.fsync = C::fsync;
  ops.release = C::release;
  ops.unlink = C::unlink;
  ops.rmdir = C::rmdir;
  ops.rename = C::rename;
  ops.symlink = C::symlink;
  ops.link = C::link;
  ops.setxattr = C::setxattr;
  ops.getxattr = C::getxattr;
  ops.listxattr = C::listxattr;
  ops.removexattr = C::removexattr;
  ops.fallocate = C::fallocate;
  if (locks) {
    ops.getlk = C::getlk;
    ops.setlk = C::setlk;
    ops.flock = C::flock;
  }
  return ops;
}

std::uint32_t FuseOperations::accessOf(int openFlags) {
  switch (openFlags & O_ACCMODE) {
    case O_RDONLY:
      return kAccessFileGenericRead;
    case O_WRONLY:
      return kAccessFileGenericWrite;
    default:
      return kAccessFileGenericReadWrite;
  }
}

std::uint32_t FuseOperations::attributeFlagsOf(int openFlags) {
  std::uint32_t flags = 0;
  if (openFlags & O_DIRECT) {
    flags |= kFlagNoBuffering;
  }
  // O_SYNC includes the bit of O_DSYNC.
  if (openFlags & O_DSYNC) {
    flags |= kFlagWriteThrough;
  }
  return flags;
}
