#include "platform/file.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "platform/directory_handle.h"
#include "tests/support/file_tree.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

std::span<const std::byte> Bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(FileTest, CreateTruncatesWritesAndReadsBackUnderAUnicodePath) {
  TempDir dir("qvn file J\xC3\xB6rg \xE2\x82\xAC");
  auto path = dir / "game.pck";
  WriteBytes(path, "old content that is longer");
  {
    auto file = FileHandle::Create(path, 0666);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(file->Write(Bytes("new")));
    ASSERT_TRUE(file->Sync());
    ASSERT_TRUE(file->Close());
    EXPECT_TRUE(file->Close()) << "a second close does nothing";
  }
  EXPECT_EQ(ReadBytes(path), "new");
}

TEST(FileTest, ReadAtReadsExactlyOrFailsPastTheEnd) {
  TempDir dir;
  WriteBytes(dir / "f", "0123456789");
  auto file = FileHandle::OpenForRead(dir / "f");
  ASSERT_TRUE(file.has_value());
  std::string buffer(4, '\0');
  ASSERT_TRUE(file->ReadAt(3, std::as_writable_bytes(std::span(buffer))));
  EXPECT_EQ(buffer, "3456");
  EXPECT_FALSE(file->ReadAt(7, std::as_writable_bytes(std::span(buffer))));
}

TEST(FileTest, OpenOrCreateKeepsContentAndWriteAtLeavesThePositionAlone) {
  TempDir dir;
  {
    auto fresh = FileHandle::OpenOrCreate(dir / "f", 0666);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    // Past the end: the gap reads as zeros.
    ASSERT_TRUE(fresh->WriteAt(4, Bytes("tail")));
  }
  EXPECT_EQ(ReadBytes(dir / "f"), std::string("\0\0\0\0tail", 8));
  auto file = FileHandle::OpenOrCreate(dir / "f", 0666);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_TRUE(file->WriteAt(0, Bytes("head")));
  ASSERT_TRUE(file->Write(Bytes("H")));
  ASSERT_TRUE(file->WriteAt(6, Bytes("IL")));
  ASSERT_TRUE(file->Write(Bytes("e")));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(ReadBytes(dir / "f"), "HeadtaIL") << "sequential writes kept their own position";
}

// Two threads read and write one handle by offset while a third reads it from its position: each
// positional transfer moves bytes at its own offset only, and the position moves only with the
// third thread's reads, which see every word once, in order. Every word of the file holds its
// own index, and the writes write the same values again, so any misplaced transfer shows.
TEST(FileTest, PositionalTransfersFromTwoThreadsLeaveThePositionToItsOwnReads) {
  constexpr std::uint64_t kWords = 32 * 1024;
  constexpr std::uint64_t kBlock = 16;  // words per positional transfer
  TempDir dir;
  {
    std::vector<std::uint64_t> words(kWords);
    for (std::uint64_t i = 0; i < kWords; ++i) words[i] = i;
    WriteBytes(dir / "f", std::string(reinterpret_cast<const char*>(words.data()),
                                      words.size() * sizeof(std::uint64_t)));
  }
  auto file = FileHandle::OpenOrCreate(dir / "f", 0666);
  ASSERT_TRUE(file.has_value()) << file.error().message();

  std::atomic<bool> done{false};
  std::atomic<int> writes{0}, reads_at{0}, failures{0};
  auto block_at = [](int round) {
    return (static_cast<std::uint64_t>(round) * 97) % (kWords - kBlock);
  };
  std::thread writer([&] {
    std::array<std::uint64_t, kBlock> block{};
    for (int round = 0; !done || round < 2; ++round) {
      const std::uint64_t first = block_at(round);
      for (std::uint64_t i = 0; i < kBlock; ++i) block[i] = first + i;
      if (!file->WriteAt(static_cast<std::int64_t>(first * 8), std::as_bytes(std::span(block)))) {
        ++failures;
      }
      ++writes;
    }
  });
  std::thread reader([&] {
    std::array<std::uint64_t, kBlock> block{};
    for (int round = 0; !done || round < 2; ++round) {
      const std::uint64_t first = block_at(round * 31 + 7);
      if (!file->ReadAt(static_cast<std::int64_t>(first * 8),
                        std::as_writable_bytes(std::span(block)))) {
        ++failures;
      }
      for (std::uint64_t i = 0; i < kBlock; ++i) {
        if (block[i] != first + i) ++failures;
      }
      ++reads_at;
    }
  });
  // Both are at work before the reads from the position begin.
  while (writes == 0 || reads_at == 0) std::this_thread::yield();
  std::uint64_t next = 0;
  std::uint64_t out_of_order = 0;
  std::array<std::uint64_t, 8> piece{};
  while (next < kWords) {
    auto got = file->Read(std::as_writable_bytes(std::span(piece)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(*got % 8, 0u);
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got / 8; ++i) {
      if (piece[i] != next) ++out_of_order;
      next = piece[i] + 1;
    }
  }
  done = true;
  writer.join();
  reader.join();
  EXPECT_EQ(out_of_order, 0u) << "the position moved under the reads from it";
  EXPECT_EQ(next, kWords);
  EXPECT_EQ(file->Read(std::as_writable_bytes(std::span(piece))).value(), 0u) << "not at the end";
  EXPECT_EQ(failures, 0);
}

TEST(FileTest, OpeningAMissingFileNamesThePath) {
  TempDir dir;
  auto file = FileHandle::OpenForRead(dir / "missing");
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().message().find("missing"), std::string::npos) << file.error().message();
}

