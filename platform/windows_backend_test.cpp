// Tests of the Windows backends that only Windows (or Wine) can run: handles a child must not
// inherit, the executable's own path under Unicode folders, standard streams on NUL, sharing
// modes and full 32-bit exit codes. The portable behaviour is covered by the other platform
// tests, which run here too.
//
// Some tests start this very program as their child: when QVN_WINDOWS_BACKEND_CHILD is set, the
// object below acts before the test framework starts and ends the process.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/instance_lock.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "platform/win_error.h"
#include "platform/win_text.h"
#include "tests/support/fake_game.h"
#include "tests/support/raw_game_record.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

using testing::FakeGamePath;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using namespace std::chrono_literals;

constexpr char kChildVariable[] = "QVN_WINDOWS_BACKEND_CHILD";

// ---- Child side -------------------------------------------------------------------------------

std::string ChildValue(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (EnvironmentName(entry) == name) return entry.substr(name.size() + 1);
  }
  return "";
}

// "report:<file>": writes what it sees of itself, one "key=value" line each.
// "stderr:<text>": writes the text to standard error.
// "lock:<name>": exits 0 when it gets the lock, 2 when refused, 3 on an error.
// "job": exits 1 when it runs in a job object, 0 when not, 3 on an error.
int RunChild(const std::string& request) {
  if (request == "job") {
    BOOL in_job = FALSE;
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_job)) return 3;
    return in_job ? 1 : 0;
  }
  if (request.starts_with("report:")) {
    std::string report;
    auto path = ExecutablePath();
    report += "exe=" + (path ? PathToUtf8(*path) : "error " + path.error().message()) + "\n";
    report += "temp=" + PathToUtf8(TemporaryDirectory()) + "\n";
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char byte = 0;
    DWORD got = 1;
    BOOL read = ReadFile(input, &byte, 1, &got, nullptr);
    report += "stdin_type=" + std::to_string(GetFileType(input)) + "\n";
    report += "stdin_read=" + std::to_string(read) + "," + std::to_string(got) + "\n";
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    report += "stdout_type=" + std::to_string(GetFileType(output)) + "\n";
    auto written = WriteWholeFile(PathFromUtf8(request.substr(7)), report, 0644);
    return written ? 0 : 1;
  }
  if (request.starts_with("stderr:")) {
    std::string text = request.substr(7);
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &wrote,
              nullptr);
    return wrote == text.size() ? 0 : 1;
  }
  if (request.starts_with("lock:")) {
    auto lock = TryLockSingleInstance(request.substr(5));
    if (!lock) return 3;
    if (!lock->has_value()) return 2;
    (**lock)();
    return 0;
  }
  return 99;
}

struct ChildMode {
  ChildMode() {
    std::string request = ChildValue(Environment(), kChildVariable);
    if (!request.empty()) ExitProcess(static_cast<UINT>(RunChild(request)));
  }
} child_mode;

// ---- Parent side ------------------------------------------------------------------------------

ProcessOptions ChildOptions(const std::filesystem::path& executable,
                            const std::filesystem::path& directory, const std::string& request) {
  ProcessOptions options;
  options.executable = executable;
  options.arguments = {PathToUtf8(executable)};
  options.working_directory = directory;
  options.environment = Environment();
  options.environment.push_back(std::string(kChildVariable) + "=" + request);
  return options;
}

Result<std::uint32_t> RunToEnd(const ProcessOptions& options) {
  auto process = Process::Start(options, nullptr);
  if (!process) return std::unexpected(process.error());
  return process->Wait(nullptr);
}

std::string ReportValue(const std::string& report, const std::string& key) {
  std::size_t at = report.find(key + "=");
  if (at == std::string::npos) return "<missing " + key + ">";
  at += key.size() + 1;
  return report.substr(at, report.find('\n', at) - at);
}

ProcessOptions GameOptions(const TempDir& dir) {
  ProcessOptions options;
  options.executable = FakeGamePath();
  options.arguments = {PathToUtf8(options.executable)};
  options.working_directory = dir.path();
  options.environment = Environment();
  return options;
}

