// qvn-release as a studio runs it: the built program started as a process on real folders, from
// a new key to two published releases, their checks, their refusals, and a diff that agrees
// with what a real staging fetches from nginx.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/crypto.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "platform/signal.h"
#include "tests/support/https_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "update/client.h"
#include "update/download_plan.h"
#include "update/hex.h"
#include "update/integrity.h"
#include "update/manifest.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::RandomBytes;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

// `text` with `length` bytes at `at` replaced by `insert`.
std::string Edit(std::string text, std::size_t at, std::size_t length, const std::string& insert) {
  // Works on its own copy, so the caller's string is unchanged. A length of 0 makes it a plain
  // insertion, and an empty insert makes it a deletion.
  return text.replace(at, length, insert);
}

// Names of everything directly in the folder, hidden entries included, so comparing with an exact
// list also shows that no staging folder or temporary file was left behind.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(testing::PathName(entry.path()));
  }
  // directory_iterator gives entries in no particular order; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// What one run of the tool left: its exit code and both output streams in full.
struct ToolRun {
  // Stays 255 when the process could not be started or waited for, which matches none of the codes
  // 0, 1 and 2 that the tests expect.
  std::uint32_t code = 255;
  std::string out;
  std::string err;

  // Drops one closing line break, then takes what follows the last remaining one: "a\nb\n" gives
  // "b". A text of one line is returned whole, and an empty one stays empty.
  std::string LastErrorLine() const {
    std::string text = err;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }
};

// The "downloads N of M bytes" figure of a plan report.
std::int64_t DownloadedBytes(const std::string& report) {
  // The number is read right after the marker, and stoll stops at the first character that is no
  // digit: "downloads 123456 of 6477447 bytes" gives 123456. Without the marker the result is -1,
  // which no real byte count equals.
  const std::string marker = " downloads ";
  const auto at = report.find(marker);
  if (at == std::string::npos) return -1;
  return std::stoll(report.substr(at + marker.size()));
}

// Gives each test a temporary folder of its own with a key path, a server root and helpers that
// run the tool there. Nothing exists at key_ or root_ at first: the tests create the key with
// Keygen, and publishing fills the root.
class ReleaseToolTest : public ::testing::Test {
 protected:
  // Runs the built tool with `arguments`; its standard output is caught by a shell redirection,
  // its standard error by the process facility.
  ToolRun Tool(const std::vector<std::string>& arguments) {
    // Both names use the same run number, which is raised only on the second line, so the first
    // run writes out-0 and err-0 and later runs never overwrite them.
    const fs::path out = dir_ / ("out-" + std::to_string(runs_));
    const fs::path err = dir_ / ("err-" + std::to_string(runs_++));
    ProcessOptions options;
    options.executable = "/bin/sh";
    // The tool's path arrives as $0 and its arguments as "$@", both quoted, so spaces and other
    // special characters reach the tool untouched. exec replaces the shell with the tool, so the
    // exit code waited for is the tool's own.
    options.arguments = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$QVN_TOOL_OUT\"",
                         PathToUtf8(ExecutablePath().value().parent_path() / "qvn-release")};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = Environment();
    // The output path travels in the environment rather than in the script text, where its
    // characters would need escaping.
    options.environment.push_back("QVN_TOOL_OUT=" + PathToUtf8(out));
    options.working_directory = dir_.path();
    options.standard_error_file = err;
    ToolRun run;
    auto process = Process::Start(options, nullptr);
    EXPECT_TRUE(process) << process.error().message();
    // EXPECT does not end the function, so a failed start has to return here before process is
    // used; the caller sees code 255.
    if (!process) return run;
    run.code = process->Wait(nullptr).value_or(255);
    // Both files are read only after the wait, when the tool has finished writing them.
    run.out = ReadBytes(out);
    run.err = ReadBytes(err);
    return run;
  }

  // A new key file; returns the public key the tool printed.
  std::vector<std::uint8_t> Keygen(const fs::path& key) {
    // Success prints 64 hexadecimal digits and a line break, hence 65 characters. If the digits
    // cannot be decoded the result is empty, so a caller that depends on the key can check for 32
    // bytes.
    ToolRun run = Tool({"keygen", "--out", PathToUtf8(key)});
    EXPECT_EQ(run.code, 0u) << run.err;
    EXPECT_EQ(run.out.size(), 65u) << run.out;
    return update::HexDecode(run.out.substr(0, 64)).value_or(std::vector<std::uint8_t>{});
  }

  // Writes both game files into a folder under the test's own and returns it. Using a name again
  // overwrites the files in that folder.
  fs::path WriteBuild(const std::string& name, const std::string& exe, const std::string& pck) {
    const fs::path build = dir_ / name;
    fs::create_directories(build);
    WriteBytes(build / "game.exe", exe);
    WriteBytes(build / "game.pck", pck);
    return build;
  }

  // Runs publish with the fixture's key and root, read at the time of the call, so a test that
  // assigns another root_ publishes there. Further options such as --commit go at the end through
  // more.
  ToolRun Publish(const fs::path& build, const std::string& version, const std::string& serial,
                  std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {
        "publish", "--key",    PathToUtf8(key_), "--build", PathToUtf8(build), "--version",
        version,   "--serial", serial,           "--root",  PathToUtf8(root_)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Tool(arguments);
  }

  fs::path latest() const { return root_ / "updates" / "friends" / "windows-x64" / "latest.json"; }
  fs::path manifest(const std::string& version) const {
    return root_ / "releases" / ("v" + version) / "manifest.json";
  }

  // The name holds spaces and a letter outside ASCII, so every path the tool is given exercises
  // quoting and UTF-8 handling. It must stay declared before key_ and root_, whose initializers
  // use it.
  TempDir dir_{"qvn release tool J\xC3\xB6rg"};
  fs::path key_ = dir_ / "studio.key";
  fs::path root_ = dir_ / "server root";
  int runs_ = 0;
};

