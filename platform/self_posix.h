// POSIX backends only: the entry point hands main's arguments to self_posix.cpp.
#pragma once

namespace qvn::internal {

void RecordArguments(int argc, char** argv);

}  // namespace qvn::internal
