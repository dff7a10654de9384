/*
 * Written raises the byte total and wakes the helper thread in Run, which syncs with the mutex
 * released and then records the outcome for status and durable.
 */
#include "cmd/qvn-release/background_flush.h"

namespace qvn::release_tool {

BackgroundFlush::BackgroundFlush(FileHandle& file, std::int64_t interval)
    : file_(file), interval_(interval), thread_([this] { Run(); }) {}

BackgroundFlush::~BackgroundFlush() { (void)Stop(); }

void BackgroundFlush::Written(std::int64_t total) {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    written_ = total;
    // With an interval of 100 and the last flush begun at 250, a total of 349 is not due but 350
    // is.
    due = written_ - flushed_ >= interval_;
  }
  if (due) wake_.notify_one();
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
  // False once joined, so the destructor may follow an explicit Stop.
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

void BackgroundFlush::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || written_ - flushed_ >= interval_; });
    // Once asked to stop, a flush would only delay the caller's own.
    if (stopping_) return;
    // Taken before the sync, so bytes written during it count towards the next flush.
    flushed_ = written_;
    const std::int64_t flushing = flushed_;
    lock.unlock();
    Status synced = file_.Sync();  // the writer goes on meanwhile
    lock.lock();
    if (!synced) {
      error_ = synced.error();
      // The first failure ends the helper, and durable_ keeps its last value.
      return;
    }
    durable_ = flushing;
  }
}

}  // namespace qvn::release_tool
