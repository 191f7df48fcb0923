/*
 * Runs commands against one Redis server over a shared connection pool. A single command goes out
 * at once as a batch of one, while a pipeline collects commands and sends them together in Exec,
 * as a transaction when tx_ is set. Outcomes are written into the command objects, which the
 * callers' handles share. Watch holds on to one connection from the WATCH until the callback has
 * ended.
 */
#include "service/redisdb/conn.h"

namespace nb::service::redisdb {

namespace {

class SinglePipeline final : public Pipeliner {
 public:
  SinglePipeline(std::shared_ptr<Pool> pool, bool tx) : pool_(std::move(pool)), tx_(tx) {}

  errors::Result<void> Exec(const Ctx&) override {
    // Taking the list out first leaves the pipeline empty and reusable; clear() is needed because
    // a moved-from vector has unspecified content.
    auto cmds = std::move(cmds_);
    cmds_.clear();
    if (cmds.empty()) return {};
    RunPooled(
        *pool_,
        [&](Conn& conn) {
          if (tx_) RunTx(conn, cmds);
          else RunBatch(conn, cmds);
        },
        [&](const errors::ResponseError& e) {
          // One failure is given to the whole batch, so no handle is left without an outcome.
          for (const auto& c : cmds) c->SetErr(e);
        });
    return FirstError(cmds);
  }
  std::size_t Len() const override { return cmds_.size(); }

 protected:
  void Process(const Ctx&, const std::shared_ptr<CmdBase>& cmd) override { cmds_.push_back(cmd); }

 private:
  std::shared_ptr<Pool> pool_;
  bool tx_;
  std::vector<std::shared_ptr<CmdBase>> cmds_;
};

}  // namespace

RedisClient::RedisClient(const Options& opt) {
  Addr addr;
  if (!opt.Addrs.empty()) {
    auto a = ParseAddr(opt.Addrs.front());
    if (a) addr = std::move(*a);
    else addr.text = opt.Addrs.front();  // port 0: every dial fails with the address in the text
  }
  pool_ = std::make_shared<Pool>(std::move(addr), opt);
}

RedisClient::~RedisClient() = default;

void RedisClient::Process(const Ctx&, const std::shared_ptr<CmdBase>& cmd) {
  RunPooled(
      *pool_, [&](Conn& conn) { RunBatch(conn, {cmd}); }, [&](const errors::ResponseError& e) { cmd->SetErr(e); });
}

std::unique_ptr<Pipeliner> RedisClient::Pipeline() { return std::make_unique<SinglePipeline>(pool_, false); }
std::unique_ptr<Pipeliner> RedisClient::TxPipeline() { return std::make_unique<SinglePipeline>(pool_, true); }
errors::Result<void> RedisClient::Watch(const Ctx& ctx, const std::function<errors::Result<void>(Tx&)>& fn,
                                        const std::vector<std::string>& keys) {
  errors::OptErr e;
  auto conn = GetWatching(*pool_, keys, e);
  NB_TRY(conn);
  errors::Result<void> r;
  // When e is set the WATCH was refused: fn is not run, but the connection still goes back to the
  // pool.
  if (e) r = errors::Err(*e);
  else r = RunWatched(**conn, ctx, fn);
  pool_->Put(std::move(*conn));
  return r;
}

errors::Result<void> RedisClient::Close() { return pool_->Close(); }

}  // namespace nb::service::redisdb