// A stand-in game that runs until `release` exists.
ProcessOptions WaitingGame(const TempDir& dir, const std::filesystem::path& release) {
  ProcessOptions options = GameOptions(dir);
  options.environment.push_back("QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(release));
  return options;
}

// Wine keeps the read-only attribute as Unix permission bits, which do not stop root; tests
// that rely on the attribute step aside there.
bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string UniqueName(std::string_view what) {
  return "Local\\Quorvane-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId());
}

TEST(WindowsBackendTest, ExecutablePathUnderUnicodeFoldersAndStandardStreamsOnNul) {
  TempDir dir("qvn Quorvane \xE2\x82\xAC");
  std::filesystem::path folder = dir / "J\xC3\xB6rg \xF0\x9F\x8E\xAE";
  std::filesystem::create_directories(folder);
  std::filesystem::path copy = folder / "launcher copy.exe";
  std::filesystem::copy_file(ExecutablePath().value(), copy);

  auto code = RunToEnd(ChildOptions(copy, folder, "report:" + PathToUtf8(dir / "report.txt")));
  ASSERT_TRUE(code.has_value()) << code.error().message();
  ASSERT_EQ(*code, 0u);
  std::string report = ReadBytes(dir / "report.txt");
  EXPECT_EQ(ReportValue(report, "exe"), PathToUtf8(copy));
  EXPECT_EQ(ReportValue(report, "temp"), PathToUtf8(TemporaryDirectory()));
  // NUL is a character device that reads as an immediate end of file.
  EXPECT_EQ(ReportValue(report, "stdin_type"), std::to_string(FILE_TYPE_CHAR));
  EXPECT_EQ(ReportValue(report, "stdin_read"), "1,0");
  EXPECT_EQ(ReportValue(report, "stdout_type"), std::to_string(FILE_TYPE_CHAR));
}

TEST(WindowsBackendTest, StandardErrorGoesToTheNamedFile) {
  TempDir dir("qvn stderr \xC3\xA9");
  ProcessOptions options =
      ChildOptions(ExecutablePath().value(), dir.path(), "stderr:oops, J\xC3\xB6rg");
  options.standard_error_file = dir / "error output.txt";
  WriteBytes(options.standard_error_file, "stale text that must be truncated away");
  auto code = RunToEnd(options);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(ReadBytes(options.standard_error_file), "oops, J\xC3\xB6rg");
}

TEST(WindowsBackendTest, ExitCodesArriveWithAll32Bits) {
  TempDir dir;
  for (std::uint32_t expected : {1u, 0xFFFFu, 0x10000u, 0xC0000005u}) {
    ProcessOptions options = GameOptions(dir);
    options.environment.push_back("QVN_FAKE_GAME_EXIT=" + std::to_string(expected));
    auto code = RunToEnd(options);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, expected);
  }
}

TEST(WindowsBackendTest, LockIsSeenByOtherProcessesAndFreedByRelease) {
  TempDir dir;
  const std::string name = UniqueName("lock-across");
  auto lock = TryLockSingleInstance(name);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  ASSERT_TRUE(lock->has_value());

  auto self = ExecutablePath().value();
  auto refused = RunToEnd(ChildOptions(self, dir.path(), "lock:" + name));
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_EQ(*refused, 2u) << "another process must be refused while the lock is held";

  (**lock)();
  auto taken = RunToEnd(ChildOptions(self, dir.path(), "lock:" + name));
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(*taken, 0u) << "the lock must be free after the release";
}

TEST(WindowsBackendTest, RunningChildKeepsNeitherTheLockNorOtherInheritableHandles) {
  TempDir dir;
  const std::string lock_name = UniqueName("lock-inherit");
  auto lock = TryLockSingleInstance(lock_name);
  ASSERT_TRUE(lock.has_value() && lock->has_value());

  // An inheritable handle made by someone else in this process: the child must not get it.
  std::wstring other_name = WideFromUtf8(UniqueName("inheritable")).value();
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  inheritable.bInheritHandle = TRUE;
  HANDLE other = CreateMutexW(&inheritable, FALSE, other_name.c_str());
  ASSERT_NE(other, nullptr);

  auto game = Process::Start(WaitingGame(dir, dir / "release"), nullptr);
  ASSERT_TRUE(game.has_value()) << game.error().message();

  (**lock)();
  CloseHandle(other);
  // Both names are gone once this process's handles are closed, unless the child holds one.
  auto again = TryLockSingleInstance(lock_name);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->has_value()) << "the running child keeps the lock alive";
  if (again->has_value()) (**again)();
  HANDLE reopened = OpenMutexW(SYNCHRONIZE, FALSE, other_name.c_str());
  EXPECT_EQ(reopened, nullptr) << "the running child inherited an unrelated handle";
  if (reopened != nullptr) CloseHandle(reopened);

  WriteBytes(dir / "release", "");
  auto code = game->Wait(nullptr);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0u);
}

