#include "update/background_flush.h"

#include "platform/background_priority.h"

namespace qvn::update {

BackgroundFlush::BackgroundFlush(FileHandle& file, std::int64_t interval, std::int64_t from,
                                 Helper helper)
    : file_(file),
      interval_(interval),
      written_(from),
      flushed_(from),
      durable_(from),
      thread_([this, helper] { Run(helper); }) {}

BackgroundFlush::~BackgroundFlush() { (void)Stop(); }

void BackgroundFlush::Written(std::int64_t total) {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    written_ = total;
    due = written_ - flushed_ >= interval_;
  }
  if (due) wake_.notify_one();
}

Status BackgroundFlush::WrittenKeptBehind(std::int64_t total) {
  Written(total);
  std::unique_lock lock(mutex_);
  // The helper makes progress whenever this holds: a flush is under way, or one is due (more
  // than two intervals written since the last one started).
  progress_.wait(lock, [&] { return ended_ || total - durable_ <= 2 * interval_; });
  if (error_) return Fail(*error_);
  return {};
}

Status BackgroundFlush::status() {
  std::lock_guard lock(mutex_);
  if (error_) return Fail(*error_);
  return {};
}

std::int64_t BackgroundFlush::durable() {
  std::lock_guard lock(mutex_);
  return durable_;
}

Status BackgroundFlush::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  return status();
}

void BackgroundFlush::Run(Helper helper) {
  // Staging goes on at its priority whether or not this succeeds.
  if (helper == Helper::kStagingWork) (void)LowerThreadToBackground(kStagingNice);
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || written_ - flushed_ >= interval_; });
    // Once asked to stop, a flush would only delay the caller's own.
    if (stopping_) break;
    flushed_ = written_;
    const std::int64_t flushing = flushed_;
    lock.unlock();
    Status synced = file_.Sync();  // the writer goes on meanwhile
    lock.lock();
    if (!synced) {
      error_ = synced.error();
      break;
    }
    durable_ = flushing;
    progress_.notify_all();
  }
  ended_ = true;
  progress_.notify_all();
}

}  // namespace qvn::update
