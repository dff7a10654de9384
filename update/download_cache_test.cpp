// The download cache on real files: what it keeps across openings, and how it treats a folder
// that belongs to another release, is damaged, or cannot be written.
#include "update/download_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/support/file_facts.h"
#include "tests/support/file_tree.h"
#include "tests/support/signed_build.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "update/integrity.h"

namespace qvn::update {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

Chunk ChunkOf(const std::string& bytes) {
  return {static_cast<std::int64_t>(bytes.size()), HashText(Bytes(bytes))};
}

class DownloadCacheTest : public ::testing::Test {
 protected:
  DownloadCacheTest() {
    release_ = testing::ReleaseOf("1.3.0", 7, "x", "x");
    release_.Files = {File{"game.exe", 100, std::string(64, 'e'), {}},
                      File{"game.pck", 1000, std::string(64, 'p'), {}}};
  }
  fs::path folder() const { return dir_ / "cache"; }
  DownloadCache Open(std::string_view document = "document") {
    return DownloadCache::Open(folder(), release_, document);
  }
  // Keeps a chunk at 500 in the pack and a 300-byte start of a whole download of the pack, so
  // that both kinds of record are in the index.
  void KeepBoth() {
    DownloadCache cache = Open();
    ASSERT_TRUE(cache.enabled());
    cache.File(1).Keep(500, Bytes(chunk_));
    ASSERT_TRUE(cache.File(1).Append(0, Bytes(start_)));
  }

