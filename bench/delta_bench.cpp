// What a player holding an old data pack downloads after a typical round of content changes:
// 30 mutations (10 insertions, 10 deletions, 10 in-place edits of 1 to 100 KiB, spread over
// the pack) of a pseudo-random pack of about 1 GiB. Measured for the content-defined chunks that
// qvn-release cuts, against two baselines from the same run: fixed 1 MiB chunks, and the
// changed bytes themselves. Both chunkings are paired as staging pairs them (PlanDownload: a
// chunk is free when one of the same length and hash lies anywhere in the old file).
//
//   delta_bench [MiB, default 1020] [seed, default 7]
//
// The default pack stays just under 1 GiB, before and after the mutations, so that both are cut
// with the same chunk sizes (ChunkSizesFor changes them when a file crosses 1 GiB, and then the
// whole pack is cut anew once, by design).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cmd/qvn-release/chunker.h"
#include "platform/crypto.h"
#include "update/download_plan.h"
#include "update/integrity.h"
#include "update/release.h"

namespace {

using qvn::update::Chunk;
using qvn::update::File;
using qvn::update::Release;
using Bytes = std::vector<std::byte>;

constexpr int kMutationsPerKind = 10;
constexpr std::size_t kMinMutation = 1024;
constexpr std::size_t kMaxMutation = 100 * 1024;
constexpr std::int64_t kFixedChunk = 1024 * 1024;

enum class Kind { kInsert, kDelete, kEdit };

struct Mutation {
  Kind kind;
  std::size_t at;    // offset in the old pack
  std::size_t size;  // bytes inserted, deleted or overwritten
};

void FillRandom(std::mt19937_64& random, std::byte* out, std::size_t size) {
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      out[i + j] = static_cast<std::byte>(word >> (8 * j));
    }
  }
}

// One mutation in each of 30 equal slots of the pack, kinds taken in turn, size and place
// within the slot drawn from `random`: spread out, never overlapping, the same on every run.
std::vector<Mutation> MutationSuite(std::size_t pack_size, std::mt19937_64& random) {
  constexpr int kCount = 3 * kMutationsPerKind;
  const std::size_t slot = pack_size / kCount;
  std::vector<Mutation> suite;
  for (int i = 0; i < kCount; ++i) {
    const auto kind = static_cast<Kind>(i % 3);
    const std::size_t size = kMinMutation + random() % (kMaxMutation - kMinMutation + 1);
    const std::size_t at = static_cast<std::size_t>(i) * slot + random() % (slot - size);
    suite.push_back({kind, at, size});
  }
  return suite;
}

// The new pack: the old one with the suite applied (inserted and edited bytes are fresh random
// bytes, so an edit changes every byte it covers).
Bytes Apply(const Bytes& old_pack, const std::vector<Mutation>& suite, std::mt19937_64& random) {
  Bytes next;
  next.reserve(old_pack.size() + suite.size() * kMaxMutation);
  std::size_t from = 0;
  for (const Mutation& mutation : suite) {
    next.insert(next.end(), old_pack.begin() + from, old_pack.begin() + mutation.at);
    from = mutation.at;
    if (mutation.kind != Kind::kDelete) {
      const std::size_t start = next.size();
      next.resize(start + mutation.size);
      FillRandom(random, next.data() + start, mutation.size);
    }
    if (mutation.kind != Kind::kInsert) from += mutation.size;
  }
  next.insert(next.end(), old_pack.begin() + from, old_pack.end());
  return next;
}

// The chunk lengths qvn-release cuts for a file of this content (file_inventory.cpp).
std::vector<std::int64_t> ContentDefinedLengths(std::span<const std::byte> data) {
  using namespace qvn::release_tool;
  auto lengths = ChunkLengths(data, ChunkSizesFor(static_cast<std::int64_t>(data.size())));
  if (lengths.size() > qvn::update::kMaxChunksPerFile) {
    lengths = ChunkLengths(data, ChunkSizesWithinLimit(static_cast<std::int64_t>(data.size())));
  }
  return lengths;
}

std::vector<std::int64_t> FixedLengths(std::size_t size) {
  std::vector<std::int64_t> lengths(size / kFixedChunk, kFixedChunk);
  if (size % kFixedChunk != 0) lengths.push_back(static_cast<std::int64_t>(size % kFixedChunk));
  return lengths;
}

// A one-file release of `data` cut into `lengths`, with real hashes, so that PlanDownload
// decides on exactly what a player's staging compares.
Release ReleaseOf(std::span<const std::byte> data, const std::vector<std::int64_t>& lengths) {
  File file{"game.pck", static_cast<std::int64_t>(data.size()), qvn::update::HashText(data), {}};
  std::size_t offset = 0;
  for (std::int64_t length : lengths) {
    const auto piece = data.subspan(offset, static_cast<std::size_t>(length));
    file.Chunks.push_back({length, qvn::update::HashText(piece)});
    offset += piece.size();
  }
  Release release;
  release.Schema = 1;
  release.Files = {std::move(file)};
  return release;
}