TEST(WindowsBackendTest, ArgumentsAndUnicodeEnvironmentArriveIntact) {
  TempDir dir("qvn args \xC3\xB6");
  ProcessOptions options = GameOptions(dir);
  options.environment.push_back("QVN_FAKE_GAME_RECORD=" + PathToUtf8(dir / "record.json"));
  options.environment.push_back("Qvn_Unicode=old");
  options.environment.push_back("QVN_UNICODE=J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x8E\xAE");
  options.environment.push_back("QVN_EMPTY=");
  options.arguments.insert(options.arguments.end(),
                           {"C:\\dir with space\\", "a\\\\\"b", "\"", "\\\\server\\share",
                            "tab\there", "line\nbreak", "\xF0\x9F\x8E\xAE", "", "x y\\\\"});
  auto code = RunToEnd(options);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  ASSERT_EQ(*code, 0u);

  auto record = testing::ReadGameRecord(dir / "record.json");
  EXPECT_EQ(record.args, options.arguments);
  EXPECT_EQ(record.Values("QVN_UNICODE"),
            std::vector<std::string>{"J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x8E\xAE"});
  EXPECT_TRUE(record.Values("Qvn_Unicode").empty());
  EXPECT_EQ(record.Values("QVN_EMPTY"), std::vector<std::string>{""});
}

TEST(WindowsBackendTest, StartErrorNamesTheExecutableAndTheSystemReason) {
  TempDir dir("qvn missing \xE2\x82\xAC");
  ProcessOptions options = GameOptions(dir);
  options.executable = dir / "game.exe";
  auto process = Process::Start(options, nullptr);
  ASSERT_FALSE(process.has_value());
  std::string expected_start = "start " + PathToUtf8(options.executable) + ": ";
  const std::string& message = process.error().message();
  EXPECT_TRUE(message.starts_with(expected_start)) << message;
  EXPECT_GT(message.size(), expected_start.size()) << "the system's reason is missing";
  EXPECT_FALSE(message.ends_with("\n")) << message;
}

// The system's own message for a file that is not a program names it through an insert
// ("Bad EXE format for %1." under Wine, "%1 is not a valid Win32 application." on Windows).
TEST(WindowsBackendTest, StartErrorFillsTheInsertOfTheSystemMessage) {
  TempDir dir("qvn not a program \xE2\x82\xAC");
  ProcessOptions options = GameOptions(dir);
  options.executable = dir / "game.exe";
  WriteBytes(options.executable, "this is not a program\n");
  auto process = Process::Start(options, nullptr);
  ASSERT_FALSE(process.has_value());
  const std::string& message = process.error().message();
  const std::string path = PathToUtf8(options.executable);
  EXPECT_TRUE(message.starts_with("start " + path + ": ")) << message;
  EXPECT_EQ(message.find('%'), std::string::npos) << message;
  EXPECT_NE(message.find(path, 6 + path.size()), std::string::npos)
      << "the insert names the program: " << message;
}

TEST(WindowsBackendTest, SystemMessagesNeverShowARawInsert) {
  struct Case {
    unsigned long code;
    std::string subject;
    std::string expected_part;  // what stands where the insert was
  };
  const Case cases[] = {
      {ERROR_BAD_EXE_FORMAT, "C:\\q\\game.exe", "C:\\q\\game.exe"},
      {ERROR_BAD_EXE_FORMAT, "", "he file"},  // "the file", or "The file" opening the sentence
  };
  for (const Case& c : cases) {
    std::string message = WindowsError("start", c.code, c.subject).message();
    EXPECT_TRUE(message.starts_with("start: ")) << message;
    EXPECT_EQ(message.find('%'), std::string::npos) << message;
    EXPECT_NE(message.find(c.expected_part), std::string::npos) << message;
  }
  // A message without an insert is left as it is.
  std::string plain = WindowsError("start", ERROR_FILE_NOT_FOUND, "C:\\q\\game.exe").message();
  EXPECT_EQ(plain.find("game.exe"), std::string::npos) << plain;
}

