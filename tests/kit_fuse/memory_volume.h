// A small volume for the FUSE backend's tests: an in-memory tree behind the
// kit's events, and a log of the events as they arrived.
//
// It keeps its state in the kit's objects the way a volume does: the first
// open of a name stores a file number in the `CBFileInfo`'s user context and
// the last close clears it; every handle gets a handle number in its
// `CBHandleInfo`. Log lines name them ("file=F hid=H"), and events on a handle
// name the kit's current handle ("cur=H", "cur=-" without one) and the
// originator ("pid=P"), so a test sees which objects the backend handed over.
//
// Paths are the kit's ("\dir\name"). A name listed as a control file reports
// file id 0 and size 0 whatever its content. Any event can be made to fail once
// with an errno, or with one of the cluster's statuses as a handler's
// failure carries it; a name can be hidden from its next look-up; look-ups can be made
// to wait until a number of them are under way together. Open files keep
// their node: they are read and written after their name is removed or
// moved. Removal asks first whether a name may go (not a directory with
// entries, nor a name refused by the test). Byte-range locks, when asked
// for, are exact ranges owned by handles under the data service's rule for
// Windows locks (overlapping ranges collide unless both are shared or the new
// one is shared inside its own handle's exclusive one); a waiting lock waits
// until it is free, its request is interrupted or 20 s passed (then it
// fails); a close drops the handle's locks. A read may hand its bytes over
// by reference, as the data path's readers hand whole blocks.
//
// Thread-safe: `mutex_` guards everything; handlers run on FUSE's threads.

#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "core/read_references.h"
#include "core/status_table.h"
#include "core/text_conversion.h"
#include "kit/cbfs_connect.h"

namespace vyr_test {

class MemoryVolume {
 public:
  static constexpr FileTime kEpoch = 116444736000000000;
  static constexpr FileTime kSecond = 10000000;

  struct Node {
    bool directory = false;
    std::string data;
    std::int64_t fileId = 0;
    FileTime accessTime = kEpoch;
    FileTime writeTime = kEpoch;
    bool readOnly = false;

    // The attributes that the volume reports of the node.
    std::uint32_t attributes() const { return directory ? 0x10 : readOnly ? 0x01 : 0x80; }
  };

  MemoryVolume() { nodes_[u"\\"] = std::make_shared<Node>(Node{true, {}, 1}); }