// The file renamed is the one held open, replacing what stands at the new name; on POSIX a name
// that now leads to another file is refused and nothing is renamed. On Windows the handle keeps
// anyone from replacing the file while it is open.
TEST(FileTest, MoveToRenamesTheOpenFileOnly) {
  TempDir dir;
  WriteBytes(dir / "checked", "checked bytes");
  WriteBytes(dir / "main", "old program");
  {
    auto file = FileHandle::OpenRegularToMove(dir / "checked");
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->MoveTo(dir / "checked", dir / "main"));
  }
  EXPECT_EQ(ReadBytes(dir / "main"), "checked bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "checked"));
#ifndef _WIN32
  WriteBytes(dir / "checked", "checked bytes");
  auto file = FileHandle::OpenRegularToMove(dir / "checked");
  ASSERT_TRUE(file);
  std::filesystem::rename(dir / "checked", dir / "aside");
  WriteBytes(dir / "checked", "planted bytes");
  auto moved = file->MoveTo(dir / "checked", dir / "main");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("no longer the file that was checked"), std::string::npos);
  EXPECT_EQ(ReadBytes(dir / "main"), "checked bytes");
#endif
}

#ifndef _WIN32
TEST(FileTest, ExecutableTellsTheOwnersExecuteBit) {
  TempDir dir;
  WriteBytes(dir / "program", "#!/bin/sh\n");
  auto file = FileHandle::OpenRegular(dir / "program");
  ASSERT_TRUE(file);
  std::filesystem::permissions(dir / "program", std::filesystem::perms::owner_read);
  EXPECT_FALSE(file->Executable().value());
  ASSERT_TRUE(file->AllowExecute());
  EXPECT_TRUE(file->Executable().value());
}
#endif

TEST(FileTest, ReadWholeFileStopsAtItsLimit) {
  TempDir dir;
  WriteBytes(dir / "exact", std::string(1000, 'x'));
  auto exact = ReadWholeFile(dir / "exact", 1000);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 1000u);
  EXPECT_FALSE(ReadWholeFile(dir / "exact", 999).has_value());
}

TEST(FileTest, WriteWholeFileReplacesContent) {
  TempDir dir;
  auto path = dir / "status.txt";
  ASSERT_TRUE(WriteWholeFile(path, "first, longer text", 0644));
  ASSERT_TRUE(WriteWholeFile(path, "", 0644));
  EXPECT_EQ(ReadBytes(path), "");
  EXPECT_EQ(FileSize(path).value(), 0);
}

