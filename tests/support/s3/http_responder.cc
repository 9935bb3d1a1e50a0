/*
 * Answers HTTP requests on a loopback socket from a queue of prepared answers, falling back to a
 * default once the queue is empty. The accepting thread gives each connection its own thread,
 * which loops: read a request, record it, take the next answer, send it or break the connection as
 * told. Script, record and connection list are shared under one mutex, which is not held during
 * socket reads and sends. Shutdown wakes the blocked threads first and joins them afterwards.
 */
#include "support/s3/http_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 may become.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Clients go by the number, so a status not listed here still makes a well-formed status line.
const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One send may take only part of the bytes, hence the loop. A false result makes serve() end the
// connection.
bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, a client that has already hung up would raise SIGPIPE and kill the
    // whole test process.
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// `length` is announced as given, not measured, which lets a cut answer promise 1000 bytes and
// deliver 100. The text ends with the blank line, so a body can be appended directly.
std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::size_t length, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(length) + "\r\n";
  text += "x-amz-request-id: RESPONDER0001\r\n";
  if (close) text += "Connection: close\r\n";
  return text + "\r\n";
}

// "bytes=a-b" against an object of `size` bytes: (first, last) or none for
// no usable range; first >= size means unsatisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseRange(const std::string& range,
                                                                  std::uint64_t size) {
  if (range.rfind("bytes=", 0) != 0) return std::nullopt;
  const auto dash = range.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
  // The last byte is the default end, so "bytes=10-" on 1000 bytes gives (10, 999) and
  // "bytes=10-19" gives (10, 19). Size 0 is handled apart because 0 - 1 would wrap; any start is
  // then unsatisfiable.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (dash + 1 < range.size())
    last = std::min<std::uint64_t>(last, std::stoull(range.substr(dash + 1)));
  return std::make_pair(first, last);
}

}  // namespace

// The comparison is exact: serve() stores names in lower case, so asking for "Range" would find
// nothing.
std::optional<std::string> HttpRequestRecord::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

HttpAnswer HttpAnswer::reply(int code, std::string body) {
  HttpAnswer answer;
  answer.status = code;
  // rfind from position 0 can match only at the start of the body. This must come before the move
  // below, which empties the parameter.
  if (body.rfind("<?xml", 0) == 0) answer.headers.emplace_back("Content-Type", "application/xml");
  answer.body = std::move(body);
  return answer;
}

// Only the bytes are stored; serve() chooses 200, 206 or 416 when a request arrives, so one answer
// can serve different ranges.
HttpAnswer HttpAnswer::object(std::string bytes) {
  HttpAnswer answer;
  answer.kind = Kind::kObject;
  answer.body = std::move(bytes);
  return answer;
}

HttpAnswer HttpAnswer::whole(std::string bytes) { return reply(200, std::move(bytes)); }

HttpAnswer HttpAnswer::stallFor(std::chrono::milliseconds time) {
  HttpAnswer answer;
  answer.kind = Kind::kStall;
  answer.stall = time;
  return answer;
}

// A `sent` beyond the body's size is harmless: substr stops at the end.
HttpAnswer HttpAnswer::cutShort(std::string bytes, std::size_t sent) {
  HttpAnswer answer;
  answer.kind = Kind::kCutShort;
  answer.body = std::move(bytes);
  answer.sent = sent;
  return answer;
}

HttpAnswer HttpAnswer::reset() {
  HttpAnswer answer;
  answer.kind = Kind::kReset;
  return answer;
}

HttpAnswer HttpAnswer::closeWithoutAnswer() {
  HttpAnswer answer;
  answer.kind = Kind::kClose;
  return answer;
}

// Code and message are inserted unescaped, so they must already be valid XML text. The leading
// "<?xml" is what makes reply() add the Content-Type.
std::string HttpAnswer::s3ErrorXml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
         message + "</Message><RequestId>RESPONDER0001</RequestId></Error>";
}

