// "/.-params" over a master client of the fake cluster, and the effect of
// its check-read-crc switch on a block read from a fake chunkserver.

#include "control/params_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "chunkio/block_reader.h"
#include "control/control_file_io.h"
#include "core/clock.h"
#include "master/client/master_client_fixture.h"
#include "net/multiplexer.h"
#include "protocol/master_messages_session.h"
#include "support/fake_chunkserver/fake_chunkserver.h"

namespace {

using control_test::readFile;
using control_test::writeFile;
using namespace master_client_test;  // NOLINT: the master client tests' fixture

// The value column of the row of `name`.
std::string valueOf(const std::string& table, const std::string& name) {
  // The newline before the name and the blank after it make the whole name match, so a longer name
  // that merely contains this one is not taken. The header has no newline before it and cannot
  // match either.
  std::size_t row = table.find("\n" + name + " ");
  if (row == std::string::npos) {
    return "<no row>";
  }
  std::string line = table.substr(row + 1, table.find('\n', row + 1) - row - 1);
  // Rows are padded with blanks on the right, so the value is cut out from the end. In "chunk-size
  // ro  1   " the last non-blank is the "1" and the blank before it ends the search, giving "1".
  // This holds for values of a single word.
  std::size_t end = line.find_last_not_of(' ');
  std::size_t start = line.find_last_of(' ', end);
  return line.substr(start + 1, end - start);
}

class ParamsSpecialFileTest : public MasterClientTest {};

TEST_F(ParamsSpecialFileTest, ListsTheParametersAndSetsThem) {
  makeClient();
  ParamsSpecialFile file(client.get(), config);
  // Set after the file was made: the table must show the configuration as it is at the time of the
  // read, not a copy from construction.
  config.checkReadCrc = true;
  const std::string before = readFile(file);
  // No session has set the chunk size yet.
  EXPECT_EQ(before.substr(0, before.find('\n', before.find("chunk-size"))),
            "Name                Writability  Value   \n"
            "chunk-size          ro           1       ");
  EXPECT_EQ(valueOf(before, "check-read-crc"), "true");

  // The trailing newline, as echo would write it, is accepted. An empty result means that the
  // write succeeded.
  EXPECT_EQ(writeFile(file, "set check-read-crc off\n"), "");
  EXPECT_FALSE(config.checkReadCrc.load());
  const std::string after = readFile(file);
  EXPECT_EQ(valueOf(after, "check-read-crc"), "false");
  const std::size_t names = after.find("\ncheck-read-crc");
  EXPECT_LT(after.find("\nmaster-uuid"), names);
  EXPECT_LT(names, after.find("\nregistration-flags"));
}

TEST_F(ParamsSpecialFileTest, RefusedCommandsChangeNothing) {
  makeClient();
  ParamsSpecialFile file(client.get(), config);
  // A value other than the ones in the commands, so that a partly parsed number such as the 16 of
  // "16abc" would show.
  config.registrationFlags = 6;
  struct Case {
    const char* command;
    const char* failure;
  };
  // The first five commands have the right form but a bad value, and the failure quotes the value
  // alone. The other four do not match a settable parameter with one value, and the failure quotes
  // the whole command; chunk-size is among them because it is read-only.
  const Case cases[] = {
      {"set check-read-crc maybe", "invalid boolean value: 'maybe'"},
      {"set check-read-crc On", "invalid boolean value: 'On'"},
      {"set registration-flags 0x10", "invalid unsigned integer value: '0x10'"},
      {"set registration-flags 16abc", "invalid unsigned integer value: '16abc'"},
      {"set registration-flags -1", "invalid unsigned integer value: '-1'"},
      {"set check-read-crc", "special file: could not parse 'set check-read-crc'"},
      {"get check-read-crc on", "special file: could not parse 'get check-read-crc on'"},
      {"set chunk-size 5", "special file: could not parse 'set chunk-size 5'"},
      {"set check-read-crc on now", "special file: could not parse 'set check-read-crc on now'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(writeFile(file, c.command), c.failure);
    EXPECT_FALSE(config.checkReadCrc.load());
    EXPECT_EQ(config.registrationFlags.load(), 6u);
  }
}

TEST_F(ParamsSpecialFileTest, NewRegistrationFlagsRefreshTheSession) {
  start();
  ParamsSpecialFile file(client.get(), config);
  // The value of the fake master's uuid is the same text as the parameter's name.
  EXPECT_EQ(valueOf(readFile(file), "master-uuid"), "master-uuid");
  EXPECT_NE(valueOf(readFile(file), "chunk-size"), "1");
  // Several blanks between the words are accepted.
  EXPECT_EQ(writeFile(file, "set  registration-flags   16"), "");
  EXPECT_EQ(valueOf(readFile(file), "registration-flags"), "16");
  // The first registration comes from start(), the second from the changed flags: a new value has
  // to reach the master within the running session.
  EXPECT_TRUE(master->waitFor(cltoma::registerClient::kType, 2));
}

TEST(ParamsCheckReadCrcTest, AWrongCrcPassesOnceChecksAreOff) {
  // The block reader is not handed a configuration, so the switch has to be changed in the
  // process-wide one. The params file below is built on that same object.
  setProcessConfiguration(std::make_unique<Configuration>());
  processConfiguration().checkReadCrc = true;
  const std::uint64_t chunkId = 17;
  const std::uint32_t version = 3;
  FakeChunkserver server;
  server.storePart(chunkId, version, FakeChunkPart::data(3, 1),
                   std::vector<std::uint8_t>(kVyrBlockSize, 0x5A));
  FakeConnectionScript script;
  // The server keeps sending a wrong CRC for block 0 in both reads; what differs between them is
  // the switch.
  script.read.wrongCrcAtBlock = 0;
  server.setScript(script);

  Multiplexer multiplexer(8);
  // "" when a block arrives, else the failure's text.
  auto readBlock = [&] {
    BlockReader reader(chunkId, version, ChunkPart::makeData(3, 1),
                       NetworkAddress{server.ip(), server.port()});
    multiplexer.add(&reader);
    reader.requestBlocks(0, 1);
    reader.startReceiving();
    std::string failure;
    Timeout timeout(std::chrono::seconds(5));
    // Ends with a complete block, a failure or the timeout, whichever comes first, so a silent
    // server cannot hang the test.
    while (!reader.hasCompleteBlock() && failure.empty()) {
      if (timeout.expired()) {
        failure = "<timeout>";
        break;
      }
      // A reader's failure comes out of poll() as an exception; its text becomes the result.
      try {
        multiplexer.poll(20'000);
      } catch (const MultiplexableException& e) {
        failure = e.what();
      }
    }
    if (reader.hasCompleteBlock()) {
      reader.takeCompleteBlock();
    }
    // The multiplexer was given the address of a local object, so the reader has to be taken out
    // before the lambda returns.
    multiplexer.remove(&reader);
    return failure;
  };
  EXPECT_NE(readBlock().find("CRC mismatch"), std::string::npos);

  // Setting this switch needs no master client, so null is enough here; the test does not read the
  // table.
  ParamsSpecialFile file(nullptr, processConfiguration());
  EXPECT_EQ(writeFile(file, "set check-read-crc off"), "");
  EXPECT_EQ(readBlock(), "");
}

}  // namespace
