/*
 * Builds the argument list of each Redis command, pairs it with a decoder for the expected reply
 * and hands it to Process. What happens then depends on the class behind Process: a client sends
 * the command at once, a pipeline only queues it. The returned handle shares the command object,
 * so on a pipeline its value and error are there only after Exec. The decoders turn a reply of the
 * wrong type into an error rather than a default value.
 */
#include <charconv>

#include "service/redisdb/redisdb.h"

namespace nb::service::redisdb {

const errors::ResponseError Nil = errors::Plain("redis: nil");

// Both the plain flag and the text must match, so another kind of error with the same text is not
// taken for a miss.
bool IsNil(const errors::ResponseError& err) { return err.plain && err.ERR == Nil.ERR; }
bool IsNil(const errors::OptErr& err) { return err && IsNil(*err); }

const errors::ResponseError TxFailedErr = errors::Plain("redis: transaction failed");
bool IsTxFailed(const errors::OptErr& err) { return err && err->plain && err->Message == TxFailedErr.Message; }

Arg::Arg(double f) {
  // Fixed notation can get long, as the largest doubles have 309 digits before the point. 0.1
  // stays 0.1, while 1e21 is written out with all its 21 zeros.
  char buf[512];
  // The shortest text that reads back as f, without exponent.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  text = ec == std::errc() ? std::string(buf, p) : std::to_string(f);
}

namespace {

using Ctx = logger::Context;
using T = Reply::Type;

errors::ResponseError unexpected(Reply& r) {
  // Indexed by the numeric value of Reply::Type, so the order here must follow that enum.
  static const char* names[] = {"nil", "status", "error", "integer", "string", "array"};
  return errors::Plain(std::string("redis: unexpected reply type ") + names[static_cast<int>(r.type)]);
}

errors::Result<std::int64_t> dec_int(Reply& r) {
  if (r.type == T::Integer) return r.integer;
  return errors::Err(unexpected(r));
}

errors::Result<std::string> dec_string(Reply& r) {
  if (r.type == T::String || r.type == T::Status) return std::move(r.str);
  // An absent key or field becomes the Nil error, which keeps it apart from a stored empty string.
  if (r.type == T::Nil) return errors::Err(Nil);
  return errors::Err(unexpected(r));
}

errors::Result<bool> dec_ok(Reply& r) {
  if (r.type == T::Status) return r.str == "OK";
  return errors::Err(unexpected(r));
}

errors::Result<bool> dec_int_bool(Reply& r) {
  // SETNX and HSETNX answer 1 when the value was written and 0 when the key or field was already
  // there.
  if (r.type == T::Integer) return r.integer == 1;
  return errors::Err(unexpected(r));
}

// SET ... NX: OK when set, nil when the key was there.
errors::Result<bool> dec_set_nx(Reply& r) {
  if (r.type == T::Nil) return false;
  if (r.type == T::Status) return r.str == "OK";
  return errors::Err(unexpected(r));
}

errors::Result<std::map<std::string, std::string>> dec_map(Reply& r) {
  // Fields and values alternate in the reply, so an odd count cannot be paired. An empty array,
  // the answer for an absent key, gives an empty map.
  if (r.type != T::Array || r.elements.size() % 2 != 0) return errors::Err(unexpected(r));
  std::map<std::string, std::string> m;
  for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2)
    m.insert_or_assign(std::move(r.elements[i].str), std::move(r.elements[i + 1].str));
  return m;
}

errors::Result<std::vector<std::optional<std::string>>> dec_slice(Reply& r) {
  if (r.type != T::Array) return errors::Err(unexpected(r));
  std::vector<std::optional<std::string>> out;
  out.reserve(r.elements.size());
  for (auto& e : r.elements) {
    // A nil keeps its place as nullopt, so result i still belongs to requested field i.
    if (e.type == T::Nil) out.emplace_back(std::nullopt);
    else out.emplace_back(std::move(e.str));
  }
  return out;
}

// V is deduced from the decoder, so choosing d also fixes the value type of the command.
template <class V>
std::shared_ptr<TypedCmd<V>> make(std::vector<std::string> args, errors::Result<V> (*d)(Reply&),
                                  bool has_key = true) {
  return std::make_shared<TypedCmd<V>>(std::move(args), has_key, d);
}

// Appends the expiry of SET: PX below one second or for a fraction of a
// second (at least 1 ms), EX for whole seconds; nothing for zero.
void append_expiry(std::vector<std::string>& args, Duration d) {
  using namespace std::chrono;
  // A negative duration also adds nothing, and SET then stores the key without an expiry.
  if (d <= Duration::zero()) return;
  // 1500 ms gives px 1500, 2 s gives ex 2, and 200 µs would truncate to 0, which Redis rejects, so
  // it is raised to px 1.
  if (d < seconds(1) || d % seconds(1) != Duration::zero()) {
    auto ms = duration_cast<milliseconds>(d).count();
    if (ms < 1) ms = 1;
    args.push_back("px");
    args.push_back(std::to_string(ms));
  } else {
    args.push_back("ex");
    args.push_back(std::to_string(duration_cast<seconds>(d).count()));
  }
}

std::vector<std::string> with_keys(const char* name, const std::vector<std::string>& keys) {
  std::vector<std::string> args;
  args.reserve(keys.size() + 1);
  args.emplace_back(name);
  args.insert(args.end(), keys.begin(), keys.end());
  return args;
}

std::vector<std::string> with_fields(const char* name, std::string_view key, const std::vector<std::string>& fields) {
  std::vector<std::string> args;
  args.reserve(fields.size() + 2);
  args.emplace_back(name);
  args.emplace_back(key);
  args.insert(args.end(), fields.begin(), fields.end());
  return args;
}

}  // namespace

