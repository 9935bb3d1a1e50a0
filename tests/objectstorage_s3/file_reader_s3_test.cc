// The object-storage file reader over a real master client (the fake cluster
// with its object-storage answers) and real object storage on loopback:
// s3rver for clipping, ranges, read-ahead and the prefetch buffer, the
// scripted responder for answers that s3rver does not give (a range not
// satisfiable, a short body, bytes from elsewhere) and for the exact Range
// headers of the read-ahead sizes.

#include "objectstorage/file_reader_s3.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "core/exception.h"
#include "master/client/master_client_fixture.h"
#include "objectstorage/object_storage_access.h"
#include "support/eventually.h"
#include "support/fake_master_objects/fake_master_objects.h"
#include "support/s3/http_responder.h"
#include "support/s3/s3_server.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kInode = 17;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::int64_t kWallStart = 1'700'000'000'000;

// Path style keeps the host a plain address; with the bucket in front, a name such as
// bucket.127.0.0.1 would have to be resolved.
S3ClientSettings loopback(std::uint16_t port) {
  S3ClientSettings settings;
  settings.endpointOverride = "127.0.0.1:" + std::to_string(port);
  settings.https = false;
  settings.pathStyle = true;
  return settings;
}

// Built before the fake cluster of the master client fixture and destroyed
// after it, so the cluster's servers never answer through a dead object.
struct FakeMasterObjectsHolder {
  FakeMasterObjects objects;
};

