// qvn-release, the studio's release tool: the command line and nothing else. Each command's work
// is in its own file; here the words become checked option values, the result goes to standard
// output and a failure to standard error, with the exit code: 0 done, 1 a check failed, 2 the
// command line was wrong.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qvn-release/diff.h"
#include "cmd/qvn-release/journal_report.h"
#include "cmd/qvn-release/keygen.h"
#include "cmd/qvn-release/package.h"
#include "cmd/qvn-release/publish.h"
#include "cmd/qvn-release/publish_launcher.h"
#include "cmd/qvn-release/s3_upload.h"
#include "cmd/qvn-release/verify.h"
#include "platform/entry.h"
#include "platform/path_text.h"
#include "platform/self.h"
#include "update/hex.h"
#include "update/key_list.h"
#include "update/patterns.h"
#include "update/timestamp.h"

namespace {

using namespace qvn;
using namespace qvn::release_tool;

constexpr int kDone = 0;
constexpr int kCheckFailed = 1;
constexpr int kUsage = 2;
// Held in 64 bits so that the product with a day count in Expiry is too: 36500 days make
// 3153600000 seconds, more than a signed 32-bit integer can hold.
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// What the command line said, as text, before its values are checked.
struct Words {
  // Several commands write to the same member, for example key in publish, verify and package.
  // That works because a run accepts exactly one command, so a member holds that command's value
  // or its default. Text options that were left out stay empty, and Expiry and RunPackage test for
  // that.
  std::string out, key, build, root, version, expires, commit, manifest, old_manifest, new_manifest,
      launcher, to, endpoint, region, journal, kind = "release", launcher_key;
  // The numbers start at the values used when their option is left out. The help texts repeat 64
  // and 30 by hand, so a change here needs one there too.
  std::int64_t serial = 0;
  std::int64_t part_mib = 64;
  std::int64_t limit_kib = 0;
  std::int64_t expires_in = 30;
  bool expiry = false;
};

// Returns the exit code, so a caller can print the sentence and leave in one statement. It is for
// words that are wrong in themselves; a failure of the work goes through Report and gives another
// code.
int Usage(const std::string& sentence) {
  std::fprintf(stderr, "qvn-release: %s (see qvn-release --help)\n", sentence.c_str());
  return kUsage;
}

// The last step of every command that got past its option checks. A failure prints nothing to
// standard output, so a script that captures the output cannot mistake an error for a result such
// as a public key.
int Report(const Result<std::string>& result) {
  if (!result) {
    std::fprintf(stderr, "qvn-release: %s\n", result.error().message().c_str());
    return kCheckFailed;
  }
  // No line break is added here, so a command's text has to bring its own, as Keygen's does.
  std::fputs(result->c_str(), stdout);
  return kDone;
}

// Takes --expires when it was given and counts --expires-in days from now otherwise. Each return
// without a time also fills problem, and the return with a time leaves it alone;
// ReleaseFieldsProblem relies on both.
std::optional<update::Timestamp> Expiry(const Words& words, std::string& problem) {
  // Read once, so that the day count and the test against the present use the same moment.
  const update::Timestamp now = update::Now();
  update::Timestamp expires;
  if (!words.expires.empty()) {
    auto parsed = update::ParseTimestamp(words.expires);
    if (!parsed) {
      problem = "--expires " + words.expires + " is not an RFC 3339 date-time";
      return std::nullopt;
    }
    expires = *parsed;
  } else {
    // Tested before the multiplication, which keeps the sum far inside 64 bits. The parser has
    // only made sure that the text is an integer.
    if (words.expires_in < 1 || words.expires_in > 36500) {
      problem = "--expires-in " + std::to_string(words.expires_in) +
                " is not a number of days from 1 to 36500";
      return std::nullopt;
    }
    // With now.seconds at 1000 and the default of 30 days this gives 1000 + 30 * 86400 = 2593000.
    // The second field is zero whatever now holds there.
    expires = {now.seconds + words.expires_in * kSecondsPerDay, 0};
  }
  // A time equal to now is refused as well, since a release must have some life left when it is
  // signed.
  if (expires <= now) {
    problem = "--expires " + update::FormatTimestamp(expires) + " is not in the future";
    return std::nullopt;
  }
  return expires;
}

// The checks that publish and publish-launcher share: an empty text when all hold.
std::string ReleaseFieldsProblem(const Words& words, std::optional<update::Timestamp>& expires) {
  // The first problem found is the only one reported, in the order version, serial, expiry. When
  // the version or serial fails, expires is left as the caller passed it.
  if (!update::versionPattern.Matches(words.version)) {
    return "--version " + words.version + " is not a version X.Y.Z of 1-3, 1-3 and 1-4 digits";
  }
  // Only the lower bound can be judged from the command line. That the serial must be above the
  // published one, as the help says, needs the server root and is no part of this test.
  if (words.serial < 1) {
    return "--serial " + std::to_string(words.serial) + " is not a serial of 1 or more";
  }
  std::string problem;
  // An empty problem after this call means that expires holds a value, so callers may dereference
  // it once they have seen the empty text.
  expires = Expiry(words, problem);
  return problem;
}

// Both publish commands follow the same path: the shared field checks first, so that wrong words
// end with the usage code before any publishing starts, then the work and its report.
int RunPublishLauncher(const Words& words) {
  std::optional<update::Timestamp> expires;
  if (auto problem = ReleaseFieldsProblem(words, expires); !problem.empty()) {
    return Usage(problem);
  }
  // The braces fill the options by position. Neighbours of the same type, such as the three paths,
  // could be swapped and still compile, so keep this order in step with the struct's fields.
  return Report(PublishLauncher({PathFromUtf8(words.key), PathFromUtf8(words.launcher),
                                 PathFromUtf8(words.root), words.version, words.serial, *expires,
                                 words.commit}));
}

// Public keys from the command line: one, or a comma-separated list of up to 4.
std::optional<std::vector<std::uint8_t>> PublicKeys(const std::string& text) {
  // The decoder's own reason is dropped, because each caller writes a sentence that names its
  // option. A list comes back as one flat run of bytes, not as separate keys.
  auto keys = update::DecodeKeyList(text);
  if (!keys) return std::nullopt;
  return std::move(*keys);
}

int RunPublish(const Words& words) {
  std::optional<update::Timestamp> expires;
  if (auto problem = ReleaseFieldsProblem(words, expires); !problem.empty()) {
    return Usage(problem);
  }
  // The second path is the build folder here, where RunPublishLauncher passes the launcher
  // program; the other values come in the same order.
  return Report(
      Publish({PathFromUtf8(words.key), PathFromUtf8(words.build), PathFromUtf8(words.root),
               words.version, words.serial, *expires, words.commit}));
}

int RunVerify(const Words& words) {
  auto key = PublicKeys(words.key);
  if (!key) {
    return Usage("--key " + words.key +
                 " is not a public key of 64 hexadecimal digits, or a list of up to 4");
  }
  // Without --build the last path is made from empty text, since the option is not required.
  return Report(Verify(
      {std::move(*key), words.expiry, PathFromUtf8(words.manifest), PathFromUtf8(words.build)}));
}

int RunPackage(const Words& words) {
  auto key = PublicKeys(words.key);
  if (!key) {
    return Usage("--key " + words.key +
                 " is not a public key of 64 hexadecimal digits, or a list of up to 4");
  }
  // Stays empty when --launcher was given. Package goes by the launcher path, not by these keys,
  // to decide where the launcher comes from.
  std::vector<std::uint8_t> launcher_keys;
  // The parser refuses both launcher options together but accepts neither, so the rule that one is
  // needed is enforced here. The same sentence serves for a missing --launcher-key and for one
  // that does not decode.
  if (words.launcher.empty()) {
    auto keys = PublicKeys(words.launcher_key);
    if (!keys) {
      return Usage(
          "package needs --launcher FILE, or --launcher-key with the launcher keys to "
          "take the launcher that the published launcher.json names");
    }
    launcher_keys = std::move(*keys);
  }
  return Report(Package({std::move(*key), PathFromUtf8(words.root), PathFromUtf8(words.launcher),
                         std::move(launcher_keys), PathFromUtf8(words.out)}));
}

int RunUpload(const Words& words) {
  // S3 takes multipart parts from 5 MiB to 5 GiB, and 5120 MiB is 5 GiB.
  if (words.part_mib < 5 || words.part_mib > 5120) {
    return Usage("--part-mib " + std::to_string(words.part_mib) +
                 " is not a part size of 5 to 5120 MiB");
  }
  // The upper bound also keeps the shift to bytes below in range: 2^40 shifted by 10 is 2^50,
  // which fits a signed 64-bit integer.
  if (words.limit_kib < 0 || words.limit_kib > (std::int64_t{1} << 40)) {
    return Usage("--limit-kib " + std::to_string(words.limit_kib) +
                 " is not a rate of 0 (no limit) to 2^40 KiB/s");
  }
  // Built from the words with the environment as a second source, so an empty endpoint or region
  // can be filled from there. A failure counts as wrong usage.
  auto target = MakeS3Target(words.to, words.endpoint, words.region, ProcessEnvironment);
  if (!target) return Usage(target.error().message());
  // Credentials come from the environment alone and have no option, which keeps them out of the
  // command line. A failure here exits with 1, not 2, because the words themselves were right.
  auto credentials = ReadS3Credentials(ProcessEnvironment);
  if (!credentials) return Report(Fail(credentials.error()));
  target->credentials = std::move(*credentials);
  // MiB and KiB become bytes here: 64 << 20 is 67108864, and a limit of 500 << 10 is 512000. A
  // limit of 0 stays 0 and still means no limit.
  return Report(Upload(
      {PathFromUtf8(words.root), std::move(*target), words.part_mib << 20, words.limit_kib << 10}));
}

}  // namespace

