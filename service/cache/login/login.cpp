/*
 * Keeps a user's login slots as JSON text in one field of a per-project Redis hash. The public
 * functions pick the front or admin hash name and pass it to shared helpers. A read fetches the
 * text and decodes it, and a plain replacement encodes the map and hands it to Update. Modify
 * instead runs read, change and write under a Redis watch, so it suits changes that depend on the
 * current slots.
 */
#include "service/cache/login/login.h"

#include "json/json.h"
#include "service/cache/cache.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::cache::login {

namespace {

constexpr std::string_view kFront = "loginIPCache";
constexpr std::string_view kAdmin = "loginIPCacheAdmin";
// Writers of one user's slots are a handful of logins at once.
constexpr int kAttempts = 32;

errors::Result<std::string> read(const nb::logger::Context& ctx, redisdb::Cmdable& cli, std::string_view project,
                                 std::string_view kind, std::string_view id) {
  auto g = cli.HGet(ctx, GetKey({project, kind}), id);
  // A missing field also arrives through Err, so nil is tested before the general error. It
  // becomes "{}", which decodes to an empty map, so a first login needs no special case.
  if (redisdb::IsNil(g.Err())) return std::string("{}");
  if (g.Err()) return errors::Err(*g.Err());
  return g.Val();
}

errors::Result<void> decode(const std::string& text, Slots& result) { return json::Unmarshal(text, result); }

errors::Result<std::string> encode(const Slots& data) {
  auto b = json::Marshal(data);
  if (!b) return errors::Err(errors::Errorf("序列化数据错误, %v", b.error().Error()));
  return b;
}

errors::Result<void> write(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                           std::string_view kind, std::string_view id, const Slots& data) {
  auto b = encode(data);
  NB_TRY(b);
  return Update(ctx, cli, project, kind, id, *b);
}

errors::Result<void> modify(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view kind, std::string_view id, const Change& change) {
  std::string hash = GetKey({project, kind});
  errors::OptErr last;
  for (int i = 0; i < kAttempts; ++i) {
    // The watch covers the project's whole hash, not one field, so a write for another user of the
    // same project also forces a new round.
    auto r = cli.Watch(ctx, [&](redisdb::Tx& tx) -> errors::Result<void> {
      // The read goes through tx, after the watch has begun; a change landing before it would
      // otherwise go unnoticed.
      auto text = read(ctx, tx, project, kind, id);
      NB_TRY(text);
      Slots slots;
      if (auto d = decode(*text, slots); !d) return d;
      // Runs once per attempt on freshly decoded slots, so a change with effects outside its
      // argument may repeat them.
      if (auto c = change(slots); !c) return c;
      auto b = encode(slots);
      NB_TRY(b);
      return tx.TxPipelined(ctx, [&](redisdb::Pipeliner& p) { p.HMSet(ctx, hash, redisdb::Arg(id), redisdb::Arg(*b)); });
    }, {hash});
    // Only a lost race goes round again; success, a refusal by change and other errors return at
    // once.
    if (r || !redisdb::IsTxFailed(r.error())) return r;
    last = r.error();
  }
  // Reached only after 32 lost races. A pass that does not return sets last, so the dereference
  // holds while kAttempts is at least 1.
  return errors::Err(errors::Errorf("更新缓存数据错误, %v", last->Error()));
}

}  // namespace

errors::Result<std::string> GetByDB(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                    std::string_view id) {
  return read(ctx, cli, project, kFront, id);
}
errors::Result<void> Get(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                         std::string_view id, Slots& result) {
  // When Redis fails, the call returns before decoding and result keeps what the caller had in it.
  auto t = GetByDB(ctx, cli, project, id);
  NB_TRY(t);
  return decode(*t, result);
}
errors::Result<void> TriggerUpdate(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view id, const Slots& data) {
  return write(ctx, cli, project, kFront, id, data);
}
errors::Result<std::string> GetByDBAdmin(const nb::logger::Context& ctx, redisdb::Client& cli,
                                         std::string_view project, std::string_view id) {
  return read(ctx, cli, project, kAdmin, id);
}
errors::Result<void> GetAdmin(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                              std::string_view id, Slots& result) {
  auto t = GetByDBAdmin(ctx, cli, project, id);
  NB_TRY(t);
  return decode(*t, result);
}
errors::Result<void> TriggerUpdateAdmin(const nb::logger::Context& ctx, redisdb::Client& cli,
                                        std::string_view project, std::string_view id, const Slots& data) {
  return write(ctx, cli, project, kAdmin, id, data);
}
errors::Result<void> Modify(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view id, const Change& change) {
  return modify(ctx, cli, project, kFront, id, change);
}
errors::Result<void> ModifyAdmin(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                 std::string_view id, const Change& change) {
  return modify(ctx, cli, project, kAdmin, id, change);
}

}  // namespace nb::service::cache::login
