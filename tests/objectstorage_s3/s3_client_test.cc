// The S3 client on libcurl against s3rver (signed ranged reads) and against
// the scripted responder (signatures recomputed by botocore, the session
// token, retries, the low-speed limit, debug lines).

#include "objectstorage/s3_client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/logger.h"
#include "support/s3/http_responder.h"
#include "support/s3/s3_server.h"

namespace {

using namespace std::chrono_literals;

// The bucket goes into the path, since a bare IP address can't carry it as a host name prefix.
// Region and credentials are passed to the client separately, so each test varies them on its own.
S3ClientSettings loopback(std::uint16_t port) {
  S3ClientSettings settings;
  settings.endpointOverride = "127.0.0.1:" + std::to_string(port);
  settings.https = false;
  settings.pathStyle = true;
  return settings;
}

// Runs against a real S3 implementation, so request signing and range handling are judged by a
// server that knows nothing of the client's code. Without s3rver the test is skipped, not failed.
TEST(S3ClientS3rverTest, SignedRangedGetReturnsTheBytes) {
  if (!S3Server::available()) GTEST_SKIP() << "s3rver is not installed; run scripts/setup";
  S3Server server;
  server.createBucket("bucket");
  const std::string content = objectContent("dir/a b+c", 200000);
  // The object is stored under the percent-encoded key but read back under the plain one. The
  // client has to encode the space as %20 and the plus as %2B itself, keeping the slash.
  server.putObject("bucket", "dir/a%20b%2Bc", content);
  S3Client client("", {S3Server::kAccessKeyId, S3Server::kSecret, ""}, loopback(server.port()));
  // The range is an offset and a length, not a first and last byte: {1000, 70000} covers bytes
  // 1000 to 70999.
  S3GetObjectOutcome outcome = client.getObject("bucket", "dir/a b+c", {1000, 70000});
  ASSERT_TRUE(outcome.success) << outcome.httpCode << " " << outcome.exceptionName;
  EXPECT_EQ(outcome.httpCode, 206);
  EXPECT_EQ(outcome.body, content.substr(1000, 70000));
  EXPECT_EQ(outcome.contentLength, 70000u);

  // Offset 200000 is one past the last byte of the object, so no part of the range can be served.
  // The single attempt shows that the client takes this answer as final.
  outcome = client.getObject("bucket", "dir/a b+c", {200000, 10});
  EXPECT_EQ(outcome.httpCode, 416);
  EXPECT_EQ(outcome.attempts, 1);

  S3Client stranger("", {"SOMEONE", "X", ""}, loopback(server.port()));
  outcome = stranger.getObject("bucket", "dir/a b+c", {0, 10});
  EXPECT_EQ(outcome.httpCode, 403);
  EXPECT_EQ(outcome.attempts, 1);
  EXPECT_EQ(outcome.exceptionName, "InvalidAccessKeyId");
}

TEST(S3ClientResponderTest, SignsTheTokenAndTheSignatureChecks) {
  ScriptedHttpResponder responder;
  responder.setDefault(HttpAnswer::object(objectContent("k", 100)));
  S3Client client("eu-west-1", {"AK", "right secret", "TOKEN"}, loopback(responder.port()));
  ASSERT_TRUE(client.getObject("bucket", "a b/k", {0, 10}).success);
  const auto requests = responder.requests();
  // This must stop the test on failure, because the checks below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/bucket/a%20b/k");
  EXPECT_EQ(requests[0].header("x-amz-security-token"), "TOKEN");
  const SignatureCheck check = checkSigV4(requests[0], "right secret");
  EXPECT_TRUE(check.matches) << check.text;
  // Sending the token isn't enough: it must also be among the signed headers, as must the payload
  // hash.
  EXPECT_NE(check.signedHeaders.find("x-amz-security-token"), std::string::npos);
  EXPECT_NE(check.signedHeaders.find("x-amz-content-sha256"), std::string::npos);
  // The credential scope names the region and then the service, which ties the signature to the
  // region given to the constructor.
  EXPECT_NE(requests[0].header("authorization")->find("/eu-west-1/s3/"), std::string::npos);
  // The counter-check: the same request must fail under another secret, otherwise a match above
  // would prove nothing.
  EXPECT_FALSE(checkSigV4(requests[0], "wrong secret").matches);
}

TEST(S3ClientResponderTest, RetriesServerErrorsAndTransportFailuresOnly) {
  const std::string object = objectContent("k", 100);
  const std::string slowDown = HttpAnswer::s3ErrorXml("SlowDown", "Reduce your request rate");
  // One scripted exchange: the answers in the order they are served, then the final outcome
  // expected. The attempts include the first try, so 4 means three retries.
  struct Case {
    std::string name;
    std::vector<HttpAnswer> script;
    bool success;
    long code;
    int attempts;
  };
  // Both ways to end are covered: a success after some failures, and retries used up, where the
  // last status is reported. The 400 is retried with a throttling code in its XML, while 403 and
  // 404 stop at once. A reset brings no status at all and is still retried.
  std::vector<Case> cases{
      {"503 x 3 then 206",
       {HttpAnswer::reply(503, slowDown), HttpAnswer::reply(503), HttpAnswer::reply(503),
        HttpAnswer::object(object)},
       true,
       206,
       4},
      {"503 x 4",
       {HttpAnswer::reply(503), HttpAnswer::reply(503), HttpAnswer::reply(503),
        HttpAnswer::reply(503)},
       false,
       503,
       4},
      {"500, 408, 429",
       {HttpAnswer::reply(500), HttpAnswer::reply(408), HttpAnswer::reply(429),
        HttpAnswer::object(object)},
       true,
       206,
       4},
      {"throttling code on 400",
       {HttpAnswer::reply(400, HttpAnswer::s3ErrorXml("Throttling", "x")),
        HttpAnswer::object(object)},
       true,
       206,
       2},
      {"403",
       {HttpAnswer::reply(403, HttpAnswer::s3ErrorXml("SignatureDoesNotMatch", "x"))},
       false,
       403,
       1},
      {"404", {HttpAnswer::reply(404, HttpAnswer::s3ErrorXml("NoSuchKey", "x"))}, false, 404, 1},
      {"reset", {HttpAnswer::reset(), HttpAnswer::object(object)}, true, 206, 2},
  };
  // Cases are taken by non-const reference because their answers are moved into the responder. A
  // new responder for each case keeps request counts and leftover answers from reaching the next
  // one.
  for (Case& c : cases) {
    ScriptedHttpResponder responder;
    for (HttpAnswer& answer : c.script) responder.script(std::move(answer));
    S3Client client("", {"AK", "SK", ""}, loopback(responder.port()));
    const S3GetObjectOutcome outcome = client.getObject("b", "k", {0, 10});
    EXPECT_EQ(outcome.success, c.success) << c.name;
    EXPECT_EQ(outcome.httpCode, c.code) << c.name;
    EXPECT_EQ(outcome.attempts, c.attempts) << c.name;
    // The server's own count must agree with the client's, so a wrongly reported number of
    // attempts can't pass.
    EXPECT_EQ(static_cast<int>(responder.requests().size()), c.attempts) << c.name;
    if (c.success) {
      EXPECT_EQ(outcome.body, object.substr(0, 10)) << c.name;
    }
  }
  // 416 is not retried; its outcome carries the S3 error.
  ScriptedHttpResponder responder;
  responder.setDefault(HttpAnswer::object(object));
  S3Client client("", {"AK", "SK", ""}, loopback(responder.port()));
  // The object has 100 bytes, at offsets 0 to 99, so a range from offset 100 starts just past its
  // end.
  const S3GetObjectOutcome outcome = client.getObject("b", "k", {100, 10});
  EXPECT_EQ(outcome.httpCode, 416);
  EXPECT_EQ(outcome.attempts, 1);
  EXPECT_EQ(outcome.exceptionName, "InvalidRange");
  EXPECT_EQ(outcome.requestId, "RESPONDER0001");
}

// A server that ignores the range, or sends an error body without end, is
// read no further than the client needs.
TEST(S3ClientResponderTest, BodiesEndWithTheAskedRangeAndErrorsEarly) {
  // 4 MiB is far more than the ten bytes asked for. One client makes all three requests, so a body
  // cut short must not spoil the next transfer.
  const std::string object = objectContent("k", 4 << 20);
  ScriptedHttpResponder responder;
  S3Client client("", {"AK", "SK", ""}, loopback(responder.port()));
  responder.script(HttpAnswer::whole(object));
  // The full object comes with 200 instead of 206. As the range starts at offset 0, the first ten
  // bytes are the right ones, and the call succeeds on its first attempt.
  S3GetObjectOutcome outcome = client.getObject("b", "k", {0, 10});
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.httpCode, 200);
  ASSERT_EQ(outcome.body.size(), 10u);
  EXPECT_EQ(outcome.body, object.substr(0, 10));
  EXPECT_EQ(outcome.attempts, 1);