TEST(FileTest, IsDirectoryEntryDoesNotFollowLinks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  EXPECT_TRUE(IsDirectoryEntry(dir / "real"));
  EXPECT_FALSE(IsDirectoryEntry(dir / "missing"));
  std::error_code error;
  std::filesystem::create_directory_symlink(dir / "real", dir / "link", error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  EXPECT_FALSE(IsDirectoryEntry(dir / "link"));
}

TEST(FileTest, OpenRegularRefusesEverythingElseWithoutWaiting) {
  for (const auto& special : testing::SpecialFiles()) {
    TempDir dir;
    std::filesystem::create_directory(dir / "build");
    const auto path = dir / "build" / "game.exe";
    WriteBytes(path, "program");
    if (!testing::MakeSpecialFile(path, special.kind)) continue;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(FileHandle::OpenRegular(path).has_value()) << special.name;
    auto folder = DirectoryHandle::Open(dir / "build");
    ASSERT_TRUE(folder.has_value());
    EXPECT_FALSE(FileHandle::OpenRegularIn(*folder, "game.exe").has_value()) << special.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << special.name;
  }
  TempDir dir;
  WriteBytes(dir / "game.exe", "program");
  auto regular = FileHandle::OpenRegular(dir / "game.exe");
  ASSERT_TRUE(regular.has_value()) << regular.error().message();
  EXPECT_EQ(regular->Size().value(), 7);
}

// Where others may plant entries: a new file is made only where nothing is, and a file
// rewritten in place is only ever a regular file with one name; neither waits on a FIFO or
// writes through a link.
TEST(FileTest, NewAndRewrittenFilesNeverGoThroughWhatWasPlanted) {
  for (const auto& special : testing::SpecialFiles()) {
    TempDir dir;
    std::filesystem::create_directory(dir / "shared");
    const auto path = dir / "shared" / "status.txt";
    WriteBytes(path, "old");
    if (!testing::MakeSpecialFile(path, special.kind)) continue;
    const auto before = testing::TreeListing(dir.path());
    auto folder = DirectoryHandle::Open(dir / "shared");
    ASSERT_TRUE(folder.has_value());
    EXPECT_FALSE(FileHandle::CreateNewIn(*folder, "status.txt", 0644).has_value()) << special.name;
    EXPECT_FALSE(FileHandle::OpenForRewrite(path, 0644).has_value()) << special.name;
    EXPECT_FALSE(FileHandle::OpenForRewriteIn(*folder, "status.txt", 0644).has_value())
        << special.name;
    EXPECT_FALSE(FileHandle::OpenForAppendIn(*folder, "status.txt", 0600).has_value())
        << special.name;
    EXPECT_FALSE(WriteWholeFile(path, "new", 0644)) << special.name;
    EXPECT_EQ(testing::TreeListing(dir.path()), before) << special.name;
  }
  TempDir dir;
  WriteBytes(dir / "private", "private");
  std::error_code error;
  std::filesystem::create_hard_link(dir / "private", dir / "status.txt", error);
  if (!error) {
    auto written = WriteWholeFile(dir / "status.txt", "new", 0644);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message().find("hard link"), std::string::npos);
    auto folder = DirectoryHandle::Open(dir.path());
    ASSERT_TRUE(folder.has_value());
    auto appended = FileHandle::OpenForAppendIn(*folder, "status.txt", 0600);
    ASSERT_FALSE(appended);
    EXPECT_NE(appended.error().message().find("hard link"), std::string::npos);
    EXPECT_EQ(ReadBytes(dir / "private"), "private");
  }
  // A plain file is rewritten in place, and a missing one created; CreateNewIn makes new ones.
  std::filesystem::remove(dir / "status.txt");
  ASSERT_TRUE(WriteWholeFile(dir / "status.txt", "a longer text", 0644));
  ASSERT_TRUE(WriteWholeFile(dir / "status.txt", "short", 0644));
  EXPECT_EQ(ReadBytes(dir / "status.txt"), "short");
  auto folder = DirectoryHandle::Open(dir.path());
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(WriteNewFileIn(*folder, "new.txt", "made", 0644));
  EXPECT_EQ(ReadBytes(dir / "new.txt"), "made");
  auto again = FileHandle::CreateNewIn(*folder, "new.txt", 0644);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::kAlreadyExists);
}

