// The frame that every logged operation of the metadata service shares, and
// the small helpers its source files have in common. Internal to the
// metadata service's sources.

#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "core/vyr_status.h"
#include "fileservices/replay_log_entry.h"
#include "protocol/serialization_records.h"

namespace metadata_frame {

// Runs a logged operation's body: the entry records OK when the body
// returns and the status of a VyrError that leaves it; any other failure
// leaves the entry to record EXCEPTION.
template <typename Body>
auto logged(ReplayLogEntry& entry, Body&& body) -> decltype(body()) {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      entry.finishOk();
    } else {
      auto result = body();
      entry.finishOk();
      return result;
    }
  } catch (const VyrError& e) {
    entry.finishWithError(e.status());
    throw;
  }
}

// As `logged`, for a body that answers with a status (its `status`) rather
// than raising it: the entry records OK or that status.
template <typename Body>
auto loggedAnswer(ReplayLogEntry& entry, Body&& body) -> decltype(body()) {
  try {
    auto answer = body();
    if (answer.status == VyrStatus::kOk) {
      entry.finishOk();
    } else {
      entry.finishWithError(answer.status);
    }
    return answer;
  } catch (const VyrError& e) {
    entry.finishWithError(e.status());
    throw;
  }
}

// Runs one master request; a status 3 (the node is gone) first drops what is
// cached of the node.
template <typename Request, typename Invalidate>
auto invalidatingOnMissing(Request&& request, Invalidate&& invalidate) -> decltype(request()) {
  try {
    return request();
  } catch (const VyrError& e) {
    if (e.status() == VyrStatus::kNoSuchFileOrDirectory) {
      invalidate();
    }
    throw;
  }
}

using LengthBounds = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// The length raised to the first bound listed for the inode.
inline void raiseLength(std::uint32_t inode, Attributes& attributes, const LengthBounds& bounds) {
  for (const auto& [boundInode, bound] : bounds) {
    if (boundInode == inode) {
      attributes.length = std::max(attributes.length, bound);
      return;
    }
  }
}

}  // namespace metadata_frame
