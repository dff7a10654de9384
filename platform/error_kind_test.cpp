// Error kinds: the system's codes for "nothing there", "something in the way" and "disk full"
// give their own kinds, every other code kFailed, with the message text unchanged; real calls on
// real files carry the kind up to their callers.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/win_error.h"
#else
#include <cerrno>
#include <cstring>

#include "platform/posix_error.h"
#endif

#include <functional>
#include <string>

#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

// One row of the platform's code table. `code` is a long so that the same struct and test body
// serve Windows codes and errno values; the helpers below cast it back to the type each backend
// takes.
struct CodeCase {
  const char* name;
  long code;
  ErrorKind kind;
};

// Expands to the first two initialisers of a row. The # operator takes the argument before macro
// expansion, so a failure trace shows ENOENT and not its number.
#define QVN_CODE(code) #code, code

#ifdef _WIN32
// Two codes lead to each specific kind; the four kFailed rows pin down that a refusal such as
// access denied or a sharing violation is not reported as a missing or existing entry.
const CodeCase kCodeCases[] = {
    {QVN_CODE(ERROR_FILE_NOT_FOUND), ErrorKind::kNotFound},
    {QVN_CODE(ERROR_PATH_NOT_FOUND), ErrorKind::kNotFound},
    {QVN_CODE(ERROR_FILE_EXISTS), ErrorKind::kAlreadyExists},
    {QVN_CODE(ERROR_ALREADY_EXISTS), ErrorKind::kAlreadyExists},
    {QVN_CODE(ERROR_ACCESS_DENIED), ErrorKind::kFailed},
    {QVN_CODE(ERROR_SHARING_VIOLATION), ErrorKind::kFailed},
    {QVN_CODE(ERROR_INVALID_NAME), ErrorKind::kFailed},
    {QVN_CODE(ERROR_DIR_NOT_EMPTY), ErrorKind::kFailed},
    {QVN_CODE(ERROR_DISK_FULL), ErrorKind::kNoSpace},
    {QVN_CODE(ERROR_HANDLE_DISK_FULL), ErrorKind::kNoSpace},
};

Error ErrorOf(long code) { return WindowsError("open x", static_cast<unsigned long>(code)); }
ErrorKind KindOf(long code) { return WindowsErrorKind(static_cast<unsigned long>(code)); }
// With an empty prefix the message is ": " followed by the system's text, and substr(2) cuts those
// two characters off. This holds only while WindowsError joins its parts with a colon and a space.
std::string SystemText(long code) {
  return WindowsError("", static_cast<unsigned long>(code)).message().substr(2);
}
#else
// ENOTDIR stays kFailed although it also means that a path could not be followed, and EDQUOT
// counts as a full disk just as ENOSPC does. ENOTEMPTY is kFailed too, so the kAlreadyExists
// expected further down for a rename onto a full folder must not depend on this mapping.
const CodeCase kCodeCases[] = {
    {QVN_CODE(ENOENT), ErrorKind::kNotFound}, {QVN_CODE(EEXIST), ErrorKind::kAlreadyExists},
    {QVN_CODE(ENOTDIR), ErrorKind::kFailed},  {QVN_CODE(EISDIR), ErrorKind::kFailed},
    {QVN_CODE(EACCES), ErrorKind::kFailed},   {QVN_CODE(ENOTEMPTY), ErrorKind::kFailed},
    {QVN_CODE(ELOOP), ErrorKind::kFailed},    {QVN_CODE(ENOSPC), ErrorKind::kNoSpace},
    {QVN_CODE(EDQUOT), ErrorKind::kNoSpace},
};

Error ErrorOf(long code) { return PosixError("open x", static_cast<int>(code)); }
ErrorKind KindOf(long code) { return PosixErrorKind(static_cast<int>(code)); }
// The returned std::string copies the text at once, since strerror may reuse its buffer on a later
// call.
std::string SystemText(long code) { return std::strerror(static_cast<int>(code)); }
#endif
#undef QVN_CODE

TEST(ErrorKindTest, SystemCodesGiveTheirKindAndKeepTheirText) {
  for (const CodeCase& c : kCodeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(c.code), c.kind);
    const Error error = ErrorOf(c.code);
    // Checked apart from the bare mapping above, so that an error built without passing its kind
    // on is noticed too.
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), "open x: " + SystemText(c.code));
  }
}

