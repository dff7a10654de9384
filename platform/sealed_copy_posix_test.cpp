// The sealed copy holds exactly the source's bytes, nothing can change it afterwards by any
// path, and a program starts from it as from the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/sealed_copy.h"
#include "platform/self.h"
#include "tests/support/fake_game.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

std::string RandomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

FileHandle Copy(FileHandle& source, std::int64_t max_bytes) {
  auto copy = SealedCopy(source, max_bytes, "game.exe");
  EXPECT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_TRUE(copy->has_value()) << "Linux makes a copy";
  return std::move(**copy);
}

std::string Content(FileHandle& file) {
  std::string bytes(static_cast<std::size_t>(file.Size().value()), '\0');
  EXPECT_TRUE(file.ReadAt(0, std::as_writable_bytes(std::span(bytes))));
  return bytes;
}

// The copy as the source was when it was copied, across block boundaries, whatever is done to
// the copy afterwards through its own descriptor, a second open of it, or a mapping.
TEST(SealedCopyTest, HoldsTheSourceBytesAndRefusesEveryChange) {
  TempDir dir;
  const std::string bytes = RandomBytes((3 << 20) + 123);
  testing::WriteBytes(dir / "game.exe", bytes);
  auto source = FileHandle::OpenRegular(dir / "game.exe");
  ASSERT_TRUE(source.has_value());
  FileHandle copy = Copy(*source, static_cast<std::int64_t>(bytes.size()));
  const int fd = static_cast<int>(copy.NativeHandle());
  ASSERT_EQ(Content(copy), bytes);

  const char patch[] = "unsigned";
  const std::string reopened = "/proc/self/fd/" + std::to_string(fd);
  const struct {
    const char* name;
    std::function<int()> change;  // -1 and errno when refused
  } changes[] = {
      {"write", [&] { return static_cast<int>(::pwrite(fd, patch, sizeof patch, 0)); }},
      {"write at the end (grow)",
       [&] { return static_cast<int>(::pwrite(fd, patch, sizeof patch, bytes.size())); }},
      {"truncate longer", [&] { return ::ftruncate(fd, (4 << 20)); }},
      {"truncate shorter", [&] { return ::ftruncate(fd, 16); }},
      {"allocate more", [&] { return ::fallocate(fd, 0, 0, 8 << 20); }},
      {"punch a hole",
       [&] { return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096); }},
      {"write through a second open",
       [&] {
         const int again = ::open(reopened.c_str(), O_WRONLY | O_CLOEXEC);
         if (again < 0) return -1;
         const auto n = ::write(again, patch, sizeof patch);
         const int error = errno;
         ::close(again);
         errno = error;
         return static_cast<int>(n);
       }},
      {"writable shared mapping",
       [&] {
         void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (map == MAP_FAILED) return -1;
         ::munmap(map, 4096);
         return 0;
       }},
      {"lift the seals", [&] { return ::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE); }},
  };
  for (const auto& c : changes) {
    errno = 0;
    EXPECT_EQ(c.change(), -1) << c.name;
    EXPECT_EQ(errno, EPERM) << c.name << ": " << std::strerror(errno);
  }
  EXPECT_EQ(Content(copy), bytes) << "unchanged";
}

// From the source's position on, never more than one byte past the limit: a file that grew
// past its record shows by its copy's length, without copying the rest.
TEST(SealedCopyTest, CopiesFromThePositionAndStopsOneBytePastTheLimit) {
  const struct {
    const char* name;
    std::size_t size;
    std::int64_t position;
    std::int64_t max_bytes;
    std::size_t copied;
  } cases[] = {
      {"empty file", 0, 0, 0, 0},
      {"exactly the limit", 5 << 20, 0, 5 << 20, 5 << 20},
      {"past the limit", 5 << 20, 0, 1 << 20, (1 << 20) + 1},
      {"from a position", 3 << 20, (1 << 20) + 5, kNoLimit, (2 << 20) - 5},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string bytes = RandomBytes(c.size);
    testing::WriteBytes(dir / "game.exe", bytes);
    auto source = FileHandle::OpenRegular(dir / "game.exe");
    ASSERT_TRUE(source.has_value());
    std::string skipped(static_cast<std::size_t>(c.position), '\0');
    ASSERT_TRUE(source->ReadAt(0, std::as_writable_bytes(std::span(skipped))));
    ASSERT_EQ(::lseek(static_cast<int>(source->NativeHandle()), c.position, SEEK_SET), c.position);
    FileHandle copy = Copy(*source, c.max_bytes);
    EXPECT_EQ(Content(copy), bytes.substr(static_cast<std::size_t>(c.position), c.copied))
        << c.name;
  }
}

