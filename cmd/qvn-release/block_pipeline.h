// A file's blocks passed through a few steps by a small pool of worker threads. The source
// fills a fixed ring of buffers, block after block; each step takes every block, in order, once
// the source has filled it or, for a step that follows another one, once that step is done
// with it; a buffer is filled again only when every step is done with the block it held. Each
// of the source and the steps runs on one worker at a time, but any free worker runs whichever
// of them has work, so a slow step gets more of the cores instead of holding the others up, and
// there are never more busy threads than workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.h"

namespace qvn::release_tool {

class BlockPipeline {
 public:
  // Fills `buffer` with block `index` of the source; returns its length, 0 at the end.
  using Source =
      std::function<Result<std::size_t>(std::span<std::byte> buffer, std::uint64_t index)>;
  // Does a step's work on block `index`.
  using Work = std::function<Status(std::span<const std::byte> block, std::uint64_t index)>;

  static constexpr std::size_t kSource = static_cast<std::size_t>(-1);
  struct Step {
    Work work;
    std::size_t after = kSource;  // the earlier step whose blocks this one takes, or kSource
  };

  // `count` buffers (at least 2) of `block_bytes` each.
  BlockPipeline(std::size_t count, std::size_t block_bytes, Source source, std::vector<Step> steps);
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // Runs to the end of the source on `workers` threads, this one among them. Returns the first
  // failure of the source or of a step, after which nothing more is started.
  [[nodiscard]] Status Run(std::size_t workers);

 private:
  // One unit of work: block `index` for step `step`, or for the source.
  struct Task {
    std::size_t step;
    std::uint64_t index;
  };

  void RunWorker();            // one worker: picks tasks until the end or a failure
  std::optional<Task> Pick();  // with the lock held
  std::uint64_t Ready(std::size_t step) const;
  std::uint64_t Done() const;  // blocks every step is done with
  bool Finished() const;

  const std::size_t block_bytes_;
  Source source_;
  std::vector<Step> steps_;
  std::vector<std::unique_ptr<std::byte[]>> buffers_;
  std::vector<std::size_t> sizes_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t filled_ = 0;  // blocks the source has filled
  bool source_busy_ = false;
  bool source_ended_ = false;
  std::vector<std::uint64_t> done_;  // per step: blocks it is done with
  std::vector<bool> busy_;           // per step: a worker runs it
  std::optional<Error> failure_;
};

}  // namespace qvn::release_tool
