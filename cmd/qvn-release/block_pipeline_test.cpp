// The block pipeline with real threads: every step sees every block whole, in order, after the
// step it follows, and no buffer is filled again while a step still reads it, whatever the
// number of workers; the first failure, of the source or of a step, stops it and is returned.
#include "cmd/qvn-release/block_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace qvn::release_tool {
namespace {

constexpr std::size_t kBlockBytes = 4096;

// Block `n` is filled with the byte n % 251, and its length varies with n.
std::size_t LengthOf(std::uint64_t n) { return 1 + (n * 37) % kBlockBytes; }

BlockPipeline::Source Blocks(std::uint64_t count) {
  return [count](std::span<std::byte> buffer, std::uint64_t index) -> Result<std::size_t> {
    if (index == count) return 0;
    std::memset(buffer.data(), static_cast<int>(index % 251), LengthOf(index));
    return LengthOf(index);
  };
}

TEST(BlockPipeline, EveryStepSeesEveryBlockWholeInOrderAfterTheStepItFollows) {
  constexpr std::uint64_t kBlocks = 3000;
  for (std::size_t workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    // Step 1 follows step 0; step 2 runs beside them.
    std::vector<std::atomic<std::uint64_t>> seen(3);
    std::atomic<bool> faithful = true;
    std::vector<BlockPipeline::Step> steps;
    for (std::size_t step = 0; step < 3; ++step) {
      auto work = [&, step](std::span<const std::byte> block, std::uint64_t index) -> Status {
        const bool in_order = seen[step] == index && (step != 1 || seen[0] > index);
        std::this_thread::yield();  // a chance for the source to overwrite it, if it could
        bool whole = block.size() == LengthOf(index);
        for (std::byte byte : block) whole = whole && byte == static_cast<std::byte>(index % 251);
        if (!in_order || !whole) faithful = false;
        ++seen[step];
        return {};
      };
      steps.push_back({work, step == 1 ? 0 : BlockPipeline::kSource});
    }
    BlockPipeline pipeline(2, kBlockBytes, Blocks(kBlocks), std::move(steps));
    ASSERT_TRUE(pipeline.Run(workers));
    for (std::size_t step = 0; step < 3; ++step) EXPECT_EQ(seen[step], kBlocks) << step;
    EXPECT_TRUE(faithful);
  }
}

TEST(BlockPipeline, TheFirstFailureStopsEverything) {
  struct Case {
    const char* name;
    std::uint64_t source_fails_at;  // or never
    std::uint64_t step_fails_at;
    const char* error;
  };
  constexpr std::uint64_t kNever = 1u << 30;
  for (const Case& c : {Case{"a step", kNever, 100, "step failed at 100"},
                        Case{"the source", 50, kNever, "source failed at 50"}}) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> later = 0;  // work started on blocks past the failure
    auto source = [&](std::span<std::byte> buffer, std::uint64_t index) -> Result<std::size_t> {
      if (index == c.source_fails_at) return Fail("source failed at " + std::to_string(index));
      return Blocks(kNever)(buffer, index);
    };
    auto failing = [&](std::span<const std::byte>, std::uint64_t index) -> Status {
      if (index > c.step_fails_at) ++later;
      if (index == c.step_fails_at) return Fail("step failed at " + std::to_string(index));
      return {};
    };
    auto following = [&](std::span<const std::byte>, std::uint64_t index) -> Status {
      if (index >= c.step_fails_at) ++later;
      return {};
    };
    BlockPipeline pipeline(4, kBlockBytes, source, {{failing}, {following, 0}});
    auto ran = pipeline.Run(2);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), c.error);
    EXPECT_EQ(later, 0u) << "the step that follows never sees the failed block or any later one";
  }
}

}  // namespace
}  // namespace qvn::release_tool
