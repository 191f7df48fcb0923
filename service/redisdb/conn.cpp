/*
 * Speaks the Redis protocol over blocking hiredis connections and shares those through a bounded
 * pool. A borrower takes a connection from Pool::Get, sends command lists through Conn::Exchange
 * and returns it with Pool::Put, which keeps it for reuse or closes it when broken. RunBatch and
 * RunTx turn command objects into one exchange and hand the replies back by position. The pool's
 * mutex guards its counters and idle list, while sockets are opened and closed outside it; a Conn
 * has no lock and belongs to its borrower. For a watched transaction the order is GetWatching,
 * RunWatched, then Put.
 */
#include "service/redisdb/conn.h"
#include "service/threads/threads.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace nb::service::redisdb {

namespace {

// Splits a duration into seconds and microseconds: 1500 ms gives 1 and 500000. Zero, negative or
// sub-microsecond values become 1 µs, because a zero timeval on a socket means no timeout.
timeval to_timeval(Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us <= 0) us = 1;
  timeval tv;
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// The reader builds our replies directly, each text copied once from its
// buffer: an element lives in its array's pre-sized list. Types beyond those
// five read as nil.
Reply* placed(const redisReadTask* task) {
  // A root reply is allocated here and owned by whoever takes it from redisGetReply. An element is
  // only a slot inside its parent, so it must not be deleted alone.
  if (!task->parent) return new Reply;
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return &parent->elements[static_cast<std::size_t>(task->idx)];
}

void* create_string(const redisReadTask* task, char* str, std::size_t len) {
  Reply* r = placed(task);
  switch (task->type) {
    case REDIS_REPLY_STRING: r->type = Reply::Type::String; break;
    case REDIS_REPLY_STATUS: r->type = Reply::Type::Status; break;
    case REDIS_REPLY_ERROR: r->type = Reply::Type::Error; break;
    default: return r;
  }
  // Assigned by length, so values holding zero bytes survive.
  r->str.assign(str, len);
  return r;
}

void* create_array(const redisReadTask* task, int elements) {
  Reply* r = placed(task);
  if (task->type == REDIS_REPLY_ARRAY) r->type = Reply::Type::Array;
  // Sized once, before hiredis parses the elements: placed() hands out pointers into this list,
  // which a later growth would invalidate. Other aggregate types are sized too, though they stay
  // Nil, since their elements still need a slot.
  r->elements.resize(static_cast<std::size_t>(elements));
  return r;
}

void* create_integer(const redisReadTask* task, long long value) {
  Reply* r = placed(task);
  r->type = Reply::Type::Integer;
  r->integer = value;
  return r;
}

// A new Reply is already Nil, so taking its place is enough.
void* create_nil(const redisReadTask* task) { return placed(task); }

// Only a whole reply (never an element) is freed on its own.
void free_reply(void* r) { delete static_cast<Reply*>(r); }

// Filled by position, so the order must match hiredis's struct. Static because each reader keeps a
// pointer to it.
redisReplyObjectFunctions kReplyFns{create_string, create_array, create_integer, create_nil, free_reply};

// The commands of one exchange in the protocol's form, one buffer for all.
void append_command(std::string& out, const std::vector<std::string>& args) {
  // Writes a length line. The 24 bytes hold the lead, up to 20 digits of a 64-bit size and the
  // CRLF, for which to_chars leaves two bytes free.
  auto number = [&](char lead, std::size_t n) {
    char buf[24];
    buf[0] = lead;
    auto [p, ec] = std::to_chars(buf + 1, buf + sizeof buf - 2, n);
    *p++ = '\r';
    *p++ = '\n';
    out.append(buf, p);
  };
  // The command get ab becomes the lines *2, $3, get, $2, ab, each ended by CRLF. Arguments are
  // sent by length and need no escaping.
  number('*', args.size());
  for (const auto& a : args) {
    number('$', a.size());
    out.append(a);
    out.append("\r\n", 2);
  }
}

// The text of a hiredis failure; a timed-out read shows as "i/o timeout".
std::string failure_text(const redisContext* c) {
  // Matches the system's error text kept in errstr. ioError compares with the exact result "i/o
  // timeout", so both must change together.
  if (c->err == REDIS_ERR_IO && (std::strstr(c->errstr, "temporarily unavailable") ||
                                 std::strstr(c->errstr, "timed out")))
    return "i/o timeout";
  if (c->err == REDIS_ERR_EOF) return "EOF";
  return c->errstr;
}

}  // namespace

