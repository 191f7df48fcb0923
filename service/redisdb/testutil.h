/*
 * Gives tests two ways to a Redis server. One sends any command over its own blocking connection
 * and copies the hiredis reply into the library's Reply; the other builds the library's client
 * from NB_REDIS_ADDR and runs its cleanup on destruction. The two share no connection or state.
 */
#pragma once
// For tests: a plain hiredis connection beside the client under test, to look
// at the server directly (PTTL, CLUSTER ...). Header only; not part of the library.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "service/redisdb/conn.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::redisdb::testutil {

class Raw {
 public:
  explicit Raw(const std::string& addr) {
    auto a = ParseAddr(addr);
    if (a) c_ = redisConnect(a->host.c_str(), a->port);
    // hiredis can return a context that carries an error, so a non-null c_ is not yet a
    // connection; the destructor still frees it.
    ok_ = c_ && !c_->err;
  }
  ~Raw() {
    if (c_) redisFree(c_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool ok() const { return ok_; }

  Reply Do(const std::vector<std::string>& args) {
    Reply out;
    // ok_ is tested first because c_ may be null when it is false. A context error persists, so
    // later calls also return a default Reply.
    if (!ok_ || c_->err) return out;
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Explicit lengths keep arguments with spaces or zero bytes whole: {"PTTL", "k"} goes as two
    // arguments of lengths 4 and 1.
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (!r) return out;
    // The copy owns its strings, so the hiredis reply can be freed next.
    out = convert(r);
    freeReplyObject(r);
    return out;
  }
  long long Int(const std::vector<std::string>& args) { return Do(args).integer; }
  std::string Str(const std::vector<std::string>& args) { return Do(args).str; }

 private:
  static Reply convert(const redisReply* r) {
    Reply out;
    switch (r->type) {
      case REDIS_REPLY_STRING: out.type = Reply::Type::String; out.str.assign(r->str, r->len); break;
      case REDIS_REPLY_STATUS: out.type = Reply::Type::Status; out.str.assign(r->str, r->len); break;
      case REDIS_REPLY_ERROR: out.type = Reply::Type::Error; out.str.assign(r->str, r->len); break;
      case REDIS_REPLY_INTEGER: out.type = Reply::Type::Integer; out.integer = r->integer; break;
      case REDIS_REPLY_ARRAY:
        out.type = Reply::Type::Array;
        for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
        break;
      // Nil lands here and looks the same as a failed call.
      default: break;
    }
    return out;
  }
  redisContext* c_ = nullptr;
  bool ok_ = false;
};

// A client on the Redis server of the test run (NB_REDIS_ADDR); an absent
// server fails the calling test.
struct Client {
  std::shared_ptr<redisdb::Client> cli;
  redisdb::Cleanup cleanup;
  Client() {
    const char* addr = std::getenv("NB_REDIS_ADDR");
    if (!addr || !*addr) {
      ADD_FAILURE() << "NB_REDIS_ADDR is not set: start the servers (servers.sh start redis) and load their env";
      // ADD_FAILURE does not stop the test, so its body still runs, with cli null.
      return;
    }
    config::RedisConf c;
    c.Addrs = {addr};
    auto r = redisdb::NewRedisDB(c);
    if (!r) {
      ADD_FAILURE() << r.error().Error();
      return;
    }
    cli = r->first;
    cleanup = r->second;
  }
  ~Client() {
    if (cleanup) cleanup();
  }
};

}  // namespace nb::service::redisdb::testutil
