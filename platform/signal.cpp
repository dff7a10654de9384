#include "platform/signal.h"

#include <algorithm>

namespace qvn {

Signal::Signal(Clock::duration timeout)
    : tree_mutex_(std::make_shared<std::mutex>()), deadline_(Clock::now() + timeout) {}

Signal::Signal(Signal& parent, Clock::duration timeout)
    : tree_mutex_(parent.tree_mutex_),
      parent_(&parent),
      deadline_(std::min(parent.deadline_, Clock::now() + timeout)) {
  std::lock_guard lock(*tree_mutex_);
  cancelled_ = parent.cancelled_;
  parent.children_.push_back(this);
}

Signal::~Signal() {
  std::lock_guard lock(*tree_mutex_);
  if (parent_ != nullptr) std::erase(parent_->children_, this);
  // Children are released before their parent by construction; detach any left for safety.
  for (Signal* child : children_) child->parent_ = nullptr;
}

void Signal::Cancel() {
  std::vector<std::function<void()>*> to_run;
  std::lock_guard lock(*tree_mutex_);
  CancelLocked(to_run);
  // Run under the lock so that a Subscription being destroyed meanwhile waits for its callback.
  for (auto* callback : to_run) (*callback)();
}

void Signal::CancelLocked(std::vector<std::function<void()>*>& to_run) {
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& [id, callback] : callbacks_) to_run.push_back(&callback);
  for (Signal* child : children_) child->CancelLocked(to_run);
}

bool Signal::Fired() const {
  {
    std::lock_guard lock(*tree_mutex_);
    if (cancelled_) return true;
  }
  return Clock::now() >= deadline_;
}

Signal::Clock::duration Signal::Remaining() const {
  return std::max(Clock::duration::zero(), deadline_ - Clock::now());
}

Error Signal::Reason() const {
  std::lock_guard lock(*tree_mutex_);
  if (cancelled_) return Error("operation cancelled", ErrorKind::kCancelled);
  return Error("deadline exceeded", ErrorKind::kDeadlineExceeded);
}

Status Signal::Going(const Signal* signal) {
  if (signal != nullptr && signal->Fired()) return Fail(signal->Reason());
  return {};
}

Signal::Subscription Signal::OnCancel(std::function<void()> on_cancel) {
  std::lock_guard lock(*tree_mutex_);
  if (cancelled_) {
    on_cancel();
    return Subscription();
  }
  std::uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(on_cancel));
  return Subscription(this, id);
}

Signal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

Signal::Subscription& Signal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Signal::Subscription::~Subscription() { Reset(); }

void Signal::Subscription::Reset() {
  if (signal_ == nullptr) return;
  std::lock_guard lock(*signal_->tree_mutex_);
  signal_->callbacks_.erase(id_);
  signal_ = nullptr;
}

std::int64_t MillisecondsUntil(Signal::Clock::time_point deadline, std::int64_t cap,
                               Signal::Clock::time_point now) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return std::clamp<std::int64_t>(left, 0, cap);
}

}  // namespace qvn
