#include "internal/app/executor/lanes.h"

#include <functional>

#include "logger/logger.h"

namespace nb::internal::app::executor {

Lanes::Lanes(std::shared_ptr<Executor> ex, LaneOptions o) : ex_(std::move(ex)), opts_(o) {
  if (opts_.Lanes == 0) opts_.Lanes = 1;
  if (opts_.Queue == 0) opts_.Queue = 1;
  lanes_.reserve(opts_.Lanes);
  for (std::size_t i = 0; i < opts_.Lanes; ++i) lanes_.push_back(std::make_shared<Lane>());
}

errors::Result<void> Lanes::Submit(std::string_view key, Task task) {
  std::shared_ptr<Lane> lane = lanes_[std::hash<std::string_view>{}(key) % lanes_.size()];
  {
    std::unique_lock l(lane->mu);
    if (!lane->room.wait_for(l, opts_.FullWait, [&] { return lane->queue.size() < opts_.Queue; }))
      return errors::Err(errors::Errorf(kMsgLaneFull, static_cast<std::int64_t>(opts_.Queue)));
    lane->queue.push_back(std::move(task));
    if (lane->draining) return {};
    lane->draining = true;
  }
  if (ex_ && ex_->Submit([lane] { Drain(*lane); })) return {};
  Drain(*lane);
  return {};
}

void Lanes::Drain(Lane& lane) {
  std::unique_lock l(lane.mu);
  while (!lane.queue.empty()) {
    Task t = std::move(lane.queue.front());
    lane.queue.pop_front();
    lane.room.notify_one();
    l.unlock();
    // a fault of one task leaves the lane running
    RunGuarded(t);
    l.lock();
  }
  lane.draining = false;
}

}  // namespace nb::internal::app::executor
