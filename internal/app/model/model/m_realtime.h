#pragma once
// The realtime values hashes of rows ("<project>:<table>:<row>:data", one
// field per data point holding {"time": Unix ms, "value": ...}), written by
// the data-collection services and read here in one pipeline. The latest
// values and the asset-record filters read them through this one reader.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "logger/context.h"

namespace nb::service::redisdb {
class Client;
}

namespace nb::internal::app::model {

// One row's hash, or the error of its read (a missing hash is an empty one).
struct RowHash {
  std::vector<std::string> Args;  // the command as sent
  errors::OptErr Err;
  std::map<std::string, std::string> Fields;
};

class Realtime {
 public:
  static errors::Result<std::shared_ptr<Realtime>> New(std::shared_ptr<service::redisdb::Client> redis);
  static std::string Key(const std::string& project, const std::string& table, const std::string& rowId);
  // The hashes of the rows (table id, row id as text) in one pipeline, one
  // answer per row in order. An error only when no command got a reply
  // (the server could not be reached at all) or the server lacked buffer
  // space for the batch.
  errors::Result<std::vector<RowHash>> ReadRows(const logger::Context& ctx, const std::string& project,
                                                const std::vector<std::pair<std::string, std::string>>& rows);
  // The states of the rows (table id, row id) in one pipeline: with values
  // one hash read per row, with online one read of the online states
  // ("<project>:<table>:dataOnline") per table for all its rows. An online
  // state that cannot be read or decoded fails the call; a hash that cannot
  // be read leaves its row without values.
  errors::Result<std::vector<TableRecord::RowState>> RowStates(
      const logger::Context& ctx, const std::string& project,
      const std::vector<std::pair<std::string, std::string>>& rows, bool values, bool online);

 private:
  std::shared_ptr<service::redisdb::Client> redis_;
};

}  // namespace nb::internal::app::model