// Callable only on a temporary, as in HttpAnswer::reply(200).closing(), so the answer is moved
// along rather than copied.
HttpAnswer HttpAnswer::closing() && {
  close = true;
  return std::move(*this);
}

ScriptedHttpResponder::ScriptedHttpResponder()
    : default_(HttpAnswer::reply(404, HttpAnswer::s3ErrorXml("NoSuchKey", "not scripted"))) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("responder: socket failed");
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one; getsockname below reads it back for port().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    // The destructor does not run when a constructor throws, so the listener had to be closed
    // here.
    throw std::runtime_error("responder: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started in the body because acceptor_ is declared before the mutex and the containers, which
  // the loop needs fully constructed.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpResponder::~ScriptedHttpResponder() {
  std::vector<std::thread> servers;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    // A thread blocked in recv now gets 0 and leaves its loop; closing the descriptor remains
    // serve()'s task.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the threads sitting out a stall, which would otherwise delay the joins by the rest of
  // it.
  stopped_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // Shutting down the listener makes accept4 fail. The acceptor must be gone before servers_ is
  // taken, since until then it may still add a thread.
  acceptor_.join();
  ::close(listener_);
  {
    MutexLock lock(mutex_);
    servers.swap(servers_);
  }
  // Joined without the mutex: each serve() locks it once more before it ends, so holding it here
  // would deadlock.
  for (auto& server : servers) server.join();
}

// Each entry is used up by one request; `times` of 0 adds nothing.
void ScriptedHttpResponder::script(HttpAnswer answer, int times) {
  MutexLock lock(mutex_);
  for (int i = 0; i < times; ++i) script_.push_back(answer);
}

void ScriptedHttpResponder::setDefault(HttpAnswer answer) {
  MutexLock lock(mutex_);
  default_ = std::move(answer);
}

// Returns a copy, so a test can read it while connections go on adding requests.
std::vector<HttpRequestRecord> ScriptedHttpResponder::requests() const {
  MutexLock lock(mutex_);
  return requests_;
}

// Counts every connection accepted so far, ended ones included, because serve() overwrites their
// entries with -1 instead of removing them.
int ScriptedHttpResponder::connectionCount() const {
  MutexLock lock(mutex_);
  return static_cast<int>(connections_.size());
}

// Bound to a port of the kernel's choice but not listened on, so the number is a real one that was
// just free.
std::uint16_t ScriptedHttpResponder::refusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

void ScriptedHttpResponder::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Locked only after accept4 returns; holding the mutex while waiting for a client would block
    // every other method.
    MutexLock lock(mutex_);
    // A connection that arrives during shutdown is closed at once, because the destructor has
    // already gone through connections_ and would miss it.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    connections_.push_back(fd);
    // Taken after the push, so the first connection is number 1.
    const int connection = static_cast<int>(connections_.size());
    servers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

