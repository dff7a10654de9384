// Staging from real files on disk and nginx (or the fault server) over HTTPS on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <span>
#include <vector>

#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_servers.h"
#include "update/client.h"
#include "update/download_plan.h"
#include "update/integrity.h"

namespace qvn::update {
namespace {

using namespace std::chrono_literals;
using testing::ChunkedFile;
using testing::ReadBytes;
using testing::TempDir;
using testing::UpdateServers;
using testing::WriteBytes;
namespace fs = std::filesystem;

// Distinct bytes for each named piece, so every chunk has a hash of its own.
std::string Piece(char tag, std::size_t length) {
  std::string piece(length, tag);
  for (std::size_t i = 0; i < length; i += 97) piece[i] = static_cast<char>(tag + i % 13);
  return piece;
}

struct Layout {
  std::string content;
  std::vector<std::size_t> lengths;
};

// Concatenates pieces given as (tag, length).
Layout Pieces(std::initializer_list<std::pair<char, std::size_t>> pieces) {
  Layout layout;
  for (auto [tag, length] : pieces) {
    layout.content += Piece(tag, length);
    layout.lengths.push_back(length);
  }
  return layout;
}

Release ReleaseWith(const std::string& version, File exe, File pck) {
  Release release = testing::ReleaseOf(version, 1, "x", "x");
  release.Files = {std::move(exe), std::move(pck)};
  return release;
}

// An installed build and a newer release published on the servers, with the staging folder.
class StageTest : public ::testing::Test {
 protected:
  StageTest() {
    fs::create_directories(staging());
    fs::create_directories(installed());
  }

  fs::path installed() const { return dir_ / "installed"; }
  fs::path staging() const { return dir_ / "staging"; }

  void Install(const Release& release, const std::string& exe, const std::string& pck) {
    current_ = release;
    WriteBytes(installed() / "game.exe", exe);
    WriteBytes(installed() / "game.pck", pck);
  }
  void Publish(const Release& release, const std::string& exe, const std::string& pck) {
    next_ = release;
    testing::PublishRelease(UpdateServers::Get().root(), release.Version, exe, pck);
  }
  // Installs 1.2.0 and publishes 1.3.0, both with `exe` unchunked and their packs in chunks;
  // the installed pack's bytes on disk are `on_disk`, or its own content when empty.
  void InstallAndPublish(const std::string& exe, const Layout& old_pck, const Layout& new_pck,
                         const std::string& on_disk = "") {
    Install(ReleaseWith("1.2.0", ChunkedFile("game.exe", exe, {}),
                        ChunkedFile("game.pck", old_pck.content, old_pck.lengths)),
            exe, on_disk.empty() ? old_pck.content : on_disk);
    Publish(ReleaseWith("1.3.0", ChunkedFile("game.exe", exe, {}),
                        ChunkedFile("game.pck", new_pck.content, new_pck.lengths)),
            exe, new_pck.content);
  }

  // Stages through `client`, returning its result; the served requests made meanwhile land in
  // `ranges_` (the Range header of each, "" for a whole download).
  Counted StageWith(Client client, const fs::path& installed_directory) {
    return StageThrough(UpdateServers::Get().nginx(), std::move(client), installed_directory);
  }
  // The same with a download cache, recording the requests that `server` served.
  template <typename Server>
  Counted StageThrough(Server& server, Client client, const fs::path& installed_directory,
                       DownloadCache* cache = nullptr) {
    const std::size_t before = server.Requests().size();
    Signal signal(60s);
    Staged staged = client.Stage(signal, installed_directory, staging(), current_, next_, cache);
    Counted result{staged.count, staged.status};
    ranges_.clear();
    const auto requests = server.Requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      ranges_.push_back(requests[i].range.value_or(""));
    }
    return result;
  }
  Counted StageFromNginx() { return StageWith(UpdateServers::Get().Nginx(), installed()); }

  void ExpectStagedVerifies() {
    for (const File& file : next_.Files) {
      EXPECT_TRUE(CheckFile(staging() / file.Name, file)) << file.Name;
    }
  }

