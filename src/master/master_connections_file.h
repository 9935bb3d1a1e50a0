// `MasterConnectionsFile`: the read-only control file "/.-master-connections".
// It shows every connection record of the master session as a table: one
// line per metadata server (in the order of their UUIDs) and a last one for
// the topology advertiser, with the address, whether a connection exists, the
// session ID of the connection, the role, the connection state and the server
// status.
//
// Made by `MasterClient::createMasterConnectionsFile`; the master connection
// it shows must outlive it. The text is built under the session's main mutex,
// taken inside the cached file's own mutex (nothing in the session takes the
// file's), so a row shows one consistent state of its record.

#pragma once

#include <string>

#include "controlfiles/cached_read_special_file.h"
#include "controlfiles/text_table.h"
#include "master/connection_record.h"
#include "master/master_connection.h"

class MasterConnectionsFile : public CachedReadSpecialFile {
 public:
  explicit MasterConnectionsFile(MasterConnection& masterConnection);
  // Tests pass their own clock.
  MasterConnectionsFile(MasterConnection& masterConnection, Clock clock);

  std::string generateContent() override;

 private:
  // The eight cells of one record: `uuid` and `role` as the caller names
  // them, `kind` last.
  static void appendRecordRow(TextTable& table, const std::string& uuid,
                              const ConnectionRecord& record, const char* role, const char* kind);

  MasterConnection& connection_;
};
