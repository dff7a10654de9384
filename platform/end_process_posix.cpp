// POSIX backend of EndProcessNow: _exit; nothing else.
#include <unistd.h>

#include "platform/end_process.h"

namespace qvn {

void EndProcessNow(int exit_code) { ::_exit(exit_code); }

}  // namespace qvn