  TempDir dir_;
  Release current_;
  Release next_;
  std::vector<std::string> ranges_;
};

TEST_F(StageTest, CopiesTheUnchangedFileAndRebuildsOnlyTheChangedChunks) {
  const std::string exe = Piece('e', 4000);
  Layout old_pck = Pieces({{'a', 100}, {'b', 200}, {'c', 300}, {'d', 400}});
  // 'c' changed to 'X' (fetched); 'a' moved to the end (reused at another offset).
  Layout new_pck = Pieces({{'b', 200}, {'X', 300}, {'d', 400}, {'a', 100}});
  Install(ReleaseWith("1.2.0", ChunkedFile("game.exe", exe, {4000}),
                      ChunkedFile("game.pck", old_pck.content, old_pck.lengths)),
          exe, old_pck.content);
  Publish(ReleaseWith("1.3.0", ChunkedFile("game.exe", exe, {4000}),
                      ChunkedFile("game.pck", new_pck.content, new_pck.lengths)),
          exe, new_pck.content);

  Counted staged = StageFromNginx();
  ASSERT_TRUE(staged.status) << staged.status.error().message();
  EXPECT_EQ(staged.count, 300);
  EXPECT_EQ(ranges_, std::vector<std::string>{"bytes=200-499"}) << "one range, for 'X' only";
  ExpectStagedVerifies();
}

TEST_F(StageTest, DuplicateChunksUseTheLastOccurrenceAndAreLookedUpEachTime) {
  const std::string exe = Piece('e', 500);
  // The installed file lists 'a' twice; its first copy on disk is damaged below, the last is
  // intact. The new file wants 'a' three times.
  Layout old_pck = Pieces({{'a', 100}, {'b', 100}, {'a', 100}});
  Layout new_pck = Pieces({{'a', 100}, {'a', 100}, {'c', 50}, {'a', 100}});
  InstallAndPublish(exe, old_pck, new_pck, "DAMAGED" + old_pck.content.substr(7));

  Counted staged = StageFromNginx();
  ASSERT_TRUE(staged.status) << staged.status.error().message();
  EXPECT_EQ(staged.count, 50);
  EXPECT_EQ(ranges_, std::vector<std::string>{"bytes=200-249"});
  ExpectStagedVerifies();
}

TEST_F(StageTest, ChangedOrShortInstalledFilesFetchWhatNoLongerMatches) {
  const std::string exe = Piece('e', 500);
  Layout old_pck = Pieces({{'a', 100}, {'b', 100}, {'c', 100}, {'d', 100}});
  Layout new_pck = Pieces({{'a', 100}, {'b', 100}, {'c', 100}, {'d', 100}, {'f', 100}});
  // On disk 'b' was overwritten since its release was written, and the file ends inside 'd'.
  std::string on_disk = old_pck.content.substr(0, 350);
  on_disk.replace(100, 100, std::string(100, '!'));
  InstallAndPublish(exe, old_pck, new_pck, on_disk);

  Counted staged = StageFromNginx();
  ASSERT_TRUE(staged.status) << staged.status.error().message();
  EXPECT_EQ(staged.count, 300);
  EXPECT_EQ(ranges_, (std::vector<std::string>{"bytes=100-199", "bytes=300-399", "bytes=400-499"}));
  ExpectStagedVerifies();
}

TEST_F(StageTest, WithoutLocalSourceEveryFileIsDownloadedWhole) {
  const std::string exe = Piece('e', 700);
  Layout pck = Pieces({{'a', 100}, {'b', 100}});
  Release next = ReleaseWith("1.3.0", ChunkedFile("game.exe", exe, {}),
                             ChunkedFile("game.pck", pck.content, pck.lengths));
  Publish(next, exe, pck.content);
  // An installed release with fewer files, and then no installed directory at all.
  current_ = next;
  current_.Files.resize(1);
  current_.Files[0].Hash = std::string(64, '0');
  Counted fewer = StageFromNginx();
  ASSERT_TRUE(fewer.status) << fewer.status.error().message();
  EXPECT_EQ(fewer.count, 900);
  EXPECT_EQ(ranges_, (std::vector<std::string>{"", ""}));

  current_ = next;  // would be copied, but there is no installed directory to copy from
  Counted none = StageWith(UpdateServers::Get().Nginx(), fs::path());
  ASSERT_TRUE(none.status);
  EXPECT_EQ(none.count, 900);
  ExpectStagedVerifies();
}

TEST_F(StageTest, FailedCopyGoesStraightToTheWholeDownload) {
  const std::string exe = Piece('e', 700);
  Layout pck = Pieces({{'a', 100}, {'b', 100}});
  Release release = ReleaseWith("1.2.0", ChunkedFile("game.exe", exe, {300, 400}),
                                ChunkedFile("game.pck", pck.content, pck.lengths));
  Install(release, "corrupted exe", pck.content);
  Release next = release;
  next.Version = "1.3.0";
  Publish(next, exe, pck.content);
  Counted staged = StageFromNginx();
  ASSERT_TRUE(staged.status) << staged.status.error().message();
  EXPECT_EQ(staged.count, 700) << "no chunk rebuild after a failed copy, even with chunks";
  EXPECT_EQ(ranges_, std::vector<std::string>{""});
  ExpectStagedVerifies();
}

TEST_F(StageTest, RangeThatFailsVerificationFallsBackAndIsCounted) {
  const std::string exe = Piece('e', 400);
  Layout old_pck = Pieces({{'a', 100}, {'b', 200}, {'c', 300}, {'d', 300}});
  Layout new_pck = Pieces({{'a', 100}, {'X', 200}, {'c', 300}, {'Y', 300}});
  InstallAndPublish(exe, old_pck, new_pck);
  // Every range comes back one byte long: 'X' fails with 201 bytes, then the whole 900.
  Counted staged = StageWith(UpdateServers::Get().Fault("range-long-body"), installed());
  ASSERT_TRUE(staged.status) << staged.status.error().message();
  EXPECT_EQ(staged.count, 201 + 900);
  ExpectStagedVerifies();
}

TEST_F(StageTest, FailedWholeDownloadStopsTheStagingAndKeepsThePartialRebuild) {
  const std::string exe = Piece('e', 400);
  Layout old_pck = Pieces({{'a', 100}, {'b', 200}});
  Layout new_pck = Pieces({{'a', 100}, {'X', 200}});
  InstallAndPublish(exe, old_pck, new_pck);
  Counted staged = StageWith(UpdateServers::Get().Fault("not-found"), installed());
  ASSERT_FALSE(staged.status);
  EXPECT_EQ(staged.status.error().message(), "full download HTTP 404");
  EXPECT_EQ(staged.count, 0);
  EXPECT_EQ(ReadBytes(staging() / "game.pck"), Piece('a', 100)) << "the rebuild so far stays";
  EXPECT_EQ(ReadBytes(staging() / "game.exe"), exe) << "earlier files stay as staged";
}

TEST_F(StageTest, InvalidNextReleaseWritesNothing) {
  Release next =
      ReleaseWith("1.3.0", ChunkedFile("game.exe", "x", {}), ChunkedFile("game.pck", "y", {}));
  next.Files[1].Name = "Game.pck";
  next_ = next;
  Counted staged = StageFromNginx();
  ASSERT_FALSE(staged.status);
  EXPECT_EQ(staged.status.error().message(), "unexpected release paths");
  EXPECT_EQ(staged.count, 0);
  EXPECT_TRUE(fs::is_empty(staging()));
  EXPECT_TRUE(ranges_.empty());
}

// Once the player's game has ended (cancelled) or the pass has run out of time (expired), local
// work stops between blocks with the signal's reason: a copy, a rebuild from local chunks, a
// read-back check, and so the staging, which then fetches nothing. With a live signal the same
// calls succeed, so the failures are the signal's doing. Files of a few MiB: several blocks each.
TEST_F(StageTest, FiredSignalStopsLocalCopiesRebuildsAndChecks) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string exe = Piece('e', 3 * kMiB);
  Layout old_pck = Pieces({{'a', kMiB}, {'b', kMiB}, {'c', kMiB}, {'d', kMiB}});
  // Every chunk of the new pack is in the installed one, at another offset.
  Layout new_pck = Pieces({{'d', kMiB}, {'c', kMiB}, {'b', kMiB}, {'a', kMiB}});
  InstallAndPublish(exe, old_pck, new_pck);
  const Client client = UpdateServers::Get().Nginx();
  const File& local = current_.Files[1];
  const File& next = next_.Files[1];

