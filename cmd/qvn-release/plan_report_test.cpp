// The note that a file is cut anew: said when its chunk sizes change between two releases, and
// only then.
#include "cmd/qvn-release/plan_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cmd/qvn-release/chunk_budget.h"
#include "cmd/qvn-release/chunker.h"

namespace qvn::release_tool {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// A release whose game.pck of `bytes` has `count` chunks as even as its length allows (or as
// many as the present sizes give on average when `count` is 0).
update::Release WithPack(const std::string& version, std::int64_t bytes, std::size_t count = 0) {
  update::Release release;
  release.Schema = 1;
  release.Version = version;
  release.Serial = 1;
  release.Files = {{"game.exe", 1, std::string(64, 'a'), {{1, std::string(64, 'a')}}},
                   {"game.pck", bytes, std::string(64, 'b'), {}}};
  if (count == 0) {
    const std::size_t room = ChunkBudget(release).value()[1];
    count = static_cast<std::size_t>(
        std::llround(static_cast<double>(bytes) / ExpectedChunkLength(ChunkSizesFor(bytes, room))));
  }
  const auto n = static_cast<std::int64_t>(count);
  for (std::int64_t c = 0; c < n; ++c) {
    release.Files[1].Chunks.push_back({bytes / n + (c < bytes % n ? 1 : 0), std::string(64, 'c')});
  }
  return release;
}

TEST(FormatChunkSizeChanges, SaysSoOnlyWhenAFileIsCutWithOtherSizes) {
  struct Case {
    const char* name;
    update::Release from;
    update::Release to;
    std::string note;
  };
  const std::string anew = "  game.pck: chunks now average about ";
  for (const Case& c : {
           Case{"same length", WithPack("1.0.0", 1024 * kMiB), WithPack("1.1.0", 1024 * kMiB), ""},
           Case{"a few bytes longer", WithPack("1.0.0", 1024 * kMiB),
                WithPack("1.1.0", 1024 * kMiB + 5000), ""},
           Case{"a small file grows within the smallest sizes", WithPack("1.0.0", 20 * kMiB),
                WithPack("1.1.0", 90 * kMiB), ""},
           Case{"a fifth longer", WithPack("1.0.0", 1024 * kMiB), WithPack("1.1.0", 1229 * kMiB),
                anew + "331 KiB (v1.0.0: 273 KiB): cut anew, a larger download this once\n"},
           Case{"cut by the earlier rule, about 2048 chunks", WithPack("1.0.0", 1024 * kMiB, 2048),
                WithPack("1.1.0", 1024 * kMiB),
                anew + "273 KiB (v1.0.0: 512 KiB): cut anew, a larger download this once\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatChunkSizeChanges(c.from, c.to), c.note);
  }
}

TEST(FormatFileLine, ShowsTheMeanChunkLength) {
  const update::Release release = WithPack("1.0.0", 100 * kMiB, 1600);
  EXPECT_EQ(FormatFileLine(release.Files[1]),
            "  game.pck: 104857600 bytes in 1600 chunks (mean 64 KiB), sha256 " +
                std::string(64, 'b') + "\n");
}

}  // namespace
}  // namespace qvn::release_tool