// A scripted answer is moved out and gone, while the default is copied and stays. With several
// connections, entries go to whichever thread asks first.
HttpAnswer ScriptedHttpResponder::nextAnswer() {
  MutexLock lock(mutex_);
  if (script_.empty()) return default_;
  HttpAnswer answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

bool ScriptedHttpResponder::waitOrStop(std::chrono::milliseconds time) {
  MutexLock lock(mutex_);
  // wait_for returns the predicate's value, hence the negation: true means the time ran out. The
  // predicate also covers a stop set before the wait began and spurious wakeups.
  return !stopped_.wait_for(lock.native(), time,
                            [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_; });
}

void ScriptedHttpResponder::serve(int fd, int connection) {
  // Lives across requests, since one recv may bring the start of the next request along with the
  // current one.
  std::string buffer;
  char chunk[16384];
  bool open = true;
  while (open) {
    // Read one request: head up to the blank line, then Content-Length bytes.
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      // The client closed, the read failed or the destructor shut the socket down; a half-received
      // head is dropped unrecorded.
      if (got <= 0) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    if (!open) break;
    HttpRequestRecord record;
    record.connection = connection;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < headEnd) {
      // Always found: headEnd is itself the position of a "\r\n", the one that ends the last
      // header line.
      std::size_t lineEnd = buffer.find("\r\n", lineStart);
      const std::string line = buffer.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      if (first) {
        first = false;
        // For "GET /b/key HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4.
        const auto space1 = line.find(' ');
        const auto space2 = line.rfind(' ');
        record.method = line.substr(0, space1);
        record.target = line.substr(space1 + 1, space2 - space1 - 1);
        continue;
      }
      // Only the first colon splits, so a Host value keeps its port.
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      record.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    buffer.erase(0, headEnd + 4);
    const std::size_t bodyLength =
        record.header("content-length") ? std::stoull(*record.header("content-length")) : 0;
    while (buffer.size() < bodyLength) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      // A body that ends early is still recorded, with the bytes that came.
      if (got <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    record.body = buffer.substr(0, std::min(bodyLength, buffer.size()));
    buffer.erase(0, record.body.size());
    record.host = record.header("host").value_or("");
    const std::optional<std::string> range = record.header("range");
    {
      // Recorded before the answer goes out, so a client that has its response already finds the
      // request in requests().
      MutexLock lock(mutex_);
      requests_.push_back(record);
    }

    HttpAnswer answer = nextAnswer();
    switch (answer.kind) {
      case HttpAnswer::Kind::kReply:
        open = sendAll(fd, head(answer.status, answer.headers, answer.body.size(), answer.close) +
                               answer.body) &&
               !answer.close;
        break;
      case HttpAnswer::Kind::kObject: {
        const std::uint64_t size = answer.body.size();
        const auto span = range ? parseRange(*range, size) : std::nullopt;
        // Without a Range header, or with one parseRange does not understand, the whole object is
        // sent.
        if (!span) {
          open = sendAll(fd, head(200, {}, size, answer.close) + answer.body) && !answer.close;
        } else if (span->first >= size) {
          const std::string body = HttpAnswer::s3ErrorXml("InvalidRange", "range not satisfiable");
          open = sendAll(fd, head(416, {{"Content-Type", "application/xml"}}, body.size(),
                                  answer.close) +
                                 body) &&
                 !answer.close;
        } else {
          // Both ends are inclusive: 10-19 takes 19 - 10 + 1 = 10 bytes.
          const std::string part = answer.body.substr(span->first, span->second - span->first + 1);
          const std::string contentRange = "bytes " + std::to_string(span->first) + "-" +
                                           std::to_string(span->second) + "/" +
                                           std::to_string(size);
          open =
              sendAll(fd, head(206, {{"Content-Range", contentRange}}, part.size(), answer.close) +
                              part) &&
              !answer.close;
        }
        break;
      }
      case HttpAnswer::Kind::kStall:
        waitOrStop(answer.stall);
        open = false;
        break;
      case HttpAnswer::Kind::kCutShort:
        // The head announces the full body length, so the client can tell that bytes are missing
        // when the connection closes.
        sendAll(fd, head(answer.status, answer.headers, answer.body.size(), true) +
                        answer.body.substr(0, answer.sent));
        open = false;
        break;
      case HttpAnswer::Kind::kReset: {
        // Lingering for 0 seconds makes the close below drop the connection with an RST instead of
        // an orderly end.
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        open = false;
        break;
      }
      case HttpAnswer::Kind::kClose:
        open = false;
        break;
    }
  }
  // The descriptor stays in connections_ (it numbers them) but is closed
  // here; shutting down a closed number in the destructor is harmless only
  // if it was not reused, so mark it first.
  {
    // Marking and closing under one lock means the destructor meets either an open descriptor or
    // -1, and a reused number cannot be listed in between.
    MutexLock lock(mutex_);
    for (int& known : connections_) {
      if (known == fd) known = -1;
    }
    ::close(fd);
  }
}
