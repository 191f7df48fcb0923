/*
 * Delivers events to the subscribers of a project without letting a slow one hold up the others.
 * Range copies the project's subscriptions under the lock and offers the event to each; a
 * Subscription queues it, parks it for a limited time or drops it, and drains its queue into the
 * sink on the executor. A Round counts the parked copies of one event and starts the follow-up
 * when the last is settled.
 */
#include "internal/app/bll/realtime/b_realtime_channels.h"

#include "logger/logger.h"

namespace nb::internal::app::bll::realtime {

void Round::Add() {
  std::lock_guard l(mu_);
  ++pending_;
}

// The follow-up is moved out under the lock and run outside it. Range allows it in its own thread;
// the parked paths hand it to the executor if there is one.
void Round::Done(bool inline_ok) {
  std::function<void()> then;
  {
    std::lock_guard l(mu_);
    if (--pending_ != 0) return;
    then = std::move(then_);
  }
  if (!then) return;
  if (inline_ok || !ex_) return then();
  if (auto r = ex_->Submit(std::move(then)); !r) logger::Dropped({}, r, "实时推送后续处理");
}

void Subscription::Offer(const Event& e, const std::shared_ptr<Round>& round, Clock::time_point deadline) {
  bool kick = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // With a capacity of 2 and nothing being drained, events 1 and 2 are queued, 3 and 4 parked,
    // and the fifth is dropped without touching its round.
    if (queue_.size() < capacity_) {
      queue_.push_back(e);
      kick = !busy_;
      busy_ = true;
    } else if (parked_.size() < capacity_) {
      round->Add();
      parked_.push_back({e, round, deadline});
      return;
    } else {
      return;  // dropped: the client reads too slowly
    }
  }
  if (kick) Kick();
}

void Subscription::Kick() {
  auto r = ex_->Submit([self = shared_from_this()] { self->Step(); });
  if (r) return;
  // The tick starts the drain again once the executor has room.
  std::lock_guard l(mu_);
  busy_ = false;
}

void Subscription::Step() {
  for (;;) {
    Event e;
    std::vector<std::shared_ptr<Round>> ended;
    {
      std::lock_guard l(mu_);
      if (closed_ || queue_.empty()) {
        busy_ = false;
        return;
      }
      e = std::move(queue_.front());
      queue_.pop_front();
      auto now = Clock::now();
      // Parked events move up as soon as there is room, so newer events cannot overtake them. An
      // expired one is discarded but still settles its round.
      while (!parked_.empty() && queue_.size() < capacity_) {
        auto p = std::move(parked_.front());
        parked_.pop_front();
        if (p.deadline >= now) queue_.push_back(std::move(p.e));
        ended.push_back(std::move(p.round));
      }
    }
    for (auto& r : ended) r->Done();
    // After true the drain goes on only when the sink calls Next; busy_ stays set until then,
    // which keeps a second drain from starting.
    if (sink_(e, [self = shared_from_this()] { self->Next(); })) return;
  }
}

void Subscription::Next() {
  {
    std::lock_guard l(mu_);
    if (closed_) {
      busy_ = false;
      return;
    }
  }
  Kick();
}

void Subscription::Tick(Clock::time_point now) {
  std::vector<std::shared_ptr<Round>> ended;
  bool kick = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    while (!parked_.empty() && parked_.front().deadline < now) {
      ended.push_back(std::move(parked_.front().round));
      parked_.pop_front();
    }
    if (!busy_ && !queue_.empty()) kick = busy_ = true;
  }
  for (auto& r : ended) r->Done();
  if (kick) Kick();
}

void Subscription::Close() {
  std::deque<Parked> parked;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    queue_.clear();
    parked.swap(parked_);
  }
  // The rounds are settled although their events are discarded; otherwise their follow-ups would
  // never run.
  for (auto& p : parked) p.round->Done();
}

std::size_t Subscription::Held() const {
  std::lock_guard l(mu_);
  return queue_.size() + parked_.size();
}

void ChannelMap::Store(const std::string& project, const std::string& key, std::shared_ptr<Subscription> s) {
  std::shared_ptr<Subscription> old;
  {
    std::unique_lock l(mu_);
    auto& slot = data_[project][key];
    old = std::move(slot);
    slot = std::move(s);
  }
  if (old) old->Close();
}

void ChannelMap::Delete(const std::string& project, const std::string& key) {
  std::shared_ptr<Subscription> old;
  {
    std::unique_lock l(mu_);
    auto it = data_.find(project);
    if (it == data_.end()) return;
    auto k = it->second.find(key);
    if (k == it->second.end()) return;
    old = std::move(k->second);
    it->second.erase(k);
  }
  old->Close();
}

void ChannelMap::Range(const std::string& project, Event e, std::function<void()> then) {
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::shared_lock l(mu_);
    auto it = data_.find(project);
    if (it != data_.end()) {
      subs.reserve(it->second.size());
      for (const auto& [k, s] : it->second) subs.push_back(s);
    }
  }
  auto round = std::make_shared<Round>(std::move(then), ex_);
  auto deadline = Clock::now() + kParkWait;
  for (const auto& s : subs) s->Offer(e, round, deadline);
  // Range gives back its own share only after the last Offer, so the follow-up cannot start while
  // subscribers are still being offered the event.
  round->Done(true);
}

std::size_t ChannelMap::Count(const std::string& project) const {
  std::shared_lock l(mu_);
  auto it = data_.find(project);
  return it == data_.end() ? 0 : it->second.size();
}

}  // namespace nb::internal::app::bll::realtime