errors::ResponseError ClosedError() { return errors::Plain("redis: client is closed"); }

errors::Result<Addr> ParseAddr(std::string_view addr) {
  // The last colon splits host and port, so a bracketed IPv6 host works: [::1]:6379 gives host ::1
  // and port 6379.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size())
    return errors::Err(errors::Plain(errors::Sprintf("redis: address %s: missing port in address", addr)));
  Addr a;
  a.text = std::string(addr);
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  a.host = host.empty() ? "127.0.0.1" : std::string(host);
  std::string_view port = addr.substr(colon + 1);
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  // The number must reach the end of the text, so 6379x is refused, as are 0 and 65536.
  if (ec != std::errc() || p != port.data() + port.size() || a.port <= 0 || a.port > 65535)
    return errors::Err(errors::Plain(errors::Sprintf("redis: address %s: invalid port", addr)));
  return a;
}

// ---- Conn ---------------------------------------------------------------------

errors::Result<std::unique_ptr<Conn>> Conn::Dial(const Addr& addr, const Options& opt) {
  redisContext* c = redisConnectWithTimeout(addr.host.c_str(), addr.port, to_timeval(opt.DialTimeout));
  if (!c) return errors::Err(errors::Plain(errors::Sprintf("dial tcp %s: cannot allocate connection", addr.text)));
  // On a failed connect hiredis still returns a context carrying the error; it must be read before
  // redisFree.
  if (c->err) {
    auto e = errors::Plain(errors::Sprintf("dial tcp %s: %s", addr.text, failure_text(c)));
    redisFree(c);
    return errors::Err(std::move(e));
  }
  if (redisSetTimeout(c, to_timeval(opt.ReadTimeout)) != REDIS_OK) {
    auto e = errors::Plain(errors::Sprintf("redis: %s: cannot set timeout: %s", addr.text, failure_text(c)));
    redisFree(c);
    return errors::Err(std::move(e));
  }
  // Must be set before the first reply is read (AUTH below), since Exchange casts what the reader
  // returns to Reply.
  c->reader->fn = &kReplyFns;
  // From here the Conn owns the context, so the early returns below free it through the
  // destructor.
  std::unique_ptr<Conn> conn(new Conn(c, addr));
  if (!opt.Password.empty()) {
    auto r = conn->Do({"auth", opt.Password});
    NB_TRY(r);
    if (r->type == Reply::Type::Error) return errors::Err(errors::Plain(r->str));
  }
  return conn;
}

Conn::~Conn() {
  if (c_) redisFree(c_);
}

errors::ResponseError Conn::ioError() {
  // Never reset: after a failure, replies may still be under way and would be taken for those of
  // later commands.
  broken_ = true;
  std::string why = failure_text(c_);
  closed_ = why != "i/o timeout";
  return errors::Plain(errors::Sprintf("redis: %s: %s", addr_, why));
}