  TempDir dir_;
  Release release_;
  const std::string chunk_ = std::string(64, 'c');
  const std::string start_ = std::string(300, 's');
};

TEST_F(DownloadCacheTest, KeepsChunksAndStartsAcrossOpenings) {
  KeepBoth();
  DownloadCache cache = Open();
  EXPECT_EQ(cache.File(1).Find(500, ChunkOf(chunk_)), chunk_);
  EXPECT_EQ(cache.File(1).Prefix(), 300);
  EXPECT_EQ(cache.File(1).Find(100, ChunkOf(start_.substr(100, 50))), start_.substr(100, 50))
      << "a chunk inside a kept start is found there";
  EXPECT_EQ(cache.File(0).Prefix(), 0);
  EXPECT_FALSE(cache.File(0).Find(500, ChunkOf(chunk_))) << "kept for the other file only";
  EXPECT_FALSE(cache.File(1).Find(501, ChunkOf(chunk_))) << "found only where it was kept";
  EXPECT_FALSE(cache.File(2).Find(500, ChunkOf(chunk_))) << "no such file";
}

TEST_F(DownloadCacheTest, KeptBytesThatDoNotMatchAreForgotten) {
  KeepBoth();
  const std::string other(64, 'd');
  {
    DownloadCache cache = Open();
    EXPECT_FALSE(cache.File(1).Find(500, ChunkOf(other)));
    EXPECT_FALSE(cache.File(1).Find(500, ChunkOf(chunk_))) << "forgotten until kept again";
    // A bad chunk inside the kept start cuts the start back to before it.
    EXPECT_FALSE(cache.File(1).Find(200, ChunkOf(other)));
    EXPECT_EQ(cache.File(1).Prefix(), 200);
  }
  EXPECT_EQ(Open().File(1).Prefix(), 200) << "the shorter start is recorded";
}

TEST_F(DownloadCacheTest, AFolderOfAnotherReleaseOrDamagedIsEmptied) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool kept;
  };
  const Case cases[] = {
      {"same release", [] {}, true},
      {"another serial", [&] { release_.Serial = 8; }, false},
      {"another document", [&] { WriteBytes(folder() / "release", "serial 7\nmanifest x\n"); },
       false},
      {"no release name (killed while making it)", [&] { fs::remove(folder() / "release"); },
       false},
      {"a record cut off by a kill",
       [&] { std::ofstream(folder() / "index", std::ios::app) << "c 1 9"; }, true},
      {"a record of garbage",
       [&] { std::ofstream(folder() / "index", std::ios::app) << "x 1 2\n"; }, false},
      {"a record beyond the file",
       [&] { std::ofstream(folder() / "index", std::ios::app) << "c 1 990 64\n"; }, false},
      {"a record for a file the release lacks",
       [&] { std::ofstream(folder() / "index", std::ios::app) << "p 2 1\n"; }, false},
      {"a number with a sign",
       [&] { std::ofstream(folder() / "index", std::ios::app) << "p 1 -1\n"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release_.Serial = 7;
    DownloadCache::Remove(folder());
    KeepBoth();
    c.change();
    {
      DownloadCache cache = Open();
      ASSERT_TRUE(cache.enabled());
      EXPECT_EQ(cache.File(1).Find(500, ChunkOf(chunk_)).has_value(), c.kept);
      EXPECT_EQ(cache.File(1).Prefix(), c.kept ? 300 : 0);
      if (!c.kept) {
        EXPECT_FALSE(fs::exists(folder() / "1.part")) << "the old bytes are gone";
      }
      // New records after a cut-off one read back whole.
      cache.File(0).Keep(0, Bytes(std::string(10, 'k')));
    }
    DownloadCache cache = Open();
    EXPECT_TRUE(cache.File(0).Find(0, ChunkOf(std::string(10, 'k'))));
  }
}

TEST_F(DownloadCacheTest, NeverHoldsMoreThanTheReleasesBytes) {
  DownloadCache cache = Open();
  cache.File(0).Keep(90, Bytes(std::string(11, 'x')));                 // past the exe's 100 bytes
  EXPECT_TRUE(cache.File(0).Append(0, Bytes(std::string(150, 'y'))));  // more than the exe
  EXPECT_FALSE(cache.File(0).Append(50, Bytes(std::string(10, 'z'))))
      << "not where the kept start ends";
  EXPECT_FALSE(cache.File(0).Find(90, ChunkOf(std::string(11, 'x'))));
  EXPECT_EQ(cache.File(0).Prefix(), 100);
  EXPECT_EQ(fs::file_size(folder() / "0.part"), 100u);
}

TEST_F(DownloadCacheTest, AKeptStartLongerThanItsDataIsCutToTheData) {
  KeepBoth();
  fs::resize_file(folder() / "1.part", 120);  // the writes after the record never landed
  DownloadCache cache = Open();
  EXPECT_EQ(cache.File(1).Prefix(), 120);
  // The download goes on from there.
  EXPECT_FALSE(cache.File(1).Append(300, Bytes(std::string(10, 'n'))));
  EXPECT_TRUE(cache.File(1).Append(120, Bytes(std::string(10, 'n'))));
  EXPECT_EQ(cache.File(1).Prefix(), 130);
  EXPECT_EQ(ReadBytes(folder() / "1.part").substr(0, 130),
            start_.substr(0, 120) + std::string(10, 'n'));
}

// A whole download lives in one place at a time: in the cache, then in staging by a rename, then,
// when the build is not installed, in the cache again, where the next opening finds it whole.
TEST_F(DownloadCacheTest, AWholeFileMovesIntoStagingAndBackByRenames) {
  const std::string exe(100, 'e');
  TempDir staging_dir;
  auto staging = DirectoryHandle::Open(staging_dir.path());
  ASSERT_TRUE(staging);
  WriteBytes(staging_dir / "game.exe", "left by an earlier attempt");
  {
    DownloadCache cache = Open();
    ASSERT_TRUE(cache.File(0).Append(0, Bytes(exe.substr(0, 60))));
    EXPECT_FALSE(cache.File(0).MoveInto(*staging, "game.exe")) << "not whole yet";
    ASSERT_TRUE(cache.File(0).Append(60, Bytes(exe.substr(60))));
    const auto inode = testing::FileIdentity(folder() / "0.part");
    ASSERT_TRUE(cache.File(0).MoveInto(*staging, "game.exe"));
    EXPECT_EQ(ReadBytes(staging_dir / "game.exe"), exe);
    EXPECT_EQ(testing::FileIdentity(staging_dir / "game.exe"), inode) << "moved, not copied";
    EXPECT_FALSE(fs::exists(folder() / "0.part"));
    EXPECT_EQ(cache.File(0).Prefix(), 0);
    if (!testing::kWindows) {
      const auto perms = fs::status(staging_dir / "game.exe").permissions();
      EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
          << "a staged file that no other account can write";
    }

    cache.Reclaim(*staging);
    EXPECT_FALSE(fs::exists(staging_dir / "game.exe"));
    EXPECT_EQ(testing::FileIdentity(folder() / "0.part"), inode);
    EXPECT_EQ(cache.File(0).Prefix(), 100);
  }
  DownloadCache cache = Open();
  EXPECT_EQ(cache.File(0).Prefix(), 100);
  EXPECT_EQ(ReadBytes(folder() / "0.part"), exe);
}

// A chunk kept near the end of a large file takes the chunk's room, not the file's.
TEST_F(DownloadCacheTest, DataFilesAreSparse) {
  constexpr std::int64_t kLarge = 256 * 1024 * 1024;
  release_.Files[1].Bytes = kLarge;
  {
    DownloadCache cache = Open();
    cache.File(1).Keep(kLarge - 64, Bytes(chunk_));
  }
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(folder() / "1.part")), kLarge);
  EXPECT_EQ(Open().File(1).Find(kLarge - 64, ChunkOf(chunk_)), chunk_);
  if (testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine reports a file's length as its allocated size";
  }
  const std::int64_t allocated = testing::AllocatedBytes(folder() / "1.part");
  EXPECT_GE(allocated, 0);
  EXPECT_LT(allocated, 4 * 1024 * 1024);
}

