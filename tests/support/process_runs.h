// Whether a process, known by its id, still runs.
#pragma once

namespace qvn::testing {

// True while the process with this id runs; false once it has ended (a zombie has ended).
bool ProcessRuns(long pid);

}  // namespace qvn::testing
