/*
 * Serves user records from an in-process map, then a Redis hash, then the gateway, and keeps
 * decoded login contexts that are checked against Redis before reuse. Get opens a fill on the map
 * before it asks Redis and writes back on a watched connection, so a change made meanwhile beats
 * the older record. Fills create a lock field per entry and skip entries whose field exists;
 * TriggerUpdate overwrites regardless, and TriggerDelete removes lock fields so that the next fill
 * can write again. Login entries carry a stamp, renewed by SetLoginJSON, by which LoginContexts
 * notices a rewrite.
 */
#include "service/cache/user/user.h"

#include <charconv>
#include <set>

#include "service/contextx/contextx.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::cache::user {

namespace {

constexpr std::string_view kHash = "user";

entitys::UserSchema withoutPassword(entitys::UserSchema u) {
  u.Password.clear();
  u.OldPassword.clear();
  u.NewPassword.clear();
  u.Password2.clear();
  return u;
}

errors::Result<std::string> encode(const entitys::UserSchema& u) {
  auto b = json::Marshal(withoutPassword(u));
  if (!b) return errors::Err(errors::Errorf("序列化数据错误, %v", b.error().Error()));
  return b;
}

// For "p:user" this gives "p:user:lock". The field inside is the user id, so each user is locked
// apart from the others.
std::string lockOf(const std::string& hash) { return hash + ":lock"; }

// The member hashes of the user's departments and roles.
std::vector<std::string> memberHashes(std::string_view project, const entitys::UserSchema& u) {
  std::vector<std::string> out;
  for (const auto& d : u.Department) out.push_back(GetKey({project, d.ID, "dept"}));
  for (const auto& r : u.Roles) out.push_back(GetKey({project, r.ID, "role"}));
  return out;
}

// Error formats for the two steps of a guarded write; each takes one %v, the cause.
struct Texts {
  const char* lock;
  const char* write;
};
constexpr Texts kUserTexts{"增加缓存锁错误, %v", "更新缓存数据错误, %v"};
constexpr Texts kMemberTexts{"增加缓存数据锁错误, %v", "更新缓存模型资产数据错误, %v"};

// One guarded entry: written only when its lock field is created here.
errors::Result<void> guarded(const nb::logger::Context& ctx, redisdb::Client& cli, const std::string& hash,
                             std::string_view id, const std::string& bytes, Texts texts) {
  // HSetNX creates the field only if it is absent, so one of several concurrent fills gets true
  // and writes. The field stays after the write, and later fills leave the entry alone, which
  // counts as success, until it is removed.
  auto lock = cli.HSetNX(ctx, lockOf(hash), id, redisdb::Arg(0));
  if (lock.Err()) return errors::Err(errors::Errorf(texts.lock, lock.Err()->Error()));
  if (!lock.Val()) return {};
  auto w = cli.HMSet(ctx, hash, redisdb::Arg(id), redisdb::Arg(bytes));
  if (w.Err()) return errors::Err(errors::Errorf(texts.write, w.Err()->Error()));
  if (!w.Val()) return errors::Err(errors::New("保存数据未成功"));
  return {};
}

errors::Result<void> members(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                             std::string_view id, const entitys::UserSchema& u, const std::string& bytes) {
  for (const auto& h : memberHashes(project, u))
    if (auto r = guarded(ctx, cli, h, id, bytes, kMemberTexts); !r) return r;
  return {};
}

// Each user once, in order of first appearance.
void unite(std::vector<entitys::UserSchema>& out, std::set<std::string>& seen,
           const std::vector<entitys::UserSchema>& more) {
  // insert gives false for an id already in seen, and callers pass one set for all lists: u1,u2
  // and then u2,u3 become u1,u2,u3, with u2 as the first list had it.
  for (const auto& u : more)
    if (seen.insert(u.ID).second) out.push_back(u);
}

reldb::QueryOption membersOf(std::string_view key, std::string_view id) {
  reldb::QueryOption opt;
  opt.Filter[std::string(key)] = json::Value(std::string(id));
  opt.Project = Projection<entitys::UserSchema>();
  return opt;
}

}  // namespace

LocalCache& UserCache() {
  static LocalCache cache;
  return cache;
}

