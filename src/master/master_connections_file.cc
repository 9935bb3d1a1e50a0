/*
 * Renders the connection records of the master session as a text table: a header row, a row per
 * metadata server, then one for the topology advertiser when there is one. The rows are collected
 * and rendered under the main mutex of the server records.
 */
#include "master/master_connections_file.h"

#include <utility>

#include "core/mutex.h"
#include "core/network_address.h"

MasterConnectionsFile::MasterConnectionsFile(MasterConnection& masterConnection)
    : connection_(masterConnection) {}

MasterConnectionsFile::MasterConnectionsFile(MasterConnection& masterConnection, Clock clock)
    : CachedReadSpecialFile(std::move(clock)), connection_(masterConnection) {}

void MasterConnectionsFile::appendRecordRow(TextTable& table, const std::string& uuid,
                                            const ConnectionRecord& record, const char* role,
                                            const char* kind) {
  // The order of these cells has to follow the header list in generateContent(); only their
  // position ties the two together.
  table.addCell(uuid);
  table.addCell(formatAddress(record.address));
  table.addCell(record.hasConnection() ? "Yes" : "No");
  table.addCell(std::to_string(record.sessionId));
  table.addCell(role);
  table.addCell(connectionStateName(record.connectionState));
  table.addCell(serverStatusName(record.serverStatus));
  table.addCell(kind);
  table.endRow();
}

std::string MasterConnectionsFile::generateContent() {
  // Columns are exactly as wide as their widest cell, header included; the
  // record kind has no header cell.
  TextTable table(0);
  for (const char* header :
       {"UUID", "Address", "Conn", "Sess. ID", "Role", "Conn. status", "Server status"}) {
    table.addCell(header);
  }
  table.endRow();

  MetadataServers& servers = connection_.servers_;
  MutexLock lock(servers.mutex_);
  // Whatever differs from masterUuid_ is a "Shadow", so a master that answered "not master" is
  // shown as one as soon as masterUuid_ is reset.
  for (const auto& [uuid, record] : servers.metadataConnections_) {
    appendRecordRow(table, uuid, record, uuid == servers.masterUuid_ ? "Master" : "Shadow",
                    "Metadata");
  }
  if (servers.topologyAdvertiser_ != nullptr) {
    appendRecordRow(table, "-", *servers.topologyAdvertiser_, "-", "Topology");
  }
  return table.render("", false) + "\n";
}
