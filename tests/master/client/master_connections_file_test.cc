// The "/.-master-connections" table: its layout over records the test
// installs, and a live table against the fake cluster.

#include "master/master_connections_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "master/client/master_client_fixture.h"
#include "protocol/master_messages_session.h"
#include "support/eventually.h"

namespace master_client_test {
namespace {

// The whole text of a control file, read through a handle as the volume does.
std::string readAll(SpecialFile& file) {
  std::unique_ptr<SpecialFile::Descriptor> handle = file.open();
  // One read from offset 0 fetches the text, so a table longer than 4096 bytes would be cut off.
  // The string is then shortened to the number of bytes read.
  std::string text(4096, '\0');
  text.resize(static_cast<std::size_t>(handle->read(text.data(), 0, text.size())));
  return text;
}

// Splitting at white space drops the column padding, but it also breaks up headings: "Sess. ID"
// becomes two tokens. The header therefore has 10 tokens and a full row 8.
std::vector<std::vector<std::string>> tokenLines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    lines.emplace_back(std::istream_iterator<std::string>(words),
                       std::istream_iterator<std::string>());
  }
  return lines;
}

TEST_F(MasterClientTest, ConnectionsTableWithoutRecordsIsTheHeader) {
  makeClient();
  std::unique_ptr<SpecialFile> file = client->createMasterConnectionsFile();
  EXPECT_EQ(readAll(*file), "UUID  Address  Conn  Sess. ID  Role  Conn. status  Server status  \n");
  // With no rows, each column is as wide as its heading plus two spaces: 6 + 9 + 6 + 10 + 6 + 14 +
  // 15 = 66, and the newline makes 67.
  EXPECT_EQ(file->getattr().length, 67u);
}

TEST_F(MasterClientTest, ConnectionsTableLayout) {
  makeClient();
  MasterConnectionTestPeer connection(peer->connection());
  // uuid-b is added first and has the lower address, yet uuid-a is printed first: the rows follow
  // the UUID.
  connection.addRecord("uuid-b", NetworkAddress{0x0A000002, 9421}, VyrVersion{5, 13, 1}, nullptr,
                       false);
  connection.addRecord("uuid-a", NetworkAddress{0xC0A864C8, 65000}, VyrVersion{5, 13, 1}, nullptr,
                       false);
  connection.setMaster(kUnknownMasterUuid);
  AprSocket socket = connectTo(cluster.advertiser());
  // The address is taken before the socket is moved into the connection below.
  const std::string advertiserAddress = formatAddress(socket.remoteAddress());
  connection.addAdvertiser(std::move(socket));
  MasterConnectionsFile file(peer->connection());

  const std::string header =
      "UUID    Address                Conn  Sess. ID  Role    Conn. status  Server status  \n";
  const std::string rowA =
      "uuid-a  192.168.100.200:65000  No    0         Shadow  Idle          In-Cluster     "
      "Metadata  \n";
  // The port varies from run to run, so the padding is computed. An IPv4 address with its port has
  // at most 15 + 1 + 5 = 21 characters, which keeps the subtraction from wrapping.
  const std::string advertiserRow = "-       " + advertiserAddress +
                                    std::string(21 - advertiserAddress.size(), ' ') +
                                    "  Yes   0         -       Active        In-Cluster     "
                                    "Topology  \n";
  // No master known: every metadata server is a shadow.
  EXPECT_EQ(file.generateContent(),
            header + rowA +
                "uuid-b  10.0.0.2:9421          No    0         Shadow  Idle          In-Cluster  "
                "   Metadata  \n" +
                advertiserRow);

  // Only the Role cell of uuid-b changes. "Master" is as long as "Shadow", so the header and the
  // other rows stay the same.
  connection.setMaster("uuid-b");
  EXPECT_EQ(file.generateContent(),
            header + rowA +
                "uuid-b  10.0.0.2:9421          No    0         Master  Idle          In-Cluster  "
                "   Metadata  \n" +
                advertiserRow);
}

TEST_F(MasterClientTest, ConnectionsTableOfALiveSession) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  start();
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType));
  client->getRootInode();
  std::unique_ptr<SpecialFile> file = client->createMasterConnectionsFile();
  // The shadow's record turns Active once its registration is through.
  std::vector<std::vector<std::string>> lines;
  // The shadow having received the registration does not mean that the client has finished it, so
  // the table is read again until the row changes. The sizes are tested before the cells are
  // indexed.
  EXPECT_TRUE(eventually([&] {
    lines = tokenLines(readAll(*file));
    return lines.size() == 4 && lines[2].size() == 8 && lines[2][5] == "Active";
  }));
  const auto address = [](const FakeServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
  };
  // This stops the test if the wait above ran out, before lines are indexed that may not exist.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], testing::ElementsAre("UUID", "Address", "Conn", "Sess.", "ID", "Role",
                                             "Conn.", "status", "Server", "status"));
  EXPECT_THAT(lines[1], testing::ElementsAre("master-uuid", address(*master), "Yes", "1", "Master",
                                             "Active", "In-Cluster", "Metadata"));
  EXPECT_THAT(lines[2], testing::ElementsAre("shadow-uuid", address(shadow), "Yes", "1", "Shadow",
                                             "Active", "In-Cluster", "Metadata"));
  // The last row is the advertiser's, which has neither a UUID nor a role. Its connection state is
  // not checked here.
  ASSERT_EQ(lines[3].size(), 8u);
  EXPECT_EQ(lines[3][0], "-");
  EXPECT_EQ(lines[3][1], address(cluster.advertiser()));
  EXPECT_EQ(lines[3][4], "-");
  EXPECT_EQ(lines[3][7], "Topology");
}

}  // namespace
}  // namespace master_client_test
