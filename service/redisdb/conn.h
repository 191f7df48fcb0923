#pragma once
// Connections to one Redis node and their pool (internal to the clients).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/redisdb/redisdb.h"

struct redisContext;

namespace nb::service::redisdb {

struct Addr {
  std::string host;
  int port = 0;
  std::string text;  // as given: host:port
};
errors::Result<Addr> ParseAddr(std::string_view addr);

// The replies of one exchange; err is set when the connection failed before
// every reply was read (replies then holds those that came).
struct Exchanged {
  std::vector<Reply> replies;
  errors::OptErr err;
};

class Conn {
 public:
  static errors::Result<std::unique_ptr<Conn>> Dial(const Addr& addr, const Options& opt);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes every command, then reads one reply per command.
  Exchanged Exchange(const std::vector<const std::vector<std::string>*>& cmds);
  errors::Result<Reply> Do(const std::vector<std::string>& args);
  // After an I/O or protocol failure the connection is not reused.
  bool Broken() const { return broken_; }
  // The last exchange found the connection closed by the server before any
  // reply came (not a timeout): what it sent was not taken, and a connection
  // kept from before a restart of the server fails so.
  bool ClosedUnanswered() const { return broken_ && closed_ && !answered_; }
  // Handed out again from the idle connections.
  bool reused = false;

 private:
  Conn(redisContext* c, const Addr& a) : c_(c), addr_(a.text) {}
  errors::ResponseError ioError();
  redisContext* c_;
  std::string addr_;
  bool broken_ = false;
  bool closed_ = false;
  bool answered_ = false;
};

class Pool {
 public:
  Pool(Addr addr, Options opt);
  ~Pool();
  // An idle connection, a new one while fewer than the pool size are open,
  // or the next one put back (waiting at most the read timeout plus 1 s).
  errors::Result<std::unique_ptr<Conn>> Get();
  // Get after closing the idle connections (once one was found closed by
  // the server, those kept beside it are likely closed too).
  errors::Result<std::unique_ptr<Conn>> GetFresh();
  void Put(std::unique_ptr<Conn> c);
  // Closes the idle connections; those in use are closed when put back.
  errors::Result<void> Close();
  const Addr& addr() const { return addr_; }

 private:
  Addr addr_;
  Options opt_;
  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

// The redirection a cluster node answers with, parsed from an error text
// "MOVED <slot> <addr>" or "ASK <slot> <addr>".
struct Redirect {
  bool ask = false;
  int slot = -1;
  std::string addr;
};
std::optional<Redirect> ParseRedirect(const errors::OptErr& err);

// Runs fn(conn) on a connection of the pool and puts it back. A reused
// connection that fn found closed before any reply is dropped and fn runs
// once more on a fresh one, so that a restart of the server fails no request
// made after it.
void RunPooled(Pool& pool, const std::function<void(Conn&)>& fn, const std::function<void(const errors::ResponseError&)>& failed);

// A connection of the pool that watches keys; err gets the WATCH reply's
// error. A reused connection that the server closed before it answered the
// WATCH is dropped and the WATCH sent once more on a fresh one.
errors::Result<std::unique_ptr<Conn>> GetWatching(Pool& pool, const std::vector<std::string>& keys,
                                                  errors::OptErr& err);

// Sends the commands as one plain batch on conn and fills each.
void RunBatch(Conn& conn, const std::vector<std::shared_ptr<CmdBase>>& cmds, const std::vector<bool>* asking = nullptr);
// Sends the commands wrapped in MULTI/EXEC on conn and fills each.
void RunTx(Conn& conn, const std::vector<std::shared_ptr<CmdBase>>& cmds, bool asking = false);
// WATCH keys on conn: the error of the reply (a redirection on a cluster) or none.
errors::OptErr WatchKeys(Conn& conn, const std::vector<std::string>& keys);
// Runs fn with a Tx on conn that already watches, then UNWATCH.
errors::Result<void> RunWatched(Conn& conn, const logger::Context& ctx,
                                const std::function<errors::Result<void>(Tx&)>& fn);
// The first command error, in queue order.
errors::Result<void> FirstError(const std::vector<std::shared_ptr<CmdBase>>& cmds);

errors::ResponseError ClosedError();

}  // namespace nb::service::redisdb
