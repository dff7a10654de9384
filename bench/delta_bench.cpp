// What a player holding an old data pack downloads after a typical round of content changes:
// 30 mutations (10 insertions, 10 deletions, 10 in-place edits of 1 to 100 KiB, one in each
// 1/30 of the pack) of pseudo-random packs of 256 MiB, 1 GiB and 2 GiB - 1 MiB (so that the
// mutated pack stays within a release file's 2 GiB), the same 30 mutation sizes in each.
// Measured for the content-defined chunks that qvn-release cuts now, against baselines from the
// same run: the chunks that earlier releases of the tool cut (about 2048 per file, power-of-two
// averages), fixed 1 MiB chunks, and the changed bytes themselves. Chunk lists are paired as
// staging pairs them (PlanDownload: a chunk is free when one of the same length and hash lies
// anywhere in the old file), and each chunk fetched is one range request. Last, the least that
// any content-defined chunking within 4096 chunks could download, and the least the present
// chunk lengths could.
//
//   delta_bench [seed, default 7] [MiB ...]
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cmd/qvn-release/chunk_budget.h"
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

using Lengths = std::vector<std::int64_t>;
using qvn::release_tool::ChunkSizes;

// A release of a one-byte game.exe and the pack, as publish outlines it to share the manifest.
Release Outline(std::int64_t pack_bytes) {
  Release release;
  release.Schema = 1;
  release.Version = "1.0.0";
  release.Serial = 1;
  release.Files = {{"game.exe", 1, "", {}}, {"game.pck", pack_bytes, "", {}}};
  return release;
}

// The chunk lengths qvn-release cuts now for a pack of this content (publish.cpp,
// file_inventory.cpp): within the pack's room in the manifest, and the fallback beyond it.
Lengths PresentLengths(std::span<const std::byte> data) {
  using namespace qvn::release_tool;
  const auto length = static_cast<std::int64_t>(data.size());
  const std::size_t room = ChunkBudget(Outline(length)).value()[1];
  auto lengths = ChunkLengths(data, ChunkSizesFor(length, room));
  if (lengths.size() > room) lengths = ChunkLengths(data, ChunkSizesWithinLimit(length, room));
  return lengths;
}

// The sizes earlier releases of the tool picked: an average of length / 2048 rounded up to a
// power of two, at least 64 KiB, min a quarter, max four times (at most 2 MiB), level 1; and
// their fallback for more than 4096 chunks.
ChunkSizes EarlierSizes(std::int64_t length) {
  const auto per_chunk =
      static_cast<std::uint64_t>(std::max<std::int64_t>(1, (length + 2047) / 2048));
  const std::int64_t average = std::max<std::int64_t>(64 * 1024, std::bit_ceil(per_chunk));
  return {average / 4, average, std::min<std::int64_t>(2 * 1024 * 1024, 4 * average), 1};
}