  // The error's code comes before the cut; its endless message is lost.
  responder.script(HttpAnswer::reply(403, HttpAnswer::s3ErrorXml("AccessDenied", object)));
  outcome = client.getObject("b", "k", {0, 10});
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.httpCode, 403);
  EXPECT_EQ(outcome.exceptionName, "AccessDenied");
  EXPECT_EQ(outcome.errorMessage.size(), 0u) << "the whole error body was read";
  EXPECT_EQ(outcome.requestId, "RESPONDER0001");
  EXPECT_EQ(outcome.attempts, 1);

  // After two bodies that were cut short, an ordinary ranged read has to return exactly its own
  // 100 bytes, with nothing left over.
  responder.script(HttpAnswer::object(object));
  outcome = client.getObject("b", "k", {100, 100});
  EXPECT_EQ(outcome.httpCode, 206);
  EXPECT_EQ(outcome.body, object.substr(100, 100));
}

TEST(S3ClientResponderTest, AStallBeforeTheHeadersHitsTheLowSpeedLimit) {
  ScriptedHttpResponder responder;
  responder.script(HttpAnswer::stallFor(10s));
  S3ClientSettings settings = loopback(responder.port());
  settings.requestTimeout = 1000ms;
  // With no delays there are no retries, so the time measured is that of a single attempt. The
  // default of four attempts would wait for the limit over and over and could pass the bound
  // below.
  settings.retryDelays.clear();
  S3Client client("", {"AK", "SK", ""}, settings);
  const auto start = std::chrono::steady_clock::now();
  const S3GetObjectOutcome outcome = client.getObject("b", "k", {0, 10});
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.httpCode, 0);
  // The bound lies between the 1 s limit and the 10 s stall: it leaves room for a slow machine,
  // yet fails if the client sits the stall out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(S3ClientResponderTest, ARefusedConnectionIsATransportFailure) {
  S3ClientSettings settings = loopback(ScriptedHttpResponder::refusedPort());
  S3Client client("", {"AK", "SK", ""}, settings);
  const S3GetObjectOutcome outcome = client.getObject("b", "k", {0, 10});
  EXPECT_FALSE(outcome.success);
  // A refused connection uses up the default retries: one try and three more. With no response to
  // parse, the exception name has to come from the client.
  EXPECT_EQ(outcome.attempts, 4);
  EXPECT_EQ(outcome.exceptionName, "NETWORK_CONNECTION");
}