Exchanged Conn::Exchange(const std::vector<const std::vector<std::string>*>& cmds) {
  Exchanged out;
  answered_ = false;
  if (broken_) {
    out.err = errors::Plain(errors::Sprintf("redis: %s: connection is broken", addr_));
    return out;
  }
  std::string wire;
  for (const auto* args : cmds) append_command(wire, *args);
  // This only fills hiredis's output buffer; the first redisGetReply below writes it out before
  // reading.
  if (redisAppendFormattedCommand(c_, wire.data(), wire.size()) != REDIS_OK) {
    out.err = ioError();
    return out;
  }
  out.replies.reserve(cmds.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    // Stops at the first failure. If the third of five reads fails, out holds two replies and the
    // error.
    if (redisGetReply(c_, &raw) != REDIS_OK || !raw) {
      out.err = ioError();
      return out;
    }
    std::unique_ptr<Reply> r(static_cast<Reply*>(raw));
    answered_ = true;
    out.replies.push_back(std::move(*r));
  }
  return out;
}

// Without ex.err there is exactly one reply, so front() is valid. An error reply from the server
// is still a successful Result here; callers check its type.
errors::Result<Reply> Conn::Do(const std::vector<std::string>& args) {
  auto ex = Exchange({&args});
  if (ex.err) return errors::Err(*ex.err);
  return std::move(ex.replies.front());
}

// ---- Pool ---------------------------------------------------------------------

Pool::Pool(Addr addr, Options opt) : addr_(std::move(addr)), opt_(std::move(opt)) {
  max_ = opt_.PoolSize > 0 ? static_cast<std::size_t>(opt_.PoolSize)
                           : 10 * threads::UsableCPUs();
}

Pool::~Pool() {
  // a pool its owner closed already (a cluster's nodes at stop) is done
  {
    // The lock ends before Close is called, because Close takes the same non-recursive mutex.
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  logger::Dropped(Close(), "Redis连接池的关闭");
}

errors::Result<std::unique_ptr<Conn>> Pool::Get() {
  std::unique_lock lk(mu_);
  // Fixed once, so wakeups that lose the race for a connection don't extend the total wait.
  auto deadline = std::chrono::steady_clock::now() + opt_.ReadTimeout + std::chrono::seconds(1);
  for (;;) {
    if (closed_) return errors::Err(ClosedError());
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      c->reused = true;
      return c;
    }
    if (open_ < max_) break;
    // On timeout the conditions are checked again, so a connection or slot freed at the last
    // moment is still used.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= max_ && !closed_)
      return errors::Err(errors::Plain("redis: connection pool timeout"));
  }
  // The slot is claimed under the lock and dialled without it: concurrent callers can't exceed
  // max_, and a slow connect doesn't block the pool. A failed dial returns the slot and wakes a
  // waiter.
  ++open_;
  lk.unlock();
  auto c = Conn::Dial(addr_, opt_);
  if (!c) {
    lk.lock();
    --open_;
    cv_.notify_one();
  }
  return c;
}

errors::Result<std::unique_ptr<Conn>> Pool::GetFresh() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::Err(ClosedError());
    // Idle connections count in open_, so their slots are released together with them. The sockets
    // are closed after the lock is gone.
    open_ -= idle_.size();
    idle.swap(idle_);
  }
  cv_.notify_all();
  idle.clear();
  return Get();
}

// fn may run twice, so it must be able to overwrite the results of its first run.
void RunPooled(Pool& pool, const std::function<void(Conn&)>& fn,
               const std::function<void(const errors::ResponseError&)>& failed) {
  auto conn = pool.Get();
  if (!conn) return failed(conn.error());
  fn(**conn);
  if ((*conn)->reused && (*conn)->ClosedUnanswered()) {
    // Returning the broken connection first frees its slot. With a pool size of 1, GetFresh would
    // otherwise wait for the slot held here.
    pool.Put(std::move(*conn));
    conn = pool.GetFresh();
    if (!conn) return failed(conn.error());
    fn(**conn);
  }
  pool.Put(std::move(*conn));
}