IntCmd Cmdable::Del(const Ctx& ctx, const std::vector<std::string>& keys) {
  auto c = make(with_keys("del", keys), dec_int);
  Process(ctx, c);
  return IntCmd(c);
}

// The reply counts the keys that exist, a repeated key once per mention, so it can exceed 1.
IntCmd Cmdable::Exists(const Ctx& ctx, const std::vector<std::string>& keys) {
  auto c = make(with_keys("exists", keys), dec_int);
  Process(ctx, c);
  return IntCmd(c);
}

StringCmd Cmdable::Get(const Ctx& ctx, std::string_view key) {
  auto c = make({"get", std::string(key)}, dec_string);
  Process(ctx, c);
  return StringCmd(c);
}

// Redis reads and deletes in one step, so of several concurrent callers only one gets the value.
StringCmd Cmdable::GetDel(const Ctx& ctx, std::string_view key) {
  auto c = make({"getdel", std::string(key)}, dec_string);
  Process(ctx, c);
  return StringCmd(c);
}

IntCmd Cmdable::HDel(const Ctx& ctx, std::string_view key, const std::vector<std::string>& fields) {
  auto c = make(with_fields("hdel", key, fields), dec_int);
  Process(ctx, c);
  return IntCmd(c);
}

StringCmd Cmdable::HGet(const Ctx& ctx, std::string_view key, std::string_view field) {
  auto c = make({"hget", std::string(key), std::string(field)}, dec_string);
  Process(ctx, c);
  return StringCmd(c);
}

IntCmd Cmdable::HStrLen(const Ctx& ctx, std::string_view key, std::string_view field) {
  auto c = make({"hstrlen", std::string(key), std::string(field)}, dec_int);
  Process(ctx, c);
  return IntCmd(c);
}

StringStringMapCmd Cmdable::HGetAll(const Ctx& ctx, std::string_view key) {
  auto c = make({"hgetall", std::string(key)}, dec_map);
  Process(ctx, c);
  return StringStringMapCmd(c);
}

SliceCmd Cmdable::HMGet(const Ctx& ctx, std::string_view key, const std::vector<std::string>& fields) {
  auto c = make(with_fields("hmget", key, fields), dec_slice);
  Process(ctx, c);
  return SliceCmd(c);
}

// args must be the complete command with its name first, since it is passed on unchanged.
BoolCmd Cmdable::hmset(const Ctx& ctx, std::vector<std::string> args) {
  auto c = make(std::move(args), dec_ok);
  Process(ctx, c);
  return BoolCmd(c);
}

IntCmd Cmdable::hset(const Ctx& ctx, std::vector<std::string> args) {
  auto c = make(std::move(args), dec_int);
  Process(ctx, c);
  return IntCmd(c);
}

BoolCmd Cmdable::HSetNX(const Ctx& ctx, std::string_view key, std::string_view field, const Arg& value) {
  auto c = make({"hsetnx", std::string(key), std::string(field), value.text}, dec_int_bool);
  Process(ctx, c);
  return BoolCmd(c);
}

StatusCmd Cmdable::Set(const Ctx& ctx, std::string_view key, const Arg& value, Duration expiry) {
  std::vector<std::string> args{"set", std::string(key), value.text};
  append_expiry(args, expiry);
  auto c = make(std::move(args), dec_string);
  Process(ctx, c);
  return StatusCmd(c);
}

BoolCmd Cmdable::SetNX(const Ctx& ctx, std::string_view key, const Arg& value, Duration expiry) {
  std::shared_ptr<TypedCmd<bool>> c;
  // SETNX cannot carry an expiry, so with one the command becomes SET with NX, for example set k v
  // px 500 nx. That writes value and expiry in one step, with no moment at which the key exists
  // without its expiry. The two forms answer differently, hence the two decoders.
  if (expiry <= Duration::zero()) {
    c = make({"setnx", std::string(key), value.text}, dec_int_bool);
  } else {
    std::vector<std::string> args{"set", std::string(key), value.text};
    append_expiry(args, expiry);
    args.emplace_back("nx");
    c = make(std::move(args), dec_set_nx);
  }
  Process(ctx, c);
  return BoolCmd(c);
}

StatusCmd Cmdable::Ping(const Ctx& ctx) {
  // PING has no key to route by, hence has_key is false.
  auto c = make({"ping"}, dec_string, false);
  Process(ctx, c);
  return StatusCmd(c);
}

}  // namespace nb::service::redisdb