  struct Step {
    const char* name;
    std::function<Status(Signal&)> run;
  };
  const Step steps[] = {
      {"copy",
       [&](Signal& s) { return copyLocal(installed() / "game.exe", staging() / "game.exe", &s); }},
      {"rebuild",
       [&](Signal& s) {
         return client
             .patch(s, "/releases/v1.3.0/game.pck", installed() / "game.pck",
                    staging() / "game.pck", PlanDownload(current_, next_).files[1].sources, next)
             .status;
       }},
      {"check", [&](Signal& s) { return CheckFile(installed() / "game.pck", local, &s); }},
      {"stage",
       [&](Signal& s) { return client.Stage(s, installed(), staging(), current_, next_).status; }},
  };
  auto& server = UpdateServers::Get().nginx();
  for (const Step& step : steps) {
    for (const fs::path& staged : fs::directory_iterator(staging())) fs::remove(staged);
    Signal live(1h);
    Status succeeded = step.run(live);
    EXPECT_TRUE(succeeded) << step.name << ": " << succeeded.error().message();

    Signal cancelled(1h);
    cancelled.Cancel();
    Signal expired(0s);
    const std::pair<Signal*, ErrorKind> fired[] = {{&cancelled, ErrorKind::kCancelled},
                                                   {&expired, ErrorKind::kDeadlineExceeded}};
    for (auto [signal, kind] : fired) {
      const std::size_t requests = server.Requests().size();
      Status stopped = step.run(*signal);
      ASSERT_FALSE(stopped) << step.name;
      EXPECT_EQ(stopped.error().kind(), kind) << step.name << ": " << stopped.error().message();
      EXPECT_EQ(server.Requests().size(), requests) << step.name << ": nothing fetched";
    }
  }
  EXPECT_NE(ReadBytes(staging() / "game.exe"), exe) << "the last copy was stopped";
}

