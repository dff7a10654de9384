// POSIX entry point: records argv, then runs the program.
#include "platform/entry.h"
#include "platform/self_posix.h"

int main(int argc, char** argv) {
  qvn::internal::RecordArguments(argc, argv);
  return ProgramMain();
}