// A successful Result can come with err set: the caller still holds the connection then and must
// put it back. The Result fails only when no connection could be had.
errors::Result<std::unique_ptr<Conn>> GetWatching(Pool& pool, const std::vector<std::string>& keys,
                                                  errors::OptErr& err) {
  auto conn = pool.Get();
  NB_TRY(conn);
  err = WatchKeys(**conn, keys);
  if (err && (*conn)->reused && (*conn)->ClosedUnanswered()) {
    pool.Put(std::move(*conn));
    conn = pool.GetFresh();
    NB_TRY(conn);
    err = WatchKeys(**conn, keys);
  }
  return conn;
}

void Pool::Put(std::unique_ptr<Conn> c) {
  if (!c) return;
  std::unique_lock lk(mu_);
  // open_ counts idle and borrowed connections, so it drops only when one is really closed. Either
  // way one waiter is woken, for the slot or for the idle connection.
  if (closed_ || c->Broken()) {
    --open_;
    lk.unlock();
    c.reset();
    cv_.notify_one();
    return;
  }
  idle_.push_back(std::move(c));
  lk.unlock();
  cv_.notify_one();
}

errors::Result<void> Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::Err(ClosedError());
    // Waiters woken below see this and get ClosedError. Borrowed connections remain in open_ until
    // Put closes them.
    closed_ = true;
    open_ -= idle_.size();
    idle.swap(idle_);
  }
  cv_.notify_all();
  return {};
}

// ---- batches ------------------------------------------------------------------

std::optional<Redirect> ParseRedirect(const errors::OptErr& err) {
  if (!err || !err->plain) return std::nullopt;
  const std::string& m = err->Message;
  Redirect r;
  std::string_view rest;
  if (m.starts_with("MOVED ")) {
    rest = std::string_view(m).substr(6);
  } else if (m.starts_with("ASK ")) {
    r.ask = true;
    rest = std::string_view(m).substr(4);
  } else {
    return std::nullopt;
  }
  // MOVED 3999 host:6381 gives slot 3999 and addr host:6381. A missing space, an empty address or
  // a slot outside 0 to 16383 yields no redirect.
  auto sp = rest.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + sp, r.slot);
  if (ec != std::errc() || r.slot < 0 || r.slot >= 16384) return std::nullopt;
  r.addr = std::string(rest.substr(sp + 1));
  if (r.addr.empty()) return std::nullopt;
  return r;
}

// asking, when given, runs parallel to cmds and needs an entry for each command.
void RunBatch(Conn& conn, const std::vector<std::shared_ptr<CmdBase>>& cmds, const std::vector<bool>* asking) {
  static const std::vector<std::string> kAsking{"asking"};
  std::vector<const std::vector<std::string>*> out;
  out.reserve(cmds.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (asking && (*asking)[i]) out.push_back(&kAsking);
    out.push_back(&cmds[i]->Args());
  }
  auto ex = conn.Exchange(out);
  // Index into the replies, which runs ahead of i by one for each ASKING sent. With asking {false,
  // true} the replies are command 0, ASKING, command 1, so command 1 reads index 2.
  std::size_t at = 0;
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (asking && (*asking)[i]) ++at;  // the ASKING acknowledgement
    if (at < ex.replies.size()) {
      cmds[i]->SetReply(std::move(ex.replies[at]));
    } else {
      // Replies run short only when ex.err is set. Commands answered before the failure keep their
      // replies.
      cmds[i]->SetErr(*ex.err);
    }
    ++at;
  }
}