LocalCache& UserDeptCache() {
  static LocalCache cache;
  return cache;
}

errors::Result<User> Get(const nb::logger::Context& ctx, redisdb::Client& cli, DataAquisitionClient& data,
                         std::string_view project, std::string_view id) {
  std::string key = LocalKey(project, {id});
  auto& local = UserCache();
  // A hit hands out the shared const record without asking Redis; a value of another type counts
  // as a miss.
  if (auto hit = local.Get(key))
    if (auto* p = std::any_cast<User>(&*hit)) return *p;
  // Begun before any read, so that a TriggerDelete or TriggerUpdate on this key meanwhile can keep
  // the older record out of the map.
  auto fill = local.BeginFill(key);
  std::string hash = GetKey({project, kHash});
  entitys::UserSchema fetched;
  auto source = [&]() -> errors::Result<std::string> {
    auto got = data.Get(ctx, "user", project, id, &fetched);
    if (!got) return got;
    return encode(fetched);
  };
  // The user's entry is written on the connection that watches its hash, so
  // an invalidation since the watch began aborts it; the lock it took for the
  // entry is then given back.
  auto writeBack = [&](redisdb::Tx& tx, const std::string& bytes) -> errors::Result<bool> {
    // Taken through cli rather than tx because its answer decides whether to write at all, and
    // commands queued in a transaction answer only at its end. If the field exists, only the
    // member entries are tried.
    auto lock = cli.HSetNX(ctx, lockOf(hash), id, redisdb::Arg(0));
    if (lock.Err()) return errors::Err(errors::Errorf(kUserTexts.lock, lock.Err()->Error()));
    if (lock.Val()) {
      auto w = tx.TxPipelined(ctx, [&](redisdb::Pipeliner& p) { p.HMSet(ctx, hash, redisdb::Arg(id), redisdb::Arg(bytes)); });
      if (!w && redisdb::IsTxFailed(w.error())) {
        // A lock left without its entry would make later fills skip the write. The member entries
        // are skipped too, as they would hold the same outdated record.
        logger::Dropped(ctx, cli.HDel(ctx, lockOf(hash), id).Err(), "用户缓存锁的释放");
        return false;
      }
      if (!w) return errors::Err(errors::Errorf(kUserTexts.write, w.error().Error()));
    }
    NB_TRY(members(ctx, cli, project, id, fetched, bytes));
    return true;
  };
  auto got = ReadThrough(ctx, cli, hash, std::string(id), source, false, writeBack);
  NB_TRY(got);
  // Decoded from the bytes, not taken from fetched, which may still carry the password and stays
  // empty when source did not run.
  auto rec = std::make_shared<entitys::UserSchema>();
  if (auto r = json::Unmarshal(got->bytes, *rec); !r)
    return errors::Err(errors::Errorf("解析内存数据库数据错误,%s", r.error().Error()));
  User out = std::move(rec);
  if (got->keep) fill.Store(out);
  return out;
}

errors::Result<void> Set(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                         std::string_view tableName, std::string_view id, const entitys::UserSchema& userInfo) {
  auto bytes = encode(userInfo);
  NB_TRY(bytes);
  if (auto r = guarded(ctx, cli, GetKey({project, tableName}), id, *bytes, kUserTexts); !r) return r;
  return members(ctx, cli, project, id, userInfo, *bytes);
}

errors::Result<Members> GetByDeptOne(DataAquisitionClient& data, std::string_view project, std::string_view deptID) {
  std::string key = LocalKey(project, {deptID});
  auto& local = UserDeptCache();
  if (auto hit = local.Get(key)) {
    if (auto* p = std::any_cast<Members>(&*hit)) return *p;
    return errors::Err(errors::New("部门用户缓存值类型错误"));
  }
  auto fill = local.BeginFill(key);
  auto list = std::make_shared<std::vector<entitys::UserSchema>>();
  if (auto r = QueryInto(logger::Context{}, data, "user", project, membersOf("departmentId", deptID), *list); !r)
    return errors::Err(errors::Errorf("按部门查询用户错误,%s", r.error().Error()));
  // Cleared before the list is stored, because from then on callers share it as const.
  for (auto& u : *list) u = withoutPassword(std::move(u));
  Members out = std::move(list);
  fill.Store(out);
  return out;
}