// Sets a reader between the fake master and a store on loopback. Derived fixtures pick the store
// with useStore(), which must run before makeReader(), because the reader gets a bare pointer to
// the client cache. The master client and the access object are lent in the same way, so no reader
// may be used after stopAll().
class FileReaderS3Test : public FakeMasterObjectsHolder,
                         public master_client_test::MasterClientTest {
 protected:
  FileReaderS3Test() {
    // The object answers and their clock are in place before start(), so no request can arrive
    // ahead of them.
    objects.attach(cluster);
    objects.setWallClock([this] { return static_cast<std::uint64_t>(wallNow.load()); });
    start();
    ObjectStorageAccess::Settings settings;
    settings.maintenancePeriod = 1h;
    settings.prefetchPeriod = 0us;  // no refresh in the background: callers fetch
    settings.now = [this] { return wallNow.load(); };
    access = std::make_unique<ObjectStorageAccess>(
        [this](const std::string& key) { return client->getObjectStorageLinkAccess(key); },
        settings);
    // The counters are shared by the whole process. This snapshot is the base from which grew()
    // measures, so that earlier tests do not count.
    before = StatsRegistry::instance().snapshot();
  }

  // Runs before the members of this class are destroyed, while the clocks and the client that
  // background work uses still exist. A test may have called stopAll() already, so its steps must
  // bear being repeated.
  ~FileReaderS3Test() override { stopAll(); }

  // Everything that may log is stopped; then the log may be read.
  void stopAll() {
    // The access object goes first because its fetch function calls into the master client.
    access.reset();
    stop();
  }

  void useStore(std::uint16_t port) { clients = std::make_unique<S3ClientCache>(loopback(port)); }

  // The ten minutes of validity are counted on wallNow, so these credentials do not expire unless
  // a test moves that clock.
  void grant(const std::string& keyId = S3Server::kAccessKeyId) {
    objects.setAccess("link",
                      FakeAccessAnswer::grant("bucket", "", keyId, S3Server::kSecret, "", 10min));
  }

  std::shared_ptr<FileReaderS3> makeReader(std::uint8_t mode = 0,
                                           FileReaderS3::Settings settings = {}) {
    // The client cache is set here for every reader, while a clock given by the caller is kept.
    settings.clients = clients.get();
    if (!settings.clock) settings.clock = [this] { return steadyNow.load(); };
    return std::make_shared<FileReaderS3>("/file", kInode, mode, client.get(), access.get(),
                                          settings);
  }

  struct Read {
    FileReadResult result;
    std::string bytes;
  };
  static Read read(FileReader& reader, std::uint64_t offset, std::uint64_t size,
                   std::uint64_t readAhead) {
    // The buffer is filled with a marker byte, so bytes that the reader reports but did not write
    // show up as a difference from the object's content.
    std::string bytes(size, '\xEE');
    const FileReadResult result =
        reader.read(offset, size, readAhead, reinterpret_cast<std::uint8_t*>(bytes.data()),
                    Timeout(std::chrono::seconds(5)));
    bytes.resize(result.bytesRead);
    return {result, bytes};
  }

  // How much a counter grew since the fixture was built.
  std::int64_t grew(const std::string& name) const {
    const auto now = StatsRegistry::instance().snapshot();
    const auto old = before.find(name);
    // A counter missing from the snapshot was first used during this test and so started at 0. A
    // name that is unknown even now makes at() throw, so a misspelt counter cannot pass as zero
    // growth.
    return now.at(name) - (old == before.end() ? 0 : old->second);
  }

  // The "[SEVERITY] text" lines that contain `part`.
  std::vector<std::string> linesWith(const std::string& part) const {
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // The access object and the fake master read wallNow in milliseconds; the reader's idle time
  // runs on steadyNow in nanoseconds. They move separately, so a test can expire credentials
  // without ageing a buffer. Both are atomic because other threads read them.
  std::atomic<std::int64_t> wallNow{kWallStart};
  std::atomic<std::int64_t> steadyNow{1'000'000'000};
  std::unique_ptr<ObjectStorageAccess> access;
  std::unique_ptr<S3ClientCache> clients;
  std::map<std::string, std::int64_t> before;
};

class FileReaderS3ServerTest : public FileReaderS3Test {
 protected:
  // The check for s3rver is in SetUp, because a skip there also keeps the test body from running.
  void SetUp() override {
    if (!S3Server::available()) GTEST_SKIP() << "s3rver is not installed; run scripts/setup";
    server.emplace();
    server->createBucket("bucket");
    useStore(server->port());
    grant();
  }

  // Puts an object and makes the master report it for kInode.
  std::string putObject(const std::string& key, std::uint64_t size) {
    std::string content = objectContent(key, size);
    server->putObject("bucket", key, content);
    objects.setObject(kInode, {size, key, "link"});
    return content;
  }

  std::optional<S3Server> server;
};

// Builds the debug line in full, including the two blanks after the colon, so a change in the log
// format shows up in the tests that count these lines.
std::string rangeLine(const std::string& key, const std::string& range) {
  return "[DEBUG] AWS API call begins:  GetObject(Bucket=bucket, Key=" + key + ", Range=" + range +
         ")";
}

TEST_F(FileReaderS3ServerTest, ClipsAgainstTheObjectSize) {
  const std::string content = putObject("objects/a", kMiB);
  const struct {
    const char* what;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t bytesRead;
    bool endOfFile;
    const char* range;  // null: no GetObject
  } cases[] = {
      {"4 KiB at 0 with read-ahead 100 MiB reads the whole object", 0, 4096, 4096, false,
       "bytes=0-1048575"},
      {"at the end of the object", kMiB, 4096, 0, true, nullptr},
      {"past the end of the object", kMiB + 1, 4096, 0, false, nullptr},
      {"across the end, without read-ahead", kMiB - 1000, 4096, 1000, true,
       "bytes=1047576-1048575"},
  };
  // Each case has a fresh reader, so no buffer carries over, while the counters add up; fetches
  // holds the running total expected. A read that starts exactly at the end reports end of file,
  // but one that starts a byte further returns nothing and leaves the flag unset.
  int fetches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = makeReader();
    const Read r = read(*reader, c.offset, c.size, 100 * kMiB);
    EXPECT_EQ(r.result.bytesRead, c.bytesRead);
    EXPECT_EQ(r.result.endOfFile, c.endOfFile);
    // substr throws when the start lies beyond the string, hence the limit to kMiB for the case at
    // kMiB + 1; starting exactly at the end gives an empty string.
    EXPECT_EQ(r.bytes, content.substr(std::min<std::uint64_t>(c.offset, kMiB), c.bytesRead));
    fetches += c.range ? 1 : 0;
    EXPECT_EQ(grew("FileReaderS3.requests-s3.count"), fetches);
  }
  // The first case fetched the whole object, 1048576 bytes, and the last one 1000: from 1048576 -
  // 1000 = 1047576 to 1048575, both ends included.
  EXPECT_EQ(grew("FileReaderS3.requests-s3.bytes-requested"), 1048576 + 1000);
  EXPECT_EQ(grew("FileReaderS3.requests-s3.bytes-downloaded"), 1048576 + 1000);
  EXPECT_EQ(grew("FileReaderS3.requests-s3.success"), 2);
  // This counter adds up what the callers received, not what was downloaded for them: 4096 bytes
  // of the first fetch and the 1000 of the last.
  EXPECT_EQ(grew("FileReaderS3.requests.bytes"), 4096 + 1000);
  EXPECT_EQ(grew("FileReaderS3.created"), 4);
  stopAll();
  // Two fetches write two lines each, one at the start and one on success.
  EXPECT_EQ(linesWith("GetObject(").size(), 4u);
  EXPECT_EQ(linesWith(rangeLine("objects/a", "bytes=0-1048575")).size(), 1u);
  EXPECT_EQ(linesWith(rangeLine("objects/a", "bytes=1047576-1048575")).size(), 1u);
  const auto success = linesWith("AWS API call success: ");
  ASSERT_EQ(success.size(), 2u);
  EXPECT_EQ(success[0].rfind("[DEBUG] AWS API call success: GetObject(Bucket=bucket, "
                             "Key=objects/a, Range=bytes=0-1048575) -> Length=1048576 <",
                             0),
            0u)
      << success[0];
  // The duration differs from run to run, so the line is checked by its start and by its unit at
  // the end.
  EXPECT_EQ(success[0].substr(success[0].size() - 4), " us>");
}

TEST_F(FileReaderS3ServerTest, SequentialReadsComeFromTheBufferUntilItIsInvalidated) {
  const std::string content = putObject("objects/b", kMiB);
  auto reader = makeReader();
  EXPECT_EQ(read(*reader, 0, 4096, 100 * kMiB).bytes, content.substr(0, 4096));
  // The first read fetched to the end of the object because of the read-ahead, so this one is a
  // hit and makes no request.
  EXPECT_EQ(read(*reader, 4096, 4096, 100 * kMiB).bytes, content.substr(4096, 4096));
  EXPECT_EQ(grew("FileReaderS3.requests-s3.count"), 1);
  EXPECT_EQ(grew("FileReaderS3.prefetch-miss.count"), 1);
  EXPECT_EQ(grew("FileReaderS3.prefetch-miss.bytes"), 4096);
  EXPECT_EQ(grew("FileReaderS3.prefetch-hit.count"), 1);
  EXPECT_EQ(grew("FileReaderS3.prefetch-hit.bytes"), 4096);
  EXPECT_EQ(grew("FileReaderS3.requests.count"), 2);
  EXPECT_EQ(grew("FileReaderS3.metadata-requests"), 1);

  FileReaderStatus status = reader->getStatus();
  EXPECT_EQ(status.kind, FileReaderStatus::kObjectStorage);
  EXPECT_EQ(status.fileLength, kMiB);
  // The buffer is counted in blocks of 65536 bytes, and 1 MiB holds 16 of them.
  EXPECT_EQ(status.readyBlocks, 16u);
  EXPECT_TRUE(status.cachingEnabled);
  EXPECT_TRUE(status.prefetchEnabled);
  EXPECT_GT(status.throughput, 0u);

  // Ranges that miss the buffer, or are empty, leave it.
  reader->invalidateRange(kMiB, 100);
  reader->invalidateRange(100, 0);
  EXPECT_EQ(read(*reader, 8192, 4096, 100 * kMiB).bytes, content.substr(8192, 4096));
  EXPECT_EQ(grew("FileReaderS3.requests-s3.count"), 1);

  // A write over the buffer: the next read fetches [12288, end of object).
  reader->invalidateRange(kMiB - 1, 1);
  // One byte at the very end of the buffer is enough to drop the whole buffer, not just the block
  // it lies in.
  EXPECT_EQ(reader->getStatus().readyBlocks, 0u);
  EXPECT_EQ(read(*reader, 12288, 4096, 100 * kMiB).bytes, content.substr(12288, 4096));
  EXPECT_EQ(grew("FileReaderS3.requests-s3.count"), 2);
  // 1048576 - 12288 = 1036288 bytes are about 15.8 blocks; the division rounds down to 15, since
  // an incomplete block is not counted as ready.
  EXPECT_EQ(reader->getStatus().readyBlocks, (kMiB - 12288) / 65536);

  // Invalidation forgets the object too: the master is asked again.
  reader->invalidate();
  status = reader->getStatus();
  EXPECT_EQ(status.fileLength, 0u);
  EXPECT_EQ(status.readyBlocks, 0u);
  EXPECT_EQ(read(*reader, 0, 10, 0).bytes, content.substr(0, 10));
  // Two in all, for the first read and for the one after invalidate(). The calls to
  // invalidateRange() kept the object's size and key, so they caused no question to the master.
  EXPECT_EQ(grew("FileReaderS3.metadata-requests"), 2);
  EXPECT_EQ(objects.objectRequests(kInode), 2);
}

TEST_F(FileReaderS3ServerTest, DirectAndRandomAccessModes) {
  const std::string content = putObject("objects/c", kMiB);

  // Direct reads: every read from object storage, no read-ahead, no buffer.
  auto direct = makeReader(FileReader::kDirectReadMode);
  EXPECT_EQ(read(*direct, 0, 4096, 100 * kMiB).bytes, content.substr(0, 4096));
  EXPECT_EQ(direct->getStatus().readyBlocks, 0u);
  EXPECT_EQ(read(*direct, 0, 4096, 100 * kMiB).bytes, content.substr(0, 4096));
  EXPECT_EQ(grew("FileReaderS3.requests-s3.count"), 2);
  // Two reads of 4096 bytes: the read-ahead of 100 MiB was ignored, and the second read was not
  // served from the first.
  EXPECT_EQ(grew("FileReaderS3.requests-s3.bytes-requested"), 8192);
  EXPECT_EQ(grew("FileReaderS3.prefetch-hit.count"), 0);
  FileReaderStatus status = direct->getStatus();
  EXPECT_FALSE(status.cachingEnabled);
  EXPECT_FALSE(status.prefetchEnabled);

  // Random access: no read-ahead, but what was read is kept.
  auto random = makeReader(FileReader::kRandomAccessMode);
  EXPECT_EQ(read(*random, 65536, 65536, 100 * kMiB).bytes, content.substr(65536, 65536));
  // Bytes 65636 to 65735 lie in the block just read, so this is a hit and the request count stays
  // at 3, two of which came from the direct reader.
  EXPECT_EQ(read(*random, 65536 + 100, 100, 100 * kMiB).bytes, content.substr(65636, 100));
  EXPECT_EQ(grew("FileReaderS3.requests-s3.count"), 3);
  EXPECT_EQ(grew("FileReaderS3.requests-s3.bytes-requested"), 8192 + 65536);
  EXPECT_EQ(grew("FileReaderS3.prefetch-hit.count"), 1);
  status = random->getStatus();
  EXPECT_TRUE(status.cachingEnabled);
  EXPECT_FALSE(status.prefetchEnabled);
  // The one block is exactly the 65536 bytes asked for, which again shows that no read-ahead took
  // place.
  EXPECT_EQ(status.readyBlocks, 1u);
}

TEST_F(FileReaderS3ServerTest, MissingKeyFailsAndKeepsTheBuffer) {
  const std::string content = putObject("objects/d", 100000);
  auto reader = makeReader();
  // With no read-ahead, exactly one block of the 100000 bytes is fetched; the checks after the
  // failure rely on it.
  EXPECT_EQ(read(*reader, 0, 65536, 0).bytes, content.substr(0, 65536));

  // A read past the size known asks the master, which now names a key that
  // object storage does not hold.
  objects.setObject(kInode, {200000, "objects/missing", "link"});
  std::string text;
  try {
    // Offset 150000 lies past the known 100000 bytes, so the reader asks the master again and
    // learns a size of 200000. The read is now in range and goes on to object storage, which
    // answers 404. The range ends at 150000 + 4096 - 1 = 154095.
    read(*reader, 150000, 4096, 0);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    text = e.what();
  }
  // The message is checked in pieces because the request id, the error wording and the number of
  // headers come from the server.
  EXPECT_EQ(text.rfind("HTTP response code: 404\nResolved remote host IP address: 127.0.0.1\n"
                       "Request ID: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\nException name: NoSuchKey\nError message: "), std::string::npos) << text;
  EXPECT_NE(text.find(" response headers:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nContent-Type : application/xml"), std::string::npos) << text;
  EXPECT_EQ(grew("FileReaderS3.requests-s3.failure"), 1);
  EXPECT_EQ(grew("FileReaderS3.metadata-requests"), 2);
  EXPECT_EQ(objects.objectRequests(kInode), 2);

  // The buffer of the earlier read still serves.
  EXPECT_EQ(reader->getStatus().readyBlocks, 1u);
  EXPECT_EQ(read(*reader, 1000, 1000, 0).bytes, content.substr(1000, 1000));
  // The two requests are the first read and the failed one; the read just above came from the
  // buffer.
  EXPECT_EQ(grew("FileReaderS3.requests-s3.count"), 2);

  stopAll();
  const auto failures = linesWith("AWS API call failure: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("[WARNING] AWS API call failure: GetObject(Bucket=bucket, "
                              "Key=objects/missing, Range=bytes=150000-154095) -> HTTP 404, "
                              "NoSuchKey <",
                              0),
            0u)
      << failures[0];
  EXPECT_EQ(failures[0].substr(failures[0].size() - 4), " us>");
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(S3Server::kSecret + std::string("-")), std::string::npos) << line;
  }
}

