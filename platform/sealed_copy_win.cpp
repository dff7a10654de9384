// Windows backend of SealedCopy: no copy. The checked file's handle denies writing and deleting.
#include "platform/sealed_copy.h"

namespace qvn {

Result<std::optional<FileHandle>> SealedCopy(FileHandle& /*source*/, std::int64_t /*max_bytes*/,
                                             std::string_view /*name*/, const Signal* /*signal*/) {
  return std::optional<FileHandle>();
}

}  // namespace qvn
