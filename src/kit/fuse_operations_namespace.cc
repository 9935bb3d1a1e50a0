// mkdir, mknod, unlink, rmdir and rename.

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/kit_constants.h"
#include "kit/fuse_mode_policy.h"
#include "kit/fuse_open_files.h"
#include "kit/fuse_operations_callbacks.h"

using Callbacks = FuseOperations::Callbacks;

// A directory, or a regular file, is made and closed at the name, and
// answered with its entry.
int Callbacks::make(Served& s, fuse_ino_t parent, const char* name, bool directory) {
  std::u16string component;
  FuseNodes::Hold hold;
  if (int error = heldName(s, parent, name, false, component, hold)) {
    return error;
  }
  const std::u16string& path = hold.name().path;
  // A directory is opened for nothing but its making: a handle that may list
  // it would have the volume check that right first.
  std::unique_ptr<FuseHandle> handle;
  if (int error = s.self.files_.openHandle(
          s.session, path, true, directory ? 0 : kAccessFileGenericWrite,
          directory ? kAttributeDirectory : kAttributeNormal, handle, directory)) {
    return error;
  }
  KitFileInformation information;
  const int error = openedFile(s, path, *handle, information);
  const int closed = s.self.files_.closeHandle(std::move(handle));
  // A directory exists now, whatever its handle's closing says.
  if (error != 0 || (closed != 0 && !directory)) {
    return error != 0 ? error : closed;
  }
  return replyEntry(s, parent, component, information);
}

void Callbacks::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  serve(req, [&](Served& s) { return make(s, parent, name, true); });
}

// A regular file is made; nothing else has an event.
void Callbacks::mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  serve(req, [&](Served& s) {
    if (!S_ISREG(mode)) {
      return -FuseModePolicy::kSpecialFileError;
    }
    return make(s, parent, name, false);
  });
}

void Callbacks::unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove(req, parent, name, false);
}

void Callbacks::rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove(req, parent, name, true);
}

// The name goes; a file still open here lives on in its node. The program
// hears of it as soon as the name is gone: the handle that removed it is
// closed after the answer, so that a walk that removes a tree does not wait
// for each close, and the name is let go with the answer.
void Callbacks::remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
  serve(req, [&](Served& s) {
    std::u16string component;
    FuseNodes::Hold hold;
    if (int error = heldName(s, parent, name, true, component, hold)) {
      return error;
    }
    return s.self.files_.removeName(s.session, hold.name().path, directory, [&] {
      s.nodes.removeName(parent, component);
      fuse_reply_err(req, 0);
      FuseRequests::markAnswered();
      hold.release();
    });
  });
}

// One rename of the volume, holding both names from reading their paths
// until the kernel has its answer; the nodes follow it.
void Callbacks::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                       const char* newName, unsigned int flags) {
  serve(req, [&](Served& s) {
    // Neither an exchange nor a refusal to replace has an event.
    if (flags != 0) {
      return -EINVAL;
    }
    std::u16string oldComponent, newComponent;
    if (int error = kitComponent(name, oldComponent)) {
      return error;
    }
    if (int error = kitComponent(newName, newComponent)) {
      return error;
    }
    const FuseNodes::Place from{parent, oldComponent};
    const FuseNodes::Place to{newParent, newComponent};
    FuseNodes::Hold hold = holdRename(s, from, to);
    if (!hold) {
      return -ENOENT;
    }
    const std::u16string& oldPath = hold.name().path;
    const std::u16string& newPath = hold.second().path;
    std::unique_ptr<FuseHandle> handle;
    if (int error =
            s.self.files_.openHandle(s.session, oldPath, false, kAccessDelete, 0, handle, true)) {
      return error;
    }
    int result = moveBelowItself(s.self, *handle, oldPath, newPath);
    if (result == 0) {
      result = s.self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnRenameOrMoveFile,
                                      handle->file, newPath.c_str());
      // Before the handle's cleanup and close, which see the new name.
      if (result == 0) {
        s.self.files_.rename(oldPath, newPath);
        s.nodes.renamed(from, to);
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

// -EINVAL when `oldName` is a directory and `newName` lies in it. The kernel
// refuses that only for the spellings it sees: with case-insensitive
// look-ups "\Q\q" is inside "\q". The directory's file id decides. As a
// directory has one place in the tree, only the part of the new name as deep
// as the old one can be the directory itself.
int Callbacks::moveBelowItself(FuseOperations& self, FuseHandle& source,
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