  // --- Tree.
  void addDirectory(const std::u16string& path) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    nodes_[path] = std::make_shared<Node>(Node{true, {}, nextId_++});
  }
  // The id that the next node gets (the cluster may give a removed file's id
  // to another).
  void giveNextId(std::int64_t id) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    nextId_ = id;
  }
  std::int64_t idOf(const std::u16string& path) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return nodes_.at(path)->fileId;
  }
  void addFile(const std::u16string& path, std::string data) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    nodes_[path] = std::make_shared<Node>(Node{false, std::move(data), nextId_++});
  }
  // A second name of a node, as case-insensitive look-ups give one.
  void addAlias(const std::u16string& alias, const std::u16string& path) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    nodes_[alias] = nodes_.at(path);
  }
  void addControlFile(const std::u16string& path, std::string data) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    nodes_[path] = std::make_shared<Node>(Node{false, std::move(data), 0});
  }
  std::optional<Node> node(const std::u16string& path) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto found = nodes_.find(path);
    return found == nodes_.end() ? std::nullopt : std::optional<Node>(*found->second);
  }
  void setData(const std::u16string& path, std::string data) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    nodes_.at(path)->data = std::move(data);
  }
  // The name goes as another client would remove it; files open under it
  // keep their node.
  void removeName(const std::u16string& path) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    nodes_.erase(path);
  }
  // The names in the tree, in order.
  std::vector<std::u16string> names() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::vector<std::u16string> names;
    for (const auto& [name, node] : nodes_) {
      names.push_back(name);
    }
    return names;
  }

  // --- Behaviour.
  void failNext(const std::string& event, std::int32_t code) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    failures_.insert_or_assign(event, ECBFSConnectError(code));
  }
  // As the volume's handler frame fails a request with a status: its errno
  // and the status.
  void failNextWithStatus(const std::string& event, VyrStatus status) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    failures_.insert_or_assign(
        event, ECBFSConnectError(errnoOfStatus(status),
                                 "status " + std::to_string(static_cast<int>(status)), status));
  }
  void hideFromLookup(const std::u16string& path) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    hidden_.insert(path);
  }
  // Each look-up of a name that ends in "\waiter" waits until `count` of
  // them are inside the handler at once, or 20 s passed (then it fails).
  void gatherLookups(int count) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    gathering_ = count;
  }
  // OnCanFileBeDeleted answers no for the name, and OnDeleteFile refuses it
  // (access denied).
  void refuseDeletion(const std::u16string& path) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    undeletable_.insert(path);
  }
  // Runs inside the next OnReadFile, on the request's thread.
  void onRead(std::function<void(CBFSConnect*)> action) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    onRead_ = std::move(action);
  }
  // Runs inside the next OnSetFileAttributes, once it changed the file.
  void onSetAttributes(std::function<void()> action) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    onSetAttributes_ = std::move(action);
  }
  // The next look-up of `path` takes its answer and then waits, with the
  // answer, until `releaseHeldLookup` (or 20 s); `lookupHeld` waits until
  // one does (or `within`).
  void holdNextLookup(const std::u16string& path) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    holdLookupOf_ = path;
    lookupHeld_ = false;
  }
  bool lookupHeld(std::chrono::milliseconds within = std::chrono::seconds(20)) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!lookupHeld_) {
      if (heldChanged_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
        return false;
      }
    }
    return true;
  }
  void releaseHeldLookup() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    holdLookupOf_.reset();
    heldChanged_.notify_all();
  }
  // The next OnReadFile hands its bytes over by reference where the backend
  // lets it (`ReadReferences`), from `bytes`, which hold the file's data
  // and which only the reply keeps from then on.
  void lendNextRead(std::shared_ptr<const std::string> bytes) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    lent_ = std::move(bytes);
  }

  // --- Record.
  std::vector<std::string> log() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return log_;
  }
  // The lines that start with `prefix`.
  std::vector<std::string> logOf(const std::string& prefix) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::vector<std::string> lines;
    for (const std::string& line : log_) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  void clearLog() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    log_.clear();
  }
  std::uint32_t largestWrite() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return largestWrite_;
  }
  std::uint32_t largestRead() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return largestRead_;
  }
  int openFileObjects() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return static_cast<int>(files_.size());
  }
  // The locks held, as "path start-end ex|sh hid=H", and how many wait.
  std::vector<std::string> locks() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::vector<std::string> held;
    for (const Lock& each : locks_) {
      held.push_back(toNarrow(each.path) + " " + std::to_string(each.start) + "-" +
                     std::to_string(each.end) + (each.exclusive ? " ex" : " sh") +
                     " hid=" + std::to_string(each.handle));
    }
    return held;
  }
  int waitingLocks() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return waitingLocks_;
  }

  // The events; the byte-range lock events only with `rangeLocks`.
  CBFSConnectEvents events(bool rangeLocks = false) {
    CBFSConnectEvents e;
    e.OnCreateFile = [this](CBFSConnect* kit, const char16_t* name, std::uint32_t access,
                            std::uint32_t attributes, std::uint32_t share, CBFileInfo* file,
                            CBHandleInfo* handle) {
      MutexLock lock(mutex_);
      failIfAsked("OnCreateFile");
      std::u16string path = name;
      if (nodes_.count(path)) {
        throw ECBFSConnectError(EEXIST);
      }
      if (!nodes_.count(parentOf(path))) {
        throw ECBFSConnectError(ENOENT);
      }
      nodes_[path] = std::make_shared<Node>(Node{(attributes & 0x10) != 0, {}, nextId_++});
      attach(kit, "OnCreateFile", path, access, attributes, share, file, handle);
    };
    e.OnOpenFile = [this](CBFSConnect* kit, const char16_t* name, std::uint32_t access,
                          std::uint32_t attributes, std::uint32_t share, CBFileInfo* file,
                          CBHandleInfo* handle) {
      MutexLock lock(mutex_);
      failIfAsked("OnOpenFile");
      if (!nodes_.count(name)) {
        throw ECBFSConnectError(ENOENT);
      }
      // As the cluster's volume does: the handles of a file object are all
      // open on one file, and a name that leads to another one now needs
      // objects of its own.
      if (const auto* state = static_cast<const FileState*>(file->get_UserContext());
          state != nullptr && state->node != nodes_.at(name)) {
        throw ECBFSConnectError(ESTALE);
      }
      attach(kit, "OnOpenFile", name, access, attributes, share, file, handle);
    };
    e.OnGetFileInfo = [this](CBFSConnect* kit, const char16_t* name, bool& exists,
                             FileTime& creation, FileTime& access, FileTime& write,
                             FileTime& change, std::int64_t& endOfFile, std::int64_t& allocation,
                             std::int64_t& fileId, std::uint32_t& attributes, std::uint32_t& links,
                             std::u16string&, std::u16string*) {
      MutexLock lock(mutex_);
      failIfAsked("OnGetFileInfo");
      log_.push_back("OnGetFileInfo " + toNarrow(name) + current(kit));
      if (std::u16string_view(name).ends_with(u"\\waiter") && gathering_ > 0) {
        ++gathered_;
        allGathered_.notify_all();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (gathered_ < gathering_) {
          if (allGathered_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
            throw ECBFSConnectError(ETIMEDOUT);
          }
        }
      }
      auto found = nodes_.find(name);
      if (found == nodes_.end() || hidden_.erase(name) != 0) {
        return;
      }
      exists = true;
      tell(*found->second, creation, access, write, change, endOfFile, allocation, fileId,
           attributes, links);
      if (holdLookupOf_ == std::u16string(name) && !lookupHeld_) {
        lookupHeld_ = true;
        heldChanged_.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (holdLookupOf_ &&
               heldChanged_.wait_until(lock.native(), deadline) != std::cv_status::timeout) {
        }
      }
    };
    e.OnGetVolumeSize = [this](CBFSConnect*, std::int64_t& total, std::int64_t& available) {
      MutexLock lock(mutex_);
      failIfAsked("OnGetVolumeSize");
      total = 2147483648;
      available = 536870912;
    };
    e.OnEnumerateDirectory = [this](CBFSConnect* kit, CBFileInfo* directory, CBHandleInfo*,
                                    CBDirectoryEnumerationInfo* enumeration, const char16_t* mask,
                                    std::int32_t index, std::int32_t restart, bool& found,
                                    std::u16string& name, std::u16string&, FileTime& creation,
                                    FileTime& access, FileTime& write, FileTime&,
                                    std::int64_t& endOfFile, std::int64_t& allocation,
                                    std::int64_t& fileId, std::uint32_t& attributes) {
      MutexLock lock(mutex_);
      failIfAsked("OnEnumerateDirectory");
      std::u16string path = directory->get_FileName();
      auto* listing = static_cast<Listing*>(enumeration->get_UserContext());
      if (listing == nullptr) {
        listings_.push_back(std::make_unique<Listing>());
        listing = listings_.back().get();
        listing->names = {u".", u".."};
        std::u16string prefix = path == u"\\" ? path : path + u"\\";
        for (const auto& [child, node] : nodes_) {
          if (child.size() > prefix.size() && child.compare(0, prefix.size(), prefix) == 0 &&
              child.find(u'\\', prefix.size()) == std::u16string::npos && node->fileId != 0) {
            listing->names.push_back(child.substr(prefix.size()));
          }
        }
        enumeration->set_UserContext(listing);
      }
      log_.push_back("OnEnumerateDirectory " + toNarrow(path) + " mask=" + toNarrow(mask) +
                     " index=" + std::to_string(index) + " restart=" + std::to_string(restart) +
                     current(kit));
      if (listing->next >= listing->names.size()) {
        return;
      }
      name = listing->names[listing->next++];
      std::u16string child = name == u"."    ? path
                             : name == u".." ? parentOf(path)
                                             : (path == u"\\" ? path : path + u"\\") + name;
      const Node& node = *nodes_.at(child);
      found = true;
      creation = write = node.writeTime;
      access = node.accessTime;
      endOfFile = allocation = static_cast<std::int64_t>(node.data.size());
      fileId = node.fileId;
      attributes = node.attributes();
    };
    e.OnCloseDirectoryEnumeration = [this](CBFSConnect*, CBFileInfo* directory,
                                           CBDirectoryEnumerationInfo* enumeration) {
      MutexLock lock(mutex_);
      log_.push_back("OnCloseDirectoryEnumeration " + toNarrow(directory->get_FileName()));
      std::erase_if(listings_, [&](const std::unique_ptr<Listing>& listing) {
        return listing.get() == enumeration->get_UserContext();
      });
      enumeration->set_UserContext(nullptr);
    };
    // What the file that a handle was opened on is now, whatever its name
    // became.
    e.OnGetOpenFileInfo =
        [this](CBFSConnect*, CBFileInfo* file, CBHandleInfo*, FileTime& creation, FileTime& access,
               FileTime& write, FileTime& change, std::int64_t& endOfFile, std::int64_t& allocation,
               std::int64_t& fileId, std::uint32_t& attributes, std::uint32_t& links) {
          MutexLock lock(mutex_);
          failIfAsked("OnGetOpenFileInfo");
          tell(nodeOf(file), creation, access, write, change, endOfFile, allocation, fileId,
               attributes, links);
        };
    e.OnReadFile = [this](CBFSConnect* kit, CBFileInfo* file, std::int64_t position, void* buffer,
                          std::uint32_t length, std::uint32_t& done) {
      std::function<void(CBFSConnect*)> action;
      {
        MutexLock lock(mutex_);
        failIfAsked("OnReadFile");
        action = std::move(onRead_);
        onRead_ = nullptr;
        largestRead_ = std::max(largestRead_, length);
        log_.push_back("OnReadFile " + toNarrow(file->get_FileName()) +
                       " offset=" + std::to_string(position) + current(kit));
        const std::string& data = nodeOf(file).data;
        std::shared_ptr<const std::string> lent = std::move(lent_);
        lent_ = nullptr;
        if (position < static_cast<std::int64_t>(data.size())) {
          done = static_cast<std::uint32_t>(
              std::min<std::size_t>(length, data.size() - static_cast<std::size_t>(position)));
          auto* into = static_cast<std::uint8_t*>(buffer);
          ReadReferences* references = lent ? ReadReferences::over(into, done) : nullptr;
          if (references != nullptr) {
            const auto* from = reinterpret_cast<const std::uint8_t*>(lent->data()) + position;
            references->take(into, from, done, std::move(lent));
          } else {
            std::memcpy(buffer, data.data() + position, done);
          }
        }
      }
      if (action) {
        action(kit);
      }
    };
    e.OnWriteFile = [this](CBFSConnect* kit, CBFileInfo* file, std::int64_t position,
                           const void* buffer, std::uint32_t length, std::uint32_t& done) {
      MutexLock lock(mutex_);
      failIfAsked("OnWriteFile");
      largestWrite_ = std::max(largestWrite_, length);
      log_.push_back("OnWriteFile " + toNarrow(file->get_FileName()) +
                     " offset=" + std::to_string(position) + current(kit));
      std::string& data = nodeOf(file).data;
      auto end = static_cast<std::size_t>(position) + length;
      if (data.size() < end) {
        data.resize(end);
      }
      std::memcpy(data.data() + position, buffer, length);
      done = length;
    };
    e.OnFlushFile = [this](CBFSConnect* kit, CBFileInfo* file) {
      MutexLock lock(mutex_);
      failIfAsked("OnFlushFile");
      log_.push_back("OnFlushFile " + toNarrow(file->get_FileName()) + current(kit));
    };
    e.OnCleanupFile = [this](CBFSConnect* kit, CBFileInfo* file, CBHandleInfo* handle) {
      MutexLock lock(mutex_);
      failIfAsked("OnCleanupFile");
      log_.push_back("OnCleanupFile " + toNarrow(file->get_FileName()) + ids(file, handle) +
                     current(kit));
    };
    e.OnCloseFile = [this](CBFSConnect* kit, CBFileInfo* file, CBHandleInfo* handle) {
      MutexLock lock(mutex_);
      log_.push_back("OnCloseFile " + toNarrow(file->get_FileName()) + ids(file, handle) +
                     current(kit));
      auto handleNumber = reinterpret_cast<std::uintptr_t>(handle->get_UserContext());
      if (std::erase_if(locks_, [&](const Lock& held) { return held.handle == handleNumber; })) {
        locksChanged_.notify_all();
      }
      auto* state = static_cast<FileState*>(file->get_UserContext());
      if (--state->handles == 0) {
        file->set_UserContext(nullptr);
        std::erase_if(
            files_, [&](const std::unique_ptr<FileState>& owned) { return owned.get() == state; });
      }
    };
    e.OnSetEndOfFile = [this](CBFSConnect* kit, CBFileInfo* file, std::int64_t size) {
      MutexLock lock(mutex_);
      failIfAsked("OnSetEndOfFile");
      log_.push_back("OnSetEndOfFile " + toNarrow(file->get_FileName()) +
                     " size=" + std::to_string(size) + current(kit));
      nodeOf(file).data.resize(static_cast<std::size_t>(size));
    };
    e.OnSetFileAttributes = [this](CBFSConnect* kit, CBFileInfo* file, CBHandleInfo*,
                                   std::optional<FileTime> creation, std::optional<FileTime> access,
                                   std::optional<FileTime> write, std::optional<FileTime> change,
                                   std::uint32_t attributes) {
      MutexLock lock(mutex_);
      failIfAsked("OnSetFileAttributes");
      auto text = [](const std::optional<FileTime>& time) {
        return time ? std::to_string(*time) : std::string("-");
      };
      log_.push_back("OnSetFileAttributes " + toNarrow(file->get_FileName()) +
                     " crtime=" + text(creation) + " atime=" + text(access) +
                     " mtime=" + text(write) + " ctime=" + text(change) +
                     " attr=" + std::to_string(attributes) + current(kit));
      Node& node = nodeOf(file);
      node.accessTime = access.value_or(node.accessTime);
      node.writeTime = write.value_or(node.writeTime);
      if (attributes != 0) {
        node.readOnly = (attributes & 0x01) != 0;
      }
      if (std::function<void()> action = std::exchange(onSetAttributes_, nullptr)) {
        lock.unlock();
        action();
        return;
      }
    };
    e.OnMount = [this](CBFSConnect*) {
      MutexLock lock(mutex_);
      log_.push_back("OnMount");
    };
    e.OnUnmount = [this](CBFSConnect*) {
      MutexLock lock(mutex_);
      log_.push_back("OnUnmount");
    };
    e.OnIsDirectoryEmpty = [this](CBFSConnect* kit, CBFileInfo* directory, const char16_t* name,
                                  bool& empty) {
      MutexLock lock(mutex_);
      failIfAsked("OnIsDirectoryEmpty");
      log_.push_back("OnIsDirectoryEmpty " + toNarrow(name) + current(kit));
      empty = !hasChildren(directory->get_FileName());
    };
    e.OnCanFileBeDeleted = [this](CBFSConnect* kit, CBFileInfo* file, CBHandleInfo* handle,
                                  std::int32_t& canBeDeleted) {
      MutexLock lock(mutex_);
      failIfAsked("OnCanFileBeDeleted");
      std::u16string path = file->get_FileName();
      canBeDeleted = !undeletable_.count(path) && !hasChildren(path);
      log_.push_back("OnCanFileBeDeleted " + toNarrow(path) + ids(file, handle) + current(kit) +
                     " -> " + std::to_string(canBeDeleted));
    };
    e.OnDeleteFile = [this](CBFSConnect* kit, CBFileInfo* file) {
      MutexLock lock(mutex_);
      failIfAsked("OnDeleteFile");
      std::u16string path = file->get_FileName();
      log_.push_back("OnDeleteFile " + toNarrow(path) + current(kit));
      if (hasChildren(path)) {
        throw ECBFSConnectError(ENOTEMPTY);
      }
      if (undeletable_.count(path)) {
        throw ECBFSConnectError(EACCES);
      }
      if (nodes_.erase(path) == 0) {
        throw ECBFSConnectError(ENOENT);
      }
    };
    e.OnRenameOrMoveFile = [this](CBFSConnect* kit, CBFileInfo* file, const char16_t* newName) {
      MutexLock lock(mutex_);
      failIfAsked("OnRenameOrMoveFile");
      std::u16string from = file->get_FileName();
      std::u16string to = newName;
      log_.push_back("OnRenameOrMoveFile " + toNarrow(from) + " -> " + toNarrow(to) + current(kit));
      if (!nodes_.count(parentOf(to))) {
        throw ECBFSConnectError(EIO);
      }
      if (nodes_.count(to) && hasChildren(to)) {
        throw ECBFSConnectError(ENOTEMPTY);
      }
      nodes_.erase(to);
      std::vector<std::pair<std::u16string, std::shared_ptr<Node>>> moved;
      for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (it->first == from || it->first.starts_with(from + u"\\")) {
          moved.emplace_back(to + it->first.substr(from.size()), it->second);
          it = nodes_.erase(it);
        } else {
          ++it;
        }
      }
      nodes_.insert(moved.begin(), moved.end());
    };
    if (rangeLocks) {
      e.OnLockFile = [this](CBFSConnect* kit, CBFileInfo* file, CBHandleInfo* handle,
                            std::uint64_t offset, std::uint64_t length, std::int32_t exclusive,
                            std::int32_t failImmediately) {
        MutexLock lock(mutex_);
        failIfAsked("OnLockFile");
        Lock wanted{file->get_FileName(),
                    &nodeOf(file),
                    reinterpret_cast<std::uintptr_t>(handle->get_UserContext()),
                    offset,
                    offset + length,
                    exclusive != 0};
        log_.push_back("OnLockFile " + toNarrow(wanted.path) + " offset=" + std::to_string(offset) +
                       " length=" + std::to_string(length) + " ex=" + std::to_string(exclusive) +
                       " fail=" + std::to_string(failImmediately) + ids(file, handle) +
                       current(kit));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (conflicts(wanted)) {
          if (failImmediately) {
            throw ECBFSConnectError(EAGAIN);
          }
          ++waitingLocks_;
          locksChanged_.wait_for(lock.native(), std::chrono::milliseconds(20));
          --waitingLocks_;
          if (kit->requestInterrupted() || std::chrono::steady_clock::now() > deadline) {
            throw ECBFSConnectError(ETIMEDOUT);
          }
        }
        locks_.push_back(wanted);
      };
      e.OnUnlockFile = [this](CBFSConnect* kit, CBFileInfo* file, CBHandleInfo* handle,
                              std::uint64_t offset, std::uint64_t length) {
        MutexLock lock(mutex_);
        failIfAsked("OnUnlockFile");
        log_.push_back("OnUnlockFile " + toNarrow(file->get_FileName()) +
                       " offset=" + std::to_string(offset) + " length=" + std::to_string(length) +
                       ids(file, handle) + current(kit));
        auto number = reinterpret_cast<std::uintptr_t>(handle->get_UserContext());
        auto held = std::find_if(locks_.begin(), locks_.end(), [&](const Lock& each) {
          return each.handle == number && each.start == offset && each.end == offset + length;
        });
        if (held == locks_.end()) {
          throw ECBFSConnectError(ENOLCK);
        }
        locks_.erase(held);
        locksChanged_.notify_all();
      };
    }
    e.OnSetAllocationSize = [](auto...) {};
    e.OnSetValidDataLength = [](auto...) {};
    e.OnGetVolumeId = [](CBFSConnect*, std::uint32_t& id) { id = 1; };
    e.OnGetVolumeLabel = [](auto...) {};
    e.OnSetVolumeLabel = [](auto...) {};
    e.OnStorageEjected = [](auto...) {};
    return e;
  }

 private:
  // What a look-up, or a handle's question, tells of `node`.
  static void tell(const Node& node, FileTime& creation, FileTime& access, FileTime& write,
                   FileTime& change, std::int64_t& endOfFile, std::int64_t& allocation,
                   std::int64_t& fileId, std::uint32_t& attributes, std::uint32_t& links) {
    creation = node.writeTime;
    access = node.accessTime;
    write = node.writeTime;
    change = 0;
    endOfFile = node.fileId == 0 ? 0 : static_cast<std::int64_t>(node.data.size());
    allocation = endOfFile;
    fileId = node.fileId;
    attributes = node.attributes();
    links = 1;
  }

  struct FileState {
    int number = 0;
    int handles = 0;
    // The node the file was opened on, whatever its name has become.
    std::shared_ptr<Node> node;
  };
  struct Lock {
    std::u16string path;
    const Node* node;
    std::uintptr_t handle;
    std::uint64_t start;
    std::uint64_t end;
    bool exclusive;
  };
  struct Listing {
    std::vector<std::u16string> names;
    std::size_t next = 0;
  };

  static std::u16string parentOf(const std::u16string& path) {
    std::size_t slash = path.find_last_of(u'\\');
    return slash == 0 || slash == std::u16string::npos ? u"\\" : path.substr(0, slash);
  }

  Node& nodeOf(CBFileInfo* file) REQUIRES(mutex_) {
    return *static_cast<FileState*>(file->get_UserContext())->node;
  }

  bool hasChildren(const std::u16string& path) const REQUIRES(mutex_) {
    std::u16string prefix = path == u"\\" ? path : path + u"\\";
    auto next = nodes_.upper_bound(prefix);
    return next != nodes_.end() && next->first.starts_with(prefix);
  }

  // The data service's rule for Windows locks: a handle's own ranges
  // collide too, except a shared range inside its own exclusive one.
  bool conflicts(const Lock& wanted) const REQUIRES(mutex_) {
    return std::any_of(locks_.begin(), locks_.end(), [&](const Lock& held) {
      return held.node == wanted.node && held.start < wanted.end && wanted.start < held.end &&
             (held.exclusive || wanted.exclusive) &&
             !(held.handle == wanted.handle && held.exclusive && !wanted.exclusive);
    });
  }

  void failIfAsked(const std::string& event) REQUIRES(mutex_) {
    auto failure = failures_.find(event);
    if (failure != failures_.end()) {
      ECBFSConnectError error = failure->second;
      failures_.erase(failure);
      throw error;
    }
  }

  static std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
  }

  static std::string ids(CBFileInfo* file, CBHandleInfo* handle) {
    auto* state = static_cast<FileState*>(file->get_UserContext());
    return " file=" + std::to_string(state ? state->number : 0) +
           " hid=" + std::to_string(reinterpret_cast<std::uintptr_t>(handle->get_UserContext()));
  }

  // The kit's view of the request: its current handle and originator.
  static std::string current(CBFSConnect* kit) {
    CBHandleInfo* handle = kit->currentHandleInfo();
    std::optional<std::uint32_t> pid = kit->originatorProcessId();
    return std::string(" cur=") +
           (handle ? std::to_string(reinterpret_cast<std::uintptr_t>(handle->get_UserContext()))
                   : "-") +
           " pid=" + (pid ? std::to_string(*pid) : "-");
  }

  void attach(CBFSConnect* kit, const std::string& event, const std::u16string& path,
              std::uint32_t access, std::uint32_t attributes, std::uint32_t share, CBFileInfo* file,
              CBHandleInfo* handle) REQUIRES(mutex_) {
    auto* state = static_cast<FileState*>(file->get_UserContext());
    if (state == nullptr) {
      files_.push_back(std::make_unique<FileState>(FileState{++fileNumbers_, 0, nodes_.at(path)}));
      state = files_.back().get();
      file->set_UserContext(state);
    }
    ++state->handles;
    handle->set_UserContext(reinterpret_cast<void*>(static_cast<std::uintptr_t>(++handleNumbers_)));
    log_.push_back(event + " " + toNarrow(path) + " access=" + hex(access) +
                   " attr=" + hex(attributes) + " share=" + std::to_string(share) +
                   " disp=" + std::to_string(handle->get_CreateDisposition()) + " orig=" +
                   hex(handle->get_OriginalDesiredAccess()) + ids(file, handle) + current(kit));
  }

  mutable Mutex mutex_;
  std::condition_variable allGathered_;
  std::condition_variable locksChanged_;
  std::map<std::u16string, std::shared_ptr<Node>> nodes_ GUARDED_BY(mutex_);
  std::set<std::u16string> undeletable_ GUARDED_BY(mutex_);
  std::vector<Lock> locks_ GUARDED_BY(mutex_);
  int waitingLocks_ GUARDED_BY(mutex_) = 0;
  std::int64_t nextId_ GUARDED_BY(mutex_) = 100;
  std::map<std::string, ECBFSConnectError> failures_ GUARDED_BY(mutex_);
  std::set<std::u16string> hidden_ GUARDED_BY(mutex_);
  int gathering_ GUARDED_BY(mutex_) = 0;
  int gathered_ GUARDED_BY(mutex_) = 0;
  std::function<void(CBFSConnect*)> onRead_ GUARDED_BY(mutex_);
  std::function<void()> onSetAttributes_ GUARDED_BY(mutex_);
  std::optional<std::u16string> holdLookupOf_ GUARDED_BY(mutex_);
  bool lookupHeld_ GUARDED_BY(mutex_) = false;
  std::condition_variable heldChanged_;
  std::shared_ptr<const std::string> lent_ GUARDED_BY(mutex_);
  std::vector<std::string> log_ GUARDED_BY(mutex_);
  std::uint32_t largestWrite_ GUARDED_BY(mutex_) = 0;
  std::uint32_t largestRead_ GUARDED_BY(mutex_) = 0;
  std::vector<std::unique_ptr<FileState>> files_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<Listing>> listings_ GUARDED_BY(mutex_);
  int fileNumbers_ GUARDED_BY(mutex_) = 0;
  std::uintptr_t handleNumbers_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vyr_test
