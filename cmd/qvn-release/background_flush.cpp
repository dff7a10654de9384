#include "cmd/qvn-release/background_flush.h"

namespace qvn::release_tool {

BackgroundFlush::BackgroundFlush(FileHandle& file, std::int64_t interval)
    : file_(file), interval_(interval), thread_([this](std::stop_token stop) { Run(stop); }) {}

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
    thread_.request_stop();
    thread_.join();
  }
  return status();
}

void BackgroundFlush::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    // Returns false when asked to stop: a flush then would only delay the caller's own.
    if (!wake_.wait(lock, stop, [&] { return written_ - flushed_ >= interval_; })) return;
    flushed_ = written_;
    const std::int64_t flushing = flushed_;
    lock.unlock();
    Status synced = file_.Sync();  // the writer goes on meanwhile
    lock.lock();
    if (!synced) {
      error_ = synced.error();
      return;
    }
    durable_ = flushing;
  }
}

}  // namespace qvn::release_tool