// Two opens of one file, each writing after the other has grown it: every write lands at the
// end, none over the other's bytes, a positional one included. A missing file is made private.
TEST(FileTest, OpenForAppendInWritesEveryRecordAtTheEnd) {
  TempDir dir;
  auto folder = DirectoryHandle::Open(dir.path());
  ASSERT_TRUE(folder.has_value());
  auto first = FileHandle::OpenForAppendIn(*folder, "journal", 0600);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = FileHandle::OpenForAppendIn(*folder, "journal", 0600);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_TRUE(first->Write(Bytes("one\n")));
  ASSERT_TRUE(second->Write(Bytes("two\n")));
  ASSERT_TRUE(first->Write(Bytes("three\n")));
  EXPECT_EQ(second->Size().value(), 14);
  std::string read_back(4, '\0');
  ASSERT_TRUE(second->ReadAt(4, std::as_writable_bytes(std::span(read_back))));
  EXPECT_EQ(read_back, "two\n");
  ASSERT_TRUE(second->Close());
  ASSERT_TRUE(first->Close());
  EXPECT_EQ(ReadBytes(dir / "journal"), "one\ntwo\nthree\n");
  auto again = FileHandle::OpenForAppendIn(*folder, "journal", 0600);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->Write(Bytes("four\n")));
  EXPECT_EQ(ReadBytes(dir / "journal"), "one\ntwo\nthree\nfour\n") << "opened as it was";
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(dir / "journal").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

// A handle knows whether a name still leads to its file: not once the file was renamed away, a
// new file took the name or nothing did, nor through a link to it.
TEST(FileTest, IsEntryInTellsWhetherTheNameStillLeadsToTheFile) {
  TempDir dir;
  auto folder = DirectoryHandle::Open(dir.path());
  ASSERT_TRUE(folder.has_value());
  auto file = FileHandle::OpenForAppendIn(*folder, "launcher.log", 0600);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(file->IsEntryIn(*folder, "launcher.log").value());
  EXPECT_FALSE(file->IsEntryIn(*folder, "launcher.log.1").value()) << "missing";
  std::filesystem::rename(dir / "launcher.log", dir / "launcher.log.1");
  EXPECT_FALSE(file->IsEntryIn(*folder, "launcher.log").value()) << "renamed away";
  EXPECT_TRUE(file->IsEntryIn(*folder, "launcher.log.1").value());
  WriteBytes(dir / "launcher.log", "");
  EXPECT_FALSE(file->IsEntryIn(*folder, "launcher.log").value()) << "another file has the name";
  std::filesystem::remove(dir / "launcher.log");
  std::error_code error;
  std::filesystem::create_symlink(dir / "launcher.log.1", dir / "launcher.log", error);
  if (!error) {
    EXPECT_FALSE(file->IsEntryIn(*folder, "launcher.log").value()) << "a link to it";
  }
}

// Two opens of one file, in two threads, each taking the lock around a step that another in
// the middle of it would spoil: a read of a count, a yield, then the count plus one written
// back. Every step is someone's alone, so no increment is lost.
TEST(FileTest, LockLetsOneOpenOfTheFileAtATime) {
  constexpr int kSteps = 2000;
  TempDir dir;
  auto folder = DirectoryHandle::Open(dir.path());
  ASSERT_TRUE(folder.has_value());
  std::atomic<int> count = 0;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  std::atomic<bool> failed = false;
  auto work = [&] {
    auto file = FileHandle::OpenForAppendIn(*folder, "journal", 0600);
    if (!file) {
      failed = true;
      return;
    }
    for (int i = 0; i < kSteps; ++i) {
      if (!file->Lock()) {
        failed = true;
        return;
      }
      if (inside.fetch_add(1) != 0) overlapped = true;
      const int seen = count.load();
      std::this_thread::yield();
      count.store(seen + 1);
      inside.fetch_sub(1);
      file->Unlock();
    }
  };
  std::thread other(work);
  work();
  other.join();
  ASSERT_FALSE(failed.load());
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(count.load(), 2 * kSteps);
}

TEST(FileTest, DirectoryHandleRefusesLinksAndFiles) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  WriteBytes(dir / "file", "x");
  EXPECT_TRUE(DirectoryHandle::Open(dir / "real").has_value());
  EXPECT_FALSE(DirectoryHandle::Open(dir / "file").has_value());
  EXPECT_FALSE(DirectoryHandle::Open(dir / "missing").has_value());
  std::error_code error;
  std::filesystem::create_directory_symlink(dir / "real", dir / "link", error);
  if (!error) {
    EXPECT_FALSE(DirectoryHandle::Open(dir / "link").has_value());
  }
}

}  // namespace
}  // namespace qvn