TEST_F(DownloadCacheTest, ACacheThatCannotBeWrittenIsDroppedAndTheWorkGoesOn) {
  {
    // Where a data file should be, a FIFO: the first write fails, without waiting for a reader.
    DownloadCache cache = Open();
    ASSERT_TRUE(cache.enabled());
    if (!testing::MakeSpecialFile(folder() / "1.part", testing::SpecialFile::kFifo)) {
      fs::create_directories(folder() / "1.part" / "x");
    }
    cache.File(1).Keep(500, Bytes(chunk_));
    EXPECT_FALSE(cache.enabled());
    if (!testing::kWindows) {
      EXPECT_FALSE(fs::exists(folder())) << "a failed cache is removed, freeing its space";
    }
    EXPECT_FALSE(cache.File(1).Append(0, Bytes(start_)));
    EXPECT_EQ(cache.File(1).Prefix(), 0) << "and keeps nothing more";
  }
  // Where the folder should be, a file: there is no cache at all.
  WriteBytes(dir_ / "blocked", "");
  DownloadCache blocked = DownloadCache::Open(dir_ / "blocked" / "cache", release_, "document");
  EXPECT_FALSE(blocked.enabled());
  EXPECT_FALSE(blocked.File(1).Find(500, ChunkOf(chunk_)));
}

// What others may put in a shared versions folder where the player's cache belongs is never
// read, written through or removed: the pass keeps nothing, and what was there stays.
TEST_F(DownloadCacheTest, WhatIsNotThePlayersCacheIsNeitherUsedNorRemoved) {
  const fs::path elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: this system cannot make it
  };
  const Case cases[] = {
      {"a link to a folder of cache files",
       [&] {
         fs::rename(folder(), elsewhere);
         std::error_code error;
         fs::create_directory_symlink(elsewhere, folder(), error);
         return !error;
       }},
      {"a file", [&] { return WriteBytes(folder(), "x"), true; }},
      {"a FIFO",
       [&] {
         WriteBytes(folder(), "x");
         return testing::MakeSpecialFile(folder(), testing::SpecialFile::kFifo);
       }},
      {"a build folder renamed into its place",
       [&] {
         fs::create_directory(folder());
         WriteBytes(folder() / "manifest.json", "{}");
         WriteBytes(folder() / "game.exe", "exe");
         return true;
       }},
      {"another account's cache",
       [&] {
         KeepBoth();
         if (testing::kWindows) return false;
         // Tests run as root in CI; elsewhere this case cannot be made.
         std::error_code error;
         fs::permissions(folder(), fs::perms::owner_all, error);
         return testing::ChangeOwner(folder(), 65534);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(elsewhere);
    fs::remove_all(folder());
    KeepBoth();
    fs::remove_all(folder());
    if (std::string_view(c.name).starts_with("a link")) KeepBoth();
    if (!c.plant()) continue;
    const auto before = testing::TreeListing(dir_.path());
    {
      DownloadCache cache = Open();
      EXPECT_FALSE(cache.enabled());
      cache.File(1).Keep(500, Bytes(chunk_));
      EXPECT_FALSE(cache.File(1).Append(0, Bytes(start_)));
      cache.NoteFailedSmokeRun();
    }
    DownloadCache::Remove(folder());
    EXPECT_EQ(testing::TreeListing(dir_.path()), before) << "nothing written, nothing removed";
  }
}

// A FIFO or link in place of any of the cache's files never blocks it and is never followed:
// the file is taken for damage, and the cache starts afresh or is dropped.
TEST_F(DownloadCacheTest, SpecialFilesInsideTheCacheNeverBlockOrLeadElsewhere) {
  for (const char* name : {"release", "index", "1.part"}) {
    for (const testing::SpecialFileCase& special : testing::SpecialFiles()) {
      SCOPED_TRACE(std::string(name) + ": " + special.name);
      fs::remove_all(folder());
      KeepBoth();
      if (!testing::MakeSpecialFile(folder() / name, special.kind)) continue;
      const auto before = testing::TreeListing(dir_.path(), /*skip=*/folder());
      {
        DownloadCache cache = Open();
        EXPECT_FALSE(cache.File(1).Find(500, ChunkOf(chunk_)).has_value());
        cache.File(1).Keep(500, Bytes(chunk_));
      }
      EXPECT_EQ(testing::TreeListing(dir_.path(), folder()), before) << "nothing outside written";
      DownloadCache cache = Open();
      ASSERT_TRUE(cache.enabled()) << "the next opening starts a cache of its own";
      cache.File(1).Keep(500, Bytes(chunk_));
      EXPECT_EQ(cache.File(1).Find(500, ChunkOf(chunk_)), chunk_);
    }
  }
}

TEST_F(DownloadCacheTest, ABuildThatKeepsFailingItsSmokeRunKeepsNoCopy) {
  KeepBoth();
  for (int run = 1; run <= 3; ++run) {
    DownloadCache cache = Open();
    ASSERT_TRUE(cache.enabled()) << run;
    EXPECT_EQ(cache.File(1).Prefix(), 300) << "kept across " << run - 1 << " failed runs";
    cache.NoteFailedSmokeRun();
  }
  EXPECT_FALSE(fs::exists(folder())) << "the third failed run removes it";
}

}  // namespace
}  // namespace qvn::update
