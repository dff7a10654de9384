// Cancellation signal with a deadline, on the monotonic clock.
//
// A root signal fires when cancelled or when its deadline passes. A child fires at its own
// deadline, at an ancestor's, or as soon as an ancestor is cancelled. Children are plain
// objects on the stack of the operation that made them: RAII releases them on every way out.
// A parent must outlive its children.
//
// Waits bind themselves to a signal in two ways at once: they wait no longer than deadline(),
// and they register an OnCancel callback that wakes them (writes to a wake-up fd, wakes a curl
// multi handle, sets an event). So one kernel wait covers "the thing or the signal".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/error.h"

namespace qvn {

class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  // A signal with no parent that fires by itself `timeout` from now.
  explicit Signal(Clock::duration timeout);
  // A child of `parent` that fires `timeout` from now or when `parent` fires.
  Signal(Signal& parent, Clock::duration timeout);
  ~Signal();

  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Cancels this signal and every child of it. Cancelling again does nothing.
  void Cancel();

  // True once cancelled (directly or through an ancestor) or once the deadline has passed.
  bool Fired() const;

  // The earliest of this signal's own deadline and its ancestors' deadlines.
  Clock::time_point deadline() const { return deadline_; }

  // Time left until deadline(), never negative.
  Clock::duration Remaining() const;

  // Why the signal fired: ErrorKind::kCancelled or ErrorKind::kDeadlineExceeded.
  // Only meaningful once Fired() is true.
  Error Reason() const;

  // Success while the signal has not fired, then its Reason: what work that looks at the signal
  // between steps returns. A null signal never fires.
  [[nodiscard]] static Status Going(const Signal* signal);

  // Keeps a callback registered; unregisters it when destroyed. Destruction waits for a
  // callback that is running at that moment, so what the callback touches may be freed after.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class Signal;
    Subscription(Signal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
    void Reset();
    Signal* signal_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Runs `on_cancel` once when this signal is cancelled, directly or through an ancestor; at
  // once, on this thread, if it already is. Deadlines do not run it: waits bound themselves by
  // deadline(). The callback runs under the signal tree's lock, so it must be short and must
  // not call into any Signal (writing a byte to a wake-up fd is the typical callback).
  [[nodiscard]] Subscription OnCancel(std::function<void()> on_cancel);

 private:
  void CancelLocked(std::vector<std::function<void()>*>& to_run);

  std::shared_ptr<std::mutex> tree_mutex_;
  Signal* parent_ = nullptr;
  Clock::time_point deadline_;
  bool cancelled_ = false;
  std::vector<Signal*> children_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t next_id_ = 1;
};

// Milliseconds that one kernel wait should last to reach `deadline` from `now`: rounded up, so
// that the wait never ends just before the deadline (the caller's loop re-checks the signal after
// every wait), and clamped to [0, cap], where `cap` is the most the system's wait accepts (a far
// deadline is then waited for in pieces). Every backend's wait computes its timeout here.
std::int64_t MillisecondsUntil(Signal::Clock::time_point deadline, std::int64_t cap,
                               Signal::Clock::time_point now = Signal::Clock::now());

}  // namespace qvn