// Works in three stages: declare the commands and bind their options to words, parse, then run the
// one command that was named. The parser keeps references to the members of words, so words must
// stay in place until parsing is over.
int ProgramMain() {
  CLI::App app{
      "The studio's release tool for the Quorvane launcher: signing keys, signed releases laid "
      "out for a static HTTPS server and uploaded to S3, checks of manifests and builds, update "
      "sizes.",
      "qvn-release"};
  app.footer("Exit codes: 0 done, 1 a check failed, 2 wrong usage.");
  // Exactly one command per run. The shared members of Words and the unconditional last return
  // below both depend on this.
  app.require_subcommand(1);
  Words words;

  CLI::App* keygen = app.add_subcommand(
      "keygen",
      "Make an Ed25519 signing key; print its public key (QVN_RELEASE_KEY_HEX, or "
      "QVN_LAUNCHER_KEY_HEX for a launcher key).");
  keygen->add_option("--out", words.out, "Key file to create (mode 0600; never overwritten)")
      ->type_name("KEYFILE")
      ->required();
  // The check makes any other word a parse error. The choice made after parsing treats everything
  // but "launcher" as a release key, so a new kind has to be added in both places.
  keygen
      ->add_option("--kind", words.kind,
                   "release (signs game releases; the default) or launcher (signs launcher "
                   "releases only; keep it offline)")
      ->type_name("KIND")
      ->check(CLI::IsMember({"release", "launcher"}));

  CLI::App* publish = app.add_subcommand(
      "publish",
      "Sign the build in a folder and lay it out under a server root; latest.json "
      "is replaced last.");
  publish->add_option("--key", words.key, "Key file made by keygen")
      ->type_name("KEYFILE")
      ->required();
  publish->add_option("--build", words.build, "Folder holding game.exe and game.pck")
      ->type_name("DIR")
      ->required();
  publish->add_option("--version", words.version, "Release version")
      ->type_name("X.Y.Z")
      ->required();
  publish->add_option("--serial", words.serial, "Serial, above the published one")
      ->type_name("N")
      ->required();
  publish->add_option("--root", words.root, "Server root folder (created if missing)")
      ->type_name("SERVERROOT")
      ->required();
  // The pointer is kept so that --expires-in can name this option as its opposite.
  auto* expires = publish->add_option("--expires", words.expires, "Expiry as an RFC 3339 date-time")
                      ->type_name("RFC3339");
  // Giving both is a parse error; giving neither leaves 30 days in force.
  publish->add_option("--expires-in", words.expires_in, "Expiry in days from now (default 30)")
      ->type_name("DAYS")
      ->excludes(expires);
  publish->add_option("--commit", words.commit, "Source revision to record")->type_name("REV");

  CLI::App* publish_launcher = app.add_subcommand(
      "publish-launcher",
      "Sign a launcher program as a launcher release and lay it out under a server root; "
      "launcher.json is replaced last.");
  publish_launcher
      ->add_option("--key", words.key, "Launcher key file made by keygen --kind launcher")
      ->type_name("KEYFILE")
      ->required();
  // Fills the same member as package's --launcher, but is required here, so RunPublishLauncher
  // needs no test for an empty path.
  publish_launcher
      ->add_option("--launcher", words.launcher, "The program: launcher.exe, or launcher (Linux)")
      ->type_name("FILE")
      ->required();
  publish_launcher->add_option("--version", words.version, "Launcher version")
      ->type_name("X.Y.Z")
      ->required();
  publish_launcher->add_option("--serial", words.serial, "Serial, above the published one")
      ->type_name("N")
      ->required();
  publish_launcher->add_option("--root", words.root, "Server root folder (created if missing)")
      ->type_name("SERVERROOT")
      ->required();
  // Each command needs its own pair of exclusive options, since an exclusion holds between option
  // objects and not between names.
  auto* launcher_expires =
      publish_launcher->add_option("--expires", words.expires, "Expiry as an RFC 3339 date-time")
          ->type_name("RFC3339");
  publish_launcher
      ->add_option("--expires-in", words.expires_in, "Expiry in days from now (default 30)")
      ->type_name("DAYS")
      ->excludes(launcher_expires);
  publish_launcher->add_option("--commit", words.commit, "Source revision to record")
      ->type_name("REV");

  CLI::App* verify = app.add_subcommand(
      "verify", "Check a manifest as a launcher does, and optionally a build folder against it.");
  verify
      ->add_option("--key", words.key,
                   "Public key, 64 hexadecimal digits, or a comma-separated list of up to 4; "
                   "launcher keys for a launcher release")
      ->type_name("HEX")
      ->required();
  // Off by default, so an older release whose expiry has passed can still be checked for its
  // signature and files.
  verify->add_flag("--expiry", words.expiry,
                   "Also refuse an expired release, as the update "
                   "check does");
  verify->add_option("MANIFEST", words.manifest, "Manifest document")->required();
  verify->add_option("--build", words.build, "Folder whose game.exe and game.pck to check")
      ->type_name("DIR");

  CLI::App* diff = app.add_subcommand(
      "diff", "Show what a player on OLD downloads to update to NEW, file by file.");
  // Positional words are taken in the order they are declared: in "diff a.json b.json" the
  // installed release is a.json. Swapping the two declarations would turn the comparison round.
  diff->add_option("OLD_MANIFEST", words.old_manifest, "Manifest of the installed release")
      ->required();
  diff->add_option("NEW_MANIFEST", words.new_manifest, "Manifest of the new release")->required();

  CLI::App* package = app.add_subcommand(
      "package",
      "Write the players' ZIP: the launcher and the latest published release, checked "
      "with the key first.");
  package->add_option("--key", words.key, "Public key, 64 hexadecimal digits")
      ->type_name("HEX")
      ->required();
  package->add_option("--root", words.root, "Server root holding the published release")
      ->type_name("SERVERROOT")
      ->required();
  // Neither launcher option is marked as required, because either will do; RunPackage asks for one
  // when both are missing.
  auto* launcher_file =
      package->add_option("--launcher", words.launcher, "launcher.exe built with that key")
          ->type_name("FILE");
  package
      ->add_option("--launcher-key", words.launcher_key,
                   "Instead of --launcher: the launcher keys; takes the launcher.exe that the "
                   "published launcher.json names, checked with them")
      ->type_name("HEX")
      ->excludes(launcher_file);
  package->add_option("--out", words.out, "The ZIP to write (replaced when complete)")
      ->type_name("ZIP")
      ->required();

  CLI::App* upload = app.add_subcommand(
      "upload",
      "Mirror a server root into an S3 bucket: release and launcher files first, each checked, "
      "then latest.json and launcher.json. Credentials from AWS_ACCESS_KEY_ID, "
      "AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN).");
  upload->add_option("--root", words.root, "Server root that publish and publish-launcher wrote")
      ->type_name("SERVERROOT")
      ->required();
  upload->add_option("--to", words.to, "Bucket and optional key prefix")
      ->type_name("s3://BUCKET[/PREFIX]")
      ->required();
  // The endpoint and region have no check here. They go to MakeS3Target as typed, or empty when
  // left out, and its refusal is shown as a usage error.
  upload
      ->add_option("--endpoint", words.endpoint,
                   "S3 endpoint, https:// (default: AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, or "
                   "AWS's endpoint of the region)")
      ->type_name("URL");
  upload
      ->add_option("--region", words.region,
                   "Region the requests are signed for (default: AWS_REGION, "
                   "AWS_DEFAULT_REGION, or us-east-1)")
      ->type_name("REGION");
  // The range of this number and of --limit-kib is tested in RunUpload, so the parser refuses only
  // what is not an integer.
  upload
      ->add_option("--part-mib", words.part_mib,
                   "Files larger than this go in parts of this size (default 64)")
      ->type_name("MIB");
  upload->add_option("--limit-kib", words.limit_kib, "Upload at most this fast (default: no limit)")
      ->type_name("KIB/S");
  CLI::App* journal = app.add_subcommand(
      "journal",
      "Print a player's launcher.log readably: the last passes first, one line per event, "
      "with totals per pass.");
  journal->add_option("FILE", words.journal, "The journal (launcher.log or launcher.log.1)")
      ->required();

  // Must outlive the parse and stay unchanged until then: argv holds bare pointers into these
  // strings.
  const std::vector<std::string> arguments = Arguments();
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  try {
    // CLI11 takes the first entry as the program's name and starts parsing at the second.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& help) {
    // A request for help reaches us as an exception too, and its type derives from ParseError, so
    // it has to be caught first. The parser prints the help and returns 0.
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    return Usage(error.what());
  }

  // At most one of these tests is true, so their order does not matter.
  if (keygen->parsed()) {
    return Report(Keygen({PathFromUtf8(words.out),
                          words.kind == "launcher" ? KeyKind::kLauncher : KeyKind::kRelease}));
  }
  if (publish->parsed()) return RunPublish(words);
  if (publish_launcher->parsed()) return RunPublishLauncher(words);
  if (verify->parsed()) return RunVerify(words);
  if (package->parsed()) return RunPackage(words);
  if (upload->parsed()) return RunUpload(words);
  if (journal->parsed()) return Report(JournalReport(PathFromUtf8(words.journal)));
  // No test is needed: a successful parse named exactly one command, and diff is the only one
  // left. A new command needs its own test above this line, or it would run as diff with empty
  // paths.
  return Report(Diff({PathFromUtf8(words.old_manifest), PathFromUtf8(words.new_manifest)}));
}