// The first error's kind survives a join (a copy that failed, then its close).
TEST(ErrorKindTest, AJoinKeepsTheFirstKind) {
  const Error missing("open a: gone", ErrorKind::kNotFound);
  // No kind is given, so the constructor's default, kFailed, applies. Joining in both orders shows
  // that position decides and that a specific kind does not win over a general one.
  const Error other("close a: failed");
  EXPECT_EQ(Error::Join(missing, other).kind(), ErrorKind::kNotFound);
  EXPECT_EQ(Error::Join(other, missing).kind(), ErrorKind::kFailed);
}

// Each call as a caller makes it, acting without looking first: what the kind tells it.
TEST(ErrorKindTest, FileSystemCallsReportWhatIsMissingOrInTheWay) {
  TempDir dir;
  WriteBytes(dir / "file", "bytes");
  // "folder" gets a file inside and "empty" stays bare, so the renames can be tried onto both
  // sorts of target.
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "empty");
  WriteBytes(dir / "folder" / "inside", "x");
  const fs::path missing = dir / "missing";
  const fs::path in_missing = dir / "missing" / "file";

  // `call` holds a lambda that captures the local paths by reference, so a row may only run while
  // this test's scope is alive.
  struct Case {
    const char* name;
    std::function<Status()> call;
    ErrorKind kind;
  };
  // Reduces a Result of whatever type to a Status, so that calls returning handles, strings or
  // paths fit one table. A value from an unexpected success is simply destroyed, and the row then
  // fails at the assertion in the loop.
  auto status = [](auto result) -> Status {
    if (!result) return Fail(result.error());
    return {};
  };
  // Every row is expected to fail and to leave the folder as it was, so the rows do not depend on
  // their order. The size limit row reads the five bytes of "file" with a limit of 2, which is a
  // plain kFailed. The rename onto "empty" matters on POSIX, where an ordinary rename would
  // replace an empty folder without an error.
  const Case cases[] = {
      {"open a missing file", [&] { return status(FileHandle::OpenForRead(missing)); },
       ErrorKind::kNotFound},
      {"open in a missing folder", [&] { return status(FileHandle::OpenForRead(in_missing)); },
       ErrorKind::kNotFound},
      {"open a missing file to check it", [&] { return status(FileHandle::OpenRegular(missing)); },
       ErrorKind::kNotFound},
      {"open a folder to check it", [&] { return status(FileHandle::OpenRegular(dir / "folder")); },
       ErrorKind::kFailed},
      {"read a missing file whole", [&] { return status(ReadWholeFile(missing, 100)); },
       ErrorKind::kNotFound},
      {"read a file over the limit", [&] { return status(ReadWholeFile(dir / "file", 2)); },
       ErrorKind::kFailed},
      {"create in a missing folder", [&] { return status(FileHandle::Create(in_missing, 0644)); },
       ErrorKind::kNotFound},
      {"create a new file over a file",
       [&] { return status(FileHandle::CreateNew(dir / "file", 0600)); },
       ErrorKind::kAlreadyExists},
      {"create a new file over a folder",
       [&] { return status(FileHandle::CreateNew(dir / "folder", 0600)); },
       ErrorKind::kAlreadyExists},
      {"open a missing folder", [&] { return status(DirectoryHandle::Open(missing)); },
       ErrorKind::kNotFound},
      {"make a unique folder in a missing one",
       [&] { return status(CreateUniqueDirectory(missing, "x-")); }, ErrorKind::kNotFound},
      {"rename a missing folder", [&] { return RenameDirectoryNoReplace(missing, dir / "to"); },
       ErrorKind::kNotFound},
      {"rename a folder onto an empty one",
       [&] { return RenameDirectoryNoReplace(dir / "folder", dir / "empty"); },
       ErrorKind::kAlreadyExists},
      {"rename a folder onto a full one",
       [&] { return RenameDirectoryNoReplace(dir / "empty", dir / "folder"); },
       ErrorKind::kAlreadyExists},
      {"rename a missing file", [&] { return RenameFileReplacing(missing, dir / "to"); },
       ErrorKind::kNotFound},
      {"flush a missing file", [&] { return SyncFile(missing); }, ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status done = c.call();
    // Must stop the test on a success: error() of a Status that holds no error is undefined.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind) << done.error().message();
  }
  // Nothing was moved by the refused renames.
  EXPECT_EQ(testing::ReadBytes(dir / "folder" / "inside"), "x");
  // Had "folder" been moved onto "empty", "inside" would now be found in here and would be gone
  // from its old path.
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
}

}  // namespace
}  // namespace qvn
