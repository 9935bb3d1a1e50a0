// Self-tests of the object-storage peers: s3rver started and stopped inside a
// test, and every script of the HTTP responder on the wire and in its record.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/s3/http_responder.h"
#include "support/s3/s3_server.h"

namespace {

// Gives each test its own server object with a bucket named "bucket". The optional delays the
// start until SetUp has found s3rver installed.
class S3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so no server is started and the test body does not run.
    if (!S3Server::available()) GTEST_SKIP() << "s3rver is not installed; run scripts/setup";
    server_.emplace();
    server_->createBucket("bucket");
  }
  std::optional<S3Server> server_;
};

// Stores an object without credentials, then reads it with signed requests: a satisfiable range,
// one past the end, and one under an unknown key id.
TEST_F(S3rverTest, StoresUnsignedAndServesSignedRanges) {
  const std::string content = objectContent("dir/key", 100000);
  server_->putObject("bucket", "dir/key", content);

  HttpCall get;
  get.url = "http://" + server_->endpoint() + "/bucket/dir/key";
  get.accessKeyId = S3Server::kAccessKeyId;
  get.secret = S3Server::kSecret;
  get.range = "bytes=1000-1999";
  HttpResult result = performHttp(get);
  EXPECT_EQ(result.status, 206) << result.body;
  // Range ends are inclusive, so 1000-1999 is exactly 1000 bytes from offset 1000.
  EXPECT_EQ(result.body, content.substr(1000, 1000));
  EXPECT_NE(result.headers.find("bytes 1000-1999/100000"), std::string::npos) << result.headers;

  // A start past the end.
  get.range = "bytes=100000-100010";
  result = performHttp(get);
  EXPECT_EQ(result.status, 416);
  EXPECT_NE(result.body.find("InvalidRange"), std::string::npos) << result.body;

  // s3rver knows only its own account; it checks the key id, not the signature.
  get.range = "bytes=0-9";
  get.accessKeyId = "SOMEONE";
  result = performHttp(get);
  // The range is satisfiable again, so the refusal comes from the key id and not from the 416 case
  // above.
  EXPECT_EQ(result.status, 403);
  EXPECT_NE(result.body.find("<Code>InvalidAccessKeyId</Code>"), std::string::npos) << result.body;
}

// Checks one recorded request twice, with the secret that signed it and with another, so a check
// that accepted everything would fail here too.
TEST(ScriptedHttpResponderTest, LibcurlSignaturesCheckAgainstTheSecret) {
  ScriptedHttpResponder responder;
  responder.setDefault(HttpAnswer::object(objectContent("k", 64)));
  HttpCall get;
  // The escaped space takes a percent-encoded path through the signature as well.
  get.url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/bucket/a%20b/k";
  get.accessKeyId = "AK";
  get.secret = "right secret";
  get.token = "session token";
  get.region = "eu-west-1";
  get.range = "bytes=0-9";
  EXPECT_EQ(performHttp(get).status, 206);

  const auto requests = responder.requests();
  ASSERT_EQ(requests.size(), 1u);
  const SignatureCheck good = checkSigV4(requests[0], "right secret");
  EXPECT_TRUE(good.matches) << good.text;
  // Being sent is not enough: the session token and the content hash must be among the headers the
  // signature covers.
  EXPECT_NE(good.signedHeaders.find("x-amz-security-token"), std::string::npos);
  EXPECT_NE(good.signedHeaders.find("x-amz-content-sha256"), std::string::npos);
  EXPECT_EQ(requests[0].header("x-amz-security-token"), "session token");
  const SignatureCheck bad = checkSigV4(requests[0], "wrong secret");
  EXPECT_FALSE(bad.matches);
  // rfind from position 0 tests that the text starts with "mismatch".
  EXPECT_EQ(bad.text.rfind("mismatch", 0), 0u) << bad.text;
}

// Queues eight answers and makes eight calls, each consuming the next one, so the order of the
// calls must follow the order of the script. The first five calls ask for a range, the last three
// do not.
TEST(ScriptedHttpResponderTest, EveryScriptShowsOnTheWireAndInTheRecord) {
  ScriptedHttpResponder responder;
  const std::string object = objectContent("key", 1000);
  responder.script(HttpAnswer::reply(503, HttpAnswer::s3ErrorXml("SlowDown", "Reduce rate")));
  responder.script(HttpAnswer::reply(500));
  responder.script(HttpAnswer::whole(object));
  responder.script(HttpAnswer::object(object));
  responder.script(HttpAnswer::object(object));
  responder.script(HttpAnswer::cutShort(object, 100));
  responder.script(HttpAnswer::reset());
  responder.script(HttpAnswer::stallFor(std::chrono::milliseconds(300)));

  HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/b/key";
  call.range = "bytes=10-19";
  HttpResult result = performHttp(call);
  EXPECT_EQ(result.status, 503);
  EXPECT_NE(result.body.find("<Code>SlowDown</Code>"), std::string::npos);
  EXPECT_EQ(performHttp(call).status, 500);
  result = performHttp(call);
  EXPECT_EQ(result.status, 200);
  // The asked range was 10-19, yet all 1000 bytes come back: whole() ignores it.
  EXPECT_EQ(result.body, object);
  result = performHttp(call);
  EXPECT_EQ(result.status, 206);
  EXPECT_EQ(result.body, object.substr(10, 10));
  call.range = "bytes=1000-1001";
  // Uses the second object() entry: offset 1000 is just past the last byte, 999.
  EXPECT_EQ(performHttp(call).status, 416);
  call.range.clear();
  result = performHttp(call);
  // The 200 head did go out, but with 100 of 1000 announced bytes the call counts as failed and
  // reports no status.
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.error.empty());
  result = performHttp(call);
  EXPECT_EQ(result.status, 0);
  const auto start = std::chrono::steady_clock::now();
  result = performHttp(call);
  EXPECT_EQ(result.status, 0);  // closed after the stall without an answer
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  const auto requests = responder.requests();
  // Exactly eight shows that the failed calls were recorded too and that none was sent twice.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/b/key");
  EXPECT_EQ(requests[0].host, "127.0.0.1:" + std::to_string(responder.port()));
  EXPECT_EQ(requests[0].header("range"), "bytes=10-19");
  // Index 5 is the first call after the range was cleared.
  EXPECT_FALSE(requests[5].header("range").has_value());
}

TEST(ScriptedHttpResponderTest, KeepsConnectionsAliveAndRefusedPortsRefuse) {
  ScriptedHttpResponder responder;
  responder.setDefault(HttpAnswer::reply(200, "x"));
  // Two requests on one curl handle share the connection.
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(responder.port()) + "/k";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning the full size tells curl that everything was consumed; a
  // smaller number would abort the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  auto requests = responder.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both requests carry number 1, so the second one was not accepted as a new connection.
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 1);

  HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(ScriptedHttpResponder::refusedPort()) + "/k";
  const HttpResult result = performHttp(call);
  EXPECT_EQ(result.status, 0);
  // Expecting curl's text for this code tells a refused connection from other failures, which also
  // leave the status at 0.
  EXPECT_EQ(result.error, curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

}  // namespace
