/*
 * Tells status replies from answers and turns refusals into exceptions. The length and type tests
 * look only at the packet header; the status helpers read through read or readVersion, which check
 * the type before any field.
 */
#include "protocol/master_reply.h"

#include <string>

#include "core/exception.h"
#include "core/exceptions.h"

namespace {

// The header length of the status form of an unversioned reply: message ID
// and status.
constexpr std::uint32_t kStatusFormLength = 5;

}  // namespace

bool MasterReply::hasStatusLength() const {
  // Five bytes are a 4-byte message ID and a 1-byte status, so length 5 is a status and 6 an
  // answer. A shorter length also counts as a status, and reading its fields then fails.
  return deserializePacketHeader(packet_).length <= kStatusFormLength;
}

void MasterReply::checkType() const {
  const std::uint32_t type = deserializePacketHeader(packet_).type;
  if (type != expectedType_) {
    // For example "unexpected packet type #4637 while trying to deserialize
    // matocl::subtreeSetFlags (#4639)".
    std::string text = "unexpected packet type #";
    text += std::to_string(type);
    text += " while trying to deserialize ";
    text += name_;
    text += " (#";
    text += std::to_string(expectedType_);
    text += ")";
    throw IncorrectDeserializationException(std::move(text));
  }
}

VyrStatus MasterReply::readStatus() const {
  std::uint32_t messageId = 0;
  VyrStatus status = VyrStatus::kOk;
  // The layout follows the expected type, not the received one; both branches check that the two
  // match before reading.
  if (PacketHeader{expectedType_}.isVersioned()) {
    readVersion(0, messageId, status);
  } else {
    read(messageId, status);
  }
  return status;
}

void MasterReply::expectOk() const {
  const VyrStatus status = readStatus();
  if (status != VyrStatus::kOk) {
    throw VyrError(status);
  }
}

void MasterReply::raiseStatus() const { throw VyrError(readStatus()); }

namespace {

struct StatusWithTexts {
  VyrStatus status = VyrStatus::kOk;
  std::string text;
  std::string detail;
};

StatusWithTexts readStatusWithTexts(const MasterReply& reply) {
  std::uint32_t messageId = 0;
  StatusWithTexts form;
  reply.readVersion(0, messageId, form.status, form.text, form.detail);
  return form;
}

}  // namespace

void MasterReply::raiseStatusWithTexts() const {
  // Not const, so that the texts can be moved into the exception.
  StatusWithTexts form = readStatusWithTexts(*this);
  throw VyrDetailedError(form.status, std::move(form.text), std::move(form.detail));
}

void MasterReply::expectOkWithTexts() const {
  StatusWithTexts form = readStatusWithTexts(*this);
  if (form.status != VyrStatus::kOk) {
    throw VyrDetailedError(form.status, std::move(form.text), std::move(form.detail));
  }
}
