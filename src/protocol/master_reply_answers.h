// The reply forms whose version 0 carries a status and whose one answer comes
// as version 1: any other version is confirmed as the answer, and fails with
// "expected packet version 1, got <version>" (where
// MasterReply::readAnswerVersion takes it for the status form). The message
// ID, which every form carries first, is read and dropped.

#pragma once

#include <cstdint>

#include "protocol/master_reply.h"

// Version 0: VyrError with its status, whatever its value.
template <typename... Ts>
void readStatusOrAnswer(const MasterReply& reply, Ts&... fields) {
  if (reply.version() == 0) {
    reply.raiseStatus();
  }
  std::uint32_t messageId = 0;
  reply.readVersion(1, messageId, fields...);
}

// Version 0: VyrDetailedError with its status and texts, whatever the status.
template <typename... Ts>
void readStatusWithTextsOrAnswer(const MasterReply& reply, Ts&... fields) {
  if (reply.version() == 0) {
    reply.raiseStatusWithTexts();
  }
  std::uint32_t messageId = 0;
  reply.readVersion(1, messageId, fields...);
}
