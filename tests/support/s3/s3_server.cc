/*
 * Runs an S3-compatible server as a child process and gives tests a libcurl client and an external
 * signature check. The S3Server constructor spawns the launcher with pipes on its standard input
 * and output, reads the port from the first line printed and keeps the input pipe open, since
 * closing it is what tells the child to end. createBucket and putObject send their requests to
 * that port through performHttp, which reports a failed transfer in its result rather than by
 * throwing. checkSigV4 needs no running server: it hands a recorded request as JSON to a Python
 * script through runWithInput.
 */
#include "support/s3/s3_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace {

// Serves for both body and header lines. curl delivers them in pieces, hence the append, and takes
// a return value other than the byte count as a failed write.
std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// A read position in a body that it only borrows: the string must outlive the transfer.
struct Upload {
  const std::string* body;
  std::size_t offset = 0;
};

// Hands curl the next piece of the body. A 10-byte body read through a 4-byte buffer gives 4, 4
// and 2 bytes, and 0, which means the end, on a further call. As offset never passes the body's
// size, the subtraction cannot wrap.
std::size_t readFrom(char* buffer, std::size_t size, std::size_t count, void* source) {
  auto* upload = static_cast<Upload*>(source);
  const std::size_t length = std::min(size * count, upload->body->size() - upload->offset);
  std::copy_n(upload->body->data() + upload->offset, length, buffer);
  upload->offset += length;
  return length;
}

// Runs `argv` with `input` on its standard input; returns what it printed.
std::string runWithInput(const std::vector<std::string>& command, const std::string& input,
                         int* exitCode) {
  int in[2];
  int out[2];
  // The child keeps only the copies that dup2 makes on 0 and 1, as these lose the close-on-exec
  // flag. If it inherited in[1] as well, it would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv;
  // argv points into these strings, so the copy must stay unchanged until the spawn.
  std::vector<std::string> copy = command;
  for (auto& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent held this write end, the read loop below would never reach the end of the
  // output.
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start " + command[0]);
  }
  std::size_t done = 0;
  // A pipe may take only part of the data at a time. The whole input goes in before any output is
  // read, which suits commands that read to the end before they print.
  while (done < input.size()) {
    const ssize_t written = write(in[1], input.data() + done, input.size() - done);
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  close(in[1]);
  std::string output;
  char block[4096];
  ssize_t got;
  while ((got = read(out[0], block, sizeof block)) > 0) output.append(block, got);
  close(out[0]);
  int status = 0;
  // Comes after the output is drained, so that the child cannot hang on a full pipe while it is
  // waited for. An end by signal is reported as exit code -1.
  waitpid(pid, &status, 0);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

}  // namespace

std::string objectContent(const std::string& key, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  // Only the low byte of the hash reaches the content. For an empty key it is 197, so the object
  // starts 197, 72, 203; as 131 is odd, the pattern repeats only after 256 bytes.
  for (unsigned char c : key) hash = (hash ^ c) * 16777619u;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + hash) & 0xFF);
  return bytes;
}

// An HTTP error status counts as a completed transfer here and leaves `error` empty; only a
// transfer that curl itself gives up sets `error`. It throws only when there is no curl handle.
HttpResult performHttp(const HttpCall& call) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  Upload upload{&call.body};
  // Only PUT sends call.body; for other methods it is ignored.
  if (call.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readFrom);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    // With the size known, curl sends a Content-Length instead of chunked encoding.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    // A header name with nothing after the colon removes the header, so curl does not wait for a
    // "100 Continue" before a larger upload.
    headers = curl_slist_append(headers, "Expect:");
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  // curl_slist_append copies the text, so the temporary string may go.
  if (!call.range.empty()) headers = curl_slist_append(headers, ("Range: " + call.range).c_str());
  std::string provider;
  if (call.secret) {
    provider = "aws:amz:" + call.region + ":s3";
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, provider.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, call.accessKeyId.value_or("").c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, call.secret->c_str());
    // This value stands in for the body's hash, so the signature does not cover the body.
    headers = curl_slist_append(headers, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    if (!call.token.empty()) {
      headers = curl_slist_append(headers, ("x-amz-security-token: " + call.token).c_str());
    }
  }
  // curl keeps the pointer and does not copy the list, so it is freed only after the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    result.error = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