errors::Result<std::vector<entitys::UserSchema>> GetByDept(const nb::logger::Context&, redisdb::Client&,
                                                           DataAquisitionClient& data, std::string_view project,
                                                           const std::vector<std::string>& ids) {
  std::vector<entitys::UserSchema> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    auto m = GetByDeptOne(data, project, id);
    // One failing department fails the whole call, though lists fetched before it remain in
    // UserDeptCache.
    NB_TRY(m);
    unite(out, seen, **m);
  }
  return out;
}

errors::Result<std::vector<entitys::UserSchema>> GetByRole(const nb::logger::Context&, redisdb::Client&,
                                                           DataAquisitionClient& data, std::string_view project,
                                                           const std::vector<std::string>& ids) {
  std::vector<entitys::UserSchema> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    std::vector<entitys::UserSchema> list;
    NB_TRY(QueryInto(logger::Context{}, data, "user", project, membersOf("rolesId", id), list));
    for (auto& u : list) u = withoutPassword(std::move(u));
    unite(out, seen, list);
  }
  return out;
}

errors::Result<void> TriggerUpdate(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view id, const entitys::UserSchema& userInfo) {
  auto bytes = encode(userInfo);
  NB_TRY(bytes);
  // Reaches only fills under way in this process; the Redis write-back of a fill anywhere meets
  // the lock fields or the changed hash left by the transaction below.
  UserCache().SpoilFills(LocalKey(project, {id}));
  auto tx = cli.TxPipeline();
  std::vector<std::string> hashes{GetKey({project, kHash})};
  for (auto& h : memberHashes(project, userInfo)) hashes.push_back(std::move(h));
  for (const auto& h : hashes) {
    // An existing lock field stays and a missing one is created, so later fills skip these
    // entries; HMSet writes whatever HSetNX answers. Hashes of departments the user has left are
    // not in the list and keep their entry.
    tx->HSetNX(ctx, lockOf(h), id, redisdb::Arg(0));
    tx->HMSet(ctx, h, redisdb::Arg(id), redisdb::Arg(*bytes));
  }
  if (auto r = tx->Exec(ctx); !r) return errors::Err(errors::Errorf("提交更新缓存数据事务错误, %v", r.error().Error()));
  return {};
}

errors::Result<void> TriggerDelete(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view id) {
  // First, so that this process forgets the user even when a later step fails.
  UserCache().Delete(LocalKey(project, {id}));
  std::string hash = GetKey({project, kHash});
  // Read before the transaction, since the stored record names the member hashes to clear.
  auto g = cli.HGet(ctx, hash, id);
  auto tx = cli.TxPipeline();
  // The user's hash is modified even when the field is absent, so a fill
  // watching it cannot write back what it read before.
  tx->HDel(ctx, lockOf(hash), id);
  // HDel on an absent field changes nothing and trips no watch. Setting the field and deleting it
  // does, and inside the transaction no reader sees the empty value.
  tx->HSet(ctx, hash, redisdb::Arg(id), redisdb::Arg(""));
  tx->HDel(ctx, hash, id);
  if (g.Err()) {
    // Also reached when the user is not stored: the queue is still sent, to abort a fill under
    // way, and the caller gets the read error.
    logger::Dropped(ctx, tx->Exec(ctx), "用户缓存的事务");
    return errors::Err(errors::Errorf("查询数据错误, %v", g.Err()->Error()));
  }
  entitys::UserSchema stored;
  // Without a readable record its departments and roles are unknown, so only the user's own entry
  // and lock go.
  if (auto r = json::Unmarshal(g.Val(), stored); !r) {
    logger::Dropped(ctx, tx->Exec(ctx), "用户缓存的事务");
    return errors::Err(errors::Errorf("解序列化错误, %v", r.error().Error()));
  }
  for (const auto& d : stored.Department) UserDeptCache().Delete(LocalKey(project, {d.ID}));
  for (const auto& h : memberHashes(project, stored)) {
    // With the lock field left behind, later fills would skip this hash and the member would stay
    // missing from it.
    tx->HDel(ctx, lockOf(h), id);
    tx->HDel(ctx, h, id);
  }
  if (auto r = tx->Exec(ctx); !r) return errors::Err(errors::Errorf("提交删除缓存数据事务错误, %v", r.error().Error()));
  return {};
}

