#pragma once
// For the benchmarks: a store client on SQLite (a fresh file) or on the
// PostgreSQL of NB_PG_HOST / NB_PG_PORT, with the driver's connection text.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "service/reldb/client.h"

namespace nb::bench {

struct BenchDB {
  std::shared_ptr<service::reldb::DBClient> db;
  service::reldb::Cleanup cleanup;
  std::string dsn;  // the file for SQLite
};

// d: "sqlite" or "postgres"; false (with the reason on stderr) when the
// store cannot be opened.
inline bool OpenBenchDB(const std::string& d, const std::string& sqlitePath, BenchDB& out) {
  service::config::RelDBConf c;
  c.MaxIdleConns = 4;
  c.MaxOpenConns = 4;
  c.LogLevel = 1;
  if (d == "sqlite") {
    c.DBType = "sqlite3";
    c.Sqlite3.Path = sqlitePath;
    std::filesystem::remove(sqlitePath);
    out.dsn = sqlitePath;
  } else {
    const char* host = std::getenv("NB_PG_HOST");
    const char* port = std::getenv("NB_PG_PORT");
    if (!host || !port) {
      std::fprintf(stderr, "PostgreSQL is not configured (NB_PG_HOST, NB_PG_PORT)\n");
      return false;
    }
    c.DBType = "postgres";
    c.Postgres.Host = host;
    c.Postgres.Port = std::atoi(port);
    c.Postgres.User = std::getenv("NB_PG_USER") ? std::getenv("NB_PG_USER") : "postgres";
    c.Postgres.DBName = "postgres";
    c.Postgres.SSLMode = "disable";
    out.dsn = service::reldb::PostgresDSN(c.Postgres);
  }
  auto r = service::reldb::NewDB(c);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", d.c_str(), r.error().Error().c_str());
    return false;
  }
  out.db = r->first;
  out.cleanup = r->second;
  return true;
}

}  // namespace nb::bench