// A rebuilt file is proven by its chunks, each hashed as it is written: chunks that leave part
// of the file out prove nothing, and the rebuild fails its check instead of passing a file
// whose end was never looked at.
TEST_F(StageTest, ARebuildWhoseChunksDoNotCoverTheFileFailsItsCheck) {
  const std::string exe = Piece('e', 500);
  Layout old_pck = Pieces({{'a', 100}, {'b', 100}, {'c', 100}});
  Layout new_pck = Pieces({{'b', 100}, {'a', 100}, {'c', 100}});
  InstallAndPublish(exe, old_pck, new_pck);
  const std::vector<std::int64_t> all = PlanDownload(current_, next_).files[1].sources;
  const Client client = UpdateServers::Get().Nginx();

  struct Case {
    const char* name;
    std::size_t chunks;  // how many of the file's chunks the rebuild is given
  };
  for (const Case& c : {Case{"no chunks", 0}, Case{"the first two of three", 2}}) {
    File next = next_.Files[1];
    next.Chunks.resize(c.chunks);
    const std::span<const std::int64_t> sources(all.data(), c.chunks);
    Signal signal(1h);
    Counted patched = client.patch(signal, "/releases/v1.3.0/game.pck", installed() / "game.pck",
                                   staging() / "game.pck", sources, next);
    ASSERT_FALSE(patched.status) << c.name;
    EXPECT_EQ(patched.status.error().message(), "game.pck failed its length or hash check")
        << c.name;
    EXPECT_EQ(patched.count, 0) << c.name;
  }
}