class FileReaderS3ResponderTest : public FileReaderS3Test {
 protected:
  // Secret and token both contain the word secret, so a single search of the log can look for
  // either. The object size given to the master equals the length of content, and the tests break
  // that match on purpose.
  FileReaderS3ResponderTest() {
    useStore(responder.port());
    objects.setAccess("link", FakeAccessAnswer::grant("bucket", "eu-west-1", "AK", "SK-secret",
                                                      "TOKEN-secret", 10min));
    objects.setObject(kInode, {1000, "k", "link"});
  }

  // Lists the Range headers in the order of arrival; a request without one appears as a marker, so
  // it cannot go unnoticed.
  std::vector<std::string> ranges() const {
    std::vector<std::string> result;
    for (const HttpRequestRecord& request : responder.requests()) {
      result.push_back(request.header("range").value_or("<none>"));
    }
    return result;
  }

  const std::string content = objectContent("k", 1000);
  ScriptedHttpResponder responder;
};

TEST_F(FileReaderS3ResponderTest, ReadAheadSizes) {
  responder.setDefault(HttpAnswer::object(content));
  // Small limits let the sizes be followed within an object of 1000 bytes. For a read of 10 bytes,
  // a read-ahead of 1 is raised to 200, giving 0-209, or to 300 when minRequestSize is the larger
  // minimum, giving 0-309. 350 stays as asked, 100000 is cut to 500, giving 0-509, and 0 is not
  // raised.
  FileReaderS3::Settings small;
  small.minRequestSize = 100;
  small.minS3RequestSize = 200;
  small.maxRequestSize = 500;
  FileReaderS3::Settings largerMinimum = small;
  largerMinimum.minRequestSize = 300;
  const struct {
    const char* what;
    std::uint8_t mode;
    FileReaderS3::Settings settings;
    std::uint64_t readAhead;
    const char* range;
  } cases[] = {
      {"none asked", 0, small, 0, "bytes=0-9"},
      {"raised to the S3 minimum", 0, small, 1, "bytes=0-209"},
      {"raised to the larger minimum", 0, largerMinimum, 1, "bytes=0-309"},
      {"as asked", 0, small, 350, "bytes=0-359"},
      {"capped at the maximum", 0, small, 100000, "bytes=0-509"},
      {"random access", FileReader::kRandomAccessMode, small, 350, "bytes=0-9"},
      {"direct reads", FileReader::kDirectReadMode, small, 350, "bytes=0-9"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = makeReader(c.mode, c.settings);
    EXPECT_EQ(read(*reader, 0, 10, c.readAhead).bytes, content.substr(0, 10));
    expected.push_back(c.range);
  }
  // The whole sequence is compared at once, so an extra request by one of the readers would also
  // fail the test.
  EXPECT_EQ(ranges(), expected);
  const auto requests = responder.requests();
  EXPECT_EQ(requests[0].target, "/bucket/k");
  EXPECT_EQ(requests[0].header("x-amz-security-token"), "TOKEN-secret");
  // Recomputes the signature with the granted secret, which shows that the credentials from the
  // master reached the request.
  EXPECT_TRUE(checkSigV4(requests[0], "SK-secret").matches);
}

TEST_F(FileReaderS3ResponderTest, AnswersWithoutTheAskedBytesFail) {
  // Two partial answers that must be refused: one declares bytes 0-9 where 500-509 were asked for;
  // the other holds the right bytes but has no Content-Range to prove it.
  HttpAnswer wrongPlace = HttpAnswer::reply(206, content.substr(0, 10));
  wrongPlace.headers.emplace_back("Content-Range", "bytes 0-9/1000");
  HttpAnswer noRange = HttpAnswer::reply(206, content.substr(500, 10));
  // Each answer meets a request for bytes 500-509. An object of 400 bytes cannot satisfy it and
  // gives 416; one of 505 bytes gives 5 of the 10 bytes, which counts as a failure, not as a short
  // read.
  const struct {
    const char* what;
    HttpAnswer answer;
    std::uint64_t offset;
    std::uint64_t size;
    std::string text;     // start of the exception's text
    std::string warning;  // " -> " and what follows in the failure line
  } cases[] = {
      {"object smaller than the master says: start past its end",
       HttpAnswer::object(content.substr(0, 400)), 500, 10, "HTTP response code: 416\n",
       " -> HTTP 416, InvalidRange <"},
      {"object smaller than the master says: short body",
       HttpAnswer::object(content.substr(0, 505)), 500, 10,
       "object storage sent 5 of 10 bytes for GetObject(Bucket=bucket, Key=k, "
       "Range=bytes=500-509)",
       " -> HTTP 206, IncompleteBody <"},
      {"the whole object for a range inside it", HttpAnswer::whole(content), 500, 10,
       "object storage did not return the requested range for GetObject(Bucket=bucket, Key=k, "
       "Range=bytes=500-509)",
       " -> HTTP 200, UnexpectedRange <"},
      {"a 206 of other bytes", wrongPlace, 500, 10,
       "object storage did not return the requested range for GetObject(Bucket=bucket, Key=k, "
       "Range=bytes=500-509)",
       " -> HTTP 206, UnexpectedRange <"},
      {"a 206 without Content-Range", noRange, 500, 10,
       "object storage did not return the requested range for GetObject(Bucket=bucket, Key=k, "
       "Range=bytes=500-509)",
       " -> HTTP 206, UnexpectedRange <"},
  };
  int failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = makeReader();
    // The first read gets a good answer and fills the buffer with bytes 0-99, so that the case can
    // show that a later failure leaves them alone.
    responder.script(HttpAnswer::object(content));
    EXPECT_EQ(read(*reader, 0, 100, 0).bytes, content.substr(0, 100));
    responder.script(c.answer);
    try {
      read(*reader, c.offset, c.size, 0);
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
    // The counter grows across the cases, so the expected value is raised along with it.
    EXPECT_EQ(grew("FileReaderS3.requests-s3.failure"), ++failures);
    // What the first read fetched still serves, with no request.
    const std::size_t requests = responder.requests().size();
    EXPECT_EQ(read(*reader, 50, 50, 0).bytes, content.substr(50, 50));
    EXPECT_EQ(responder.requests().size(), requests);
  }
  // The five successes are the good first reads, one for each case.
  EXPECT_EQ(grew("FileReaderS3.requests-s3.success"), 5);

  // A whole object for a range from 0 holds the asked bytes first.
  auto reader = makeReader();
  responder.script(HttpAnswer::whole(content));
  EXPECT_EQ(read(*reader, 0, 100, 0).bytes, content.substr(0, 100));
  // The 100 bytes kept are less than one block of 65536, so the status shows none ready, although
  // the next read is served from them without a request.
  EXPECT_EQ(reader->getStatus().readyBlocks, 0u);
  EXPECT_EQ(read(*reader, 99, 1, 0).bytes, content.substr(99, 1));
  EXPECT_EQ(grew("FileReaderS3.requests-s3.success"), 6);

  stopAll();
  const auto lines = linesWith("AWS API call failure: ");
  // Failure lines appear in the order of the cases, so line i belongs to case i; the assertion on
  // the size keeps that index in range.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("[WARNING] AWS API call failure: GetObject(Bucket=bucket, Key=k, "
                             "Range=bytes=500-509)" +
                                 cases[i].warning,
                             0),
              0u)
        << lines[i];
  }
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(FileReaderS3ResponderTest, ANewAccessKeyIdSignsFromThenOn) {
  responder.setDefault(HttpAnswer::object(content));
  objects.setAccess("link", FakeAccessAnswer::grant("bucket", "eu-west-1", "AK1", "S1", "T1", 10s));
  // Direct mode makes the second read go to object storage; from a buffer there would be no second
  // signature to check.
  auto reader = makeReader(FileReader::kDirectReadMode);
  read(*reader, 0, 10, 0);
  // Expired credentials are asked for again; a new key id signs from then on.
  objects.setAccess("link", FakeAccessAnswer::grant("bucket", "eu-west-1", "AK2", "S2", "T2", 10s));
  // 20 seconds take the clock past the ten seconds of validity. Background refresh is off in this
  // fixture, so the read itself asks for the new credentials.
  wallNow += 20'000;
  read(*reader, 0, 10, 0);
  const auto requests = responder.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].header("authorization")->find("Credential=AK1/"), std::string::npos);
  EXPECT_NE(requests[1].header("authorization")->find("Credential=AK2/"), std::string::npos);
  // Clients are cached by key id and region, so the new id leads to a new client, which signs with
  // the secret granted along with it.
  EXPECT_TRUE(checkSigV4(requests[1], "S2").matches);
  EXPECT_EQ(objects.accessRequests("link"), 2);
}

