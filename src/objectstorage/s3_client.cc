/*
 * Fetches byte ranges of S3 objects over libcurl, with request signing, retries and pooled
 * handles. getObject builds the URL once, borrows a handle and repeats attempt until it succeeds,
 * meets a final error or runs out of delays. During an attempt the header and body callbacks fill
 * the outcome as data arrives; the status then decides whether the body is kept as object bytes or
 * read as an XML error. HTTP and network failures come back in the outcome instead of being
 * thrown. S3ClientCache shares clients among callers with the same region and credentials until
 * their lifetime ends.
 */
#include "objectstorage/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/exception.h"
#include "objectstorage/s3_response.h"

namespace {

// Read at the start of each attempt, so a change takes effect with the next request and not with
// one already running.
std::atomic<bool> awsLogging{false};

// libcurl's global state: initialised once, cleaned up at exit after every
// client has gone (the cache, a later static, is destroyed before it).
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

void initialiseCurl() { static CurlGlobal global; }

// Error codes that make getObject try again whatever the HTTP status: a 400 with SlowDown is
// repeated, a 400 with another code is not. The comparison is exact, including case.
const std::vector<std::string> kThrottlingCodes{"Throttling",
                                                "ThrottlingException",
                                                "ThrottledException",
                                                "RequestThrottledException",
                                                "TooManyRequestsException",
                                                "ProvisionedThroughputExceededException",
                                                "TransactionInProgressException",
                                                "RequestLimitExceeded",
                                                "BandwidthLimitExceeded",
                                                "LimitExceededException",
                                                "RequestThrottled",
                                                "SlowDown",
                                                "PriorRequestNotComplete",
                                                "EC2ThrottledException"};

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The region becomes part of the host name and of the signing scope, so only lower-case letters,
// digits and hyphens pass: "eu-west-1" is accepted, "EU-West-1" and "a.b/c" are not.
bool validRegion(const std::string& region) {
  return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

int debugCallback(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  // Body and TLS data are left out; only libcurl's own remarks and the headers of both directions
  // are logged.
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) {
    return 0;
  }
  std::string text(data, size);
  // One call may carry a whole block of request headers, so it is split into lines: "Host:
  // a\r\nRange: b\r\n" gives two log lines, and the empty line that ends the block gives none.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) AwsLogger::logLine(line);
    start = end + 1;
  }
  return 0;
}

// Where a response's body goes, and how much of it is wanted.
struct BodySink {
  CURL* curl;
  std::string* body;
  std::uint64_t rangeLength;
  bool cut = false;  // the transfer was ended at the limit
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto& sink = *static_cast<BodySink*>(target);
  const std::size_t bytes = size * count;
  long code = 0;
  curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &code);
  // The status is known by now because headers arrive before the body. A 2xx body may grow to the
  // length of the range, any other body to the error limit.
  const std::uint64_t limit =
      code >= 200 && code < 300 ? sink.rangeLength : S3Client::kMaxErrorBodySize;
  // Taking the smaller value first keeps the unsigned subtraction from wrapping. With a range of
  // 100 and 90 bytes held, room is 10: a chunk of 30 adds 10 bytes, sets cut and ends the
  // transfer.
  const std::uint64_t room = limit - std::min<std::uint64_t>(limit, sink.body->size());
  if (bytes > room) {
    sink.body->append(data, static_cast<std::size_t>(room));
    sink.cut = true;
    return 0;  // anything but `bytes` ends the transfer
  }
  sink.body->append(data, bytes);
  return bytes;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* target) {
  auto* outcome = static_cast<S3GetObjectOutcome*>(target);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    outcome->headers.clear();  // a new response (after 100 Continue)
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all blanks the search gives npos, and erase then removes
    // everything, leaving an empty value.
    value.erase(0, value.find_first_not_of(" \t"));
    outcome->headers.emplace_back(line.substr(0, colon), value);
  }
  // libcurl takes any other count as an error and would end the transfer, so lines that were not
  // stored are reported as consumed too.
  return size * count;
}

}  // namespace

void configureAwsSdk(bool enabled) {
  initialiseCurl();
  awsLogging.exchange(enabled);
}

void logText(Severity severity, const std::string& text) { getLogger().log(severity) << text; }

std::string AwsLogger::redact(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) return line;
  const std::string name = lower(line.substr(0, colon));
  if (name == "authorization" || name == "x-amz-security-token") {
    return line.substr(0, colon + 1) + " <redacted>";
  }
  return line;
}

void AwsLogger::logLine(const std::string& line) {
  getLogger().log(kInfo) << "[AWS] " << redact(line);
}

