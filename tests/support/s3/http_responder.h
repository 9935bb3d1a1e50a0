// A scripted HTTP/1.1 server on loopback, for the faults of object storage
// that a real S3 server cannot be made to produce: server errors with or
// without an XML body, a stall before the headers, a body cut short, a whole
// object where a range was asked, a connection reset. It parses requests
// itself (request line, headers, a Content-Length body) and records each one
// with the connection it came on; connections are kept alive between
// requests unless an answer ends them.
//
// Answers are taken in order from the script; when the script is empty the
// default answer is used (404 with an S3 XML body unless setDefault changed it).
//
//   ScriptedHttpResponder responder;
//   responder.script(HttpAnswer::reply(503, HttpAnswer::s3ErrorXml("SlowDown", "Reduce")), 3);
//   responder.script(HttpAnswer::object(bytes));   // 206 for the asked range
//   ... client at http://127.0.0.1:responder.port() ...
//   responder.requests()[0].header("authorization")
//
// Threads: one accepting thread and one thread per connection; every method
// may be called from any thread; the destructor ends and joins them all.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

struct HttpRequestRecord {
  std::string method;
  std::string target;  // as sent
  std::string host;
  // Every header in the order sent, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // from 1 in the order of acceptance

  // The value of the first header of that (lower-case) name, or none.
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpAnswer {
  enum class Kind { kReply, kObject, kStall, kCutShort, kReset, kClose };
  Kind kind = Kind::kReply;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // kStall: nothing is sent for this long (or until the responder stops),
  // then the connection closes.
  std::chrono::milliseconds stall{0};
  // kCutShort: the headers announce the whole body, `sent` bytes follow, then
  // the connection closes.
  std::size_t sent = 0;
  // Closes the connection after the answer.
  bool close = false;

  // A reply with the given status and body (with x-amz-request-id and,
  // for a body that starts with "<?xml", Content-Type application/xml).
  static HttpAnswer reply(int code, std::string body = {});
  // The object: 206 with Content-Range for a satisfiable Range header, 416
  // for a start past the end, 200 with everything without a Range header.
  static HttpAnswer object(std::string bytes);
  // 200 with the whole object, whatever range was asked.
  static HttpAnswer whole(std::string bytes);
  static HttpAnswer stallFor(std::chrono::milliseconds time);
  static HttpAnswer cutShort(std::string bytes, std::size_t sent);
  // An RST instead of an answer (SO_LINGER 0, then close).
  static HttpAnswer reset();
  static HttpAnswer closeWithoutAnswer();
  static std::string s3ErrorXml(const std::string& code, const std::string& message);
  HttpAnswer closing() &&;
};

class ScriptedHttpResponder {
 public:
  ScriptedHttpResponder();
  ~ScriptedHttpResponder();
  ScriptedHttpResponder(const ScriptedHttpResponder&) = delete;
  ScriptedHttpResponder& operator=(const ScriptedHttpResponder&) = delete;

  std::uint16_t port() const { return port_; }
  void script(HttpAnswer answer, int times = 1) EXCLUDES(mutex_);
  void setDefault(HttpAnswer answer) EXCLUDES(mutex_);
  std::vector<HttpRequestRecord> requests() const EXCLUDES(mutex_);
  int connectionCount() const EXCLUDES(mutex_);

  // A loopback port on which nothing listens (bound, then closed).
  static std::uint16_t refusedPort();

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  HttpAnswer nextAnswer() EXCLUDES(mutex_);
  // Waits up to `time` or until stop; false when stopped.
  bool waitOrStop(std::chrono::milliseconds time) EXCLUDES(mutex_);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable Mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::deque<HttpAnswer> script_ GUARDED_BY(mutex_);
  HttpAnswer default_ GUARDED_BY(mutex_);
  std::vector<HttpRequestRecord> requests_ GUARDED_BY(mutex_);
  std::vector<int> connections_ GUARDED_BY(mutex_);
  std::vector<std::thread> servers_ GUARDED_BY(mutex_);
};
