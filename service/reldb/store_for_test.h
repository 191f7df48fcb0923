#pragma once
// Test support: a store client on one dialect against the servers of the
// test run (addresses in NB_PG_* and NB_MYSQL_*); an absent server fails the
// calling test instead of skipping it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/reldb/client.h"
#include "service/reldb/dialect.h"

namespace nb::service::reldb::testdb {

inline const char* Env(const char* k) {
  const char* v = std::getenv(k);
  return v && *v ? v : nullptr;
}

// The store settings of dialect d on the servers of the test run, an SQLite
// file at sqlitePath; nullopt (and a failure) without the server's address.
inline std::optional<config::RelDBConf> Conf(std::string_view d, const std::string& sqlitePath) {
  config::RelDBConf c;
  c.LogLevel = 1;  // statements of the tests fail on purpose
  if (d == kSqlite) {
    c.DBType = "sqlite3";
    c.Sqlite3.Path = sqlitePath;
  } else if (d == kPostgres) {
    if (!Env("NB_PG_HOST") || !Env("NB_PG_PORT")) {
      ADD_FAILURE() << "PostgreSQL is not configured (NB_PG_HOST, NB_PG_PORT)";
      return std::nullopt;
    }
    c.DBType = "postgres";
    c.Postgres.Host = Env("NB_PG_HOST");
    c.Postgres.Port = std::atoi(Env("NB_PG_PORT"));
    c.Postgres.User = Env("NB_PG_USER") ? Env("NB_PG_USER") : "postgres";
    c.Postgres.DBName = "postgres";
    c.Postgres.SSLMode = "disable";
  } else {
    if (!Env("NB_MYSQL_HOST") || !Env("NB_MYSQL_PORT")) {
      ADD_FAILURE() << "MariaDB is not configured (NB_MYSQL_HOST, NB_MYSQL_PORT)";
      return std::nullopt;
    }
    c.DBType = "mysql";
    c.MySQL.Host = Env("NB_MYSQL_HOST");
    c.MySQL.Port = std::atoi(Env("NB_MYSQL_PORT"));
    c.MySQL.User = Env("NB_MYSQL_USER") ? Env("NB_MYSQL_USER") : "root";
    c.MySQL.Password = Env("NB_MYSQL_PASSWORD") ? Env("NB_MYSQL_PASSWORD") : "";
    c.MySQL.Parameters = "charset=utf8mb4";
  }
  return c;
}

// SQLite files live in <test temp dir>/<folder>/<name>.db, made afresh.
inline std::shared_ptr<DBClient> Open(std::string_view d, const std::string& folder, const std::string& name,
                                      Cleanup* cleanup, std::int64_t maxOpen = 4, std::int64_t maxIdle = 2) {
  std::string dir = ::testing::TempDir() + folder + "/";
  auto conf = Conf(d, dir + name + ".db");
  if (!conf) return nullptr;
  config::RelDBConf& c = *conf;
  c.MaxIdleConns = maxIdle;
  c.MaxOpenConns = maxOpen;
  if (d == kSqlite) {
    std::filesystem::create_directories(dir);
    std::filesystem::remove(c.Sqlite3.Path);
  }
  auto r = NewDB(c);
  if (!r) {
    ADD_FAILURE() << d << ": " << r.error().Error();
    return nullptr;
  }
  *cleanup = r->second;
  return r->first;
}

}  // namespace nb::service::reldb::testdb