TEST_F(FileReaderS3ResponderTest, MaintainDropsAnIdleBufferWithoutWaiting) {
  responder.setDefault(HttpAnswer::object(content));
  objects.setAccess("link", FakeAccessAnswer::grant("bucket", "", "AK", "SK", "", 10s));
  auto reader = makeReader();
  read(*reader, 0, 100, 0);
  // Exactly two seconds of idle time are still allowed; the buffer goes once one nanosecond more
  // has passed, as in the second step below.
  steadyNow += 2'000'000'000;
  reader->maintain();
  EXPECT_EQ(read(*reader, 0, 10, 0).result.bytesRead, 10u);  // a hit restarts the idle time
  steadyNow += 2'000'000'001;
  reader->maintain();
  EXPECT_EQ(read(*reader, 0, 10, 0).result.bytesRead, 10u);
  // One request for the first read and one after the buffer was dropped; the read between them was
  // a hit.
  EXPECT_EQ(responder.requests().size(), 2u);

  // A read that waits while the master takes its time: maintain returns at
  // once, the idle buffer goes, and the read fetches what it needs.
  objects.setAccess("link",
                    FakeAccessAnswer::grant("bucket", "", "AK", "SK", "", 10s).after(300ms));
  wallNow += 20'000;
  auto blocked = std::async(std::launch::async, [&] { return read(*reader, 0, 10, 0); });
  // The buffer holds these ten bytes, yet the read asks for the expired credentials first. Waiting
  // for the request to arrive makes sure that maintain() runs while the read is held up.
  ASSERT_TRUE(eventually([&] { return objects.accessRequests("link") >= 2; }));
  steadyNow += 10'000'000'000;
  reader->maintain();
  // The read is still unfinished, so maintain() returned without waiting for it. The task was
  // launched with the async policy, so a timeout here means that it is running.
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(blocked.get().bytes, content.substr(0, 10));
  // The third request shows that the waiting read found its buffer gone and fetched the bytes
  // itself.
  EXPECT_EQ(responder.requests().size(), 3u);
}

