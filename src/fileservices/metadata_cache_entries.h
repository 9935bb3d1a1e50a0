// The values the metadata service caches per path, and the names under which
// each cache's live entries are counted ("objects.MetadataCache<name>::Entry").

#pragma once

#include <cstdint>
#include <string>

#include "core/vyr_status.h"
#include "protocol/master_messages_namespace.h"
#include "protocol/serialization_records.h"

// An entry of the attributes cache: a node's attributes (status 0), or a
// negative answer that repeats the master's status.
struct LookupCacheEntry {
  VyrStatus status = VyrStatus::kIoError;
  std::uint32_t inode = 0;
  Attributes attributes;
  // The node's name as the master stores it, when lookups ignore case.
  std::string name;
};

// An entry of the extended-attributes cache: a value, or a negative answer
// (status 38, attribute not found).
struct XattrCacheEntry {
  VyrStatus status = VyrStatus::kIoError;
  std::string value;
};

template <typename T>
struct MetadataCacheValueName;

template <>
struct MetadataCacheValueName<LookupCacheEntry> {
  static std::string name() { return "LookupCacheEntry"; }
};
template <>
struct MetadataCacheValueName<XattrCacheEntry> {
  static std::string name() { return "XattrCacheEntry"; }
};
template <>
struct MetadataCacheValueName<VyrVolumeStats> {
  static std::string name() { return "VyrVolumeStats"; }
};
// The ACL cache holds opaque texts.
template <>
struct MetadataCacheValueName<std::string> {
  static std::string name() { return "std::string"; }
};
