// The callbacks of `FuseOperations`, one family to a source file:
//   fuse_operations.cc             serving a request, look-ups by name, the
//                                  session's start and end, and what the
//                                  volume has no event for;
//   fuse_operations_attributes.cc  look-ups, getattr and setattr;
//   fuse_operations_files.cc       opens and creates, data, close, release
//                                  and record locks;
//   fuse_operations_namespace.cc   mkdir, mknod, unlink, rmdir and rename;
//   fuse_operations_listings.cc    opendir and listings, and the listings
//                                  ahead of look-ups.
// Every request that reads a path holds its names (`FuseNodes::Hold`) from
// reading it until the kernel has its answer, and hands the cluster's
// answers to the nodes, which decide what they mean. A thread holds one
// hold at a time: a helper that works on a request's path takes the name
// that the request holds.
//
// Private to the FUSE backend: only its callbacks' sources include it.

#pragma once

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/logger.h"
#include "kit/fuse_handle.h"
#include "kit/fuse_nodes.h"
#include "kit/fuse_operations.h"
#include "kit/fuse_requests.h"
#include "kit/kit_file_information.h"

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

  // How often a reply that the kernel applies unchecked is asked again while
  // other replies of the node's attributes overtake it.
  static constexpr int kMostAsks = 4;

  // --- Serving (fuse_operations.cc).

  static FuseHandle* anyHandleOf(const fuse_file_info* fi) {
    return fi ? reinterpret_cast<FuseHandle*>(static_cast<std::uintptr_t>(fi->fh)) : nullptr;
  }
  // The request's handle of an open file; a detached one serves nothing.
  static FuseHandle* handleOf(const fuse_file_info* fi) {
    FuseHandle* handle = anyHandleOf(fi);
    return handle && !handle->detached() ? handle : nullptr;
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

  // The holds of a request (`FuseNodes::holdNode`, `holdName`,
  // `holdRename`); where a folder on the way has no name, it is looked for at
  // its former name first (`refound`).
  static FuseNodes::Hold holdNode(Served& s, fuse_ino_t node);
  static FuseNodes::Hold holdName(Served& s, fuse_ino_t folder, std::u16string_view name,
                                  bool changes);
  static FuseNodes::Hold holdRename(Served& s, const FuseNodes::Place& from,
                                    const FuseNodes::Place& to);
  // The component of a kernel's name and the hold of its path in `parent`
  // (`changes`: the node at it exclusively); ENOENT where a folder on the
  // way has no name.
  static int heldName(Served& s, fuse_ino_t parent, const char* name, bool changes,
                      std::u16string& component, FuseNodes::Hold& hold);
  // A folder on the node's way that has no name (another client moved it,
  // or removed it) is asked for at its former name: found there (moved back,
  // the same folder), it has that name again; whether one was.
  static bool refound(Served& s, fuse_ino_t node);

  // The kit's name of one name the kernel hands over; 0 or a negative errno.
  static int kitComponent(const char* name, std::u16string& component);

  // What the volume reports of a name: 0 with `exists`, or a negative errno.
  static int lookUp(FuseOperations& self, const std::u16string& path, CBHandleInfo* handle,
                    bool& exists, KitFileInformation& i);
  // What the volume found at a path, as the nodes take it.
  struct Found {
    bool exists = false;
    struct stat st {};
    bool zeroId = false;
    // The file found, or null for none.
    const struct stat* file() const { return exists ? &st : nullptr; }
  };
  static int lookUpFound(FuseOperations& self, const std::u16string& path, Found& found);

  // The entry of `name` in `parent`, counting its look-up; `asked` as for
  // `FuseNodes::found` (no node, 0, where the answer says nothing of it).
  static fuse_entry_param entryOf(Served& s, fuse_ino_t parent, const std::u16string& name,
                                  const KitFileInformation& information,
                                  const std::u16string* asked = nullptr);
  // Replies with the entry of `name` in `parent`, counting its look-up.
  static int replyEntry(Served& s, fuse_ino_t parent, const std::u16string& name,
                        const KitFileInformation& information);
  static int replyEntry(Served& s, const fuse_entry_param& entry);
  // The entry of the name `component` in `parent`, whose path the request
  // holds, as the volume reports it now, counting its look-up: what a
  // look-up answers, and a listing with each of its names.
  static int lookedUpEntry(Served& s, fuse_ino_t parent, const std::u16string& path,
                           const std::u16string& component, fuse_entry_param& entry);
  // What the file that `handle` was just created or opened on is, for the
  // entry that the request answers with.
  static int openedFile(Served& s, const std::u16string& path, const FuseHandle& handle,
                        KitFileInformation& information);
  // The cluster found nothing at the held `name`, or another file
  // (`found`): the name is gone, or a folder on its way is, which another
  // client moved or removed (each folder up to the one still there is
  // asked): that one loses its name (`FuseNodes::lostName`); whether it did.
  // `answering`: the node whose attributes the request answers with (then
  // told to the kernel by that answer alone).
  static bool nameGone(FuseOperations& self, FuseNodes& nodes, const FuseNodes::Name& name,
                       const Found& found, std::uint64_t answering = 0);

  static void init(void* userdata, fuse_conn_info* conn);
  static void destroy(void* userdata);
  static void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count);
  static void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets);
  static void statfs(fuse_req_t req, fuse_ino_t);
  static void symlink(fuse_req_t req, const char*, fuse_ino_t, const char*);
  static void link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*);
  static void fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*);
  static void setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int);
  static void getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t);
  static void listxattr(fuse_req_t req, fuse_ino_t, size_t);
  static void removexattr(fuse_req_t req, fuse_ino_t, const char*);

  // --- Look-ups and attributes (fuse_operations_attributes.cc).

  static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  // A look-up that is the kernel's retry of the calling thread's open
  // answered ESTALE: the entry of the file kept for that retry, or opened
  // for it now (`FuseRetryOpens`); false where it is none (the look-up goes
  // on as any other).
  static bool retryEntry(Served& s, fuse_ino_t parent, const std::u16string& path,
                         const std::u16string& component, fuse_entry_param& entry);
  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                      fuse_file_info* fi);
  // The node's attributes as its held `name` reports them now (no name: the
  // node has none); `overtaken` as for `FuseNodes::remember`.
  static int attributesNow(Served& s, fuse_ino_t ino, const FuseNodes::Name* name,
                           FuseHandle* handle, struct stat& st, bool* overtaken = nullptr);
  // What the file that `handle` was opened on is now (ENOENT: a handle
  // without a file).
  static int askOpenFile(Served& s, FuseHandle& handle, KitFileInformation& i);
  // The attributes of the file that `handle`, or else a handle that the
  // node's file is open with, was opened on; ENOENT when there is none, or
  // the error of the volume's answer.
  static int heldAttributes(Served& s, fuse_ino_t ino, FuseHandle* handle, struct stat& st,
                            bool* overtaken);
  // Runs `body` on the request's handle, or inside a handle opened for it by
  // the held `name` with `access` when the request came without one (see
  // setattr).
  template <typename Body>
  static int onHandle(Served& s, fuse_ino_t ino, const FuseNodes::Name* name, fuse_file_info* fi,
                      std::uint32_t access, bool heldFirst, Body body);
  // Attributes for a reply that the kernel applies whatever it holds (a
  // setattr's, a create's of an existing file): while another reply of the
  // node's attributes went out as they were asked (`overtaken`), they may be
  // older than what the kernel took last, and are asked again.
  static int askedLast(Served& s, fuse_ino_t ino, const FuseNodes::Name* name, FuseHandle* handle,
                       struct stat& st, bool& overtaken);
  // After such a reply: still overtaken, the kernel asks again at its next
  // look.
  static void stillOvertaken(Served& s, fuse_ino_t ino, bool overtaken);

  // --- Opens, data, close and release (fuse_operations_files.cc).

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
                      OpenOfNode& counted);
  // Opens a handle on the node's file or directory by the held `name` that
  // leads to it; `ownRequest` as for `FuseOpenFiles::openHandle`. A name
  // that the volume finds gone is the node's no more (ESTALE: the kernel
  // looks it up again).
  static int openNamed(Served& s, const FuseNodes::Name& name, std::uint32_t access,
                       std::uint32_t attributes, std::unique_ptr<FuseHandle>& handle,
                       bool ownRequest = false);
  // After a handle was opened on the node's held `name` (on the file
  // `opened`, where the volume told): whether it is open on the node's file;
  // else the node loses the name (ESTALE: the kernel looks it up again), and
  // the caller closes the handle or keeps it for the retry.
  static int openedOnNode(Served& s, const FuseNodes::Name& name, const KitFileInformation* opened);
  // The calling thread's open was answered ESTALE: its retry by `path` opens
  // with `handle` (of the file found at the name, `opened`), or, without
  // one, its look-up opens the name (`FuseRetryOpens`).
  static void retryWith(Served& s, const std::u16string& path, fuse_file_info* fi,
                        std::unique_ptr<FuseHandle> handle, const KitFileInformation& opened);
  // The kernel's retry of the thread's open answered ESTALE, through the
  // node that its look-up gave the file kept for it: opens with that file's
  // handle (`kept`).
  static int openKept(Served& s, fuse_ino_t ino, fuse_file_info* fi, bool& kept);
  static void closeAll(Served& s, FuseRetryOpens::Handles handles);

  static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static int openNameless(Served& s, fuse_ino_t ino, fuse_file_info* fi);
  static int openHeld(Served& s, fuse_ino_t ino, fuse_file_info* fi);
  static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t,
                     fuse_file_info* fi);
  static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi);
  static void write(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset,
                    fuse_file_info* fi);
  static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
  static void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi);
  static void fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
  static void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void getlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock);
  static void setlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock,
                    int sleep);
  static void flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op);

  // --- Namespace changes (fuse_operations_namespace.cc).

  static int make(Served& s, fuse_ino_t parent, const char* name, bool directory);
  static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t);
  static void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t);
  static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory);
  static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                     const char* newName, unsigned int flags);
  static int moveBelowItself(FuseOperations& self, FuseHandle& source,
                             const std::u16string& oldName, const std::u16string& newName);

  // --- Listings (fuse_operations_listings.cc).

  static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                      fuse_file_info* fi);
  static void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          fuse_file_info* fi);
  // Lists the directory through `handle` into its listing.
  static int list(Served& s, FuseHandle& handle);
  // The kernel reads a directory's names from `offset` on, with `plus`
  // their entries too.
  static void readNames(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                        fuse_file_info* fi, bool plus);
  // Fills `buffer` with the listing's names from `offset` on, as many as
  // fit, with `plus` their entries too, looked up in the held `folder`;
  // `counted` gets the nodes given.
  static void fillNames(Served& s, const FuseHandle& handle, fuse_ino_t ino,
                        const FuseNodes::Name* folder, off_t offset, bool plus,
                        std::vector<char>& buffer, std::size_t& used,
                        std::vector<fuse_ino_t>& counted);
  // Lists the directory `directory`, at the held `path`, through the volume
  // ahead of the look-ups of its names (`FuseListingAhead`).
  static void listAhead(Served& s, fuse_ino_t directory, const std::u16string& path);
};
