/*
 * Runs commands against a Redis cluster by hashing each key to a slot and sending the command to
 * the master that serves it. ClusterCore keeps one pool per node address and a slot map that is
 * replaced, not edited, when slots move. Commands and pipelines get their address from addrFor and
 * go to run, which sends them per node and resends the redirected ones; watch follows redirections
 * itself. Connection trouble marks the map stale, so the next lookup reads it again. Clients and
 * pipelines share the core, so a pipeline can outlive its client.
 */
#include <array>
#include <atomic>
#include <map>

#include "service/redisdb/conn.h"

namespace nb::service::redisdb {

namespace {

constexpr int kSlots = 16384;
constexpr int kMaxRedirects = 3;
// Marks a slot without a known master; addrFor turns it into an error instead of using it as an
// index.
constexpr std::uint16_t kNoNode = 0xffff;

// CRC16-CCITT (XMODEM), the checksum of cluster key slots.
std::uint16_t crc16(std::string_view s) {
  std::uint16_t crc = 0;
  for (unsigned char ch : s) {
    // The byte enters at the top of the register, and the polynomial is folded in whenever a shift
    // pushes out a set bit. For the single byte 0x01 the register goes from 0x0100 to 0x8000 in
    // seven shifts, and the eighth gives 0x1021.
    crc ^= static_cast<std::uint16_t>(ch) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

std::string join_addr(const std::string& host, std::int64_t port) {
  // An IPv6 host contains colons itself, so it needs brackets to keep the port apart.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Which master serves each slot.
struct SlotMap {
  // Each entry is an index into addrs, or kNoNode.
  std::array<std::uint16_t, kSlots> node;
  std::vector<std::string> addrs;
  SlotMap() { node.fill(kNoNode); }
};

}  // namespace

// Only the text between the first { and the next } is hashed when it is not empty, which lets
// callers force keys into one slot: {u1}.a and {u1}.b both hash u1. With {}a or an unclosed { the
// whole key counts. The key 123456789 has the checksum 0x31C3, which is slot 12739.
int Slot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return crc16(key) % kSlots;
}

class ClusterCore {
 public:
  explicit ClusterCore(Options opt) : opt_(std::move(opt)) {}

  // Returns the pool of an address, made on first use, or null once the core is closed. An address
  // that cannot be parsed still gets a pool, with port 0 and the raw text, so the problem shows up
  // as a connection error.
  std::shared_ptr<Pool> node(const std::string& addr) {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    auto& p = nodes_[addr];
    if (!p) {
      auto a = ParseAddr(addr);
      Addr parsed = a ? *a : Addr{"", 0, addr};
      p = std::make_shared<Pool>(std::move(parsed), opt_);
    }
    return p;
  }

  std::shared_ptr<const SlotMap> slots() {
    std::lock_guard lk(mu_);
    return slots_;
  }

  // Reads the slot map from the first node that answers CLUSTER SLOTS: the
  // known masters first, then the seeds.
  errors::Result<void> reload() {
    // Lets one reload run at a time. It is taken before mu_, which slots() and node() lock for
    // themselves, so neither may be called with mu_ held.
    std::lock_guard rl(reload_mu_);
    std::vector<std::string> candidates;
    if (auto cur = slots()) candidates = cur->addrs;
    for (const auto& s : opt_.Addrs) candidates.push_back(s);
    errors::OptErr last;
    for (const auto& addr : candidates) {
      auto pool = node(addr);
      if (!pool) return errors::Err(ClosedError());
      auto conn = pool->Get();
      if (!conn) {
        last = conn.error();
        continue;
      }
      auto r = (*conn)->Do({"cluster", "slots"});
      // The connection goes back before the reply is judged, so none of the continues below leaves
      // it checked out.
      pool->Put(std::move(*conn));
      if (!r) {
        last = r.error();
        continue;
      }
      if (r->type == Reply::Type::Error) {
        last = errors::Plain(r->str);
        continue;
      }
      auto m = parseSlots(*r, pool->addr().host);
      if (!m) {
        last = m.error();
        continue;
      }
      std::lock_guard lk(mu_);
      slots_ = std::move(*m);
      stale_ = false;
      return {};
    }
    // Cleared on failure too: an older map, if there is one, stays in use until something marks it
    // stale again.
    stale_ = false;
    if (!last) last = errors::Plain("redis: cluster has no seed addresses");
    return errors::Err(*last);
  }

  // The master of a slot (-1: any master), reading the slot map when it is
  // missing or was marked stale.
  errors::Result<std::string> addrFor(int slot) {
    auto m = slots();
    // A failed reload is tolerated while an older map remains; only having no map at all is an
    // error.
    if (!m || stale_) {
      auto r = reload();
      m = slots();
      if (!m) return errors::Err(r ? ClosedError() : r.error());
    }
    if (slot < 0) {
      if (m->addrs.empty()) return errors::Err(errors::Plain("redis: cluster has no nodes"));
      return m->addrs.front();
    }
    auto i = m->node[slot];
    if (i == kNoNode) return errors::Err(errors::Plain(errors::Sprintf("redis: no node serves slot %d", slot)));
    return m->addrs[i];
  }

  // Records that a slot moved, until the next full reload.
  void moveSlot(int slot, const std::string& addr) {
    std::lock_guard lk(mu_);
    // Readers may be using the current map without a lock, so the change goes into a copy that
    // then replaces it. If no map was read yet, the new one knows only this slot.
    auto m = slots_ ? std::make_shared<SlotMap>(*slots_) : std::make_shared<SlotMap>();
    std::size_t i = 0;
    while (i < m->addrs.size() && m->addrs[i] != addr) ++i;
    if (i == m->addrs.size()) m->addrs.push_back(addr);
    m->node[slot] = static_cast<std::uint16_t>(i);
    slots_ = std::move(m);
  }

  void markStale() { stale_ = true; }

  errors::Result<void> close() {
    std::map<std::string, std::shared_ptr<Pool>> nodes;
    {
      std::lock_guard lk(mu_);
      if (closed_) return errors::Err(ClosedError());
      closed_ = true;
      // The pools are taken out under the lock but closed after its release. From here on node()
      // returns null, which its callers report as ClosedError.
      nodes.swap(nodes_);
    }
    for (auto& [_, p] : nodes) logger::Dropped(p->Close(), "Redis集群节点连接的关闭");
    return {};
  }

  // A redirection target with an empty host names the host of the node that answered.
  static std::string fixAddr(const std::string& target, const std::string& from) {
    // For example, the target :7001 answered by nodea:7000 becomes nodea:7001.
    if (!target.starts_with(':')) return target;
    auto a = ParseAddr(from);
    return (a ? a->host : std::string("127.0.0.1")) + target;
  }

  // One unit of a batch: a single command, or the commands of one slot in a
  // transaction, sent to one node.
  struct Unit {
    std::vector<std::shared_ptr<CmdBase>> cmds;
    std::string addr;
    bool ask = false;
  };

  // Sends the units grouped per node, following redirections.
  void run(std::vector<Unit> units, bool tx) {
    // Each pass sends what is left and gathers the redirected units for the next. With
    // kMaxRedirects at 3, passes 0 to 2 may lead to a resend; a redirection in pass 3 stays as the
    // command's error.
    for (int attempt = 0; !units.empty(); ++attempt) {
      std::map<std::string, std::vector<Unit*>> by_node;
      // These pointers stay valid because units is replaced only at the end of the pass.
      for (auto& u : units) by_node[u.addr].push_back(&u);
      std::vector<Unit> again;
      bool moved = false;
      for (auto& [addr, group] : by_node) {
        auto fail = [&](const errors::ResponseError& e) {
          for (Unit* u : group)
            for (auto& c : u->cmds) c->SetErr(e);
        };
        auto pool = node(addr);
        if (!pool) {
          fail(ClosedError());
          continue;
        }
        // A node restarted since its pooled connection was last used is
        // asked once more on a fresh one, as on a single server.
        bool broken = false;
        RunPooled(
            *pool,
            [&](Conn& conn) {
              if (tx) {
                for (Unit* u : group) RunTx(conn, u->cmds, u->ask);
              } else {
                std::vector<std::shared_ptr<CmdBase>> cmds;
                std::vector<bool> asking;
                // Outside a transaction a unit holds exactly one command, so front() is all of it;
                // asking runs parallel to cmds.
                for (Unit* u : group) {
                  cmds.push_back(u->cmds.front());
                  asking.push_back(u->ask);
                }
                RunBatch(conn, cmds, &asking);
              }
              // Assigned rather than accumulated, so a later run on a working connection clears an
              // earlier break.
              broken = conn.Broken();
            },
            [&](const errors::ResponseError& e) {
              fail(e);
              broken = true;
            });
        if (broken) markStale();
        if (attempt >= kMaxRedirects) continue;
        for (Unit* u : group) {
          for (auto& c : u->cmds) {
            auto r = ParseRedirect(c->Err());
            if (!r) continue;
            std::string target = fixAddr(r->addr, addr);
            // MOVED is a lasting change and updates the map. ASK concerns only this request while
            // a slot migrates, so just the resent unit carries it.
            if (!r->ask) {
              moveSlot(r->slot, target);
              moved = true;
            }
            // The first redirected command resends its whole unit, because the commands of a
            // transaction must stay together. The break keeps the unit from being queued twice.
            again.push_back(Unit{u->cmds, target, r->ask});
            break;
          }
        }
      }
      // The resend does not depend on this, as each unit already carries its target; the reload
      // picks up other slots that moved as well.
      if (moved) logger::Dropped(reload(), "Redis集群槽位的重新读取");
      units = std::move(again);
    }
  }

  void process(const std::shared_ptr<CmdBase>& cmd) {
    const std::string* key = cmd->Key();
    auto addr = addrFor(key ? Slot(*key) : -1);
    if (!addr) {
      cmd->SetErr(addr.error());
      return;
    }
    std::vector<Unit> units;
    units.push_back(Unit{{cmd}, std::move(*addr), false});
    run(std::move(units), false);
  }

  void exec(const std::vector<std::shared_ptr<CmdBase>>& cmds, bool tx) {
    std::vector<Unit> units;
    std::map<int, std::size_t> unit_of_slot;  // transactions: one unit per slot
    for (const auto& c : cmds) {
      const std::string* key = c->Key();
      int slot = key ? Slot(*key) : -1;
      // A transaction can only cover one slot, so the commands are split: the keys {x}1, {y}1,
      // {x}2 give one unit with {x}1 and {x}2 and another with {y}1, if x and y hash to different
      // slots. Commands without a key share slot -1.
      if (tx) {
        if (auto it = unit_of_slot.find(slot); it != unit_of_slot.end()) {
          units[it->second].cmds.push_back(c);
          continue;
        }
      }
      auto addr = addrFor(slot);
      if (!addr) {
        // Only this command fails here; the others are still sent.
        c->SetErr(addr.error());
        continue;
      }
      // Must come before the push_back, while units.size() is still the index the new unit will
      // get.
      if (tx) unit_of_slot[slot] = units.size();
      units.push_back(Unit{{c}, std::move(*addr), false});
    }
    run(std::move(units), tx);
  }

  // WATCH on the master of the keys' one slot (following a MOVED answer to
  // the WATCH itself), then fn on that connection.
  errors::Result<void> watch(const logger::Context& ctx, const std::function<errors::Result<void>(Tx&)>& fn,
                             const std::vector<std::string>& keys) {
    if (keys.empty()) return errors::Err(errors::Plain("redis: Watch requires at least one key"));
    int slot = Slot(keys.front());
    for (const auto& k : keys)
      if (Slot(k) != slot) return errors::Err(errors::Plain("redis: Watch requires all keys to be in the same slot"));
    auto addr = addrFor(slot);
    NB_TRY(addr);
    std::string target = *addr;
    for (int attempt = 0;; ++attempt) {
      auto pool = node(target);
      if (!pool) return errors::Err(ClosedError());
      errors::OptErr e;
      auto conn = GetWatching(*pool, keys, e);
      if (!conn) {
        markStale();
        return errors::Err(conn.error());
      }
      auto redirect = ParseRedirect(e);
      // Only MOVED is followed. An ASK answer, or a MOVED after three retries, falls through and
      // is returned as the error without fn being called.
      if (redirect && !redirect->ask && attempt < kMaxRedirects) {
        pool->Put(std::move(*conn));
        target = fixAddr(redirect->addr, target);
        moveSlot(redirect->slot, target);
        logger::Dropped(reload(), "Redis集群槽位的重新读取");
        continue;
      }
      errors::Result<void> r;
      if (e) r = errors::Err(*e);
      else r = RunWatched(**conn, ctx, fn);
      if ((*conn)->Broken()) markStale();
      pool->Put(std::move(*conn));
      return r;
    }
  }

 private:
  errors::Result<std::shared_ptr<const SlotMap>> parseSlots(const Reply& r, const std::string& from_host) {
    auto bad = [] { return errors::Err(errors::Plain("redis: unexpected CLUSTER SLOTS reply")); };
    if (r.type != Reply::Type::Array) return bad();
    auto m = std::make_shared<SlotMap>();
    // An entry holds the first slot, the last slot, the master and then any replicas, which are
    // ignored. One malformed entry rejects the whole reply, so reload tries the next node instead
    // of installing a partial map.
    for (const auto& range : r.elements) {
      if (range.type != Reply::Type::Array || range.elements.size() < 3) return bad();
      const auto& lo = range.elements[0];
      const auto& hi = range.elements[1];
      const auto& master = range.elements[2];
      if (lo.type != Reply::Type::Integer || hi.type != Reply::Type::Integer || master.type != Reply::Type::Array ||
          master.elements.size() < 2 || master.elements[1].type != Reply::Type::Integer)
        return bad();
      std::string host = master.elements[0].str;
      if (host.empty() || host == "?") host = from_host;
      std::string addr = join_addr(host, master.elements[1].integer);
      std::size_t i = 0;
      while (i < m->addrs.size() && m->addrs[i] != addr) ++i;
      if (i == m->addrs.size()) m->addrs.push_back(addr);
      // The range is inclusive and clamped to 0 to 16383, so a reply cannot write outside node. An
      // entry from 0 to 5460 sets 5461 slots.
      for (std::int64_t s = std::max<std::int64_t>(0, lo.integer); s <= hi.integer && s < kSlots; ++s)
        m->node[s] = static_cast<std::uint16_t>(i);
    }
    if (m->addrs.empty()) return errors::Err(errors::Plain("redis: cluster has no slots assigned"));
    return std::shared_ptr<const SlotMap>(std::move(m));
  }

  Options opt_;
  std::mutex mu_;  // nodes_, slots_, closed_
  std::mutex reload_mu_;
  std::map<std::string, std::shared_ptr<Pool>> nodes_;
  std::shared_ptr<const SlotMap> slots_;
  // Atomic because it is read and set without mu_.
  std::atomic<bool> stale_{false};
  bool closed_ = false;
};

namespace {

// Queues commands and leaves the split by node to the core at Exec. Exec returns one error for the
// batch, while each command keeps its own outcome.
class ClusterPipeline final : public Pipeliner {
 public:
  ClusterPipeline(std::shared_ptr<ClusterCore> core, bool tx) : core_(std::move(core)), tx_(tx) {}
  errors::Result<void> Exec(const Ctx&) override {
    auto cmds = std::move(cmds_);
    cmds_.clear();
    if (cmds.empty()) return {};
    core_->exec(cmds, tx_);
    return FirstError(cmds);
  }
  std::size_t Len() const override { return cmds_.size(); }

 protected:
  void Process(const Ctx&, const std::shared_ptr<CmdBase>& cmd) override { cmds_.push_back(cmd); }

 private:
  std::shared_ptr<ClusterCore> core_;
  bool tx_;
  std::vector<std::shared_ptr<CmdBase>> cmds_;
};

}  // namespace

RedisClusterClient::RedisClusterClient(const Options& opt) : core_(std::make_shared<ClusterCore>(opt)) {}
RedisClusterClient::~RedisClusterClient() = default;

void RedisClusterClient::Process(const Ctx&, const std::shared_ptr<CmdBase>& cmd) { core_->process(cmd); }
std::unique_ptr<Pipeliner> RedisClusterClient::Pipeline() { return std::make_unique<ClusterPipeline>(core_, false); }
std::unique_ptr<Pipeliner> RedisClusterClient::TxPipeline() { return std::make_unique<ClusterPipeline>(core_, true); }
errors::Result<void> RedisClusterClient::Watch(const Ctx& ctx, const std::function<errors::Result<void>(Tx&)>& fn,
                                               const std::vector<std::string>& keys) {
  return core_->watch(ctx, fn, keys);
}
errors::Result<void> RedisClusterClient::Close() { return core_->close(); }

}  // namespace nb::service::redisdb
