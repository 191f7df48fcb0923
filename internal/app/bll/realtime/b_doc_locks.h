#pragma once
// Edit locks of documents shared over the "lock" subscription: who views a
// document, who holds its lock. Held in memory only, per project. Every
// operation on a document reads, changes and stores its state under one
// lock, so two sessions locking at once give one holder. Changes reach the
// sessions of the document through one broadcaster, a serial queue on the
// realtime executor that always sends a document's current state.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/bll/realtime/b_realtime_filter.h"
#include "internal/app/executor/executor.h"
#include "logger/context.h"

namespace nb::internal::app::bll::realtime {

struct DocLockStat {
  std::string DocId;
  bool Lock = false;
  std::string LockSissionId;                // the holder's session; empty when unlocked
  std::vector<std::string> ViewSissionIds;  // in joining order, no duplicates
};

// Queues one text frame on the session's connection (never blocks).
using FrameSink = std::function<void(std::string frame)>;

// What a message of a lock session asks of its connection.
struct LockOutcome {
  std::optional<Refusal> Refused;  // an error frame to send
  bool End = false;                // then close the connection
};

class DocLocks : public std::enable_shared_from_this<DocLocks> {
 public:
  // Without an executor the broadcasts run in the caller.
  explicit DocLocks(std::shared_ptr<executor::Executor> ex) : ex_(std::move(ex)) {}

  // Set-up of a session: its first request (the filter text) must be a
  // "query" naming a document. The session is registered either way (End
  // removes it); a refusal ends the connection.
  LockOutcome Open(const std::string& session, const std::string& project, const std::string& user,
                   const std::string& filter, FrameSink sink, const logger::Context& ctx);
  // A later client message: heartbeat, "query", "lock" or "unlock".
  LockOutcome Handle(const std::string& session, const std::string& text, const logger::Context& ctx);
  // The connection ended: the session goes, every lock it holds is released
  // and it leaves its document; the remaining viewers are told.
  void End(const std::string& session, const logger::Context& ctx);

  // The state of a document (tests, diagnostics).
  std::optional<DocLockStat> Get(const std::string& project, const std::string& doc) const;
  std::size_t Sessions() const;

 private:
  struct Session {
    std::string Project, User, DocId;
    FrameSink Sink;
    bool Joined = false;
  };
  using Frames = std::vector<std::pair<FrameSink, std::string>>;

  // Under mu_.
  void joinLocked(const std::string& session, Session& s, const std::string& doc, Frames& out);
  // Under mu_: the session leaves doc; true when a broadcast is due.
  bool leaveLocked(const std::string& project, const std::string& doc, const std::string& session);
  std::string messageLocked(const std::string& project, const DocLockStat& st, bool broadcast) const;
  DocLockStat* findLocked(const std::string& project, const std::string& doc);

  void broadcast(std::string project, std::string doc);
  void drain();

  std::shared_ptr<executor::Executor> ex_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, DocLockStat>> docs_;  // project -> document -> state
  std::map<std::string, Session> sessions_;                         // session id -> session

  // The broadcaster: documents whose state is to be sent, each once.
  std::mutex qmu_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::set<std::pair<std::string, std::string>> queued_;
  bool draining_ = false;
};

// The client's heartbeat text.
inline constexpr const char* kLockHeartbeat = "client send keeplive message!";

}  // namespace nb::internal::app::bll::realtime
