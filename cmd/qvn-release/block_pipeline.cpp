/*
 * Workers share one mutex and a few counters: each picks a task under the lock, does its work
 * unlocked, then relocks to advance a counter and wake the others. A task's index is the number of
 * blocks its step has finished, which keeps the step in order without a queue. The counters are
 * never reset, so a second Run does not start over.
 */
#include "cmd/qvn-release/block_pipeline.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace qvn::release_tool {

BlockPipeline::BlockPipeline(std::size_t count, std::size_t block_bytes, Source source,
                             std::vector<Step> steps)
    : block_bytes_(block_bytes),
      source_(std::move(source)),
      steps_(std::move(steps)),
      sizes_(std::max<std::size_t>(count, 2)),
      done_(steps_.size()),
      busy_(steps_.size()) {
  for (std::size_t i = 0; i < sizes_.size(); ++i) {
    buffers_.push_back(std::make_unique_for_overwrite<std::byte[]>(block_bytes));
  }
}

Status BlockPipeline::Run(std::size_t workers) {
  {
    std::vector<std::jthread> helpers;
    // Counts from 1 because the calling thread is a worker too; 0 or 1 runs everything on it.
    for (std::size_t i = 1; i < workers; ++i) helpers.emplace_back([this] { RunWorker(); });
    RunWorker();
  }  // joined
  if (failure_) return Fail(*failure_);
  return {};
}

std::uint64_t BlockPipeline::Ready(std::size_t step) const {
  const std::size_t after = steps_[step].after;
  return after == kSource ? filled_ : done_[after];
}

std::uint64_t BlockPipeline::Done() const {
  // Without steps a block is done once filled, and min_element would have nothing to point at.
  return done_.empty() ? filled_ : *std::min_element(done_.begin(), done_.end());
}

bool BlockPipeline::Finished() const { return source_ended_ && !source_busy_ && Done() == filled_; }

std::optional<BlockPipeline::Task> BlockPipeline::Pick() {
  const std::size_t count = buffers_.size();
  // With 4 buffers, filled_ at 7 and Done() at 3, every slot holds an unfinished block and the
  // source waits.
  const bool source_ready = !source_busy_ && !source_ended_ && filled_ - Done() < count;
  // Keep the ring at least half full, so that every step has work; past that, the step
  // furthest behind goes first, as it holds the buffer the source waits for.
  if (source_ready && filled_ - Done() < count / 2) return Task{kSource, filled_};
  std::optional<Task> oldest;
  for (std::size_t step = 0; step < steps_.size(); ++step) {
    // A busy step's count has not advanced yet, so picking it would hand out the same block twice.
    if (busy_[step] || done_[step] >= Ready(step)) continue;
    if (!oldest || done_[step] < oldest->index) oldest = Task{step, done_[step]};
  }
  if (oldest) return oldest;
  if (source_ready) return Task{kSource, filled_};
  return std::nullopt;
}

void BlockPipeline::RunWorker() {
  std::unique_lock lock(mutex_);
  while (true) {
    std::optional<Task> task;
    // The lock is held from Pick until the busy flag is set, so two workers cannot take one task.
    changed_.wait(lock, [&] { return failure_ || Finished() || (task = Pick()); });
    if (!task) return;  // finished, or stopped by a failure
    const std::size_t slot = task->index % buffers_.size();
    Status status;
    if (task->step == kSource) {
      source_busy_ = true;
      lock.unlock();
      Result<std::size_t> filled =
          source_(std::span(buffers_[slot].get(), block_bytes_), task->index);
      lock.lock();
      source_busy_ = false;
      if (!filled) {
        status = Fail(filled.error());
      } else if (*filled == 0) {
        source_ended_ = true;
      } else {
        sizes_[slot] = *filled;
        ++filled_;
      }
    } else {
      busy_[task->step] = true;
      const std::span<const std::byte> block(buffers_[slot].get(), sizes_[slot]);
      lock.unlock();
      status = steps_[task->step].work(block, task->index);
      lock.lock();
      busy_[task->step] = false;
      // A failed block is not counted, so following steps never become ready for it.
      if (status) ++done_[task->step];
    }
    if (!status && !failure_) failure_ = status.error();
    // One finished block can ready several tasks, and at the end every sleeper must wake or Run's
    // join hangs.
    changed_.notify_all();
  }
}

}  // namespace qvn::release_tool
