// Decoding one reply of the master catalogue, in the order every message
// follows:
//   1. for the forms told apart by version, read the version (`version()`);
//   2. compare the reply's type with the expected type;
//   3. confirm the chosen version (0 for a versioned reply that is always the
//      status form);
//   4. read the fields of that form, insisting on consuming the packet;
//   5. react as the reply form says.
// `read` and `readVersion` run steps 2 to 4; the status helpers run steps 2 to
// 5 for the status forms. Every decoding failure is an
// IncorrectDeserializationException; the status forms raise the plain values
// VyrError and VyrDetailedError.
//
// A MasterReply views the caller's packet, which must outlive it. It is used
// on the calling thread only.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/vyr_status.h"
#include "protocol/packet_header.h"
#include "protocol/packet_serialization.h"

class MasterReply {
 public:
  // `name` is the reply's full name as the type failure shows it, such as
  // "matocl::access".
  MasterReply(std::span<const std::uint8_t> packet, std::uint32_t expectedType,
              std::string_view name)
      : packet_(packet), expectedType_(expectedType), name_(name) {}

  // Step 1: the version word (the reply must hold at least 12 bytes).
  std::uint32_t version() const { return getPacketVersion(packet_); }

  // Whether an unversioned reply that may carry either form has the status
  // form: a header length below 6, which is room for the message ID and the
  // status only.
  bool hasStatusLength() const;

  // Step 2: fails with "unexpected packet type #<type> while trying to
  // deserialize <name> (#<expected type>)".
  void checkType() const;

  // Steps 2 and 4: every field after the header (and after the version word
  // of a versioned type), the message ID first where the reply has one. For
  // unversioned replies and for versioned ones whose version needs no check.
  template <typename... Ts>
  void read(Ts&... fields) const {
    checkType();
    deserializePacket(packet_, fields...);
  }

  // Steps 2 to 4 for a versioned reply confirmed as `expectedVersion`
  // ("expected packet version <expected>, got <version>" otherwise).
  template <typename... Ts>
  void readVersion(std::uint32_t expectedVersion, Ts&... fields) const {
    checkType();
    verifyPacketVersion(packet_, expectedVersion);
    deserializePacket(packet_, fields...);
  }

  // Status or answer, by length: the status form raises VyrError whatever its
  // status; any longer reply is the answer, read as `read` does.
  template <typename... Ts>
  void readAnswerByLength(Ts&... fields) const {
    if (hasStatusLength()) {
      raiseStatus();
    }
    read(fields...);
  }

  // Status or answer, by version, where the answer has one version: that
  // version is read as `readVersion` does; any other is the status form,
  // confirmed as version 0, which raises VyrError whatever its status.
  template <typename... Ts>
  void readAnswerElseStatus(std::uint32_t answerVersion, Ts&... fields) const {
    if (version() != answerVersion) {
      raiseStatus();
    }
    readVersion(answerVersion, fields...);
  }

  // Status or answer, by version, the other way round: version 0 is the
  // status form, which raises VyrError whatever its status; any other version
  // is the answer, confirmed as `answerVersion` ("expected packet version 1,
  // got 2").
  template <typename... Ts>
  void readStatusElseAnswer(std::uint32_t answerVersion, Ts&... fields) const {
    if (version() == 0) {
      raiseStatus();
    }
    readVersion(answerVersion, fields...);
  }

  // The same with the status form with texts at version 0, which raises
  // VyrDetailedError whatever its status.
  template <typename... Ts>
  void readStatusWithTextsElseAnswer(std::uint32_t answerVersion, Ts&... fields) const {
    if (version() == 0) {
      raiseStatusWithTexts();
    }
    readVersion(answerVersion, fields...);
  }

  // The status form: message ID and status, confirmed as version 0 when the
  // type is versioned. Returns the status, for the messages whose status goes
  // back to the caller.
  VyrStatus readStatus() const;
  // The status form where status 0 is success: any other status raises
  // VyrError with that status and an empty message.
  void expectOk() const;
  // The status form of a reply whose other forms carry the answer: VyrError
  // with its status, whatever its value.
  [[noreturn]] void raiseStatus() const;

  // The status form with texts (version 0: message ID, status, text, detail):
  // VyrDetailedError with the status and both texts, whatever the status.
  [[noreturn]] void raiseStatusWithTexts() const;
  // The same form where status 0 is success.
  void expectOkWithTexts() const;

 private:
  std::span<const std::uint8_t> packet_;
  std::uint32_t expectedType_;
  std::string_view name_;
};