namespace {

std::string LoginHash(std::string_view project) { return GetKey({project, "loginInfo"}); }
// In the slot of the login hash (its name is the hash tag), so that both are
// written in one transaction on a cluster too.
std::string StampHash(std::string_view project) { return "{" + LoginHash(project) + "}:stamp"; }

// Null gives an empty map, like an absent entry; other non-objects, such as an array, are errors.
errors::Result<json::Map> DecodeLogin(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return errors::Err(errors::Errorf("解析内存数据库数据错误,%s", v.error().Error()));
  if (v->is_null()) return json::Map{};
  auto* m = v->if_map();
  if (!m) return errors::Err(errors::Errorf("解析内存数据库数据错误,%s", "not an object"));
  return std::move(*m);
}

// The stamp tells a rewrite of equal length by SetLoginJSON; the length tells a text of another
// size from a writer that left the stamp alone.
struct KeptLogin {
  std::string stamp;
  std::int64_t length = 0;
  LoginContexts::Context context;
};

// The stamp and length read ahead for a login entry: "<length> <stamp>".
std::string AheadKey(std::string_view project, std::string_view id) {
  // With ':' as separator, project a:b with id c and project a with id b:c would share a key; \x1f
  // keeps them apart.
  return "login\x1f" + std::string(project) + "\x1f" + std::string(id);
}

// Called before each write: a Get later in the same request would otherwise accept the stamp read
// earlier and serve the old context.
void DropAhead(const nb::logger::Context& ctx, std::string_view project, std::string_view id) {
  if (auto* ahead = contextx::ReadAheadOf(ctx)) ahead->Drop(AheadKey(project, id));
}

}  // namespace

errors::Result<void> SetLoginJSON(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                  std::string_view id, const std::string& json) {
  DropAhead(ctx, project, id);
  auto tx = cli.TxPipeline();
  auto w = tx->HMSet(ctx, LoginHash(project), redisdb::Arg(id), redisdb::Arg(json));
  // A new id per write makes the stamp differ even for a text of the same length, so copies kept
  // in any process fail their next check.
  tx->HSet(ctx, StampHash(project), redisdb::Arg(id), redisdb::Arg(json::ObjectID::New().Hex()));
  auto done = tx->Exec(ctx);
  if (w.Err()) return errors::Err(errors::Errorf("更新缓存数据错误, %v", w.Err()->Error()));
  if (!done) return errors::Err(errors::Errorf("更新缓存数据错误, %v", done.error().Error()));
  if (!w.Val()) return errors::Err(errors::New("保存数据未成功"));
  return {};
}

errors::Result<json::Map> GetLogin(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                   std::string_view id) {
  auto g = cli.HGet(ctx, LoginHash(project), id);
  if (redisdb::IsNil(g.Err())) return json::Map{};
  if (g.Err()) return errors::Err(errors::Errorf("查询内存数据库错误,%s", g.Err()->Error()));
  return DecodeLogin(g.Val());
}

errors::Result<std::map<std::string, std::string>> GetLogins(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                             std::string_view project) {
  auto g = cli.HGetAll(ctx, LoginHash(project));
  if (redisdb::IsNil(g.Err())) return std::map<std::string, std::string>{};
  if (g.Err()) return errors::Err(errors::Errorf("查询内存数据库错误,%s", g.Err()->Error()));
  return g.Val();
}

errors::Result<void> DelLogin(const nb::logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                              std::string_view id) {
  DropAhead(ctx, project, id);
  auto tx = cli.TxPipeline();
  auto d = tx->HDel(ctx, LoginHash(project), id);
  // A stamp left behind would later vouch for an entry written without one.
  tx->HDel(ctx, StampHash(project), id);
  auto done = tx->Exec(ctx);
  if (d.Err()) return errors::Err(errors::Errorf("删除缓存数据错误, %v", d.Err()->Error()));
  if (!done) return errors::Err(errors::Errorf("删除缓存数据错误, %v", done.error().Error()));
  return {};
}