TEST(SealedCopyTest, FiredSignalStopsTheCopy) {
  TempDir dir;
  testing::WriteBytes(dir / "game.exe", RandomBytes(1 << 20));
  auto source = FileHandle::OpenRegular(dir / "game.exe");
  ASSERT_TRUE(source.has_value());
  Signal signal(1h);
  signal.Cancel();
  auto copy = SealedCopy(*source, kNoLimit, "game.exe", &signal);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().kind(), ErrorKind::kCancelled);
}

// A native program and a "#!" script (its interpreter reads it through /dev/fd) start from the
// copy, with the copy's bytes, after their files were rewritten in place.
TEST(SealedCopyTest, ProgramStartsFromTheCopyAfterItsFileChanged) {
  const struct {
    const char* name;
    bool script;
  } cases[] = {{"native program", false}, {"#! script", true}};
  for (const auto& c : cases) {
    TempDir dir;
    const auto program = dir / "game.exe";
    if (c.script) {
      testing::WriteBytes(program,
                          "#!/bin/sh\nexec '" + PathToUtf8(testing::FakeGamePath()) + "' \"$@\"\n");
    } else {
      fs::copy_file(testing::FakeGamePath(), program);
    }
    fs::permissions(program, fs::perms::owner_all);
    auto source = FileHandle::OpenRegular(program);
    ASSERT_TRUE(source.has_value());
    FileHandle copy = Copy(*source, kNoLimit);
    // The file, still open, now holds a program nobody checked: the copy must not care.
    testing::WriteBytes(program, "#!/bin/sh\necho ran > '" + PathToUtf8(dir / "unchecked") + "'\n");
    fs::permissions(program, fs::perms::owner_all);

    ProcessOptions options;
    options.executable = program;
    options.arguments = {PathToUtf8(program), "two words"};
    options.working_directory = dir.path();
    options.environment = Environment();
    options.environment.push_back("QVN_FAKE_GAME_RECORD=" + PathToUtf8(dir / "record.json"));
    options.executable_file = &copy;
    auto process = Process::Start(options, nullptr);
    ASSERT_TRUE(process.has_value()) << c.name << ": " << process.error().message();
    EXPECT_EQ(process->Wait(nullptr).value(), 0u) << c.name;
    EXPECT_FALSE(fs::exists(dir / "unchecked")) << c.name;
    auto record = testing::ReadGameRecord(dir / "record.json");
    EXPECT_EQ(record.args.back(), "two words") << c.name;
  }
}

// The copy grants no more than the file: one that this user may not execute does not start
// from its copy either, with the error its own start would give.
TEST(SealedCopyTest, FileWithoutExecutePermissionDoesNotStartFromItsCopy) {
  TempDir dir;
  const auto program = dir / "game.exe";
  fs::copy_file(testing::FakeGamePath(), program);
  fs::permissions(program, fs::perms::owner_read | fs::perms::group_read);
  auto source = FileHandle::OpenRegular(program);
  ASSERT_TRUE(source.has_value());
  FileHandle copy = Copy(*source, kNoLimit);
  ProcessOptions options;
  options.executable = program;
  options.arguments = {PathToUtf8(program)};
  options.executable_file = &copy;
  auto process = Process::Start(options, nullptr);
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error().message(), "start " + PathToUtf8(program) + ": Permission denied");
}

}  // namespace
}  // namespace qvn