// The status, invalidations and maintenance never wait for a read that waits
// for the master (the data service asks for the status while the master
// session's reports may wait for it), and a read that was overtaken by an
// invalidation keeps nothing that the invalidation dropped.
TEST_F(FileReaderS3ResponderTest, NothingWaitsForAReadThatWaitsForTheMaster) {
  responder.setDefault(HttpAnswer::object(content));
  const struct {
    const char* what;
    void (*meanwhile)(FileReaderS3&);
    int objectRequests;  // by the read and the one after it
  } cases[] = {
      {"invalidated", [](FileReaderS3& reader) { reader.invalidate(); }, 2},
      {"a range invalidated", [](FileReaderS3& reader) { reader.invalidateRange(50, 10); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = makeReader();
    // The inode is the same for both cases and the counts keep growing, so the checks below use
    // differences from here.
    const int objectRequests = objects.objectRequests(kInode);
    const std::size_t asked = master->received(wire::cltoma::kReadObject).size();
    master->script(wire::cltoma::kReadObject,
                   fake_master::Action::defaultReply().after(fake_master::Duration(500)));
    auto slow = std::async(std::launch::async, [&] { return read(*reader, 0, 100, 0); });
    // Continues once the new request has reached the master, so the calls that follow fall inside
    // the delay.
    ASSERT_TRUE(master->waitFor(wire::cltoma::kReadObject, asked + 1));
    // A length of 0 shows that the status was returned before the master's answer was known.
    EXPECT_EQ(reader->getStatus().fileLength, 0u);
    c.meanwhile(*reader);
    reader->maintain();
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    // The overtaken read still delivers its bytes to its caller; what it may not do is leave them
    // behind for later reads.
    EXPECT_EQ(slow.get().bytes, content.substr(0, 100));
    const std::size_t requests = responder.requests().size();
    EXPECT_EQ(read(*reader, 0, 10, 0).bytes, content.substr(0, 10));
    // One more request proves that nothing was kept, although bytes 0-9 are part of the 0-99 just
    // read. In the second case the invalidated range 50-59 does not even touch them.
    EXPECT_EQ(responder.requests().size(), requests + 1);
    // Invalidating everything also discards the answer about the object, so the second read asks
    // the master again, which makes 2. Invalidating a range concerns the bytes alone and leaves it
    // at 1.
    EXPECT_EQ(objects.objectRequests(kInode) - objectRequests, c.objectRequests);
  }
}

TEST_F(FileReaderS3ResponderTest, MasterAndCredentialFailuresPassThrough) {
  // No access is registered for this link, so the failure arises in the step between the master's
  // object answer and the store.
  objects.setObject(kInode, {1000, "objects/e", "unknown-link"});
  auto reader = makeReader();
  try {
    read(*reader, 0, 10, 0);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not retrieve AWS access credentials", 0), 0u)
        << e.what();
  }
  objects.setObject(kInode, {0, "", "", 22});
  // Without this the reader would go on using the object it learned before and would not ask the
  // master, whose answer now carries an error status.
  reader->invalidate();
  try {
    read(*reader, 0, 10, 0);
    ADD_FAILURE() << "no failure";
  } catch (const VyrError& e) {
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
  }
  // Both failures came before object storage was contacted, so no request was counted.
  EXPECT_EQ(grew("FileReaderS3.requests-s3.count"), 0);
}

}  // namespace
