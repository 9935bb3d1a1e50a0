#include "kit/fuse_operations.h"

#define FUSE_USE_VERSION 314

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/kit_constants.h"
#include "core/logger.h"
#include "core/text_conversion.h"
#include "kit/fuse_device_io.h"
#include "kit/fuse_handle.h"
#include "kit/fuse_listing_ahead.h"
#include "kit/fuse_mode_policy.h"
#include "kit/fuse_nodes.h"
#include "kit/fuse_open_files.h"
#include "kit/fuse_read_reply.h"
#include "kit/fuse_record_locks.h"
#include "kit/fuse_requests.h"
#include "kit/posix_name.h"

struct FuseOperations::Callbacks {
  // What a request is served with: its session's nodes and this object.
  struct Served {
    fuse_req_t request;
    FuseNodes& nodes;
    FuseOperations& self;
    fuse_session* session;
    // Whether record locks are the volume's.
    bool locks;
  };

  static FuseHandle* anyHandleOf(const fuse_file_info* fi) {
    return fi ? reinterpret_cast<FuseHandle*>(static_cast<std::uintptr_t>(fi->fh)) : nullptr;
  }
  // The request's handle of an open file; a detached one serves nothing.
  static FuseHandle* handleOf(const fuse_file_info* fi) {
    FuseHandle* handle = anyHandleOf(fi);
    return handle && !handle->detached() ? handle : nullptr;
  }

  // Before a lock request looks at the locks: every request that the kernel
  // queued before it has done what it does on receipt (`FuseDeviceIo`).
  static void awaitEarlierReceipts(Served& s) {
    s.nodes.receipts().awaitBefore(FuseDeviceIo::takingsBefore());
  }

  // Serves a request: `body` replies itself and gives 0, or gives a negative
  // errno, which is replied here. Nothing escapes into libfuse.
  template <typename Body>
  static void serve(fuse_req_t request, Body body) {
    auto& nodes = *static_cast<FuseNodes*>(fuse_req_userdata(request));
    FuseRequests::Serving serving(request);
    FuseOperations& self = nodes.operations();
    const CBFSConnectEvents& events = self.requests_.kit().events();
    Served served{request, nodes, self, nodes.session(), events.OnLockFile && events.OnUnlockFile};
    int error = 0;
    try {
      error = body(served);
    } catch (const std::bad_alloc&) {
      error = -ENOMEM;
    } catch (const std::exception& e) {
      getLogger().log(kError) << "FUSE request failed: " << e.what();
      error = -EIO;
    } catch (...) {
      error = -EIO;
    }
    // A request answered already (libfuse freed it then) gets no second one.
    if (error != 0 && !FuseRequests::answered()) {
      fuse_reply_err(request, -error);
    }
  }

  // The kit's name of one name the kernel hands over. A name with "\" in it
  // would reach the cluster as a different path: refused, as are names that
  // the cluster cannot hold as they are (`posixNameError`).
  static int kitComponent(const char* name, std::u16string& component) {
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

  // The kit path of a name in a directory node; the component too.
  static int pathIn(Served& s, fuse_ino_t parent, const char* name, std::u16string& component,
                    std::u16string& path) {
    if (int error = kitComponent(name, component)) {
      return error;
    }
    std::optional<FuseNodes::Name> found = s.nodes.nameOf(parent, component);
    if (!found) {
      return -ENOENT;
    }
    path = std::move(found->path);
    return 0;
  }

  // A request asks the cluster by a name as it reads now (`read`: a node's,
  // or a name in a directory node); when a rename on this mount ran
  // meanwhile (`FuseNodes::current`), the answer says nothing of the nodes,
  // and `attempt` gives `kAskAgain` (never an errno): it runs again with the
  // name as it is then, at most `kAsks` times. Once there is no such name, or
  // the renames kept overtaking it, `nameless` answers.
  static constexpr int kAsks = 4;
  static constexpr int kAskAgain = 1;
  template <typename Read, typename Attempt, typename Nameless>
  static int byName(Read read, Attempt attempt, Nameless nameless) {
    for (int asks = 0; asks < kAsks; ++asks) {
      std::optional<FuseNodes::Name> name = read();
      if (!name) {
        break;
      }
      if (const int result = attempt(*name); result != kAskAgain) {
        return result;
      }
    }
    return nameless();
  }
  // The same by the node's name.
  template <typename Attempt, typename Nameless>
  static int byName(Served& s, fuse_ino_t ino, Attempt attempt, Nameless nameless) {
    return byName([&] { return s.nodes.nameOf(ino); }, attempt, nameless);
  }

  // What the volume reports of a name: 0 with `exists`, or a negative errno.
  static int lookUp(FuseOperations& self, const std::u16string& name, CBHandleInfo* handle,
                    bool& exists, KitFileInformation& i) {
    std::u16string shortName;
    return self.requests_.raise(handle, &CBFSConnectEvents::OnGetFileInfo, name.c_str(), exists,
                                i.creationTime, i.lastAccessTime, i.lastWriteTime, i.changeTime,
                                i.endOfFile, i.allocationSize, i.fileId, i.attributes,
                                i.numberOfLinks, shortName, static_cast<std::u16string*>(nullptr));
  }

  // The entry of `name` in `parent`, counting its look-up; `asked`, the name
  // as the look-up read it (`FuseNodes::found`: no node, 0, when a rename
  // here ran meanwhile and the answer is not the name's node's file).
  static fuse_entry_param entryOf(Served& s, fuse_ino_t parent, const std::u16string& name,
                                  const KitFileInformation& information,
                                  const FuseNodes::Name* asked = nullptr) {
    fuse_entry_param entry{};
    entry.attr = s.self.modes_.statOf(information);
    entry.ino = s.nodes.found(parent, name, entry.attr, information.fileId == 0, asked);
    if (entry.ino == 0) {
      return entry;
    }
    entry.attr_timeout = s.nodes.cacheSeconds();
    entry.entry_timeout = entry.attr_timeout;
    return entry;
  }

  // Replies with the entry of `name` in `parent`, counting its look-up.
  static int replyEntry(Served& s, fuse_ino_t parent, const std::u16string& name,
                        const KitFileInformation& information) {
    return replyEntry(s, entryOf(s, parent, name, information));
  }
  static int replyEntry(Served& s, const fuse_entry_param& entry) {
    if (fuse_reply_entry(s.request, &entry) != 0) {
      // The kernel took nothing (its caller gave up).
      s.nodes.forget(entry.ino, 1);
    }
    return 0;
  }

  // The entry of the kernel's name in `parent` as the volume reports it now,
  // counting its look-up: what a look-up answers, and a listing with each of
  // its names.
  static int lookedUpEntry(Served& s, fuse_ino_t parent, const char* name,
                           fuse_entry_param& entry) {
    std::u16string component;
    if (int error = kitComponent(name, component)) {
      return error;
    }
    const auto read = [&] { return s.nodes.nameOf(parent, component); };
    return byName(
        read,
        [&](const FuseNodes::Name& asked) {
          bool exists = false;
          KitFileInformation information;
          if (int error = lookUp(s.self, asked.path, nullptr, exists, information)) {
            return error;
          }
          if (!exists) {
            // The kernel keeps no missing names: the volume's are dropped by
            // changes that it hears nothing of. A rename here of a folder on
            // the way may have moved the name while the volume answered.
            return s.nodes.current(asked) ? -ENOENT : kAskAgain;
          }
          entry = entryOf(s, parent, component, information, &asked);
          return entry.ino != 0 ? 0 : kAskAgain;
        },
        // Renames here kept moving the name's node: the kernel looks it up
        // again.
        [&] { return read() ? -ESTALE : -ENOENT; });
  }

  // What the file that `handle` was just created or opened on is, for the
  // entry that the request answers with.
  static int openedFile(Served& s, const std::u16string& path, const FuseHandle& handle,
                        KitFileInformation& information) {
    if (const std::optional<KitFileInformation>& opened =
            handle.info->get_OpenedFileInformation()) {
      information = *opened;
      return 0;
    }
    // Nothing on the handle: the volume did not tell what it opened (the
    // events leave that to it; a control file, or a volume that never
    // tells). The volume is asked by name, as a look-up would.
    bool exists = false;
    if (int error = lookUp(s.self, path, handle.info.get(), exists, information)) {
      return error;
    }
    return exists ? 0 : -ENOENT;
  }

  static void init(void* userdata, fuse_conn_info* conn) {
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
    // Look-ups and listings in one directory run side by side; the volume
    // has no per-directory order to keep.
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
    // Moving pages would not help: the pipe refers to the client's own
    // memory, which the kernel may not take over.
    const bool splices = (conn->capable & FUSE_CAP_SPLICE_WRITE) != 0;
    if (splices) {
      conn->want |= FUSE_CAP_SPLICE_WRITE;
    }
    FuseReadReply::setKernelTakesSplices(splices);
    self.requests_.raise(nullptr, &CBFSConnectEvents::OnMount);
  }

  static void destroy(void* userdata) {
    auto& nodes = *static_cast<FuseNodes*>(userdata);
    nodes.operations().requests_.raise(nullptr, &CBFSConnectEvents::OnUnmount);
  }

  static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    serve(req, [&](Served& s) {
      FuseListingAhead& ahead = s.nodes.listingAhead();
      if (ahead.beforeLookUp(parent)) {
        listAhead(s, parent);
      }
      fuse_entry_param entry{};
      if (int error = lookedUpEntry(s, parent, name, entry)) {
        return error;
      }
      if (!S_ISDIR(entry.attr.st_mode)) {
        ahead.found(parent);
      }
      return replyEntry(s, entry);
    });
  }