// One story in which each step builds on the one before: the key signs both releases, the second
// release is compared with the first, and verify and diff then read what publish wrote. ASSERT is
// used where later steps would have nothing to work on.
TEST_F(ReleaseToolTest, FromNothingToTwoPublishedReleasesThatVerifyAndDiff) {
  // A key: printed public key, private key file of 64 hex digits and a line break.
  const std::vector<std::uint8_t> key = Keygen(key_);
  ASSERT_EQ(key.size(), 32u);
  const std::string key_text = ReadBytes(key_);
  ASSERT_EQ(key_text.size(), 65u);
  EXPECT_EQ(key_text.back(), '\n');
  // The key file holds the private seed in hexadecimal; deriving the public key from it again
  // proves that the printed key belongs to this file. The seed also signs the expired manifest
  // further down.
  const auto seed = update::HexDecode(key_text.substr(0, 64)).value();
  EXPECT_EQ(update::HexEncode(Ed25519PublicKey(seed).value()), update::HexEncode(key));
  // Exactly mode 0600: an additional permission bit fails as surely as a missing one.
  EXPECT_EQ(fs::status(key_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second keygen at the same path must fail and leave the file byte for byte the same, since
  // overwriting it would lose the key that signs the releases.
  ToolRun again = Tool({"keygen", "--out", PathToUtf8(key_)});
  EXPECT_EQ(again.code, 1u);
  EXPECT_EQ(again.err, "qvn-release: " + PathToUtf8(key_) +
                           " already exists; keygen never overwrites a key file\n");
  EXPECT_EQ(ReadBytes(key_), key_text);

  // Build 1.2.0, published into an empty root.
  const std::string exe = RandomBytes(300000, 1);
  const std::string pck = RandomBytes(6 * 1024 * 1024, 2);
  const fs::path build1 = WriteBuild("build 1.2.0", exe, pck);
  ToolRun first = Publish(build1, "1.2.0", "7", {"--commit", "r120"});
  ASSERT_EQ(first.code, 0u) << first.err;
  // Also shows that no progress line reaches standard error when it is a file rather than a
  // terminal.
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(first.out.starts_with("published v1.2.0 (serial 7, expires ")) << first.out;
  const std::string latest1 = ReadBytes(latest());
  auto release1 = update::ReadManifest(latest1, key, /*check_expiry=*/true);
  ASSERT_TRUE(release1) << release1.error().message();
  EXPECT_EQ(release1->Version, "1.2.0");
  EXPECT_EQ(release1->Serial, 7);
  EXPECT_EQ(release1->Revision, "r120");
  const auto now = update::Now().seconds;
  // Neither expiry option was given, so this pins the tool's default to between 29 and 31 days of
  // 86400 seconds. The wide margin keeps the check independent of how long the run took.
  EXPECT_GT(release1->Expires.seconds, now + 29 * 86400);
  EXPECT_LT(release1->Expires.seconds, now + 31 * 86400);
  // The copy kept in the release folder and latest.json are the same signed bytes, not two
  // documents signed separately.
  EXPECT_EQ(ReadBytes(manifest("1.2.0")), latest1);
  for (const update::File& file : release1->Files) {
    EXPECT_TRUE(update::CheckFile(root_ / "releases" / "v1.2.0" / file.Name, file)) << file.Name;
    EXPECT_FALSE(file.Chunks.empty()) << file.Name;
  }
  // An exact list: a staging folder left under releases would appear here as a second entry.
  EXPECT_EQ(Entries(root_ / "releases"), std::vector<std::string>{"v1.2.0"});
  EXPECT_EQ(Entries(latest().parent_path()), std::vector<std::string>{"latest.json"});

  // The same serial again is refused, and nothing changes.
  const std::string pck2 = Edit(Edit(pck, 4000000, 0, RandomBytes(5000, 3)), 1000000, 100, "");
  const fs::path build2 = WriteBuild("build 1.3.0", exe, pck2);
  // The version is new and the build is valid, so the serial, equal to the published one, is the
  // only reason to refuse.
  ToolRun stale = Publish(build2, "1.3.0", "7");
  EXPECT_EQ(stale.code, 1u);
  EXPECT_EQ(stale.err, "qvn-release: serial 7 is not above serial 7 of the published v1.2.0 in " +
                           PathToUtf8(latest()) + "\n");
  EXPECT_EQ(ReadBytes(latest()), latest1);
  EXPECT_EQ(Entries(root_ / "releases"), std::vector<std::string>{"v1.2.0"});

  // 1.3.0 with serial 8, while a player's view of latest.json is read over and over: it is
  // always one whole signed document, the old or the new.
  std::atomic<bool> published = false;
  // Counted in the reader thread and checked after it has been joined.
  std::atomic<int> reads = 0, torn = 0;
  std::jthread reader([&] {
    while (!published) {
      auto seen = update::ReadManifest(ReadBytes(latest()), key, false);
      // ReadManifest checks the signature over the document, so a missing, empty or half-written
      // file counts as torn, and so does a valid document with a serial other than 7 or 8.
      if (!seen || (seen->Serial != 7 && seen->Serial != 8)) ++torn;
      ++reads;
    }
  });
  ToolRun second = Publish(build2, "1.3.0", "8");
  // Set before the next ASSERT: a failed ASSERT returns from the test, and jthread's destructor
  // would then wait for a loop that never sees the flag.
  published = true;
  reader.join();
  ASSERT_EQ(second.code, 0u) << second.err;
  // Without at least one read, a torn count of 0 would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
  auto release2 = update::ReadManifest(ReadBytes(latest()), key, true);
  ASSERT_TRUE(release2) << release2.error().message();
  EXPECT_EQ(release2->Serial, 8);
  EXPECT_EQ(Entries(root_ / "releases"), (std::vector<std::string>{"v1.2.0", "v1.3.0"}));

  // verify: the new build against the new manifest, then three failures, each ending with the
  // library's own text.
  const std::string key_hex = update::HexEncode(key);
  ToolRun good = Tool({"verify", "--key", key_hex, "--expiry", PathToUtf8(latest()), "--build",
                       PathToUtf8(build2)});
  EXPECT_EQ(good.code, 0u) << good.err;
  EXPECT_EQ(good.err, "");
  // Success is reported in exactly one line.
  EXPECT_EQ(std::count(good.out.begin(), good.out.end(), '\n'), 1) << good.out;
  EXPECT_NE(good.out.find("v1.3.0, serial 8"), std::string::npos) << good.out;

  // Both builds share the same game.exe, so the manifest of 1.2.0 accepts that file and the
  // failure must name game.pck.
  ToolRun wrong_build = Tool(
      {"verify", "--key", key_hex, PathToUtf8(manifest("1.2.0")), "--build", PathToUtf8(build2)});
  EXPECT_EQ(wrong_build.code, 1u);
  EXPECT_EQ(wrong_build.LastErrorLine(), "game.pck failed its length or hash check");
  EXPECT_NE(wrong_build.err.find(PathToUtf8(build2)), std::string::npos) << wrong_build.err;

  std::vector<std::uint8_t> other = key;
  // One flipped bit in the last byte keeps the key at 32 bytes, so the command line accepts it and
  // the signature check is what fails.
  other[31] ^= 0x40;
  ToolRun wrong_key = Tool({"verify", "--key", update::HexEncode(other), PathToUtf8(latest())});
  EXPECT_EQ(wrong_key.code, 1u);
  EXPECT_EQ(wrong_key.LastErrorLine(), "release signature verification failed");

  // Signed again with the real seed, so the signature is good and the date is the only thing
  // wrong.
  update::Release expired = *release2;
  expired.Expires = update::ParseTimestamp("2020-01-01T00:00:00Z").value();
  WriteBytes(dir_ / "expired.json", testing::SignedManifest(expired, seed));
  ToolRun old = Tool({"verify", "--key", key_hex, "--expiry", PathToUtf8(dir_ / "expired.json")});
  EXPECT_EQ(old.code, 1u);
  EXPECT_EQ(old.LastErrorLine(), "remote release metadata expired");
  // The same file passes when --expiry is left out, which shows that the option alone turns the
  // check on.
  EXPECT_EQ(Tool({"verify", "--key", key_hex, PathToUtf8(dir_ / "expired.json")}).code, 0u)
      << "installed builds are not checked for expiry";

  // diff: the same plan publish showed, and the library's prediction for these releases.
  ToolRun diff = Tool({"diff", PathToUtf8(manifest("1.2.0")), PathToUtf8(manifest("1.3.0"))});
  ASSERT_EQ(diff.code, 0u) << diff.err;
  // Publish prints its summary and file lines before the plan, so only the end of its output can
  // equal what diff prints.
  EXPECT_TRUE(second.out.ends_with(diff.out)) << second.out << "\n" << diff.out;
  const update::DownloadPlan plan = update::PlanDownload(*release1, *release2);
  EXPECT_EQ(DownloadedBytes(diff.out), plan.fetched_bytes());
  // game.exe is the same in both builds and is copied from the installed release; the edited
  // game.pck is rebuilt from old chunks and downloaded ones.
  EXPECT_EQ(plan.files[0].strategy, update::Strategy::kCopy);
  EXPECT_EQ(plan.files[1].strategy, update::Strategy::kRebuild);
  // The 5000 inserted random bytes are not in the old pack, and they arrive in whole chunks
  // together with neighbouring bytes, so the download must exceed 5000. The upper bound is about a
  // sixth of the 6 MiB pack.
  EXPECT_GT(plan.fetched_bytes(), 5000);
  EXPECT_LT(plan.fetched_bytes(), 1024 * 1024) << "two edits cost a few chunks, not the file";
}

// Publishes one good release, then runs a table of bad command lines against it. Every case must
// fail with its own code and message and leave the tree exactly as the first publish made it.
TEST_F(ReleaseToolTest, PublishRefusesAndLeavesThePublishedTreeAsItWas) {
  const std::vector<std::uint8_t> key = Keygen(key_);
  const fs::path build = WriteBuild("build", RandomBytes(1000, 4), RandomBytes(2000, 5));
  ASSERT_EQ(Publish(build, "1.2.0", "7").code, 0u);
  const std::string published = ReadBytes(latest());

  // WriteBuild writes both files, so the one that should be missing is removed afterwards.
  const fs::path no_pck = WriteBuild("no pck", "exe", "pck");
  fs::remove(no_pck / "game.pck");
  const fs::path empty_exe = WriteBuild("empty exe", "", "pck");
  const fs::path huge_pck = WriteBuild("huge pck", "exe", "");
  // One byte over the limit of 2147483648, the smallest size that must be refused.
  fs::resize_file(huge_pck / "game.pck", 2147483649u);  // sparse: no space, no time
  // A valid key that did not sign the published release, for the case where latest.json does not
  // verify.
  const fs::path other_key = dir_ / "other.key";
  Keygen(other_key);
  // The same key as key_ but with mode 0644, so only the permissions can be the reason for
  // refusing it.
  const fs::path readable_key = dir_ / "readable.key";
  fs::copy_file(key_, readable_key);
  fs::permissions(readable_key, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
  const std::string p = PathToUtf8(dir_.path()) + "/";

  // An empty error stands for a message whose wording is not pinned; such a case must still print
  // exactly one line.
  struct Case {
    std::vector<std::string> arguments;
    std::uint32_t code;
    std::string error;  // the whole of standard error
  };
  // Only builds the arguments and runs nothing. Unlike the fixture's Publish it takes the key as
  // well, so a case can spoil any one part and keep the others valid.
  auto publish = [&](std::string key, std::string folder, std::string version, std::string serial,
                     std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {
        "publish", "--key",    key,    "--build", folder,           "--version",
        version,   "--serial", serial, "--root",  PathToUtf8(root_)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  };
  const std::string k = PathToUtf8(key_), b = PathToUtf8(build);
  const std::string see_help = " (see qvn-release --help)\n";
  // Code 2 goes with a command line that is wrong in itself, and those messages end by pointing to
  // --help. Code 1 goes with a well-formed command refused for what is on disk. Apart from the
  // deliberate fault, the cases use 1.3.0 and serial 8, which would be accepted.
  const std::vector<Case> cases = {
      {publish(k, b, "1.3", "8"), 2,
       "qvn-release: --version 1.3 is not a version X.Y.Z of 1-3, 1-3 and 1-4 digits" + see_help},
      {publish(k, b, "v1.3.0", "8"), 2,
       "qvn-release: --version v1.3.0 is not a version X.Y.Z of 1-3, 1-3 and 1-4 digits" +
           see_help},
      {publish(k, b, "1.3.0", "0"), 2,
       "qvn-release: --serial 0 is not a serial of 1 or more" + see_help},
      {publish(k, b, "1.3.0", "7"), 1,
       "qvn-release: serial 7 is not above serial 7 of the published v1.2.0 in " +
           PathToUtf8(latest()) + "\n"},
      {publish(k, b, "1.2.0", "8"), 1,
       "qvn-release: " + PathToUtf8(root_ / "releases" / "v1.2.0") +
           " already exists: every release needs a version of its own\n"},
      {publish(k, b, "1.3.0", "8", {"--expires", "2020-01-01T00:00:00Z"}), 2,
       "qvn-release: --expires 2020-01-01T00:00:00Z is not in the future" + see_help},
      {publish(k, b, "1.3.0", "8", {"--expires", "next week"}), 2,
       "qvn-release: --expires next week is not an RFC 3339 date-time" + see_help},
      {publish(k, b, "1.3.0", "8", {"--expires-in", "0"}), 2,
       "qvn-release: --expires-in 0 is not a number of days from 1 to 36500" + see_help},
      {publish(k, b, "1.3.0", "8", {"--expires-in", "3", "--expires", "2099-01-01T00:00:00Z"}), 2,
       ""},
      {publish(PathToUtf8(readable_key), b, "1.3.0", "8"), 1,
       "qvn-release: key file " + PathToUtf8(readable_key) +
           " can be read by other users; make it private with chmod 600\n"},
      {publish(p + "absent.key", b, "1.3.0", "8"), 1,
       "qvn-release: cannot read key file " + p + "absent.key: stat " + p +
           "absent.key: No such file or directory\n"},
      {publish(PathToUtf8(other_key), b, "1.3.0", "8"), 1,
       "qvn-release: the published manifest " + PathToUtf8(latest()) +
           " does not verify with this key:\nrelease signature verification failed\n"},
      {publish(k, PathToUtf8(no_pck), "1.3.0", "8"), 1,
       "qvn-release: cannot read build file " + PathToUtf8(no_pck / "game.pck") + ": stat " +
           PathToUtf8(no_pck / "game.pck") + ": No such file or directory\n"},
      {publish(k, PathToUtf8(empty_exe), "1.3.0", "8"), 1,
       "qvn-release: build file " + PathToUtf8(empty_exe / "game.exe") + " is empty\n"},
      {publish(k, PathToUtf8(huge_pck), "1.3.0", "8"), 1,
       "qvn-release: build file " + PathToUtf8(huge_pck / "game.pck") +
           " is 2147483649 bytes, over the 2147483648-byte limit of a release file\n"},
      {{"publish", "--key", k, "--build", b, "--version", "1.3.0", "--serial", "8"},
       2,
       "qvn-release: --root is required" + see_help},
      {{"publish", "--serial", "eight"}, 2, ""},
      {{"publish", "--colour", "red"}, 2, ""},
      {{}, 2, "qvn-release: A subcommand is required" + see_help},
  };
  // The cases share one tree, so the checks at the end of each pass also guarantee that the next
  // case starts from the same published release.
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.arguments) line += word + " ";
    SCOPED_TRACE(line);
    ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.code, c.code) << run.err;
    // A refusal writes nothing to standard output, so a script reading it cannot mistake an error
    // for a summary.
    EXPECT_EQ(run.out, "");
    if (!c.error.empty()) {
      EXPECT_EQ(run.err, c.error);
    } else {
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // The first check compares contents; the two listings catch a new release folder, a forgotten
    // staging folder or a temporary file beside latest.json.
    EXPECT_EQ(ReadBytes(latest()), published);
    EXPECT_EQ(Entries(root_ / "releases"), std::vector<std::string>{"v1.2.0"});
    EXPECT_EQ(Entries(latest().parent_path()), std::vector<std::string>{"latest.json"});
  }
}

TEST_F(ReleaseToolTest, VerifyAndDiffRefuseWhatTheyCannotRead) {
  // Well-formed as a public key, so the command line accepts it and the run gets as far as reading
  // the manifest.
  const std::string key_hex(64, 'a');
  const std::string absent = PathToUtf8(dir_ / "absent.json");
  // Valid JSON whose payload has the wrong type. The file can be read, so whatever fails
  // afterwards is about its contents.
  WriteBytes(dir_ / "not a manifest.json", "{\"payload\": 5}");
  const std::string junk = PathToUtf8(dir_ / "not a manifest.json");
  struct Case {
    std::vector<std::string> arguments;
    std::uint32_t code;
    std::string last_line;
  };
  // The same junk file fails differently in the two commands: verify reports it as a failed
  // signature, while diff, which is given no key, reports the JSON error.
  for (const Case& c : std::vector<Case>{
           {{"verify", "--key", "abc", absent},
            2,
            "qvn-release: --key abc is not a public key of 64 hexadecimal digits, or a list of up "
            "to 4 (see qvn-release --help)"},
           {{"verify", absent}, 2, "qvn-release: --key is required (see qvn-release --help)"},
           {{"verify", "--key", key_hex, absent},
            1,
            "qvn-release: cannot read manifest " + absent + ": open " + absent +
                ": No such file or directory"},
           {{"verify", "--key", key_hex, junk}, 1, "release signature verification failed"},
           {{"diff", junk, junk}, 1, "json: \"payload\" is not a string"},
           {{"diff", absent}, 2, "qvn-release: NEW_MANIFEST is required (see qvn-release --help)"},
       }) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out, "");
    // For a JSON error only the prefix is compared, so the rest of the parser's wording is free to
    // differ.
    if (c.last_line.starts_with("json: ")) {
      EXPECT_TRUE(run.LastErrorLine().starts_with("json: ")) << run.err;
    } else {
      EXPECT_EQ(run.LastErrorLine(), c.last_line) << run.err;
    }
  }
}