// A download cache carried from one pass to the next: what a pass fetched is not fetched again.
class StageCacheTest : public StageTest {
 protected:
  fs::path cache_folder() const { return dir_ / "cache"; }
  DownloadCache OpenCache() { return DownloadCache::Open(cache_folder(), next_, "document"); }
  void ClearStaging() {
    for (const fs::path& staged : fs::directory_iterator(staging())) fs::remove(staged);
  }
  // A new pack that only a whole download can bring (no chunks on either side).
  void PublishUnchunkedPack(std::size_t length) {
    const std::string exe = Piece('e', 400);
    Install(ReleaseWith("1.2.0", ChunkedFile("game.exe", exe, {}),
                        ChunkedFile("game.pck", Piece('o', 1000), {})),
            exe, Piece('o', 1000));
    pck_ = Piece('n', length / 2) + Piece('m', length - length / 2);
    Publish(
        ReleaseWith("1.3.0", ChunkedFile("game.exe", exe, {}), ChunkedFile("game.pck", pck_, {})),
        exe, pck_);
  }
  std::string pck_;
};

TEST_F(StageCacheTest, FetchedChunksAreKeptAndUsedByTheNextPass) {
  const std::string exe = Piece('e', 400);
  Layout old_pck = Pieces({{'a', 100}, {'b', 200}, {'c', 300}});
  Layout new_pck = Pieces({{'a', 100}, {'X', 200}, {'c', 300}, {'Y', 300}});
  InstallAndPublish(exe, old_pck, new_pck);
  {
    // An earlier pass got 'Y' before the player quit.
    DownloadCache cache = OpenCache();
    cache.File(1).Keep(600, std::as_bytes(std::span(new_pck.content).subspan(600)));
  }
  {
    DownloadCache cache = OpenCache();
    Counted staged = StageThrough(UpdateServers::Get().nginx(), UpdateServers::Get().Nginx(),
                                  installed(), &cache);
    ASSERT_TRUE(staged.status) << staged.status.error().message();
    EXPECT_EQ(staged.count, 200);
    EXPECT_EQ(ranges_, std::vector<std::string>{"bytes=100-299"}) << "'X' only";
    ExpectStagedVerifies();
  }
  // The next pass (the install failed later, say) fetches nothing at all.
  ClearStaging();
  DownloadCache cache = OpenCache();
  Counted again =
      StageThrough(UpdateServers::Get().nginx(), UpdateServers::Get().Nginx(), installed(), &cache);
  ASSERT_TRUE(again.status) << again.status.error().message();
  EXPECT_EQ(again.count, 0);
  EXPECT_TRUE(ranges_.empty());
  ExpectStagedVerifies();
}

TEST_F(StageCacheTest, AKeptChunkThatDoesNotMatchIsFetchedAndReplaced) {
  const std::string exe = Piece('e', 400);
  Layout old_pck = Pieces({{'a', 100}, {'b', 200}});
  Layout new_pck = Pieces({{'a', 100}, {'X', 200}});
  InstallAndPublish(exe, old_pck, new_pck);
  {
    DownloadCache cache = OpenCache();
    const std::string damaged = Piece('Z', 200);
    cache.File(1).Keep(100, std::as_bytes(std::span(damaged)));
  }
  struct Pass {
    const char* name;
    std::int64_t fetched;
    std::vector<std::string> ranges;
  };
  const Pass passes[] = {{"the damaged chunk is fetched", 200, {"bytes=100-299"}},
                         {"the fetched one is used", 0, {}}};
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.name);
    ClearStaging();
    DownloadCache cache = OpenCache();
    Counted staged = StageThrough(UpdateServers::Get().nginx(), UpdateServers::Get().Nginx(),
                                  installed(), &cache);
    ASSERT_TRUE(staged.status) << staged.status.error().message();
    ExpectStagedVerifies();
    EXPECT_EQ(staged.count, pass.fetched);
    EXPECT_EQ(ranges_, pass.ranges);
  }
}