// Windows allows unpaired surrogates in names; they come back from text unchanged. (Wine cannot
// put such a name on disk, so the conversions are checked here, and the folders that hold such
// names are checked where a name is only text: TEMP below.)
TEST(WindowsBackendTest, PathTextKeepsUnpairedSurrogates) {
  struct Case {
    std::wstring native;
    std::string text;
  };
  const Case cases[] = {
      {L"C:\\versions\\v1.2.0\xD800\\game.exe", "C:\\versions\\v1.2.0\xED\xA0\x80\\game.exe"},
      {L"C:\\\xDC00 launcher\\\xDBFF", "C:\\\xED\xB0\x80 launcher\\\xED\xAF\xBF"},
      {L"C:\\J\x00F6rg \xD83C\xDFAE", "C:\\J\xC3\xB6rg \xF0\x9F\x8E\xAE"},
  };
  for (const Case& c : cases) {
    std::filesystem::path path(c.native);
    EXPECT_EQ(PathToUtf8(path), c.text);
    EXPECT_EQ(PathFromUtf8(c.text).native(), c.native);
  }
}

TEST(WindowsBackendTest, UnpairedSurrogatesInArgumentsEnvironmentAndTempReachTheChild) {
  TempDir dir("qvn surrogates");
  const std::string odd_temp = "C:\\qvn temp \xED\xA0\x80";
  ProcessOptions options = GameOptions(dir);
  options.environment.push_back("QVN_FAKE_GAME_RAW_RECORD=" + PathToUtf8(dir / "raw"));
  options.environment.push_back("QVN_ODD=a\xED\xB0\x80z\xED\xA0\xBC");
  options.environment.push_back("TMP=" + odd_temp);
  options.environment.push_back("TEMP=" + odd_temp);
  options.arguments.insert(options.arguments.end(),
                           {"\xED\xA0\x80", "a \xED\xB0\x80\xED\xAF\xBF b", "\xF0\x9F\x8E\xAE"});
  auto code = RunToEnd(options);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  ASSERT_EQ(*code, 0u);
  auto record = testing::ReadRawGameRecord(dir / "raw");
  EXPECT_EQ(record.args, options.arguments);
  auto odd = std::find(record.env.begin(), record.env.end(), "QVN_ODD=a\xED\xB0\x80z\xED\xA0\xBC");
  EXPECT_NE(odd, record.env.end());

  // The temporary folder is read back from the system as it was set.
  ProcessOptions child = ChildOptions(ExecutablePath().value(), dir.path(),
                                      "report:" + PathToUtf8(dir / "report.txt"));
  child.environment.push_back("TMP=" + odd_temp);
  child.environment.push_back("TEMP=" + odd_temp);
  code = RunToEnd(child);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  ASSERT_EQ(*code, 0u);
  EXPECT_EQ(ReportValue(ReadBytes(dir / "report.txt"), "temp"), odd_temp);
}

TEST(WindowsBackendTest, OpenFileCanBeRenamedAndReplacedWhileRead) {
  TempDir dir("qvn share \xC3\xB6");
  WriteBytes(dir / "game.pck", "0123456789");
  auto reader = FileHandle::OpenForRead(dir / "game.pck");
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  // Staging renames and replaces files that a reader may still hold open.
  std::error_code error;
  std::filesystem::rename(dir / "game.pck", dir / "moved.pck", error);
  EXPECT_FALSE(error) << error.message();
  std::string buffer(3, '\0');
  ASSERT_TRUE(reader->ReadAt(5, std::as_writable_bytes(std::span(buffer))));
  EXPECT_EQ(buffer, "567");
}

TEST(WindowsBackendTest, ReadAtLeavesTheReadPositionAlone) {
  TempDir dir;
  WriteBytes(dir / "f", "abcdefgh");
  auto file = FileHandle::OpenForRead(dir / "f");
  ASSERT_TRUE(file.has_value());
  std::string head(2, '\0');
  ASSERT_EQ(file->Read(std::as_writable_bytes(std::span(head))).value(), 2u);
  std::string tail(3, '\0');
  ASSERT_TRUE(file->ReadAt(5, std::as_writable_bytes(std::span(tail))));
  EXPECT_EQ(tail, "fgh");
  std::string next(2, '\0');
  ASSERT_EQ(file->Read(std::as_writable_bytes(std::span(next))).value(), 2u);
  EXPECT_EQ(next, "cd");
}