S3ClientSettings S3ClientSettings::fromEnvironment() {
  S3ClientSettings settings;
  if (const char* value = std::getenv("VYR_AWS_ENDPOINT_ADDRESS_OVERRIDE")) {
    settings.endpointOverride = value;
  }
  const char* scheme = std::getenv("VYR_AWS_ENDPOINT_SCHEME_OVERRIDE");
  // Only the exact text "http" turns TLS off; an unset variable or "HTTP" keeps https. A scheme
  // written in the endpoint override still wins, because the S3Client constructor applies it
  // later.
  settings.https = scheme == nullptr || std::string(scheme) != "http";
  const char* pathStyle = std::getenv("VYR_AWS_USE_PATH_STYLE_S3");
  settings.pathStyle = pathStyle != nullptr && std::string(pathStyle) == "true";
  return settings;
}

// Works on bytes, so each byte of a multi-byte character gets its own escape: "a b/c" becomes
// "a%20b/c" when slashes are kept and "a%20b%2Fc" otherwise.
std::string percentEncode(const std::string& text, bool keepSlash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keepSlash && c == '/')) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

// Decides whether the bucket can be one label in front of the host name. "my.data" fails because
// of the dot: a wildcard certificate covers a single label, so such buckets are addressed through
// the path.
bool isDnsLabel(const std::string& bucket) {
  if (bucket.empty() || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  return std::all_of(bucket.begin(), bucket.end(), [&](char c) { return alnum(c) || c == '-'; });
}

S3Client::S3Client(const std::string& region, S3Credentials credentials, S3ClientSettings settings)
    : region_(region.empty() ? "us-east-1" : region),
      credentials_(std::move(credentials)),
      settings_(std::move(settings)) {
  if (!region.empty() && !validRegion(region)) {
    throw Exception("invalid object storage region '" + region + "'");
  }
  initialiseCurl();
  scheme_ = settings_.https ? "https" : "http";
  std::string endpoint = settings_.endpointOverride;
  for (const char* prefix : {"http://", "https://"}) {
    if (endpoint.rfind(prefix, 0) == 0) {
      scheme_ = std::string(prefix).substr(0, std::string(prefix).size() - 3);
      endpoint.erase(0, std::string(prefix).size());
    }
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (endpoint.empty()) {
    endpoint = region.empty() ? "s3.amazonaws.com" : "s3." + region + ".amazonaws.com";
  }
  baseHost_ = endpoint;
}

S3Client::~S3Client() {
  MutexLock lock(mutex_);
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::string S3Client::url(const std::string& bucket, const std::string& key) const {
  const std::string encodedKey = percentEncode(key, true);
  if (!settings_.pathStyle && isDnsLabel(bucket)) {
    return scheme_ + "://" + bucket + "." + baseHost_ + "/" + encodedKey;
  }
  return scheme_ + "://" + baseHost_ + "/" + percentEncode(bucket, false) + "/" + encodedKey;
}

void* S3Client::takeHandle() {
  {
    MutexLock lock(mutex_);
    if (!idle_.empty()) {
      // Taking the handle out of the list gives this call sole use of it, as libcurl requires. The
      // one returned last is used first, since its connection is the likeliest to be still open.
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw Exception("could not create an HTTP handle for object storage");
  return curl;
}

void S3Client::returnHandle(void* handle) {
  MutexLock lock(mutex_);
  if (idle_.size() < settings_.maxIdleHandles) {
    idle_.push_back(handle);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

// Both ends of an HTTP range are inclusive: offset 100 with length 50 gives "bytes=100-149". The
// length must be at least 1, as an empty range cannot be written this way.
std::string S3ByteRange::header() const {
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

S3GetObjectOutcome S3Client::getObject(const std::string& bucket, const std::string& key,
                                       const S3ByteRange& range) {
  const std::string target = url(bucket, key);
  void* handle = takeHandle();
  S3GetObjectOutcome outcome;
  int attempts = 0;
  for (std::size_t retry = 0;; ++retry) {
    ++attempts;
    outcome = attempt(handle, target, range);
    // The number of delays sets the number of retries: with two delays there are at most three
    // attempts, and the outcome of the last one is returned.
    if (outcome.success || retry >= settings_.retryDelays.size()) break;
    const long code = outcome.httpCode;
    const bool throttled = std::find(kThrottlingCodes.begin(), kThrottlingCodes.end(),
                                     outcome.exceptionName) != kThrottlingCodes.end();
    // Code 0 is what attempt reports when no usable answer came. Answers such as 403, 404 or 416
    // would be the same next time and end the loop.
    const bool retryable = code == 0 || code >= 500 || code == 408 || code == 429 || throttled;
    if (!retryable) break;
    std::this_thread::sleep_for(settings_.retryDelays[retry]);
  }
  outcome.attempts = attempts;
  returnHandle(handle);
  return outcome;
}

S3GetObjectOutcome S3Client::attempt(void* handle, const std::string& url,
                                     const S3ByteRange& range) {
  CURL* curl = static_cast<CURL*>(handle);
  // Clears the options of the previous request, including its pointers to a sink and an outcome
  // that no longer exist, but keeps open connections for reuse.
  curl_easy_reset(curl);
  S3GetObjectOutcome outcome;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (!credentials_.sessionToken.empty()) {
    headers =
        curl_slist_append(headers, ("x-amz-security-token: " + credentials_.sessionToken).c_str());
  }
  headers = curl_slist_append(headers, ("Range: " + range.header()).c_str());
  // Region and service are named outright because libcurl would otherwise derive them from the
  // host name, which an overridden endpoint need not contain.
  const std::string provider = "aws:amz:" + region_ + ":s3";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this libcurl would resolve dot segments, and the key "a/../b" would ask for the object
  // "b".
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl from using signals for timeouts, which does not work in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, provider.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, credentials_.accessKeyId.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials_.secretAccessKey.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connectTimeout.count()));
  // The request timeout bounds a transfer that stalls, not a long one.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounded up to whole seconds and at least 1, because 0 would switch the check off: 1500 ms
  // becomes 2 s.
  curl_easy_setopt(
      curl, CURLOPT_LOW_SPEED_TIME,
      std::max(1L, static_cast<long>((settings_.requestTimeout.count() + 999) / 1000)));
  // A redirect comes back as a failed outcome. The signature covers the host name, so it would not
  // hold at another host.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  BodySink sink{curl, &outcome.body, range.length};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &outcome);
  if (awsLogging.load()) {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, debugCallback);
  }
  const CURLcode code = curl_easy_perform(curl);
  // libcurl does not copy the header list, so it can be freed only after the transfer has ended.
  curl_slist_free_all(headers);
  char* address = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr) {
    outcome.remoteAddress = address;
  }
  // A write error with cut set is the stop made by appendBody and counts as an answer. Any other
  // error, even after part of the body has arrived, drops the bytes and reports code 0, which
  // getObject retries.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.cut)) {
    outcome.httpCode = 0;
    outcome.exceptionName = "NETWORK_CONNECTION";
    outcome.errorMessage = curl_easy_strerror(code);
    outcome.body.clear();
    return outcome;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.httpCode);
  if (const std::string* id = findS3Header(outcome.headers, "x-amz-request-id")) {
    outcome.requestId = *id;
  }
  if (const std::string* length = findS3Header(outcome.headers, "content-length")) {
    outcome.contentLength = parseContentLength(*length).value_or(0);
  }
  outcome.success = outcome.httpCode >= 200 && outcome.httpCode < 300;
  if (!outcome.success) {
    outcome.exceptionName = xmlField(outcome.body, "Code");
    outcome.errorMessage = xmlField(outcome.body, "Message");
    if (outcome.requestId.empty()) outcome.requestId = xmlField(outcome.body, "RequestId");
    // Only a successful outcome carries a body, so an error document cannot be taken for object
    // bytes.
    outcome.body.clear();
  }
  return outcome;
}

S3ClientCache& S3ClientCache::instance() {
  initialiseCurl();
  static S3ClientCache cache(S3ClientSettings::fromEnvironment());
  return cache;
}

S3ClientCache::S3ClientCache(S3ClientSettings settings, Clock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {
  initialiseCurl();
}

std::int64_t S3ClientCache::now() const { return clock_ ? clock_() : steadyClockNowNs(); }

// Expired clients are swept out first, so whatever is found afterwards is still within its
// lifetime. That lifetime runs from creation and a hit does not extend it. Removal only drops the
// cache's reference: a caller still holding the client can finish its request. When creating a
// client throws, nothing is stored.
std::shared_ptr<S3Client> S3ClientCache::getClient(const std::string& region,
                                                   const S3Credentials& credentials) {
  const std::string key = cacheKey(region, credentials);
  MutexLock lock(mutex_);
  const std::int64_t current = now();
  for (auto it = clients_.begin(); it != clients_.end();) {
    it = it->second.second <= current ? clients_.erase(it) : std::next(it);
  }
  auto found = clients_.find(key);
  if (found == clients_.end()) {
    const std::int64_t lifetime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kClientLifetime).count();
    found =
        clients_.emplace(key, std::make_pair(createClient(region, credentials), current + lifetime))
            .first;
  }
  return found->second.first;
}

std::shared_ptr<S3Client> S3ClientCache::createClient(const std::string& region,
                                                      const S3Credentials& credentials) const {
  return std::make_shared<S3Client>(region, credentials, settings_);
}
