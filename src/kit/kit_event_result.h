// How a request raised as a kit event ended: the errno the kit completes it
// with (0 for success), the failure's text and, when it failed with one, the
// cluster's status.
//
// Every backend raises events through `callKitEvent`, so that no exception of
// a handler ever reaches a backend's thread: an `ECBFSConnectError` gives its
// code and text, anything else `kEventInternalError`.

#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "kit/cbfs_connect_events.h"
#include "kit/ecbfs_connect_error.h"

struct KitEventResult {
  std::int32_t code = 0;
  std::string text;
  std::optional<VyrStatus> status;
  // False when the event had no handler and nothing was called.
  bool handled = true;

  bool ok() const { return handled && code == 0; }
};

template <typename Handler, typename... Args>
KitEventResult callKitEvent(const Handler& handler, Args&&... args) {
  KitEventResult result;
  if (!handler) {
    result.handled = false;
    return result;
  }
  try {
    handler(std::forward<Args>(args)...);
  } catch (const ECBFSConnectError& e) {
    result.code = e.code();
    result.text = e.message();
    result.status = e.status();
  } catch (const std::exception& e) {
    result.code = kEventInternalError;
    result.text = e.what();
  } catch (...) {
    result.code = kEventInternalError;
  }
  return result;
}