errors::Result<LoginContexts::Context> LoginContexts::Get(const nb::logger::Context& ctx, redisdb::Client& cli,
                                                          std::string_view project, std::string_view id) {
  const std::string key = LocalKey(project, {id});
  const std::string hash = LoginHash(project), stamps = StampHash(project);
  if (auto hit = local_.Get(key)) {
    if (auto* kept = std::any_cast<std::shared_ptr<const KeptLogin>>(&*hit)) {
      // the entry's stamp and length now: read ahead with the token, else asked here
      std::optional<std::pair<std::string, std::int64_t>> now;
      std::optional<std::string> read;
      if (auto* ahead = contextx::ReadAheadOf(ctx)) read = ahead->Take(AheadKey(project, id));
      if (read) {
        std::int64_t length = -1;
        const std::string_view text(*read);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        const auto at = static_cast<std::size_t>(end - text.data());
        // "17 abc" gives length 17 and at 2, the space, hence stamp abc. A text that ends after
        // the number leaves now empty, and the entry is read in full.
        if (ec == std::errc() && at < text.size()) now.emplace(std::string(text.substr(at + 1)), length);
      } else {
        auto p = cli.Pipeline();
        auto stamp = p->HGet(ctx, stamps, id);
        auto length = p->HStrLen(ctx, hash, id);
        logger::Dropped(ctx, p->Exec(ctx), "用户缓存的批量读取");  // each reply is looked at below
        if (!stamp.Err() && !length.Err()) now.emplace(stamp.Val(), length.Val());
      }
      if (now && now->first == (*kept)->stamp && now->second == (*kept)->length) return (*kept)->context;
    }
  }
  // The entry and its stamp as one state.
  auto tx = cli.TxPipeline();
  // Read apart, a write between the two could pair the new stamp with the old text, which would
  // then pass later checks.
  auto stamp = tx->HGet(ctx, stamps, id);
  auto g = tx->HGet(ctx, hash, id);
  logger::Dropped(ctx, tx->Exec(ctx), "用户缓存的事务");
  if (redisdb::IsNil(g.Err())) {
    local_.Delete(key);
    return std::make_shared<const json::Map>();
  }
  if (g.Err()) return errors::Err(errors::Errorf("查询内存数据库错误,%s", g.Err()->Error()));
  auto m = DecodeLogin(g.Val());
  if (!m) {
    local_.Delete(key);
    return errors::Err(m.error());
  }
  Context out = std::make_shared<const json::Map>(std::move(*m));
  if (!stamp.Err() && !stamp.Val().empty()) {
    auto kept = std::make_shared<KeptLogin>();
    kept->stamp = stamp.Val();
    // Size in bytes, as HSTRLEN counts.
    kept->length = static_cast<std::int64_t>(g.Val().size());
    kept->context = out;
    local_.Set(key, std::shared_ptr<const KeptLogin>(std::move(kept)));
  } else {
    // Without a stamp an equal-length rewrite would go unnoticed, so the context is returned but
    // not kept.
    local_.Delete(key);
  }
  return out;
}

std::function<void()> LoginContexts::ReadAhead(const nb::logger::Context& ctx, redisdb::Pipeliner& p,
                                               std::string_view project, std::string_view id) {
  auto* ahead = contextx::ReadAheadOf(ctx);
  // The caller must test the result before calling it: an empty std::function throws.
  if (!ahead) return {};
  auto stamp = p.HGet(ctx, StampHash(project), id);
  auto length = p.HStrLen(ctx, LoginHash(project), id);
  // no stamp (no entry, or one written by someone else) or no answer: Get asks again
  return [ahead, stamp, length, key = AheadKey(project, id)] {
    // Must run after p was sent, since the replies are empty until then, and while the ReadAhead
    // lives, as only a pointer to it is captured. An absent entry has length 0 without error; its
    // missing stamp keeps it out.
    if (!stamp.Err() && !length.Err()) ahead->Put(key, std::to_string(length.Val()) + " " + stamp.Val());
  };
}

}  // namespace nb::service::cache::user
