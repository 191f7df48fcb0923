#pragma once
// The database handle shared by the client and its transaction-bound copies:
// the pool, the dialect, the SQLite write queue and the statement log.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "logger/logger.h"
#include "service/reldb/client.h"

namespace nb::service::reldb {

class DB {
 public:
  DB(std::string dialect, const Config& c, std::unique_ptr<Pool> pool)
      : dialect(std::move(dialect)), debug(c.Debug), level(c.LogLevel == 0 ? 3 : c.LogLevel), pool(std::move(pool)) {}
  std::string dialect;
  bool debug;
  std::int64_t level;
  std::unique_ptr<Pool> pool;
  // SQLite allows one writer at a time; the client queues its writes here.
  std::mutex write_mu;

  // The error as the statement log shows it: server messages may quote the
  // values of the statement (a duplicate entry, a value of the wrong type),
  // so MySQL and PostgreSQL errors are logged by their numbers and states.
  static std::string ErrorCode(const std::string& text) {
    if (text.rfind("Error ", 0) == 0) {
      auto p = text.find(": ");
      return p == std::string::npos ? text : text.substr(0, p);
    }
    if (auto p = text.rfind(" (SQLSTATE "); p != std::string::npos) {
      auto colon = text.find(": ");
      return (colon == std::string::npos ? std::string("ERROR") : text.substr(0, colon)) + text.substr(p);
    }
    return text;
  }

  // One entry per statement, the SQL text with placeholders only.
  void Log(const Ctx& ctx, const SQL& q, std::chrono::steady_clock::duration took, std::int64_t rows,
           const errors::ResponseError* err) const {
    double ms = std::chrono::duration<double, std::milli>(took).count();
    if (err && level >= 2) {
      logger::WithContext(ctx).Errorf("%s [%.3fms] [rows:%d] %s", ErrorCode(err->Error()), ms, rows, q.text);
    } else if (!err && ms > 200 && level >= 3) {
      logger::WithContext(ctx).Warnf("SLOW SQL >= 200ms [%.3fms] [rows:%d] %s", ms, rows, q.text);
    } else if (debug || level >= 4) {
      logger::WithContext(ctx).Infof("[%.3fms] [rows:%d] %s", ms, rows, q.text);
    }
  }
};

}  // namespace nb::service::reldb
