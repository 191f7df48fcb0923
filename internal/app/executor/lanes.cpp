/*
 * Hashes each key to a lane, a queue emptied by at most one run at a time, which is what keeps its
 * order. A submission that finds no run under way starts one on the executor, or in its own thread
 * if refused; others just append.
 */
#include "internal/app/executor/lanes.h"

#include <functional>

#include "logger/logger.h"

namespace nb::internal::app::executor {

Lanes::Lanes(std::shared_ptr<Executor> ex, LaneOptions o) : ex_(std::move(ex)), opts_(o) {
  if (opts_.Lanes == 0) opts_.Lanes = 1;
  if (opts_.Queue == 0) opts_.Queue = 1;
  bytes_ = std::make_shared<ByteBudget>(opts_.QueueBytes);
  lanes_.reserve(opts_.Lanes);
  for (std::size_t i = 0; i < opts_.Lanes; ++i) {
    lanes_.push_back(std::make_shared<Lane>());
    lanes_.back()->bytes = bytes_;
  }
}

errors::Result<void> Lanes::Submit(std::string_view key, Task task, std::size_t bytes) {
  std::shared_ptr<Lane> lane = lanes_[std::hash<std::string_view>{}(key) % lanes_.size()];
  // room for the bytes first, without the lane's lock, so the lane's drain
  // that gives them back is never held up
  if (!bytes_->Take(bytes, opts_.FullWait))
    return errors::Err(errors::Errorf(kMsgLaneBytesFull, static_cast<std::int64_t>(opts_.QueueBytes >> 20)));
  {
    std::unique_lock l(lane->mu);
    if (!lane->room.wait_for(l, opts_.FullWait, [&] { return lane->queue.size() < opts_.Queue; })) {
      l.unlock();
      // No run will see this task, so its bytes go back here.
      bytes_->Give(bytes);
      return errors::Err(errors::Errorf(kMsgLaneFull, static_cast<std::int64_t>(opts_.Queue)));
    }
    lane->queue.emplace_back(std::move(task), bytes);
    if (lane->draining) return {};
    lane->draining = true;
  }
  // The run shares ownership of the lane and takes one executor slot however many tasks it drains.
  if (ex_ && ex_->Submit([lane] { Drain(*lane); })) return {};
  Drain(*lane);
  return {};
}

void Lanes::Drain(Lane& lane) {
  std::unique_lock l(lane.mu);
  while (!lane.queue.empty()) {
    auto [t, bytes] = std::move(lane.queue.front());
    lane.queue.pop_front();
    lane.room.notify_one();
    l.unlock();
    // a fault of one task leaves the lane running
    RunGuarded(t);
    lane.bytes->Give(bytes);
    l.lock();
  }
  // Cleared under the same lock that saw the queue empty, so the next submission starts a new run
  // and no task is stranded.
  lane.draining = false;
}

}  // namespace nb::internal::app::executor
