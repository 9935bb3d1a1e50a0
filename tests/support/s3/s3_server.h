// A real S3-compatible server (s3rver, from npm) on loopback for one test,
// plus the helpers the object-storage tests share: deterministic object
// content, unsigned and SigV4-signed requests with libcurl, and a check of a
// recorded request's SigV4 signature recomputed by botocore (s3rver checks
// the access key id of a signed request but not its signature, so signatures
// are checked on what the scripted responder recorded).
//
//   S3Server s3;                          // starts; skips the test without s3rver
//   s3.createBucket("bucket");
//   s3.putObject("bucket", "key", objectContent("key", 4096));
//   ... client at s3.endpoint() with S3Server::kAccessKeyId / kSecret ...
//
// The account is the server's default: access key id and secret "S3RVER".
// The server runs as a child process in a temporary directory; the
// destructor closes its standard input, which ends it, and waits for it.
// Used from the test's thread.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/s3/http_responder.h"
#include "support/temp_dir.h"

// byte i of the object = (i * 131 + hash(key)) & 0xFF, so that offset errors show.
std::string objectContent(const std::string& key, std::size_t size);

struct HttpResult {
  long status = 0;  // 0 when the transfer failed
  std::string body;
  std::string headers;  // the raw header lines
  std::string error;    // curl's text when the transfer failed
};

// One request with libcurl. With `secret` set the request is signed with
// SigV4 ("aws:amz:<region>:s3", x-amz-content-sha256 among the signed
// headers) as accessKeyId:secret; `token` adds x-amz-security-token.
struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::string range;  // the Range header's value, when not empty
  std::optional<std::string> accessKeyId;
  std::optional<std::string> secret;
  std::string token;
  std::string region = "us-east-1";
};
HttpResult performHttp(const HttpCall& call);

// Recomputes the SigV4 signature of a recorded request with `secret` (by
// botocore) and compares it with the one it carries; the text says why not.
struct SignatureCheck {
  bool matches = false;
  std::string signedHeaders;
  std::string text;
};
SignatureCheck checkSigV4(const HttpRequestRecord& request, const std::string& secret);

class S3Server {
 public:
  static constexpr const char* kAccessKeyId = "S3RVER";
  static constexpr const char* kSecret = "S3RVER";

  // Whether s3rver is installed (scripts/setup puts it into the project).
  static bool available();

  S3Server();
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string endpoint() const;
  // Unsigned path-style requests; throw std::runtime_error on a status other than 200.
  void createBucket(const std::string& bucket);
  void putObject(const std::string& bucket, const std::string& key, const std::string& content);

 private:
  void stop();

  TempDir directory_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::uint16_t port_ = 0;
};