TEST(WindowsBackendTest, CreateRefusesAReadOnlyFileNamingIt) {
  TempDir dir("qvn read-only \xE2\x82\xAC");
  std::filesystem::path path = dir / "update-status.txt";
  WriteBytes(path, "kept");
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  auto file = FileHandle::Create(path, 0644);
  if (file && RunningUnderWine()) {
    GTEST_SKIP() << "Wine lets root write a read-only file";
  }
  EXPECT_FALSE(file.has_value());
  if (!file) {
    EXPECT_TRUE(file.error().message().starts_with("create " + PathToUtf8(path) + ": "))
        << file.error().message();
  }
  EXPECT_EQ(ReadBytes(path), "kept");
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsBackendTest, RemoveTreeTakesReadOnlyFilesAndLeavesLinkTargetsAlone) {
  TempDir dir("qvn tree \xE2\x82\xAC");
  std::filesystem::path tree = dir / "qvn-update-check-x";
  std::filesystem::create_directories(tree / "deep");
  WriteBytes(tree / "deep" / "engine.log", "log");
  ASSERT_TRUE(SetFileAttributesW((tree / "deep" / "engine.log").c_str(), FILE_ATTRIBUTE_READONLY));
  std::filesystem::create_directories(dir / "outside");
  WriteBytes(dir / "outside" / "keep", "x");
  bool linked = CreateSymbolicLinkW((tree / "link").c_str(), (dir / "outside").c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY |
                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;

  RemoveTree(tree);
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside" / "keep")) << "linked: " << linked;
}

// Only a smoke run (kGroup) runs in a job of its own; the player's game runs as it would
// started by hand, in whatever job this process is in, if any.
TEST(WindowsBackendTest, OnlyTheGroupScopeRunsInAJob) {
  TempDir dir;
  BOOL self_in_job = FALSE;
  ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &self_in_job));
  for (KillScope scope : {KillScope::kChild, KillScope::kGroup, KillScope::kNever}) {
    ProcessOptions options = ChildOptions(ExecutablePath().value(), dir.path(), "job");
    options.kill_scope = scope;
    auto code = RunToEnd(options);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, scope == KillScope::kGroup || self_in_job ? 1u : 0u)
        << "scope " << static_cast<int>(scope);
  }
}

// A file opened for a check can be read by others, but not written, replaced, renamed or
// deleted until it is closed.
TEST(WindowsBackendTest, CheckedFileCannotChangeWhileOpen) {
  TempDir dir("qvn checked \xC3\xB6");
  WriteBytes(dir / "game.exe", "checked");
  WriteBytes(dir / "other.exe", "unsigned");
  auto checked = FileHandle::OpenRegular(dir / "game.exe");
  ASSERT_TRUE(checked.has_value()) << checked.error().message();

  EXPECT_TRUE(FileHandle::OpenForRead(dir / "game.exe").has_value()) << "readers are welcome";
  EXPECT_FALSE(FileHandle::Create(dir / "game.exe", 0666).has_value());
  std::error_code error;
  std::filesystem::rename(dir / "other.exe", dir / "game.exe", error);
  EXPECT_TRUE(error) << "replaced while open";
  std::filesystem::rename(dir / "game.exe", dir / "moved.exe", error);
  EXPECT_TRUE(error) << "renamed while open";
  EXPECT_FALSE(DeleteFileW((dir / "game.exe").c_str())) << "deleted while open";

  ASSERT_TRUE(checked->Close());
  std::filesystem::rename(dir / "other.exe", dir / "game.exe", error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(ReadBytes(dir / "game.exe"), "unsigned");
}

TEST(WindowsBackendTest, UniqueDirectoryUnderAUnicodeParent) {
  TempDir dir("qvn unique J\xC3\xB6rg");
  auto made = CreateUniqueDirectory(dir.path(), "qvn-update-check-");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  EXPECT_EQ(made->parent_path(), dir.path());
}

}  // namespace
}  // namespace qvn
