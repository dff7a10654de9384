// The room a release's signed manifest leaves for chunks: both files' chunk lists share one
// document that launchers read only up to 1 MiB.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/error.h"
#include "update/release.h"

namespace qvn::release_tool {

// The exact length of the signed manifest document of `release` (any Ed25519 signature has
// the same length).
[[nodiscard]] Result<std::size_t> SignedDocumentBytes(const update::Release& release);

// For each file of `release`, in order, the most chunks it may be cut into: at most 4096, and
// together few enough that the signed document stays within 1 MiB however those chunks come
// out (each listed with the widest length a chunk can have). Only the files' Bytes and the
// release's other fields are looked at; hashes and chunks are taken at their widest. A file
// gets no more chunks than the smallest chunk sizes could cut it into; when the document has no
// room for that, the files share it in proportion to their lengths.
[[nodiscard]] Result<std::vector<std::size_t>> ChunkBudget(const update::Release& release);

}  // namespace qvn::release_tool
