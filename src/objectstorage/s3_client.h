// The S3 client of object-storage reads, on libcurl: ranged GetObject signed
// with SigV4 (libcurl's CURLOPT_AWS_SIGV4, "aws:amz:<region>:s3"), the
// process-wide cache of clients, the three VYR_AWS_* environment variables
// and the bridge from libcurl's debug output to the program log.
//
// Requests: the endpoint is the override of VYR_AWS_ENDPOINT_ADDRESS_OVERRIDE
// (with or without a scheme) or the region's S3 host; the bucket is a host
// label only when it is a DNS label and path style is off, else the first
// path segment. Bucket and key are percent-encoded (RFC 3986 unreserved kept,
// "/" kept in the key) and sent as they are, so nothing from the master
// enters a URL unescaped. x-amz-content-sha256 and, when present,
// x-amz-security-token are among the signed headers. Connect limit 1 s; the
// request timeout is a low-speed limit (a transfer that moves nothing for
// that long fails), never a limit on the whole transfer. Up to 3 retries,
// after 0, 50 and 100 ms, on transport failures, 5xx, 408, 429 and the
// throttling error codes; none on other 4xx. TLS is verified, redirects are
// not followed, connections are kept alive, up to 25 idle handles per client.
//
// Secrets: the secret key and session token are handed to libcurl only;
// debug lines show "<redacted>" in place of Authorization and
// x-amz-security-token values.
//
// Threads: a client may be used by many threads at once (each request takes
// its own handle from the client's pool under `mutex_`); the cache is guarded
// by its own mutex, which covers lookup, expiry and creation.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

// Turns the forwarding of libcurl's debug lines on or off (object-storage-debug)
// and initialises libcurl on first use.
void configureAwsSdk(bool enabled);

// Writes one line at `severity` through the program's logger.
void logText(Severity severity, const std::string& text);

// Forwards libcurl's text and header lines as "[AWS] " + line at INFO, with
// secret header values redacted.
class AwsLogger {
 public:
  static void logLine(const std::string& line);
  // The line with the values of Authorization and x-amz-security-token
  // replaced by "<redacted>".
  static std::string redact(const std::string& line);
};

struct S3Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
};

struct S3ClientSettings {
  std::string endpointOverride;  // VYR_AWS_ENDPOINT_ADDRESS_OVERRIDE
  bool https = true;             // false only for VYR_AWS_ENDPOINT_SCHEME_OVERRIDE "http"
  bool pathStyle = false;        // true only for VYR_AWS_USE_PATH_STYLE_S3 "true"
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds requestTimeout{3000};
  std::vector<std::chrono::milliseconds> retryDelays{
      std::chrono::milliseconds(0), std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  std::size_t maxIdleHandles = 25;

  // The settings from the three environment variables (unset: defaults).
  static S3ClientSettings fromEnvironment();
};

// The bytes [offset, offset + length) of an object; length is at least 1.
struct S3ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  // The Range header's value: "bytes=<first>-<last>".
  std::string header() const;
};

struct S3GetObjectOutcome {
  bool success = false;
  long httpCode = 0;  // 0 when no response arrived
  std::string body;
  std::uint64_t contentLength = 0;
  std::string exceptionName;  // S3 error code, or the transport failure
  std::string errorMessage;
  std::string requestId;
  std::string remoteAddress;
  std::vector<std::pair<std::string, std::string>> headers;
  int attempts = 0;
};

class S3Client {
 public:
  // Throws Exception "invalid object storage region '<region>'" for a region
  // outside [a-z0-9-]+ (an empty region signs as us-east-1).
  S3Client(const std::string& region, S3Credentials credentials, S3ClientSettings settings);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Error bodies are read up to this size; the rest is not awaited.
  static constexpr std::size_t kMaxErrorBodySize = 16 * 1024;

  // GET of `range` of `key` in `bucket`. A body is read no further than the
  // range's length (a server that ignores the range sends the object from
  // its first byte), an error body no further than kMaxErrorBodySize; the
  // transfer ends there and the outcome holds what came before.
  S3GetObjectOutcome getObject(const std::string& bucket, const std::string& key,
                               const S3ByteRange& range) EXCLUDES(mutex_);

  std::string url(const std::string& bucket, const std::string& key) const;

 private:
  void* takeHandle() EXCLUDES(mutex_);
  void returnHandle(void* handle) EXCLUDES(mutex_);
  S3GetObjectOutcome attempt(void* handle, const std::string& url, const S3ByteRange& range);

  const std::string region_;
  const S3Credentials credentials_;
  const S3ClientSettings settings_;
  std::string baseHost_;  // endpoint host[:port]
  std::string scheme_;

  Mutex mutex_;
  std::vector<void*> idle_ GUARDED_BY(mutex_);
};

// Percent-encodes all but RFC 3986 unreserved characters (and "/" when kept).
std::string percentEncode(const std::string& text, bool keepSlash);
// 1-63 of a-z, 0-9, "-", alphanumeric at both ends.
bool isDnsLabel(const std::string& bucket);

class S3ClientCache {
 public:
  static constexpr std::chrono::minutes kClientLifetime{30};
  // Monotonic clock in nanoseconds.
  using Clock = std::function<std::int64_t()>;

  // The process-wide cache, created on first use from the environment.
  static S3ClientCache& instance();

  explicit S3ClientCache(S3ClientSettings settings, Clock clock = {});

  static std::string cacheKey(const std::string& region, const S3Credentials& credentials) {
    return credentials.accessKeyId + "@" + region;
  }
  // The client of this access key id and region; reused for up to 30 min,
  // whatever the other credentials are.
  std::shared_ptr<S3Client> getClient(const std::string& region, const S3Credentials& credentials)
      EXCLUDES(mutex_);
  std::shared_ptr<S3Client> createClient(const std::string& region,
                                         const S3Credentials& credentials) const;
  const S3ClientSettings& settings() const { return settings_; }

 private:
  std::int64_t now() const;

  const S3ClientSettings settings_;
  const Clock clock_;
  Mutex mutex_;
  std::unordered_map<std::string, std::pair<std::shared_ptr<S3Client>, std::int64_t>> clients_
      GUARDED_BY(mutex_);
};
