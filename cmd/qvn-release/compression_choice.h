// Whether an entry of the players' ZIP is deflated or stored as it is.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/error.h"

namespace qvn::release_tool {

// Whether deflating the file (as libzip does it: raw deflate, best compression) makes it
// smaller, judged from what a few reads show, so that a large file is read once more only in
// part: a file of up to kSampleBytes * kSamples bytes is deflated whole (the answer is exact);
// a larger one as kSamples pieces of kSampleBytes spread evenly from its first byte to its last.
// Random-looking data (a packed, compressed or encrypted game.pck) never deflates smaller, and
// storing it spares every player a deflate pass on extraction and the bytes deflate would add.
[[nodiscard]] Result<bool> DeflateShrinks(const std::filesystem::path& path);

inline constexpr int kSamples = 8;
inline constexpr std::int64_t kSampleBytes = 128 * 1024;

}  // namespace qvn::release_tool