TEST(S3ClientResponderTest, DebugLinesOnlyWithTheFlagAndWithoutSecrets) {
  ScriptedHttpResponder responder;
  responder.setDefault(HttpAnswer::object(objectContent("k", 100)));
  S3Client client("", {"AK", "THE-SECRET", "THE-TOKEN"}, loopback(responder.port()));
  // The enabled pass runs first, so the second also shows that the debug output can be switched
  // off again.
  for (bool enabled : {true, false}) {
    std::ostringstream log;
    // The logger slot is shared by the whole process, so the current logger is kept aside and put
    // back after the request. The replacement writes to a stream local to this pass and must not
    // outlive it.
    std::unique_ptr<LevelAwareLogger> previous = std::move(loggerSlot());
    // The level is debug in both passes, so in the second one it's the flag, not the log level,
    // that keeps the lines out.
    loggerSlot() = std::make_unique<LevelAwareLogger>(log, kDebug, false);
    configureAwsSdk(enabled);
    client.getObject("b", "k", {0, 10});
    configureAwsSdk(false);
    loggerSlot() = std::move(previous);
    const std::string text = log.str();
    if (enabled) {
      EXPECT_NE(text.find("[INFO] [AWS] "), std::string::npos) << text;
      EXPECT_NE(text.find("x-amz-security-token: <redacted>"), std::string::npos) << text;
      EXPECT_NE(text.find("Authorization: <redacted>"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("[AWS]"), std::string::npos) << text;
    }
    // These hold in both passes: headers may be named in the log, but neither credentials nor
    // object bytes may appear there.
    EXPECT_EQ(text.find("THE-SECRET"), std::string::npos);
    EXPECT_EQ(text.find("THE-TOKEN"), std::string::npos);
    EXPECT_EQ(text.find(objectContent("k", 10)), std::string::npos);
  }
}

}  // namespace
