/*
 * Converts a link between its wire form and an object that holds its metadata through a base class
 * pointer. Sizing and writing both go through amazonS3Metadata(), which checks the provider before
 * it casts, and they must list the same fields in the same order as reading does. Reading takes
 * the provider first, because it decides what follows.
 */
#include "protocol/object_storage_link.h"

#include "core/exceptions.h"
#include "core/logger.h"

// std::exchange leaves each source empty for certain; a plain move would leave it valid but with
// unspecified content.
ObjectStorageLink::AmazonS3Metadata::AmazonS3Metadata(std::string&& string1, std::string&& string2,
                                                      std::string&& string3, std::string&& string4,
                                                      std::string&& string5)
    : metadataString1(std::exchange(string1, {})),
      metadataString2(std::exchange(string2, {})),
      metadataString3(std::exchange(string3, {})),
      metadataString4(std::exchange(string4, {})),
      metadataString5(std::exchange(string5, {})) {}

ObjectStorageLink::ObjectStorageLink() : metadata(std::make_unique<AmazonS3Metadata>()) {}

ObjectStorageLink::ObjectStorageLink(std::string linkKey, AmazonS3Metadata s3Metadata)
    : key(std::move(linkKey)),
      metadata(std::make_unique<AmazonS3Metadata>(std::move(s3Metadata))) {}

ObjectStorageLink::AmazonS3Metadata& ObjectStorageLink::amazonS3Metadata() {
  VYR_ASSERT(provider_ == ObjectStorageProvider::kAmazonS3);
  // The cast itself is unchecked: code that replaces the public metadata pointer must store a
  // non-null AmazonS3Metadata while the provider is kAmazonS3.
  return static_cast<AmazonS3Metadata&>(*metadata);
}

const ObjectStorageLink::AmazonS3Metadata& ObjectStorageLink::amazonS3Metadata() const {
  VYR_ASSERT(provider_ == ObjectStorageProvider::kAmazonS3);
  return static_cast<const AmazonS3Metadata&>(*metadata);
}

std::uint64_t ObjectStorageLink::serializedSize() const {
  const AmazonS3Metadata& s3 = amazonS3Metadata();
  // Each of the six strings adds 5 bytes to its text and the provider takes 1, so a 4-byte key
  // with empty metadata gives 4 + 31 = 35.
  return ::serializedSize(key, provider_, s3.metadataString1, s3.metadataString2,
                          s3.metadataString3, s3.metadataString4, s3.metadataString5);
}

void ObjectStorageLink::serialize(std::uint8_t*& destination) const {
  const AmazonS3Metadata& s3 = amazonS3Metadata();
  ::serialize(destination, key, provider_, s3.metadataString1, s3.metadataString2,
              s3.metadataString3, s3.metadataString4, s3.metadataString5);
}

void ObjectStorageLink::deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
  ::deserialize(source, bytesLeftInBuffer, key, provider_);
  // By now key and provider_ hold the values just read, and they keep them if this throws.
  if (provider_ != ObjectStorageProvider::kAmazonS3) {
    throw IncorrectDeserializationException("Unknown object storage provider " +
                                            std::to_string(static_cast<int>(provider_)));
  }
  auto s3 = std::make_unique<AmazonS3Metadata>();
  ::deserialize(source, bytesLeftInBuffer, s3->metadataString1, s3->metadataString2,
                s3->metadataString3, s3->metadataString4, s3->metadataString5);
  // Replaced only after all five strings were read, so that a short buffer cannot leave
  // half-filled metadata.
  metadata = std::move(s3);
}
