// The priority of the calling thread and its process, as tests read it back from inside a
// process (the stand-in game's records, the test launcher's pass hook) or a thread.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>
#include <ostream>

namespace qvn::testing {

struct ThreadPriority {
  // Linux: the thread's nice value, scheduling policy (SCHED_*), and its I/O class
  // (IOPRIO_CLASS_*) and level as ioprio_get reports them.
  int nice = 0;
  int policy = 0;
  int io_class = 0;
  int io_level = 0;
  // Windows: GetThreadPriority of the thread and GetPriorityClass of its process.
  int thread_priority = 0;
  unsigned long priority_class = 0;

  bool operator==(const ThreadPriority&) const = default;
};

inline ThreadPriority CallingThreadPriority() {
  ThreadPriority priority;
#ifdef _WIN32
  priority.thread_priority = GetThreadPriority(GetCurrentThread());
  priority.priority_class = GetPriorityClass(GetCurrentProcess());
#else
  const id_t thread = static_cast<id_t>(::gettid());
  priority.nice = ::getpriority(PRIO_PROCESS, thread);
  priority.policy = ::sched_getscheduler(0);
  const long io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, thread);
  priority.io_class = static_cast<int>(IOPRIO_PRIO_CLASS(io));
  priority.io_level = static_cast<int>(IOPRIO_PRIO_DATA(io));
#endif
  return priority;
}

inline nlohmann::json ToJson(const ThreadPriority& priority) {
  return {{"nice", priority.nice},
          {"policy", priority.policy},
          {"io_class", priority.io_class},
          {"io_level", priority.io_level},
          {"thread_priority", priority.thread_priority},
          {"priority_class", priority.priority_class}};
}

inline ThreadPriority ThreadPriorityFromJson(const nlohmann::json& json) {
  return {json.at("nice").get<int>(),
          json.at("policy").get<int>(),
          json.at("io_class").get<int>(),
          json.at("io_level").get<int>(),
          json.at("thread_priority").get<int>(),
          json.at("priority_class").get<unsigned long>()};
}

inline std::ostream& operator<<(std::ostream& out, const ThreadPriority& priority) {
  return out << ToJson(priority).dump();
}

}  // namespace qvn::testing