// A whole download that an earlier pass left 100,000 bytes into, continued in the ways a server
// may answer: only an exact 206 is continued; anything else starts over, and a result that
// fails its check is fetched whole again.
TEST_F(StageCacheTest, AWholeDownloadContinuesWhereTheLastPassStopped) {
  constexpr std::size_t kLength = 300000;
  constexpr std::size_t kKept = 100000;
  PublishUnchunkedPack(kLength);
  const std::string resume = "bytes=" + std::to_string(kKept) + "-";
  struct Case {
    const char* name;
    const char* scenario;  // nullptr: nginx
    std::string kept;      // what the cache holds of the file's start
    std::int64_t fetched;
    std::vector<std::string> ranges;
  };
  const std::string wrong = std::string(kKept, 'w');
  const Case cases[] = {
      {"nginx continues with 206", nullptr, pck_.substr(0, kKept), kLength - kKept, {resume}},
      {"the whole file kept: nothing asked", nullptr, pck_, 0, {}},
      {"kept bytes that are wrong: fetched again whole",
       nullptr,
       wrong,
       (kLength - kKept) + kLength,
       {resume, ""}},
      {"a 200 to the range: start over", "range-200", pck_.substr(0, kKept), kLength, {resume, ""}},
      {"another total length: start over",
       "range-other-total",
       pck_.substr(0, kKept),
       kLength,
       {resume, ""}},
      {"a shifted range: start over",
       "range-wrong-first",
       pck_.substr(0, kKept),
       kLength,
       {resume, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStaging();
    DownloadCache::Remove(cache_folder());
    {
      DownloadCache cache = OpenCache();
      ASSERT_TRUE(cache.File(1).Append(0, std::as_bytes(std::span(c.kept))));
    }
    DownloadCache cache = OpenCache();
    ASSERT_EQ(cache.File(1).Prefix(), static_cast<std::int64_t>(c.kept.size()));
    auto& servers = UpdateServers::Get();
    Counted staged =
        c.scenario == nullptr
            ? StageThrough(servers.nginx(), servers.Nginx(), installed(), &cache)
            : StageThrough(servers.fault(), servers.Fault(c.scenario), installed(), &cache);
    ASSERT_TRUE(staged.status) << staged.status.error().message();
    EXPECT_EQ(staged.count, c.fetched);
    EXPECT_EQ(ranges_, c.ranges);
    ExpectStagedVerifies();
    // The download was written once, in the cache, and moved into staging from there; a build
    // that is not installed gives it back.
    EXPECT_EQ(cache.File(1).Prefix(), 0) << "lent to the staged build";
    EXPECT_FALSE(fs::exists(cache_folder() / "1.part"));
    auto staging_folder = DirectoryHandle::Open(staging());
    ASSERT_TRUE(staging_folder);
    cache.Reclaim(*staging_folder);
    EXPECT_EQ(cache.File(1).Prefix(), static_cast<std::int64_t>(kLength)) << "all of it kept";
    EXPECT_FALSE(fs::exists(staging() / "game.pck"));
  }
}

TEST_F(StageCacheTest, AWholeDownloadCutOffKeepsWhatArrivedForTheNextPass) {
  constexpr std::size_t kLength = 400000;
  PublishUnchunkedPack(kLength);
  auto& servers = UpdateServers::Get();
  std::int64_t first = 0;
  {
    // The body stops half-way and the connection closes.
    DownloadCache cache = OpenCache();
    Counted cut = StageThrough(servers.fault(), servers.Fault("cut-body"), installed(), &cache);
    ASSERT_FALSE(cut.status);
    first = cut.count;
    ASSERT_GT(first, 0);
    ASSERT_LT(first, static_cast<std::int64_t>(kLength));
  }
  ClearStaging();
  DownloadCache cache = OpenCache();
  EXPECT_EQ(cache.File(1).Prefix(), first);
  Counted rest = StageThrough(servers.nginx(), servers.Nginx(), installed(), &cache);
  ASSERT_TRUE(rest.status) << rest.status.error().message();
  EXPECT_EQ(first + rest.count, static_cast<std::int64_t>(kLength)) << "every byte fetched once";
  EXPECT_EQ(ranges_, std::vector<std::string>{"bytes=" + std::to_string(first) + "-"});
  ExpectStagedVerifies();
}

}  // namespace
}  // namespace qvn::update
