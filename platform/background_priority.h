// Background work: the thread of the update pass, and the processes it starts, yield the
// processor and the disk to the player's game.
#pragma once

#include "platform/error.h"

namespace qvn {

// The nice value of background work on Linux: the update pass's thread and the smoke run. A
// thread cannot be raised again once lowered (not without CAP_SYS_NICE), and a process starts
// at the nice value of the thread that started it, so the pass's thread and its smoke run
// share one value: low enough in weight to leave a game that keeps every core busy most of the
// processor, high enough that the smoke run's check and start still end well within their 45
// seconds on such a machine. priority_bench on 2 cores kept busy, a build with a 2 GiB pack:
// about 15 s at nice 10 (1.5 s on an idle machine; the game keeps 94% of the processor), 43 s
// at nice 15, 113 s at nice 19. SCHED_IDLE, which the smoke run would inherit and could not
// leave, is slower still (over 120 s).
inline constexpr int kBackgroundNice = 10;
// The nice value of the staging work alone (downloads, rebuilds, read-back checks), on a thread
// of its own under the pass's: none of it has a time limit that a busy machine could make it
// miss, so it takes the least weight there is (the game keeps over 99% of the processor) and
// leaves kBackgroundNice to the pass's thread, whose smoke run has one.
inline constexpr int kStagingNice = 19;

// Lowers the calling thread, and only it, to background work for the rest of its life, at
// `nice` on Linux (a value above it already is kept).
// Linux: nice kBackgroundNice for the thread (setpriority on its thread id; its scheduling
// policy stays SCHED_OTHER) and the idle I/O class (ioprio_set), which the kernel honours with
// an I/O scheduler that has classes (BFQ, mq-deadline) and ignores with none. Processes it
// starts begin at that nice value and I/O class. A nice value already above kBackgroundNice is
// kept.
// Windows: THREAD_MODE_BACKGROUND_BEGIN, which lowers the thread's processor, I/O and memory
// priority; where that is refused (Wine), THREAD_PRIORITY_LOWEST, for the processor alone.
// Processes it starts do not inherit either.
// Fails with the first system error; what was lowered before it stays lowered. Nothing else
// depends on it: callers may go on at the priority they have.
[[nodiscard]] Status LowerThreadToBackground(int nice = kBackgroundNice);

}  // namespace qvn
