// The link of a file whose data the cluster has moved to object storage: a
// key, the provider and the provider's metadata, as it travels between the
// master and its clients. The client carries links for the cluster's tools
// and gives the metadata no meaning. A plain value owned by its holder.
//
// Wire form: the key (string), the provider byte and, for kAmazonS3 (the only
// provider), the five metadata strings in order.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/serialization_enumerations.h"

class ObjectStorageLink {
 public:
  class Metadata {
   public:
    virtual ~Metadata() = default;
  };

  class AmazonS3Metadata : public Metadata {
   public:
    AmazonS3Metadata() = default;
    // Moves the five strings in; the sources are left empty.
    AmazonS3Metadata(std::string&& string1, std::string&& string2, std::string&& string3,
                     std::string&& string4, std::string&& string5);

    std::string metadataString1;
    std::string metadataString2;
    std::string metadataString3;
    std::string metadataString4;
    std::string metadataString5;
  };

  // An Amazon S3 link with an empty key and empty metadata.
  ObjectStorageLink();
  ObjectStorageLink(std::string linkKey, AmazonS3Metadata s3Metadata);

  ObjectStorageLink(ObjectStorageLink&&) = default;
  ObjectStorageLink& operator=(ObjectStorageLink&&) = default;

  ObjectStorageProvider provider() const { return provider_; }

  // Fatal unless the provider is kAmazonS3.
  AmazonS3Metadata& amazonS3Metadata();
  const AmazonS3Metadata& amazonS3Metadata() const;

  // The size is the key's and the five strings' lengths plus 31.
  std::uint64_t serializedSize() const;
  void serialize(std::uint8_t*& destination) const;
  // The key must be empty beforehand. A failure while reading the metadata
  // leaves the previous metadata in place.
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer);

  std::string key;
  std::unique_ptr<Metadata> metadata;

 private:
  ObjectStorageProvider provider_ = ObjectStorageProvider::kAmazonS3;
};