Lengths EarlierLengths(std::span<const std::byte> data) {
  using namespace qvn::release_tool;
  const auto length = static_cast<std::int64_t>(data.size());
  auto lengths = ChunkLengths(data, EarlierSizes(length));
  if (lengths.size() > qvn::update::kMaxChunksPerFile) {
    const auto floor = static_cast<std::int64_t>(
        std::bit_ceil(static_cast<std::uint64_t>((length + 4095) / 4096)));
    const std::int64_t average = std::max<std::int64_t>(64 * 1024, 2 * floor);
    lengths = ChunkLengths(data, {std::max(floor, average / 4), average,
                                  std::min<std::int64_t>(2 * 1024 * 1024, 4 * average), 1});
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
  std::size_t ranges = 0;  // chunks fetched, one range request each
  std::size_t new_chunks = 0;
  std::size_t manifest = 0;  // bytes of the signed manifest that lists the new pack
};

Fetch Plan(std::span<const std::byte> old_pack, const Lengths& old_lengths,
           std::span<const std::byte> new_pack, const Lengths& new_lengths) {
  const Release next = ReleaseOf(new_pack, new_lengths);
  const auto plan = qvn::update::PlanDownload(ReleaseOf(old_pack, old_lengths), next);
  Release listed = Outline(static_cast<std::int64_t>(new_pack.size()));
  listed.Files[0].Hash = std::string(64, '0');
  listed.Files[0].Chunks = {{1, std::string(64, '0')}};
  listed.Files[1] = next.Files[0];
  return {plan.files[0].fetched_bytes, plan.files[0].fetched_chunks, new_lengths.size(),
          qvn::release_tool::SignedDocumentBytes(listed).value()};
}

double MiB(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

const char* Verdict(bool met) { return met ? "PASS" : "FAIL"; }

void Row(const char* name, const Fetch& fetch, std::int64_t changed, std::size_t pack) {
  std::printf(
      "  %-26s mean chunk %5.0f KiB, %4zu chunks, manifest %7zu bytes: download %7.2f MiB "
      "= %5.2fx the changed bytes, %4zu range requests, %.2f per mutation\n",
      name, static_cast<double>(pack) / static_cast<double>(fetch.new_chunks) / 1024.0,
      fetch.new_chunks, fetch.manifest, MiB(fetch.bytes),
      static_cast<double>(fetch.bytes) / static_cast<double>(changed), fetch.ranges,
      static_cast<double>(fetch.ranges) / (3.0 * kMutationsPerKind));
}

// The least any content-defined chunking can download. Its cut points do not depend on where
// the mutations fall, so a mutation at a random place fetches on average the chunk it falls in,
// whose length is size-biased (E[L^2] / E[L], at least the mean chunk E[L], equal only if all
// chunks have one length), plus what it inserted or overwrote. With at most 4096 chunks the mean
// is at least the pack's length / 4096. The present lengths' size-biased mean shows what their
// spread costs; the rest of the download is cuts that fall out of step after an insertion or
// a deletion.
void Bound(const Lengths& lengths, std::int64_t changed) {
  double sum = 0, squares = 0;
  for (std::int64_t length : lengths) {
    sum += static_cast<double>(length);
    squares += static_cast<double>(length) * static_cast<double>(length);
  }
  const double mutations = 3.0 * kMutationsPerKind;
  const double fewest = sum / static_cast<double>(qvn::update::kMaxChunksPerFile);
  const double biased = squares / sum;
  auto ratio = [&](double chunk) {
    return (mutations * chunk + static_cast<double>(changed)) / static_cast<double>(changed);
  };
  std::printf(
      "  least download: %.2fx the changed bytes with %zu chunks of one length (%.0f KiB); "
      "%.2fx with the present lengths (size-biased mean %.0f KiB = %.2f x their mean)\n",
      ratio(fewest), qvn::update::kMaxChunksPerFile, fewest / 1024, ratio(biased), biased / 1024,
      biased / (sum / static_cast<double>(lengths.size())));
}

// One pack: its mutations, and what each chunking downloads. Returns the present chunking's
// download over the changed bytes.
double Pack(std::size_t mib, std::uint64_t seed) {
  std::mt19937_64 sizes(seed);  // the same mutation sizes for every pack
  std::mt19937_64 content(seed * 1000003 + mib);
  Bytes old_pack(mib << 20);
  FillRandom(content, old_pack.data(), old_pack.size());
  const std::vector<Mutation> suite = MutationSuite(old_pack.size(), sizes);
  const Bytes new_pack = Apply(old_pack, suite, content);

  std::int64_t inserted = 0, deleted = 0, edited = 0;
  for (const Mutation& mutation : suite) {
    auto& sum = mutation.kind == Kind::kInsert   ? inserted
                : mutation.kind == Kind::kDelete ? deleted
                                                 : edited;
    sum += static_cast<std::int64_t>(mutation.size);
  }
  const std::int64_t changed = inserted + edited;
  std::printf(
      "pack %zu -> %zu bytes: changed %lld bytes (%.2f MiB: inserted %lld + edited %lld; the "
      "%lld deleted need no download)\n",
      old_pack.size(), new_pack.size(), static_cast<long long>(changed), MiB(changed),
      static_cast<long long>(inserted), static_cast<long long>(edited),
      static_cast<long long>(deleted));

  const Lengths present_lengths = PresentLengths(new_pack);
  const Fetch present = Plan(old_pack, PresentLengths(old_pack), new_pack, present_lengths);
  const Fetch earlier =
      Plan(old_pack, EarlierLengths(old_pack), new_pack, EarlierLengths(new_pack));
  const Fetch fixed =
      Plan(old_pack, FixedLengths(old_pack.size()), new_pack, FixedLengths(new_pack.size()));
  Row("content-defined, present", present, changed, new_pack.size());
  Row("content-defined, earlier", earlier, changed, new_pack.size());
  Row("fixed 1 MiB", fixed, changed, new_pack.size());
  Bound(present_lengths, changed);
  const double ratio = static_cast<double>(present.bytes) / static_cast<double>(changed);
  std::printf("  present / earlier download: %.2f; manifest under 1 MiB: %s\n",
              static_cast<double>(present.bytes) / static_cast<double>(earlier.bytes),
              Verdict(present.manifest <= 1048576));
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t seed = argc > 1 ? std::stoull(argv[1]) : 7;
  std::vector<std::size_t> packs;
  for (int i = 2; i < argc; ++i) packs.push_back(std::stoul(argv[i]));
  if (packs.empty()) packs = {256, 1024, 2047};
  const auto start = std::chrono::steady_clock::now();
  std::printf("seed %llu; %d insertions, %d deletions, %d in-place edits of 1-100 KiB\n",
              static_cast<unsigned long long>(seed), kMutationsPerKind, kMutationsPerKind,
              kMutationsPerKind);
  for (std::size_t mib : packs) {
    const double ratio = Pack(mib, seed);
    if (mib == 256) std::printf("  goal <= 4x the changed bytes: %s\n", Verdict(ratio <= 4));
    if (mib == 1024) std::printf("  goal <= 10x the changed bytes: %s\n", Verdict(ratio <= 10));
  }
  std::printf("(%.1f s)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