SignatureCheck checkSigV4(const HttpRequestRecord& request, const std::string& secret) {
  nlohmann::json input;
  input["method"] = request.method;
  input["target"] = request.target;
  input["secret"] = secret;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) {
    // When a header name is repeated, the first value wins.
    if (!headers.contains(name)) headers[name] = value;
  }
  input["headers"] = headers;
  int exitCode = 0;
  std::string output = runWithInput({VYR_PYTHON3, VYR_SIGV4_CHECK_SCRIPT}, input.dump(), &exitCode);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  SignatureCheck check;
  check.matches = exitCode == 0 && output == "match";
  check.text = output;
  const std::string authorization = request.header("authorization").value_or("");
  const auto start = authorization.find("SignedHeaders=");
  if (start != std::string::npos) {
    const auto end = authorization.find(',', start);
    // 14 is the length of "SignedHeaders=". From "SignedHeaders=host;x-amz-date, Signature=..."
    // this takes "host;x-amz-date". Without a comma, `end` is npos and substr stops at the end of
    // the text.
    check.signedHeaders = authorization.substr(start + 14, end - start - 14);
  }
  return check;
}

bool S3Server::available() {
  return std::filesystem::exists(std::filesystem::path(VYR_S3RVER_DIR) / "node_modules" / "s3rver" /
                                 "package.json");
}

S3Server::S3Server() {
  if (!available()) throw std::runtime_error("s3rver is not installed; run scripts/setup");
  int in[2];
  int out[2];
  // Close-on-exec also keeps the write end of the input pipe out of other children that the test
  // spawns; one holding it would keep the server from seeing its input close.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("S3 server: pipe failed");
  }
  std::vector<std::string> command{VYR_NODE, VYR_S3RVER_LAUNCHER, directory_.root().string()};
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string("VYR_S3RVER_DIR=") + VYR_S3RVER_DIR);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // posix_spawn, because fork copies a sanitizer's huge shadow mappings.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  // Stored before the check, so that stop() closes it on the failure paths too.
  input_ = in[1];
  if (spawned != 0) {
    // A failed spawn leaves the pid unspecified; -1 makes stop() skip the wait. stop() is called
    // by hand because the destructor does not run when a constructor throws.
    pid_ = -1;
    close(out[0]);
    stop();
    throw std::runtime_error("S3 server: cannot start " + command[0]);
  }
  std::FILE* output = fdopen(out[0], "r");
  char line[64];
  unsigned port = 0;
  // Blocks until the launcher prints a line such as "PORT 41234" or its output closes, so a child
  // that dies early ends the wait as well.
  const bool started = output != nullptr && std::fgets(line, sizeof line, output) != nullptr &&
                       std::sscanf(line, "PORT %u", &port) == 1 && port != 0;
  if (output != nullptr) std::fclose(output);
  if (!started) {
    stop();
    throw std::runtime_error("S3 server: s3rver did not start");
  }
  port_ = static_cast<std::uint16_t>(port);
}

// The members go after this body, so the server has ended before directory_ removes its files.
S3Server::~S3Server() { stop(); }

// May be called repeatedly: each resource is marked -1 once released, which also keeps a later
// call from signalling a reused pid.
void S3Server::stop() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
  if (pid_ > 0) {
    // It ends when its input closes; a hung one is ended after 5 s.
    for (int i = 0; i < 500; ++i) {
      // WNOHANG returns 0 while the child runs; 500 rounds of 10 ms make up the 5 s.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string S3Server::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void S3Server::createBucket(const std::string& bucket) {
  HttpCall call;
  call.method = "PUT";
  call.url = "http://" + endpoint() + "/" + bucket;
  const HttpResult result = performHttp(call);
  if (result.status != 200) {
    // A failed transfer shows as status 0 with curl's text, a refusal as the server's status and
    // body.
    throw std::runtime_error("S3 server: creating bucket " + bucket + " gave " +
                             std::to_string(result.status) + " " + result.error + result.body);
  }
}

void S3Server::putObject(const std::string& bucket, const std::string& key,
                         const std::string& content) {
  HttpCall call;
  call.method = "PUT";
  // The key goes into the URL as it stands, so characters special to URLs must come
  // percent-encoded.
  call.url = "http://" + endpoint() + "/" + bucket + "/" + key;
  call.body = content;
  const HttpResult result = performHttp(call);
  if (result.status != 200) {
    throw std::runtime_error("S3 server: storing " + key + " gave " +
                             std::to_string(result.status) + " " + result.error + result.body);
  }
}