  // Lists a directory through the volume ahead of the look-ups of its names,
  // which the volume then answers from what the listing told it. The kernel
  // is given nothing: its look-ups count its entries as before.
  static void listAhead(Served& s, fuse_ino_t directory) {
    std::optional<std::size_t> entries;
    try {
      entries = listedEntries(s, directory);
    } catch (...) {
      s.nodes.listingAhead().listed(directory, std::nullopt, true);
      throw;
    }
    s.nodes.listingAhead().listed(directory, entries, true);
  }

  // How many entries the volume lists in the directory now; nothing when it
  // cannot list it. The handle is opened for that listing alone, which only
  // answers look-ups: it neither watches the directory for changes nor has
  // the volume check the right to list it (a look-up of each name would be
  // answered all the same).
  static std::optional<std::size_t> listedEntries(Served& s, fuse_ino_t directory) {
    std::optional<FuseNodes::Name> name = s.nodes.nameOf(directory);
    if (!name) {
      return std::nullopt;
    }
    std::unique_ptr<FuseHandle> handle;
    if (s.self.files_.openHandle(s.session, name->path, false, 0, kAttributeDirectory, handle,
                                 true) != 0) {
      return std::nullopt;
    }
    const int error = list(s, *handle);
    const std::size_t entries = handle->listing.size();
    s.self.files_.closeHandle(std::move(handle));
    return error == 0 ? std::optional<std::size_t>(entries) : std::nullopt;
  }