struct Fetch {
  std::int64_t bytes = 0;
  std::size_t chunks = 0;
  std::size_t old_chunks = 0;
  std::size_t new_chunks = 0;
};

Fetch Plan(std::span<const std::byte> old_pack, const std::vector<std::int64_t>& old_lengths,
           std::span<const std::byte> new_pack, const std::vector<std::int64_t>& new_lengths) {
  const auto plan =
      qvn::update::PlanDownload(ReleaseOf(old_pack, old_lengths), ReleaseOf(new_pack, new_lengths));
  return {plan.files[0].fetched_bytes, plan.files[0].fetched_chunks, old_lengths.size(),
          new_lengths.size()};
}

double MiB(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

const char* Verdict(bool met) { return met ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1020;
  const std::uint64_t seed = argc > 2 ? std::stoull(argv[2]) : 7;
  const auto start = std::chrono::steady_clock::now();

  std::mt19937_64 random(seed);
  Bytes old_pack(mib << 20);
  FillRandom(random, old_pack.data(), old_pack.size());
  const std::vector<Mutation> suite = MutationSuite(old_pack.size(), random);
  const Bytes new_pack = Apply(old_pack, suite, random);

  std::int64_t inserted = 0, deleted = 0, edited = 0;
  for (const Mutation& mutation : suite) {
    auto& sum = mutation.kind == Kind::kInsert   ? inserted
                : mutation.kind == Kind::kDelete ? deleted
                                                 : edited;
    sum += static_cast<std::int64_t>(mutation.size);
  }
  const std::int64_t changed = inserted + edited;

  const auto old_lengths = ContentDefinedLengths(old_pack);
  const auto new_lengths = ContentDefinedLengths(new_pack);
  const Fetch content = Plan(old_pack, old_lengths, new_pack, new_lengths);
  const Fetch fixed =
      Plan(old_pack, FixedLengths(old_pack.size()), new_pack, FixedLengths(new_pack.size()));

  const auto sizes = qvn::release_tool::ChunkSizesFor(static_cast<std::int64_t>(new_pack.size()));
  const double mean_chunk =
      static_cast<double>(new_pack.size()) / static_cast<double>(content.new_chunks);
  const double mutations = 3.0 * kMutationsPerKind;
  const double chunks_of_bytes = static_cast<double>(content.bytes) / mean_chunk / mutations;
  const double fetched_per_mutation = static_cast<double>(content.chunks) / mutations;
  const double ratio = static_cast<double>(fixed.bytes) / static_cast<double>(content.bytes);

  std::printf(
      "pack %zu -> %zu bytes (seed %llu), %d insertions, %d deletions, %d in-place "
      "edits of 1-100 KiB, one per 1/30 of the pack\n",
      old_pack.size(), new_pack.size(), static_cast<unsigned long long>(seed), kMutationsPerKind,
      kMutationsPerKind, kMutationsPerKind);
  std::printf(
      "changed bytes (inserted %lld + edited %lld; the %lld deleted bytes need no "
      "download): %lld bytes (%.2f MiB)\n",
      static_cast<long long>(inserted), static_cast<long long>(edited),
      static_cast<long long>(deleted), static_cast<long long>(changed), MiB(changed));
  std::printf(
      "content-defined chunks (average %lld KiB, min %lld KiB, max %lld KiB; %zu old, "
      "%zu new, mean %.0f KiB): download %lld bytes (%.2f MiB) in %zu chunks\n",
      static_cast<long long>(sizes.average / 1024), static_cast<long long>(sizes.min / 1024),
      static_cast<long long>(sizes.max / 1024), content.old_chunks, content.new_chunks,
      mean_chunk / 1024.0, static_cast<long long>(content.bytes), MiB(content.bytes),
      content.chunks);
  std::printf(
      "fixed 1 MiB chunks (%zu old, %zu new): download %lld bytes (%.2f MiB) in %zu "
      "chunks\n",
      fixed.old_chunks, fixed.new_chunks, static_cast<long long>(fixed.bytes), MiB(fixed.bytes),
      fixed.chunks);
  std::printf("content-defined download / changed bytes: %.2f\n",
              static_cast<double>(content.bytes) / static_cast<double>(changed));
  std::printf(
      "content-defined per mutation: %.2f mean chunks of bytes, %.2f chunks fetched "
      "(goal <= 2): %s\n",
      chunks_of_bytes, fetched_per_mutation,
      Verdict(chunks_of_bytes <= 2.0 && fetched_per_mutation <= 2.0));
  std::printf("fixed 1 MiB / content-defined download: %.1fx fewer bytes (goal >= 20): %s\n", ratio,
              Verdict(ratio >= 20.0));
  std::printf("(%.1f s)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