void RunTx(Conn& conn, const std::vector<std::shared_ptr<CmdBase>>& cmds, bool asking) {
  static const std::vector<std::string> kMulti{"multi"}, kExec{"exec"}, kAsking{"asking"};
  std::vector<const std::vector<std::string>*> out;
  out.reserve(cmds.size() + 3);
  // ASKING before MULTI holds for every command of the transaction.
  if (asking) out.push_back(&kAsking);
  out.push_back(&kMulti);
  for (const auto& c : cmds) out.push_back(&c->Args());
  out.push_back(&kExec);
  auto ex = conn.Exchange(out);
  // Without EXEC's reply no command has a result, so the error goes to all of them, whatever was
  // read before.
  if (ex.err) {
    for (const auto& c : cmds) c->SetErr(*ex.err);
    return;
  }
  // With this one gone, index 0 is MULTI, i + 1 is the queueing answer of command i, and the last
  // is EXEC.
  if (asking) ex.replies.erase(ex.replies.begin());
  const Reply& multi = ex.replies.front();
  if (multi.type == Reply::Type::Error) {
    // Copied, not moved, as several commands receive the same reply.
    for (const auto& c : cmds) c->SetReply(multi);
    return;
  }
  // A command refused while queueing keeps its own error; the others get
  // EXEC's answer (EXECABORT when any was refused).
  std::vector<bool> refused(cmds.size(), false);
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (ex.replies[i + 1].type == Reply::Type::Error) {
      cmds[i]->SetReply(std::move(ex.replies[i + 1]));
      refused[i] = true;
    }
  }
  Reply& exec = ex.replies.back();
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (refused[i]) continue;
    if (exec.type == Reply::Type::Array && exec.elements.size() == cmds.size()) {
      cmds[i]->SetReply(std::move(exec.elements[i]));
    } else if (exec.type == Reply::Type::Error) {
      cmds[i]->SetReply(exec);
    } else {
      // EXEC answers nil when a watched key changed, which ends up here.
      cmds[i]->SetErr(TxFailedErr);
    }
  }
}

namespace {

// Commands run one by one on the watching connection; a transactional batch
// goes out on the same connection, so the watch decides it.
class WatchTx final : public Tx {
 public:
  explicit WatchTx(Conn& conn) : conn_(conn) {}
  // fill only collects, so results read inside it are still empty. An empty queue sends nothing
  // and leaves the watch to RunWatched.
  errors::Result<void> TxPipelined(const Ctx& ctx, const std::function<void(Pipeliner&)>& fill) override {
    Queue q;
    fill(q);
    if (q.cmds.empty()) return {};
    RunTx(conn_, q.cmds);
    (void)ctx;
    return FirstError(q.cmds);
  }

 protected:
  // Sent at once, so fn can read a watched value and decide what to queue.
  void Process(const Ctx&, const std::shared_ptr<CmdBase>& cmd) override { RunBatch(conn_, {cmd}); }

 private:
  struct Queue final : Pipeliner {
    std::vector<std::shared_ptr<CmdBase>> cmds;
    errors::Result<void> Exec(const Ctx&) override { return {}; }  // sent by TxPipelined
    std::size_t Len() const override { return cmds.size(); }
    void Process(const Ctx&, const std::shared_ptr<CmdBase>& cmd) override { cmds.push_back(cmd); }
  };
  Conn& conn_;
};

}  // namespace

errors::OptErr WatchKeys(Conn& conn, const std::vector<std::string>& keys) {
  std::vector<std::string> args{"watch"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = conn.Do(args);
  if (!r) return r.error();
  if (r->type == Reply::Type::Error) return errors::Plain(r->str);
  return std::nullopt;
}

// conn must already watch its keys. A watch left on a pooled connection could fail the next
// borrower's transaction, hence the UNWATCH; its own failure doesn't change fn's result. The Tx
// refers to conn and dies here, so fn must not keep it.
errors::Result<void> RunWatched(Conn& conn, const logger::Context& /*ctx*/,
                                const std::function<errors::Result<void>(Tx&)>& fn) {
  WatchTx tx(conn);
  auto r = fn(tx);
  // EXEC already ended the watch; without one it must not outlive fn.
  if (!conn.Broken()) logger::Dropped(conn.Do({"unwatch"}), "Redis unwatch");
  return r;
}

errors::Result<void> FirstError(const std::vector<std::shared_ptr<CmdBase>>& cmds) {
  for (const auto& c : cmds)
    if (c->Err()) return errors::Err(*c->Err());
  return {};
}

}  // namespace nb::service::redisdb