// Asking for help is a success: it exits with 0 and prints to standard output, leaving standard
// error empty. The top-level help must also name each of these commands.
TEST_F(ReleaseToolTest, EveryCommandHasHelp) {
  for (const std::string command : {"keygen", "publish", "publish-launcher", "verify", "diff"}) {
    ToolRun run = Tool({command, "--help"});
    EXPECT_EQ(run.code, 0u) << command;
    EXPECT_NE(run.out.find("Usage: qvn-release " + command), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  ToolRun top = Tool({"--help"});
  EXPECT_EQ(top.code, 0u);
  for (const char* command : {"keygen", "publish", "publish-launcher", "verify", "diff"}) {
    EXPECT_NE(top.out.find(command), std::string::npos) << command;
  }
}

// Two releases published by the tool into a folder that nginx serves: a real staging of the
// second from the first's files fetches exactly what diff says, by as many ranges as it says.
TEST_F(ReleaseToolTest, DiffAgreesWithWhatARealStagingFetchesFromNginx) {
  // nginx's configuration takes these paths unquoted: folders without spaces.
  TempDir served("qvn-release-served");
  // The fixture's Publish, latest and manifest follow root_, so from here they work in the folder
  // nginx serves. The key and the builds stay in dir_, outside what is served.
  root_ = served / "root";
  auto pki = testing::TestPki::Create(served / "pki");
  ASSERT_TRUE(pki) << pki.error().message();
  fs::create_directories(root_);
  auto nginx = testing::NginxServer::Start(pki->localhost(), root_);
  ASSERT_TRUE(nginx) << nginx.error().message();
  HttpSettings settings;
  settings.request_timeout = 30s;
  // The server's certificate comes from the test's own authority, which the client has to be told
  // to accept.
  settings.ca_file = PathToUtf8(pki->ca_file());
  auto http = HttpClient::Create(settings);
  ASSERT_TRUE(http) << http.error().message();
  update::Client client{(*nginx)->base_url(), std::move(*http)};

  const std::vector<std::uint8_t> key = Keygen(key_);
  const std::string exe = RandomBytes(2 * 1024 * 1024, 6);
  const std::string pck = RandomBytes(12 * 1024 * 1024, 7);
  // A new exe and a pack with a part inserted, a part deleted and a part overwritten.
  const std::string exe2 = Edit(exe, 1500000, 10, "patched");
  // Edited from the back to the front, so all three offsets count in the original pack. The length
  // goes from 12582912 to 12649912: 70000 bytes more, 3000 fewer, and 4096 overwritten in place.
  const std::string pck2 =
      Edit(Edit(Edit(pck, 9000000, 0, RandomBytes(70000, 8)), 5000000, 3000, ""), 1000000, 4096,
           RandomBytes(4096, 9));
  ASSERT_EQ(Publish(WriteBuild("old", exe, pck), "1.2.0", "7").code, 0u);
  ASSERT_EQ(Publish(WriteBuild("new", exe2, pck2), "1.3.0", "8").code, 0u);
  ToolRun diff = Tool({"diff", PathToUtf8(manifest("1.2.0")), PathToUtf8(manifest("1.3.0"))});
  ASSERT_EQ(diff.code, 0u) << diff.err;
  // Taken from the text the tool printed, so the staging below is compared with what a person
  // running diff would read.
  const std::int64_t predicted = DownloadedBytes(diff.out);

  // The installed release is read without an expiry check and the one to be fetched with it.
  auto current = update::ReadManifest(ReadBytes(manifest("1.2.0")), key, false);
  auto next = update::ReadManifest(ReadBytes(manifest("1.3.0")), key, true);
  ASSERT_TRUE(current && next);
  const update::DownloadPlan plan = update::PlanDownload(*current, *next);
  std::size_t ranges_predicted = 0;
  for (const auto& file : plan.files) {
    // Both files were edited, so neither can be copied whole, and the edits are small enough that
    // neither is worth downloading whole. Each fetched chunk stands for one range request, so the
    // sum is the number of requests to expect.
    EXPECT_EQ(file.strategy, update::Strategy::kRebuild) << file.name;
    ranges_predicted += file.fetched_chunks;
  }

  const fs::path staging = dir_ / "staging";
  fs::create_directories(staging);
  Signal signal(60s);
  // Builds the new release in staging from the files of 1.2.0 on disk and the ranges fetched from
  // nginx.
  update::Staged staged =
      client.Stage(signal, root_ / "releases" / "v1.2.0", staging, *current, *next);
  ASSERT_TRUE(staged.status) << staged.status.error().message();
  // The count of the real transfer must equal the printed figure exactly, not approximately.
  EXPECT_EQ(staged.count, predicted) << diff.out;
  // Compared with the bytes of the original build, so the result does not rest on the manifest's
  // own hashes.
  EXPECT_EQ(ReadBytes(staging / "game.pck"), pck2);
  EXPECT_EQ(ReadBytes(staging / "game.exe"), exe2);

  const auto requests = (*nginx)->Requests(ranges_predicted);
  std::size_t ranges = 0;
  for (const auto& request : requests) ranges += request.range ? 1 : 0;
  // Both the requests with a range and all requests together must equal the prediction, so a
  // single request without a range would break the second check.
  EXPECT_EQ(ranges, ranges_predicted);
  EXPECT_EQ(requests.size(), ranges_predicted) << "no whole download";
  // The two files together hold about 14 MiB; an update that fetched most of them would still
  // agree with its prediction but fail here.
  EXPECT_LT(predicted, 1024 * 1024) << diff.out;
}

// A launcher key and a release key side by side: each command signs only with its own kind, a
// launcher release is published, refused as the game's publish refuses, verified, and put into
// the players' ZIP.
TEST_F(ReleaseToolTest, LauncherReleasesAreSignedOnlyWithALauncherKey) {
  const std::vector<std::uint8_t> release_key = Keygen(key_);
  const fs::path launcher_key_file = dir_ / "launcher.key";
  // Run directly because the Keygen helper passes no --kind, which gives a release key. The
  // printed form is the same: 64 digits and a line break.
  ToolRun made = Tool({"keygen", "--kind", "launcher", "--out", PathToUtf8(launcher_key_file)});
  ASSERT_EQ(made.code, 0u) << made.err;
  const std::string launcher_key_hex = made.out.substr(0, 64);
  // rfind with position 0 only tests the start of the text. The kind stands in the key file
  // itself, which is how each command can refuse the other's key.
  EXPECT_EQ(ReadBytes(launcher_key_file).rfind("launcher:", 0), 0u);
  // An unknown kind is an error of the command line, hence code 2 rather than 1.
  EXPECT_EQ(Tool({"keygen", "--kind", "content", "--out", PathToUtf8(dir_ / "x.key")}).code, 2u);

  const fs::path program_folder = dir_ / "dist";
  fs::create_directories(program_folder);
  const std::string program = RandomBytes(300000, 5);
  WriteBytes(program_folder / "launcher.exe", program);
  // Takes the key as a parameter, so the same helper serves the run with the wrong kind of key and
  // the good ones.
  auto publish_launcher = [&](const fs::path& key, const std::string& version,
                              const std::string& serial, const fs::path& file) {
    return Tool({"publish-launcher", "--key", PathToUtf8(key), "--launcher", PathToUtf8(file),
                 "--version", version, "--serial", serial, "--root", PathToUtf8(root_)});
  };

  // The wrong kind of key, each way round.
  ToolRun with_release_key = publish_launcher(key_, "1.4.0", "3", program_folder / "launcher.exe");
  EXPECT_EQ(with_release_key.code, 1u);
  EXPECT_NE(
      with_release_key.err.find("is a release key, and this command signs with a launcher key"),
      std::string::npos)
      << with_release_key.err;
  // A valid build, used here for the refusal and again at the end, where the ZIP needs a published
  // game release.
  const fs::path build = WriteBuild("build", RandomBytes(1000, 1), RandomBytes(5000, 2));
  ToolRun game_with_launcher_key =
      Tool({"publish", "--key", PathToUtf8(launcher_key_file), "--build", PathToUtf8(build),
            "--version", "1.0.0", "--serial", "1", "--root", PathToUtf8(root_)});
  EXPECT_EQ(game_with_launcher_key.code, 1u);
  EXPECT_NE(game_with_launcher_key.err.find(
                "is a launcher key, and this command signs with a release key"),
            std::string::npos)
      << game_with_launcher_key.err;
  // The refused run must not have used up version 1.4.0, which is published next.
  EXPECT_FALSE(fs::exists(root_ / "launchers" / "v1.4.0"));

  // Published: the program and its manifest in launchers/v1.4.0, launcher.json beside latest.json.
  ToolRun published =
      publish_launcher(launcher_key_file, "1.4.0", "3", program_folder / "launcher.exe");
  ASSERT_EQ(published.code, 0u) << published.err;
  const fs::path folder = root_ / "launchers" / "v1.4.0";
  // Exactly the program and its manifest, with nothing left over from staging.
  EXPECT_EQ(Entries(folder), (std::vector<std::string>{"launcher.exe", "manifest.json"}));
  EXPECT_EQ(ReadBytes(folder / "launcher.exe"), program);
  const fs::path launcher_json = root_ / "updates" / "friends" / "windows-x64" / "launcher.json";
  EXPECT_EQ(ReadBytes(launcher_json), ReadBytes(folder / "manifest.json"));

  // Verify tells the kinds apart and checks the program; the release key does not verify it.
  ToolRun verified = Tool({"verify", "--key", launcher_key_hex, "--expiry",
                           PathToUtf8(launcher_json), "--build", PathToUtf8(folder)});
  EXPECT_EQ(verified.code, 0u) << verified.err;
  EXPECT_NE(verified.out.find("launcher v1.4.0, serial 3"), std::string::npos) << verified.out;
  ToolRun wrong =
      Tool({"verify", "--key", update::HexEncode(release_key), PathToUtf8(launcher_json)});
  EXPECT_EQ(wrong.code, 1u);
  EXPECT_EQ(wrong.LastErrorLine(), "release signature verification failed");
  // A comma separates several accepted keys. The release key comes first and does not match, so
  // this passes only if the later key is tried too.
  ToolRun listed = Tool({"verify", "--key", update::HexEncode(release_key) + "," + launcher_key_hex,
                         PathToUtf8(launcher_json)});
  EXPECT_EQ(listed.code, 0u) << listed.err;

  // Refusals leave the published launcher as it was: a serial not above, a version taken, a
  // file of another name.
  const std::string before = ReadBytes(launcher_json);
  // Different bytes from the published program, so a run that wrongly went through would show in
  // launcher.json. game.exe has an acceptable size, leaving its name as the only fault.
  WriteBytes(program_folder / "launcher.exe", RandomBytes(1000, 6));
  WriteBytes(program_folder / "game.exe", RandomBytes(1000, 6));
  // Each entry has one fault: 1.5.0 is a free version but 3 is the published serial, 4 is high
  // enough but 1.4.0 is taken, and the last has both right but the wrong file name.
  struct Refusal {
    std::string version, serial;
    fs::path file;
    std::string says;
  } refusals[] = {
      {"1.5.0", "3", program_folder / "launcher.exe", "serial 3 is not above serial 3"},
      {"1.4.0", "4", program_folder / "launcher.exe", "already exists"},
      {"1.5.0", "4", program_folder / "game.exe", "must be named launcher.exe"},
  };
  for (const Refusal& r : refusals) {
    ToolRun run = publish_launcher(launcher_key_file, r.version, r.serial, r.file);
    EXPECT_EQ(run.code, 1u) << r.says;
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
  }
  // Checked once after all three runs: none of them may have replaced the document or left a
  // folder, staging included, under launchers.
  EXPECT_EQ(ReadBytes(launcher_json), before);
  EXPECT_EQ(Entries(root_ / "launchers"), (std::vector<std::string>{"v1.4.0"}));

  // The players' ZIP takes the published launcher, checked with the launcher key.
  ASSERT_EQ(Publish(build, "1.0.0", "1").code, 0u);
  const fs::path zip = dir_ / "players.zip";
  ToolRun packed =
      Tool({"package", "--key", update::HexEncode(release_key), "--root", PathToUtf8(root_),
            "--launcher-key", launcher_key_hex, "--out", PathToUtf8(zip)});
  EXPECT_EQ(packed.code, 0u) << packed.err;
  EXPECT_TRUE(fs::exists(zip));
  // The release key is given in place of the launcher key, so the published launcher does not
  // verify. No ZIP may remain at the requested path.
  ToolRun unchecked = Tool({"package", "--key", update::HexEncode(release_key), "--root",
                            PathToUtf8(root_), "--launcher-key", update::HexEncode(release_key),
                            "--out", PathToUtf8(dir_ / "other.zip")});
  EXPECT_EQ(unchecked.code, 1u);
  EXPECT_FALSE(fs::exists(dir_ / "other.zip"));
  // One byte is added to the published program while its manifest stays as signed: 300001 bytes
  // against the 300000 listed. Packaging has to check the file itself, not just the manifest's
  // signature.
  WriteBytes(folder / "launcher.exe", program + "x");
  ToolRun damaged =
      Tool({"package", "--key", update::HexEncode(release_key), "--root", PathToUtf8(root_),
            "--launcher-key", launcher_key_hex, "--out", PathToUtf8(dir_ / "damaged.zip")});
  EXPECT_EQ(damaged.code, 1u);
  EXPECT_EQ(damaged.LastErrorLine(), "launcher.exe failed its length or hash check");
}

}  // namespace
}  // namespace qvn
