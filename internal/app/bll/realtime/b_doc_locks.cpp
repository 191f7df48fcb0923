/*
 * Tracks which sessions view and lock each document of a project, and sends them that state as
 * JSON frames. Client text is decoded without a lock, the maps change under mu_, and frames go to
 * their sinks once mu_ is released. Changed documents pass through broadcast to a queue under
 * qmu_, which drain empties one document at a time, reading the state afresh for each send. The
 * two mutexes are never held together. A session must pass through Open before Handle acts on its
 * requests, and End removes it.
 */
#include "internal/app/bll/realtime/b_doc_locks.h"

#include <algorithm>

#include "json/json.h"
#include "logger/logger.h"

namespace nb::internal::app::bll::realtime {

namespace {

struct LockQuery {
  std::string DocId, Op;
};

// The request of a lock session: an object with text members "docId" and
// "op" (null is the empty request).
errors::Result<LockQuery> DecodeLockQuery(std::string_view text) {
  auto v = json::Parse(text);
  NB_TRY(v);
  LockQuery q;
  if (v->is_null()) return q;
  if (!v->is_map_kind()) return errors::Err(errors::New("json: cannot unmarshal into the lock request"));
  // A missing or null member leaves its string empty, while a value that is not text fails the
  // whole request. {"docId":"d1"} yields DocId "d1" and an empty Op, which both callers refuse as
  // unsupported.
  for (auto [key, out] : {std::pair{"docId", &q.DocId}, std::pair{"op", &q.Op}}) {
    const json::Value* m = v->find(key);
    if (!m || m->is_null()) continue;
    auto s = m->get_string();
    if (!s) return errors::Err(errors::Errorf("json: cannot unmarshal into the member %s of the lock request", key));
    *out = std::move(*s);
  }
  return q;
}

std::string DataFrame(json::Value data) {
  return json::MarshalValue(json::Value(json::Map{{"code", json::Value(200)}, {"data", std::move(data)}}))
      .value_or("{}");
}

LockOutcome Refuse(std::string name, std::string message, bool end) {
  return LockOutcome{Refusal{std::move(name), std::move(message)}, end};
}

void Erase(std::vector<std::string>& ids, const std::string& id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace

// Looks up without creating entries, unlike docs_[project][doc]. The pointer leads into the map,
// so it holds only under mu_ and until the entry is erased.
DocLockStat* DocLocks::findLocked(const std::string& project, const std::string& doc) {
  auto p = docs_.find(project);
  if (p == docs_.end()) return nullptr;
  auto d = p->second.find(doc);
  return d == p->second.end() ? nullptr : &d->second;
}

// Needs mu_ held. The set lists a user once however many sessions they have: s1 and s2 of "u1"
// plus s3 of "u2" give viewUsers ["u1","u2"]. With broadcast the viewers come from a scan of
// sessions_, otherwise from the ids stored in st.
std::string DocLocks::messageLocked(const std::string& project, const DocLockStat& st, bool broadcast) const {
  std::set<std::string> users;
  if (broadcast) {
    for (const auto& [id, s] : sessions_)
      if (s.Joined && s.Project == project && s.DocId == st.DocId && !s.User.empty()) users.insert(s.User);
  } else {
    for (const auto& id : st.ViewSissionIds)
      if (auto s = sessions_.find(id); s != sessions_.end() && !s->second.User.empty()) users.insert(s->second.User);
  }
  // Stays an empty object when nobody holds the lock or the holder's session is no longer
  // registered.
  json::Map lockUser;
  if (!st.LockSissionId.empty())
    if (auto s = sessions_.find(st.LockSissionId); s != sessions_.end())
      lockUser = {{"sessionId", json::Value(st.LockSissionId)}, {"userId", json::Value(s->second.User)}};
  json::Array view;
  for (const auto& u : users) view.emplace_back(u);
  return DataFrame(json::Value(json::Map{{"docId", json::Value(st.DocId)},
                                         {"lock", json::Value(st.Lock)},
                                         {"lockUser", json::Value(std::move(lockUser))},
                                         {"viewUsers", json::Value(std::move(view))}}));
}

void DocLocks::joinLocked(const std::string& session, Session& s, const std::string& doc, Frames& out) {
  // The first viewer creates the entry here, and leaveLocked erases it with the last one, so a
  // document has state only while it is viewed.
  auto& st = docs_[s.Project][doc];
  st.DocId = doc;
  if (std::find(st.ViewSissionIds.begin(), st.ViewSissionIds.end(), session) == st.ViewSissionIds.end())
    st.ViewSissionIds.push_back(session);
  s.DocId = doc;
  s.Joined = true;
  // The new viewer alone is told; the others learn of it with the next change.
  out.emplace_back(s.Sink, messageLocked(s.Project, st, false));
}

bool DocLocks::leaveLocked(const std::string& project, const std::string& doc, const std::string& session) {
  DocLockStat* st = findLocked(project, doc);
  if (!st) return false;
  Erase(st->ViewSissionIds, session);
  if (st->Lock && st->LockSissionId == session) st->Lock = false, st->LockSissionId.clear();
  // True means viewers remain who should be told of the change.
  if (!st->ViewSissionIds.empty()) return true;
  docs_[project].erase(doc);
  if (docs_[project].empty()) docs_.erase(project);
  return false;
}

LockOutcome DocLocks::Open(const std::string& session, const std::string& project, const std::string& user,
                           const std::string& filter, FrameSink sink, const logger::Context& ctx) {
  auto q = DecodeLockQuery(filter);
  // Returning here leaves nothing in sessions_, so a later End for this session finds no entry and
  // does nothing.
  if (!q) {
    std::string msg = "websocket请求参数解序列化失败:" + q.error().Error();
    logger::WithContext(ctx).Warnf("%s", msg);
    return Refuse("query", msg, true);
  }
  Frames out;
  {
    std::lock_guard l(mu_);
    sessions_[session] = Session{project, user, q->DocId, std::move(sink), false};
    if (!q->DocId.empty() && q->Op == "query") joinLocked(session, sessions_[session], q->DocId, out);
  }
  // joinLocked adds exactly one frame, so an empty list means the request was not a "query" naming
  // a document.
  if (out.empty()) {
    std::string msg = "websocket请求参数不支持:" + q->Op;
    logger::WithContext(ctx).Warnf("%s", msg);
    return Refuse("query", msg, true);
  }
  for (auto& [to, frame] : out) to(std::move(frame));
  return {};
}

LockOutcome DocLocks::Handle(const std::string& session, const std::string& text, const logger::Context& ctx) {
  // Compared before parsing because the heartbeat is not JSON and would otherwise be refused with
  // the connection closed.
  if (text == kLockHeartbeat) return {};
  auto msg = json::Parse(text);
  if (!msg || !msg->is_map_kind()) {
    std::string why = msg ? "json: cannot unmarshal into the query message" : msg.error().Error();
    std::string m = "解序列化发送过来的请求参数失败:" + why;
    logger::WithContext(ctx).Warnf("%s", m);
    return Refuse("query", m, true);
  }
  const json::Value* data = msg->find("data");
  // Encoding "data" back to text lets DecodeLockQuery serve both entry points. Without "data" the
  // text is "null", giving an empty Op, which is refused below while the connection stays open.
  auto encoded = data ? json::MarshalValue(*data) : errors::Result<std::string>("null");
  if (!encoded) return Refuse("query", "序列化发送过来的请求参数失败:" + encoded.error().Error(), true);
  auto q = DecodeLockQuery(*encoded);
  if (!q) {
    std::string m = "websocket请求参数解序列化失败:" + q.error().Error();
    logger::WithContext(ctx).Warnf("%s", m);
    return Refuse("query", m, true);
  }

  Frames out;
  std::vector<std::string> changed;  // documents whose state is to be broadcast
  LockOutcome res;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return {};
    Session& s = it->second;
    if (q->Op == "query") {
      // Joining the empty document would leave the session on a state it
      // never leaves again.
      if (q->DocId.empty()) {
        logger::WithContext(ctx).Warnf("websocket请求参数不支持:%s", q->Op);
        return Refuse("query", "websocket请求参数不支持:" + q->Op, false);
      }
      // Moving from d1 to d2 leaves d1 first, giving up its lock if held. The push must come
      // before joinLocked, which overwrites s.DocId. Querying the same document again skips the
      // leave, so a held lock survives.
      if (s.Joined && !s.DocId.empty() && s.DocId != q->DocId && leaveLocked(s.Project, s.DocId, session))
        changed.push_back(s.DocId);
      joinLocked(session, s, q->DocId, out);
    } else if (q->Op == "lock") {
      DocLockStat* st = findLocked(s.Project, q->DocId);
      if (!st) {
        res = Refuse("lock", "未找到文档状态", false);
      } else if (st->Lock) {
        res = Refuse("lock", "文档已锁", false);
      } else {
        st->Lock = true, st->LockSissionId = session;
        changed.push_back(q->DocId);
      }
    } else if (q->Op == "unlock") {
      DocLockStat* st = findLocked(s.Project, q->DocId);
      if (!st) {
        res = Refuse("unlock", "未找到文档状态", false);
      } else if (!st->Lock) {
        res = Refuse("unlock", "文档未锁", false);
      } else if (st->LockSissionId != session) {
        res = Refuse("unlock", "不能解锁其他用户的锁", false);
      } else {
        st->Lock = false, st->LockSissionId.clear();
        changed.push_back(q->DocId);
      }
    } else {
      logger::WithContext(ctx).Warnf("websocket请求参数不支持:%s", text);
      res = Refuse("query", "websocket请求参数不支持:" + q->Op, false);
    }
    // s may not be used once mu_ is released, so the project travels inside the key. The split
    // below is at the first newline: "p1\nd1" gives "p1" and "d1", and a project name must not
    // contain one.
    for (auto& doc : changed) doc = s.Project + '\n' + doc;
  }
  for (auto& [to, frame] : out) to(std::move(frame));
  // Runs after mu_ is released, since broadcast may drain in this thread and drain takes mu_
  // itself.
  for (const auto& key : changed) {
    auto cut = key.find('\n');
    broadcast(key.substr(0, cut), key.substr(cut + 1));
  }
  return res;
}

void DocLocks::End(const std::string& session, const logger::Context& ctx) {
  std::string project;
  std::vector<std::string> changed;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    Session s = std::move(it->second);
    sessions_.erase(it);
    project = s.Project;
    // Locks it took on documents it does not view are released too.
    if (auto p = docs_.find(project); p != docs_.end())
      for (auto& [doc, st] : p->second)
        if (st.Lock && st.LockSissionId == session && doc != s.DocId) {
          st.Lock = false, st.LockSissionId.clear();
          changed.push_back(doc);
        }
    // The loop above skipped the viewed document, so it is queued once at most. leaveLocked can
    // erase entries of docs_ and must not run inside that loop.
    if (s.Joined) {
      if (!findLocked(project, s.DocId))
        logger::WithContext(ctx).Warnf("websocket断开是解锁失败:%s,%s,%s", project, s.DocId, session);
      else if (leaveLocked(project, s.DocId, session))
        changed.push_back(s.DocId);
    }
  }
  for (auto& doc : changed) broadcast(project, std::move(doc));
}

std::optional<DocLockStat> DocLocks::Get(const std::string& project, const std::string& doc) const {
  std::lock_guard l(mu_);
  auto p = docs_.find(project);
  if (p == docs_.end()) return std::nullopt;
  auto d = p->second.find(doc);
  if (d == p->second.end()) return std::nullopt;
  // Returns a copy, so the caller can read it without mu_.
  return d->second;
}

std::size_t DocLocks::Sessions() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

void DocLocks::broadcast(std::string project, std::string doc) {
  {
    std::lock_guard l(qmu_);
    // A queued send of the document carries its state at send time: one is enough.
    if (!queued_.emplace(project, doc).second) return;
    queue_.emplace_back(std::move(project), std::move(doc));
    // The running drain tests for an empty queue under this same mutex, so it will pick up the new
    // entry.
    if (draining_) return;
    draining_ = true;
  }
  if (ex_) {
    // The weak pointer keeps a waiting task from prolonging this object's life; if the object is
    // gone, the task does nothing.
    auto self = weak_from_this();
    if (auto r = ex_->Submit([self] {
          if (auto s = self.lock()) s->drain();
        });
        r)
      return;
  }
  // No room on the executor: the sends only queue frames, so they run here.
  drain();
}

void DocLocks::drain() {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::lock_guard l(qmu_);
      if (queue_.empty()) {
        // Cleared in the same critical section as the empty test. Otherwise a document queued in
        // between would see draining_ set and wait with nobody to send it.
        draining_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      // Removed before the state is read, so a change made after that read can queue the document
      // again instead of being lost.
      queued_.erase(next);
    }
    Frames out;
    {
      std::lock_guard l(mu_);
      DocLockStat* st = findLocked(next.first, next.second);
      // The last viewer left while the entry was queued, so there is nobody to tell.
      if (!st) continue;
      std::string frame = messageLocked(next.first, *st, true);
      for (const auto& [id, s] : sessions_)
        if (s.Joined && s.Project == next.first && s.DocId == next.second) out.emplace_back(s.Sink, frame);
    }
    // The sinks are copies, so a session ending now does not invalidate them.
    for (auto& [to, frame] : out) to(std::move(frame));
  }
}

}  // namespace nb::internal::app::bll::realtime