  static void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
    static_cast<FuseNodes*>(fuse_req_userdata(req))->forget(ino, count);
    fuse_reply_none(req);
  }

  static void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto* nodes = static_cast<FuseNodes*>(fuse_req_userdata(req));
    for (size_t i = 0; i < count; ++i) {
      nodes->forget(forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
  }

  // The node's attributes as its name reports them now. A name that leads
  // to another file now (renamed over by another client), or that is gone
  // while a file is open on the node (removed by another client), no longer
  // leads to the node (`FuseNodes::lostName`), whose descriptors keep their
  // file: a node without a name answers with its file's own attributes,
  // through a handle it is open with. `overtaken`: another reply of the
  // node's attributes went out while this one was asked.
  static int attributesNow(Served& s, fuse_ino_t ino, FuseHandle* handle, struct stat& st,
                           bool* overtaken = nullptr) {
    // The file that the node's handles were opened on tells its own
    // attributes (another client holding it may change it too); what the
    // node last told serves where nothing holds it, or where the cluster
    // cannot answer now (through a master pause, after the request time-out):
    // a file held open stays stat-able.
    const auto held = [&] {
      const int error = heldAttributes(s, ino, handle, st, overtaken);
      if (error == 0) {
        return 0;
      }
      std::optional<struct stat> last = s.nodes.attributesOf(ino);
      if (!last) {
        return error;
      }
      st = *last;
      return 0;
    };
    return byName(
        s, ino,
        [&](const FuseNodes::Name& name) {
          bool exists = false;
          KitFileInformation information;
          if (int error = lookUp(s.self, name.path, handle ? handle->info.get() : nullptr, exists,
                                 information)) {
            return error;
          }
          if (exists) {
            st = s.self.modes_.statOf(information);
            if (s.nodes.remember(ino, st, information.fileId == 0, name.told, overtaken)) {
              return 0;
            }
          } else if (!s.nodes.heldOpen(ino) && s.nodes.current(name)) {
            return -ENOENT;
          }
          return nameGone(s.self, s.nodes, ino, name) ? held() : kAskAgain;
        },
        held);
  }

  // The cluster found nothing under the node's `name`, or another file: the
  // name is gone (`FuseNodes::lostName`), or a folder on its way is, which
  // another client moved or removed (each folder up to the one still there
  // is asked): that folder loses its name, and the node keeps its place in
  // it, still linked. Whether the node lost its way by name; false when its
  // path changed meanwhile (a rename here, or a folder on it lost its name).
  static bool nameGone(FuseOperations& self, FuseNodes& nodes, fuse_ino_t ino,
                       const FuseNodes::Name& name) {
    std::uint64_t gone = ino;
    std::optional<FuseNodes::Name> goneName = name;
    for (std::uint64_t folder = nodes.folderOf(ino); folder != 0 && folder != FuseNodes::kRoot;
         folder = nodes.folderOf(folder)) {
      std::optional<FuseNodes::Name> folderName = nodes.nameOf(folder);
      if (!folderName || !self.leadsElsewhere(nodes, folder, folderName->path)) {
        break;
      }
      gone = folder;
      goneName = std::move(folderName);
    }
    return nodes.lostName(gone, *goneName);
  }

  // The attributes of the file that `handle`, or else a handle that the
  // node's file is open with, was opened on; ENOENT when there is none, or
  // the error of the volume's answer.
  static int heldAttributes(Served& s, fuse_ino_t ino, FuseHandle* handle, struct stat& st,
                            bool* overtaken) {
    KitFileInformation i;
    const std::uint64_t told = s.nodes.toldCount(ino);
    const auto ask = [&](FuseHandle& held) {
      if (held.detached()) {
        return -ENOENT;
      }
      return s.self.requests_.raise(held.info.get(), &CBFSConnectEvents::OnGetOpenFileInfo,
                                    held.file, held.info.get(), i.creationTime, i.lastAccessTime,
                                    i.lastWriteTime, i.changeTime, i.endOfFile, i.allocationSize,
                                    i.fileId, i.attributes, i.numberOfLinks);
    };
    if (int error =
            handle != nullptr ? ask(*handle) : s.self.files_.withHandleOf(s.session, ino, ask)) {
      return error;
    }
    st = s.self.modes_.statOf(i);
    return s.nodes.remember(ino, st, i.fileId == 0, told, overtaken) ? 0 : -ENOENT;
  }

  // After a handle was opened on a node's name as `name` read it: whether it
  // is open on the node's file. When the name leads to another file now, an
  // open of a node that no other file is open on (`takenOver` given) takes
  // the node over for it; else the handle is closed, and the node loses the
  // name (ESTALE has the kernel look the name up again, and open the file it
  // leads to under that file's own node), or, when a rename here ran
  // meanwhile, the open is tried again by the node's name as it is now
  // (`kAskAgain`).
  static int openedOnNode(Served& s, fuse_ino_t ino, const FuseNodes::Name& name,
                          std::unique_ptr<FuseHandle>& handle, const KitFileInformation* opened,
                          bool* takenOver = nullptr) {
    if (!opened) {
      return 0;
    }
    struct stat st = s.self.modes_.statOf(*opened);
    if (s.nodes.holds(ino, st, opened->fileId == 0)) {
      return 0;
    }
    if (takenOver != nullptr && s.nodes.takeOver(ino, name, st, opened->fileId == 0)) {
      *takenOver = true;
      return 0;
    }
    s.self.files_.closeHandle(std::move(handle));
    return nameGone(s.self, s.nodes, ino, name) ? -ESTALE : kAskAgain;
  }

  // Counts an open among the node's open files from its start; one that
  // fails, or that the kernel does not take, ends with it.
  class OpenOfNode {
   public:
    OpenOfNode(FuseNodes& nodes, fuse_ino_t node) : nodes_(nodes), node_(node) {
      nodes_.opening(node_);
    }
    ~OpenOfNode() {
      if (node_ != 0) nodes_.closed(node_);
    }
    OpenOfNode(const OpenOfNode&) = delete;
    OpenOfNode& operator=(const OpenOfNode&) = delete;
    // The kernel has the handle: its release ends the open.
    void handedOver() { node_ = 0; }

   private:
    FuseNodes& nodes_;
    fuse_ino_t node_;
  };

  // Answers an open with its handle; one that the kernel does not take is
  // closed again.
  static int handOver(Served& s, std::unique_ptr<FuseHandle> handle, fuse_file_info* fi,
                      OpenOfNode& counted) {
    fi->fh = reinterpret_cast<std::uintptr_t>(handle.get());
    if (fuse_reply_open(s.request, fi) == 0) {
      handle.release();
      counted.handedOver();
    } else {
      FuseRequests::markAnswered();
      s.self.files_.closeHandle(std::move(handle));
    }
    return 0;
  }

  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    serve(req, [&](Served& s) {
      struct stat st {};
      if (int error = attributesNow(s, ino, handleOf(fi), st)) {
        return error;
      }
      fuse_reply_attr(req, &st, s.nodes.cacheSeconds());
      return 0;
    });
  }

  // Runs `body` on the request's handle, or inside a handle opened for it
  // with `access` when the request came without one. A node without a name
  // has no handle to open (the volume finds files by name), but the handles
  // that its file is open with serve (fchmod and futimens of a removed file).
  // `heldFirst`: a handle that the node's file is open with serves before
  // its name is opened, which may lead to another file by now (the kernel
  // hands fchmod and futimens no handle, and the volume sets attributes on
  // the file that a handle was opened on); a truncation opens the name,
  // whose open checks that the file may be written.
  template <typename Body>
  static int onHandle(Served& s, fuse_ino_t ino, fuse_file_info* fi, std::uint32_t access,
                      bool heldFirst, Body body) {
    if (FuseHandle* handle = handleOf(fi)) {
      return body(*handle);
    }
    return byName(
        s, ino,
        [&](const FuseNodes::Name& name) {
          if (heldFirst) {
            if (int held = s.self.files_.withHandleOf(s.session, ino, body); held != -ENOENT) {
              return held;
            }
          }
          std::unique_ptr<FuseHandle> handle;
          int error = openNamed(s, ino, name, access, 0, handle, true);
          if (error == 0) {
            const auto& opened = handle->info->get_OpenedFileInformation();
            error = openedOnNode(s, ino, name, handle, opened ? &*opened : nullptr);
          }
          if (error != 0) {
            return error;
          }
          int result = body(*handle);
          int closed = s.self.files_.closeHandle(std::move(handle));
          return result != 0 ? result : closed;
        },
        [&] {
          // Nothing here holds the file, and no name leads to it: a call by
          // a name that led to it when the kernel looked it up (renamed over
          // or removed since) looks the name up again at ESTALE.
          int held = s.self.files_.withHandleOf(s.session, ino, body);
          return held == -ENOENT ? -ESTALE : held;
        });
  }

  // Attributes for a reply that the kernel applies whatever it holds (a
  // setattr's, a create's of an existing file): while another reply of the
  // node's attributes went out as they were asked (`overtaken`), they may be
  // older than what the kernel took last, and are asked again.
  static int askedLast(Served& s, fuse_ino_t ino, FuseHandle* handle, struct stat& st,
                       bool& overtaken) {
    for (int asks = 0; overtaken && asks < kAsks; ++asks) {
      if (int error = attributesNow(s, ino, handle, st, &overtaken)) {
        return error;
      }
    }
    return 0;
  }
  // After such a reply: still overtaken, the kernel asks again at its next
  // look.
  static void stillOvertaken(Served& s, fuse_ino_t ino, bool overtaken) {
    if (overtaken) {
      fuse_lowlevel_notify_inval_inode(s.session, ino, -1, 0);
    }
  }

  static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                      fuse_file_info* fi) {
    serve(req, [&](Served& s) {
      // Owners first: a refused chown changes nothing.
      if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        if (int error = s.self.modes_.chown(
                (toSet & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1),
                (toSet & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1))) {
          return error;
        }
      }
      if (toSet & FUSE_SET_ATTR_MODE) {
        int error = onHandle(s, ino, fi, kAccessWriteAttributes, true, [&](FuseHandle& handle) {
          return s.self.modes_.chmod(handle.file, handle.info.get(), attr->st_mode);
        });
        if (error != 0) {
          return error;
        }
        s.nodes.changeTold(ino, [&](struct stat& st) {
          if (S_ISREG(st.st_mode)) {
            st.st_mode = FuseModePolicy::modeOf(FuseModePolicy::attributesOf(attr->st_mode));
          }
        });
      }
      if (toSet & FUSE_SET_ATTR_SIZE) {
        if (attr->st_size < 0) {
          return -EINVAL;
        }
        const std::int64_t size = attr->st_size;
        int error = onHandle(s, ino, fi, kAccessFileGenericWrite, false, [&](FuseHandle& handle) {
          return s.self.requests_.raise(handle.info.get(), &CBFSConnectEvents::OnSetEndOfFile,
                                        handle.file, size);
        });
        if (error != 0) {
          return error;
        }
        s.nodes.noteSize(ino, size, true);
      }
      if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        auto timeSet = [&](int given, int givenNow, const timespec& time) {
          if (toSet & givenNow) {
            return std::optional<FileTime>(FuseModePolicy::fileTimeOf(now));
          }
          return (toSet & given) ? std::optional<FileTime>(FuseModePolicy::fileTimeOf(time))
                                 : std::nullopt;
        };
        std::optional<FileTime> access =
            timeSet(FUSE_SET_ATTR_ATIME, FUSE_SET_ATTR_ATIME_NOW, attr->st_atim);
        std::optional<FileTime> write =
            timeSet(FUSE_SET_ATTR_MTIME, FUSE_SET_ATTR_MTIME_NOW, attr->st_mtim);
        // The kernel hands no handle with times, not even for a descriptor's.
        int error =
            onHandle(s, ino, nullptr, kAccessWriteAttributes, true, [&](FuseHandle& handle) {
              return s.self.requests_.raise(handle.info.get(),
                                            &CBFSConnectEvents::OnSetFileAttributes, handle.file,
                                            handle.info.get(), std::optional<FileTime>{}, access,
                                            write, std::optional<FileTime>{}, std::uint32_t{0});
            });
        if (error != 0) {
          return error;
        }
        s.nodes.changeTold(ino, [&](struct stat& st) {
          if (access) {
            st.st_atim = FuseModePolicy::timeOf(*access);
          }
          if (write) {
            st.st_mtim = FuseModePolicy::timeOf(*write);
          }
        });
      }
      // The kernel takes a setattr's reply whatever it holds, and its pages
      // go beyond the reply's size: the reply is an answer asked after every
      // other reply of the node's attributes that went out (one that another
      // reply overtook may be older than what the kernel took last).
      struct stat st {};
      bool overtaken = true;
      if (int error = askedLast(s, ino, handleOf(fi), st, overtaken)) {
        return error;
      }
      fuse_reply_attr(req, &st, s.nodes.cacheSeconds());
      stillOvertaken(s, ino, overtaken);
      return 0;
    });
  }

  static void statfs(fuse_req_t req, fuse_ino_t) {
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

  // Opens a handle on the node's directory; a node that no name leads to
  // any more was replaced or removed on this mount after the kernel looked
  // it up. A removed directory is empty, but the volume, which finds
  // directories by name, has nothing to list it by: it stays stale.
  static int openNode(Served& s, fuse_ino_t ino, std::uint32_t access, std::uint32_t attributes,
                      std::unique_ptr<FuseHandle>& handle) {
    return byName(
        s, ino,
        [&](const FuseNodes::Name& name) {
          return openNamed(s, ino, name, access, attributes, handle);
        },
        [] { return -ESTALE; });
  }

  // Opens a handle on the node's file or directory by the name that leads
  // to the node, as `name` read it; `ownRequest` as for
  // `FuseOpenFiles::openHandle`. `kAskAgain` when the name was gone while a
  // rename here ran.
  static int openNamed(Served& s, fuse_ino_t ino, const FuseNodes::Name& name, std::uint32_t access,
                       std::uint32_t attributes, std::unique_ptr<FuseHandle>& handle,
                       bool ownRequest = false) {
    int error = s.self.files_.openHandle(s.session, name.path, false, access, attributes, handle,
                                         ownRequest);
    if (error == -ENOENT) {
      // Removed behind the kernel's back (by another client): the kernel
      // looks the name up again, and an open with O_CREAT creates it (the
      // kernel tells the open nothing of O_CREAT).
      return nameGone(s.self, s.nodes, ino, name) ? -ESTALE : kAskAgain;
    }
    return error;
  }

  static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    serve(req, [&](Served& s) {
      OpenOfNode counted(s.nodes, ino);
      std::unique_ptr<FuseHandle> handle;
      if (int error = openNode(s, ino, kAccessReadData, kAttributeDirectory, handle)) {
        return error;
      }
      return handOver(s, std::move(handle), fi, counted);
    });
  }

  // One listing per reading from the start: the entries are kept with the
  // handle until the directory is read from its start again.
  static int list(Served& s, FuseHandle& handle) {
    handle.listing.clear();
    CBDirectoryEnumerationInfo enumeration;
    int result = 0;
    for (std::int32_t index = 0;; ++index) {
      bool found = false;
      std::u16string fileName, shortName;
      FileTime creation = 0, access = 0, write = 0, change = 0;
      std::int64_t endOfFile = 0, allocation = 0, fileId = 0;
      std::uint32_t attributes = 0;
      result = s.self.requests_.raise(handle.info.get(), &CBFSConnectEvents::OnEnumerateDirectory,
                                      handle.file, handle.info.get(), &enumeration, u"*", index,
                                      std::int32_t{0}, found, fileName, shortName, creation, access,
                                      write, change, endOfFile, allocation, fileId, attributes);
      if (result != 0 || !found) {
        break;
      }
      handle.listing.push_back(FuseHandle::ListedName{
          toNarrow(fileName), static_cast<ino_t>(fileId), FuseModePolicy::modeOf(attributes)});
    }
    s.self.requests_.raise(handle.info.get(), &CBFSConnectEvents::OnCloseDirectoryEnumeration,
                           handle.file, &enumeration);
    return result;
  }

  static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                      fuse_file_info* fi) {
    readNames(req, ino, size, offset, fi, false);
  }

  // A listing that hands the kernel each name with its node and attributes,
  // as a look-up of the name would, so that a stat of it costs nothing more.
  static void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          fuse_file_info* fi) {
    readNames(req, ino, size, offset, fi, true);
  }

  // The kernel reads a directory's names from `offset` on, with `plus` their
  // entries too.
  static void readNames(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                        fuse_file_info* fi, bool plus) {
    serve(req, [&](Served& s) {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      if (offset == 0) {
        if (int error = list(s, *handle)) {
          return error;
        }
        s.nodes.listingAhead().listed(ino, handle->listing.size(), false);
      }
      std::vector<char> buffer(size);
      std::size_t used = 0;
      // The nodes whose look-ups this answer counts, forgotten again unless
      // the kernel takes them.
      std::vector<fuse_ino_t> counted;
      const auto forgetCounted = [&] {
        for (fuse_ino_t node : counted) {
          s.nodes.forget(node, 1);
        }
      };
      try {
        fillNames(s, *handle, ino, offset, plus, buffer, used, counted);
      } catch (...) {
        forgetCounted();
        throw;
      }
      if (fuse_reply_buf(req, buffer.data(), used) != 0) {
        // The kernel took nothing (its caller gave up).
        forgetCounted();
      }
      return 0;
    });
  }

  // Fills `buffer` with the listing's names from `offset` on, as many as
  // fit, with `plus` their entries too; `counted` gets the nodes given.
  static void fillNames(Served& s, const FuseHandle& handle, fuse_ino_t ino, off_t offset,
                        bool plus, std::vector<char>& buffer, std::size_t& used,
                        std::vector<fuse_ino_t>& counted) {
    const std::size_t size = buffer.size();
    for (auto index = static_cast<std::size_t>(std::max<off_t>(offset, 0));
         index < handle.listing.size(); ++index) {
      const FuseHandle::ListedName& listed = handle.listing[index];
      const auto next = static_cast<off_t>(index + 1);
      if (!plus) {
        struct stat st {};
        st.st_ino = listed.ino;
        st.st_mode = listed.mode;
        std::size_t needed = fuse_add_direntry(s.request, buffer.data() + used, size - used,
                                               listed.name.c_str(), &st, next);
        if (needed > size - used) {
          break;
        }
        used += needed;
        continue;
      }
      fuse_entry_param entry{};
      entry.attr.st_ino = listed.ino;
      entry.attr.st_mode = listed.mode;
      if (fuse_add_direntry_plus(s.request, nullptr, 0, listed.name.c_str(), &entry, next) >
          size - used) {
        break;
      }
      // "." and ".." get no node: the kernel counts no look-up for them. A
      // name that a look-up refuses or no longer finds gets none either; the
      // kernel looks it up itself when it is used.
      if (!isDotName(listed.name) && lookedUpEntry(s, ino, listed.name.c_str(), entry) == 0) {
        counted.push_back(entry.ino);
      }
      used += fuse_add_direntry_plus(s.request, buffer.data() + used, size - used,
                                     listed.name.c_str(), &entry, next);
    }
  }

  static bool isDotName(const std::string& name) { return name == "." || name == ".."; }

  static void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    serve(req, [&](Served& s) {
      std::unique_ptr<FuseHandle> handle(anyHandleOf(fi));
      fi->fh = 0;
      if (handle && handle->detached()) {
        // Marked closing as it was received.
        s.self.recordLocks_.dropCarriedBy(*handle);
        fuse_reply_err(req, 0);
        return 0;
      }
      if (handle) s.nodes.closed(ino);
      if (handle && fi->flock_release && s.locks) {
        // The open file's flock lock goes with it.
        const FuseRecordLocks::Owner owner{s.session, fi->lock_owner, true};
        s.self.recordLocks_.change(*handle, owner, std::nullopt, 0,
                                   FuseRecordLocks::kEndOfEveryFile, false);
      }
      int error = handle ? s.self.files_.closeHandle(std::move(handle)) : 0;
      fuse_reply_err(req, -error);
      return 0;
    });
  }

  static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    serve(req, [&](Served& s) {
      std::u16string component, path;
      if (int error = pathIn(s, parent, name, component, path)) {
        return error;
      }
      // Opened for nothing but its making: a handle that may list it would
      // have the volume check that right first.
      std::unique_ptr<FuseHandle> handle;
      if (int error = s.self.files_.openHandle(s.session, path, true, 0, kAttributeDirectory,
                                               handle, true)) {
        return error;
      }
      KitFileInformation information;
      int error = openedFile(s, path, *handle, information);
      // The directory exists now, whatever its handle's closing says.
      s.self.files_.closeHandle(std::move(handle));
      if (error != 0) {
        return error;
      }
      replyEntry(s, parent, component, information);
      return 0;
    });
  }

  // A regular file is created and closed; nothing else has an event.
  static void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    serve(req, [&](Served& s) {
      if (!S_ISREG(mode)) {
        return -FuseModePolicy::kSpecialFileError;
      }
      std::u16string component, path;
      if (int error = pathIn(s, parent, name, component, path)) {
        return error;
      }
      std::unique_ptr<FuseHandle> handle;
      if (int error = s.self.files_.openHandle(s.session, path, true, kAccessFileGenericWrite,
                                               kAttributeNormal, handle)) {
        return error;
      }
      KitFileInformation information;
      int error = openedFile(s, path, *handle, information);
      int closed = s.self.files_.closeHandle(std::move(handle));
      if (error != 0 || closed != 0) {
        return error != 0 ? error : closed;
      }
      replyEntry(s, parent, component, information);
      return 0;
    });
  }

  static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t,
                     fuse_file_info* fi) {
    serve(req, [&](Served& s) {
      std::u16string component;
      if (int error = kitComponent(name, component)) {
        return error;
      }
      const std::optional<FuseNodes::Name> named = s.nodes.nameOf(parent, component);
      if (!named) {
        return -ENOENT;
      }
      const std::u16string& path = named->path;
      std::uint32_t access = accessOf(fi->flags);
      std::uint32_t flags = attributeFlagsOf(fi->flags);
      std::unique_ptr<FuseHandle> handle;
      int error =
          s.self.files_.openHandle(s.session, path, true, access, kAttributeNormal | flags, handle);
      // The name appeared after the kernel looked it up: without O_EXCL the
      // caller only wants it open.
      if (error == -EEXIST && !(fi->flags & O_EXCL)) {
        error = s.self.files_.openHandle(s.session, path, false, access, flags, handle);
      }
      if (error != 0) {
        return error;
      }
      KitFileInformation information;
      if (int failed = openedFile(s, path, *handle, information)) {
        s.self.files_.closeHandle(std::move(handle));
        return failed;
      }
      fuse_entry_param entry = entryOf(s, parent, component, information);
      // An existing file's node (opened without O_EXCL) may have told the
      // kernel of it meanwhile.
      bool overtaken = s.nodes.toldCount(entry.ino) != named->told + 1;
      if (const struct stat opened = entry.attr;
          overtaken && askedLast(s, entry.ino, handle.get(), entry.attr, overtaken) != 0) {
        entry.attr = opened;
        overtaken = true;
      }
      s.nodes.opening(entry.ino);
      fi->fh = reinterpret_cast<std::uintptr_t>(handle.get());
      handle->node = entry.ino;
      fi->direct_io = information.fileId == 0 ? 1 : 0;
      fi->keep_cache = 0;
      s.nodes.readAhead().raiseOnce();
      if (fuse_reply_create(req, &entry, fi) == 0) {
        handle.release();
        stillOvertaken(s, entry.ino, overtaken);
      } else {
        // The kernel never saw the entry nor the handle: no release comes.
        FuseRequests::markAnswered();
        s.self.files_.closeHandle(std::move(handle));
        s.nodes.closed(entry.ino);
        s.nodes.forget(entry.ino, 1);
      }
      return 0;
    });
  }

  // An open answers with what the cluster says at that open: the kernel
  // looks again at the file's attributes after it, and keeps its pages while
  // their length and modification time are those it held. The open is of
  // the node's file, or of none: a name that leads to another file now opens
  // that one under its own node.
  static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    serve(req, [&](Served& s) {
      std::optional<OpenOfNode> counted;
      NamedOpen named;
      const int error = byName(
          s, ino,
          [&](const FuseNodes::Name& name) {
            if (!counted) counted.emplace(s.nodes, ino);
            return openByName(s, ino, fi, name, named);
          },
          [] { return kAskAgain; });
      if (error == kAskAgain && !s.nodes.nameOf(ino)) {
        counted.reset();
        return openNameless(s, ino, fi);
      }
      if (error != 0) {
        // The node lost its name, or renames here kept overtaking the open.
        return answeredStale(s, ino, error == kAskAgain ? -ESTALE : error);
      }
      std::unique_ptr<FuseHandle>& handle = named.handle;
      if (named.known && !named.takenOver) {
        struct stat now = s.self.modes_.statOf(named.opened);
        s.nodes.remember(ino, now, named.opened.fileId == 0, named.name.told);
      }
      // A name without a file id (a control file) reports a size that its
      // reads do not keep to: the kernel must not cut reads at it.
      fi->direct_io = s.nodes.zeroId(ino) ? 1 : 0;
      // Only the kernel knows which length and time it holds (it drops a
      // reply that another overtook, and may have taken one that was asked
      // before this open's): it looks at them again after this open, and
      // drops its pages itself where they changed. That look is answered
      // from the volume's cache, which holds this open's answer.
      fi->keep_cache = s.nodes.cacheSeconds() > 0 && named.known && !named.takenOver ? 1 : 0;
      fuse_lowlevel_notify_inval_inode(s.session, ino, -1, 0);
      // The kernel gives the file its read-ahead window once the open is
      // answered.
      s.nodes.readAhead().raiseOnce();
      handle->node = ino;
      return handOver(s, std::move(handle), fi, *counted);
    });
  }

  // An open by the node's name as `name` read it: the handle, and what the
  // volume told of the file it opened (`known`).
  struct NamedOpen {
    FuseNodes::Name name;
    std::unique_ptr<FuseHandle> handle;
    bool known = false;
    KitFileInformation opened;
    bool takenOver = false;
  };
  static int openByName(Served& s, fuse_ino_t ino, fuse_file_info* fi, const FuseNodes::Name& name,
                        NamedOpen& open) {
    open = NamedOpen{};
    open.name = name;
    if (int error = openNamed(s, ino, open.name, accessOf(fi->flags), attributeFlagsOf(fi->flags),
                              open.handle)) {
      return error;
    }
    open.known = openedFile(s, open.name.path, *open.handle, open.opened) == 0;
    return openedOnNode(s, ino, open.name, open.handle, open.known ? &open.opened : nullptr,
                        &open.takenOver);
  }

  // An open of a node that no name leads to (its own is gone, or its
  // folder's). The kernel's own open for an ioctl (a program's open always
  // has O_LARGEFILE) is answered as for a named node, without a handle in the
  // volume. Otherwise the node is stale to the first open of each thread
  // (`staleFor`: the kernel walks the path again at its retry), and then
  // opens the file held open on it, or stays stale.
  static int openNameless(Served& s, fuse_ino_t ino, fuse_file_info* fi) {
    if (fi->flags == O_RDONLY) {
      auto detached = std::make_unique<FuseHandle>(nullptr, nullptr);
      fi->fh = reinterpret_cast<std::uintptr_t>(detached.get());
      if (fuse_reply_open(s.request, fi) == 0) {
        detached.release();
      }
      return 0;
    }
    if (staleFor(s, ino)) {
      return -ESTALE;
    }
    return openHeld(s, ino, fi);
  }

  // Whether an open of the node, which has no name, answers ESTALE: the
  // first of each of the kernel's threads does (`FuseNodes::staleOpen`), and
  // the kernel drops first an entry of the name that it may still hold, so
  // that the thread's retry either looks the name up again or comes through
  // the node itself. A kernel that holds no such entry says so (ENOENT).
  static bool staleFor(Served& s, fuse_ino_t ino) {
    const FuseNodes::StaleOpen stale = s.nodes.staleOpen(ino, FuseRequests::issuer().value_or(0));
    if (stale.kept) {
      const std::string name = toNarrow(stale.kept->name);
      fuse_lowlevel_notify_inval_entry(s.session, stale.kept->parent, name.c_str(), name.size());
    }
    return stale.first;
  }

  // An open's ESTALE for a node that lost its name as it was opened counts
  // as the thread's first (`staleFor`).
  static int answeredStale(Served& s, fuse_ino_t ino, int error) {
    if (error == -ESTALE) {
      staleFor(s, ino);
    }
    return error;
  }

  // An open that comes through a node that no name leads to any more,
  // removed or replaced while this mount holds it open (/proc/<pid>/fd, whose
  // link leads to the node itself): the volume finds files by name, so the
  // new handle shares the volume's handle of one that the file is open with,
  // and the file is what the node last told. Its pages are read afresh:
  // another client that holds the file may have written it. A node whose
  // file nothing here holds open is stale.
  static int openHeld(Served& s, fuse_ino_t ino, fuse_file_info* fi) {
    OpenOfNode counted(s.nodes, ino);
    std::unique_ptr<FuseHandle> handle;
    if (int error = s.self.files_.shareHandle(s.session, ino, accessOf(fi->flags), handle)) {
      return error;
    }
    fi->direct_io = s.nodes.zeroId(ino) ? 1 : 0;
    fi->keep_cache = 0;
    return handOver(s, std::move(handle), fi, counted);
  }

  // A read's reply may go out of the thread's splice pipe, with the
  // reader's whole blocks in it by reference (see FuseReadReply).
  static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    serve(req, [&](Served& s) {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      auto length = static_cast<std::uint32_t>(std::min<size_t>(size, kMaxRequestBytes));
      FuseReadReply reply(length);
      std::uint32_t done = 0;
      if (int error = s.self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnReadFile,
                                             handle->file, static_cast<std::int64_t>(offset),
                                             static_cast<void*>(reply.buffer()), length, done)) {
        return error;
      }
      reply.send(req, std::min(done, length));
      return 0;
    });
  }

  static void write(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset,
                    fuse_file_info* fi) {
    serve(req, [&](Served& s) {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      auto length = static_cast<std::uint32_t>(std::min<size_t>(size, kMaxRequestBytes));
      std::uint32_t done = 0;
      if (int error = s.self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnWriteFile,
                                             handle->file, static_cast<std::int64_t>(offset),
                                             static_cast<const void*>(buffer), length, done)) {
        return error;
      }
      done = std::min(done, length);
      s.nodes.noteSize(ino, static_cast<std::int64_t>(offset) + done, false);
      if ((fi->flags & O_DIRECT) != 0 && done > 0) {
        // The kernel leaves its pages of a direct write's range alone, and
        // buffered reads may have filled them with the old data while the
        // write was under way: they go before the write returns (waiting
        // for the reads still filling them).
        fuse_lowlevel_notify_inval_inode(s.session, ino, offset, done);
      }
      fuse_reply_write(req, done);
      return 0;
    });
  }

  // close(2) of a descriptor: the handle's cleanup, which starts the file's
  // write-back (or waits for it, as the volume decides) and fails as the
  // close should. Every close of a duplicated descriptor comes here, and
  // lets go of the closing process's record locks on the file (the kernel
  // keeps none of them itself).
  static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    serve(req, [&](Served& s) {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      handle->cleanedUp = true;
      int error = s.self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnCleanupFile,
                                         handle->file, handle->info.get());
      if (s.locks) {
        const FuseRecordLocks::Owner owner{s.session, fi->lock_owner, false};
        s.self.recordLocks_.change(*handle, owner, std::nullopt, 0,
                                   FuseRecordLocks::kEndOfEveryFile, false);
      }
      fuse_reply_err(req, -error);
      return 0;
    });
  }

  static void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    serve(req, [&](Served& s) {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      int error =
          s.self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnFlushFile, handle->file);
      fuse_reply_err(req, -error);
      return 0;
    });
  }

  static void fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
    fsync(req, ino, datasync, fi);
  }

  static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    remove(req, parent, name, false);
  }
  static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    remove(req, parent, name, true);
  }

  // The name goes; a file still open here lives on in its node. The program
  // hears of it as soon as the name is gone: the handle that removed it is
  // closed after the answer, so that a walk that removes a tree does not wait
  // for each close.
  static void remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    serve(req, [&](Served& s) {
      std::u16string component, path;
      if (int error = pathIn(s, parent, name, component, path)) {
        return error;
      }
      return s.self.files_.removeName(s.session, path, directory, [&] {
        s.nodes.removeName(parent, component);
        fuse_reply_err(req, 0);
        FuseRequests::markAnswered();
      });
    });
  }

  static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                     const char* newName, unsigned int flags) {
    serve(req, [&](Served& s) {
      // Neither an exchange nor a refusal to replace has an event.
      if (flags != 0) {
        return -EINVAL;
      }
      std::u16string oldComponent, newComponent, oldPath, newPath;
      if (int error = pathIn(s, parent, name, oldComponent, oldPath)) {
        return error;
      }
      if (int error = pathIn(s, newParent, newName, newComponent, newPath)) {
        return error;
      }
      std::unique_ptr<FuseHandle> handle;
      if (int error =
              s.self.files_.openHandle(s.session, oldPath, false, kAccessDelete, 0, handle, true)) {
        return error;
      }
      int result = moveBelowItself(s.self, *handle, oldPath, newPath);
      if (result == 0) {
        RenameUnderWay renaming(s.nodes, {parent, oldComponent}, {newParent, newComponent});
        result = s.self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnRenameOrMoveFile,
                                        handle->file, newPath.c_str());
        // Before the handle's cleanup and close, which see the new name.
        if (result == 0) {
          s.self.files_.rename(oldPath, newPath);
          renaming.done();
        }
      }
      s.self.files_.closeHandle(std::move(handle));
      if (result != 0) {
        return result;
      }
      fuse_reply_err(req, 0);
      return 0;
    });
  }

  // A rename on this mount from before the volume's rename to after it
  // (`FuseNodes::renameBegins`), with the move once it was done.
  class RenameUnderWay {
   public:
    RenameUnderWay(FuseNodes& nodes, FuseNodes::Place from, FuseNodes::Place to)
        : nodes_(nodes), renaming_(nodes_.renameBegins(std::move(from), std::move(to))) {}
    ~RenameUnderWay() {
      if (!ended_) nodes_.renameEnds(renaming_, false);
    }
    RenameUnderWay(const RenameUnderWay&) = delete;
    RenameUnderWay& operator=(const RenameUnderWay&) = delete;
    void done() {
      ended_ = true;
      nodes_.renameEnds(renaming_, true);
    }

   private:
    FuseNodes& nodes_;
    const FuseNodes::Renaming renaming_;
    bool ended_ = false;
  };

  // -EINVAL when `oldName` is a directory and `newName` lies in it. The
  // kernel refuses that only for the spellings it sees: with case-insensitive
  // look-ups "\Q\q" is inside "\q". The directory's file id decides. As a
  // directory has one place in the tree, only the part of the new name as
  // deep as the old one can be the directory itself.
  static int moveBelowItself(FuseOperations& self, FuseHandle& source,
                             const std::u16string& oldName, const std::u16string& newName) {
    bool exists = false;
    KitFileInformation moved;
    if (int error = lookUp(self, oldName, source.info.get(), exists, moved)) {
      return error;
    }
    if (!exists || (moved.attributes & kAttributeDirectory) == 0 || moved.fileId == 0) {
      return 0;
    }
    std::size_t end = 0;
    for (char16_t c : oldName) {
      if (c == u'\\') {
        end = newName.find(u'\\', end + 1);
        if (end == std::u16string::npos) {
          return 0;
        }
      }
    }
    KitFileInformation ancestor;
    if (lookUp(self, newName.substr(0, end), nullptr, exists, ancestor) != 0 || !exists) {
      // What is missing, the move itself reports.
      return 0;
    }
    return ancestor.fileId == moved.fileId ? -EINVAL : 0;
  }

  // The handle and the range of a lock request: the kernel's range from the
  // start of the file, a length of 0 reaching the end of every file.
  static int lockRequestOf(fuse_file_info* fi, const struct flock& lock, FuseHandle*& handle,
                           std::uint64_t& start, std::uint64_t& end) {
    handle = handleOf(fi);
    if (handle == nullptr) {
      return -EBADF;
    }
    if (lock.l_whence != SEEK_SET || lock.l_start < 0 || lock.l_len < 0) {
      return -EINVAL;
    }
    start = static_cast<std::uint64_t>(lock.l_start);
    end = lock.l_len == 0 ? FuseRecordLocks::kEndOfEveryFile
                          : start + static_cast<std::uint64_t>(lock.l_len);
    return end <= start ? -EINVAL : 0;
  }

  // What the kernel cached of the file may be older than a lock just
  // granted: another client may have written it before letting the lock go.
  static void lockGranted(Served& s, fuse_ino_t ino) {
    fuse_lowlevel_notify_inval_inode(s.session, ino, 0, 0);
  }

  static void getlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock) {
    serve(req, [&](Served& s) {
      FuseHandle* handle = nullptr;
      std::uint64_t start = 0, end = 0;
      if (int error = lockRequestOf(fi, *lock, handle, start, end)) {
        return error;
      }
      if (lock->l_type != F_RDLCK && lock->l_type != F_WRLCK) {
        return -EINVAL;
      }
      const FuseRecordLocks::Owner owner{s.session, fi->lock_owner, false};
      struct flock answer = *lock;
      awaitEarlierReceipts(s);
      if (int error = s.self.recordLocks_.test(
              *handle, owner, RecordLock{start, end, lock->l_type == F_WRLCK}, answer)) {
        return error;
      }
      fuse_reply_lock(req, &answer);
      return 0;
    });
  }

  static void setlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock,
                    int sleep) {
    serve(req, [&](Served& s) {
      FuseHandle* handle = nullptr;
      std::uint64_t start = 0, end = 0;
      if (int error = lockRequestOf(fi, *lock, handle, start, end)) {
        return error;
      }
      const FuseRecordLocks::Owner owner{s.session, fi->lock_owner, false};
      std::optional<RecordLock> wanted;
      if (lock->l_type == F_RDLCK || lock->l_type == F_WRLCK) {
        wanted = RecordLock{start, end, lock->l_type == F_WRLCK};
      } else if (lock->l_type != F_UNLCK) {
        return -EINVAL;
      }
      awaitEarlierReceipts(s);
      int error = s.self.recordLocks_.change(*handle, owner, wanted, start, end, sleep != 0);
      if (error == 0 && wanted) {
        lockGranted(s, ino);
      }
      fuse_reply_err(req, -error);
      return 0;
    });
  }

  // flock(2): a whole-file range of the open file's own.
  static void flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
    serve(req, [&](Served& s) {
      FuseHandle* handle = handleOf(fi);
      if (handle == nullptr) {
        return -EBADF;
      }
      const FuseRecordLocks::Owner owner{s.session, fi->lock_owner, true};
      std::optional<RecordLock> wanted;
      switch (op & ~LOCK_NB) {
        case LOCK_UN:
          break;
        case LOCK_SH:
        case LOCK_EX:
          wanted = RecordLock{0, FuseRecordLocks::kEndOfEveryFile, (op & LOCK_EX) != 0};
          break;
        default:
          return -EINVAL;
      }
      awaitEarlierReceipts(s);
      int error =
          s.self.recordLocks_.change(*handle, owner, wanted, 0, FuseRecordLocks::kEndOfEveryFile,
                                     wanted && (op & LOCK_NB) == 0);
      if (error == 0 && wanted) {
        lockGranted(s, ino);
      }
      fuse_reply_err(req, -error);
      return 0;
    });
  }

  // What the volume has no event for: links, extended attributes and space
  // reservation, with the errnos of `FuseModePolicy`.
  static void symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    fuse_reply_err(req, FuseModePolicy::kLinkError);
  }
  static void link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    fuse_reply_err(req, FuseModePolicy::kLinkError);
  }
  static void fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
    fuse_reply_err(req, FuseModePolicy::kAllocateError);
  }
  static void setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
    fuse_reply_err(req, FuseModePolicy::kExtendedAttributeError);
  }
  static void getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) {
    fuse_reply_err(req, FuseModePolicy::kExtendedAttributeError);
  }
  static void listxattr(fuse_req_t req, fuse_ino_t, size_t) {
    fuse_reply_err(req, FuseModePolicy::kExtendedAttributeError);
  }
  static void removexattr(fuse_req_t req, fuse_ino_t, const char*) {
    fuse_reply_err(req, FuseModePolicy::kExtendedAttributeError);
  }
};

FuseOperations::FuseOperations(FuseRequests& requests, FuseOpenFiles& files,
                               FuseRecordLocks& recordLocks)
    : requests_(requests),
      files_(files),
      recordLocks_(recordLocks),
      modes_(requests, ::getuid(), ::getgid()) {}

bool FuseOperations::leadsElsewhere(FuseNodes& nodes, std::uint64_t node,
                                    const std::u16string& path) {
  bool exists = false;
  KitFileInformation information;
  if (Callbacks::lookUp(*this, path, nullptr, exists, information) != 0) {
    return false;
  }
  if (!exists) {
    return true;
  }
  const struct stat st = modes_.statOf(information);
  return !nodes.holds(node, st, information.fileId == 0);
}

bool FuseOperations::checkName(FuseNodes& nodes, std::uint64_t node) {
  std::optional<FuseNodes::Name> name = nodes.nameOf(node);
  return name && leadsElsewhere(nodes, node, name->path) &&
         Callbacks::nameGone(*this, nodes, node, *name);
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
