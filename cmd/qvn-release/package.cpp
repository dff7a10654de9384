/*
 * Builds the players' ZIP from a server root. Package settles on a launcher, given or published,
 * then checks the latest release and lists what goes in. AddEntry only registers each entry with
 * libzip; the files are read, compressed and written when the archive is closed, so they must stay
 * unchanged until then. The result grows under a temporary name and takes its real one as the last
 * step that can fail.
 */
#include "cmd/qvn-release/package.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "cmd/qvn-release/compression_choice.h"
#include "cmd/qvn-release/progress.h"
#include "cmd/qvn-release/server_tree.h"
#include "cmd/qvn-release/verify.h"
#include "platform/directory.h"
#include "platform/path_text.h"
#include "update/launcher_release.h"
#include "update/server_layout.h"

namespace qvn::release_tool {
namespace {

namespace fs = std::filesystem;

// Every entry's time: 1 January 2000, 00:00, as a DOS date and time (no time zone involved).
constexpr zip_uint16_t kDosTime = 0;
// A DOS date holds the years since 1980 from bit 9 up, the month from bit 5 and the day below: 20
// * 512 + 32 + 1 = 10273.
constexpr zip_uint16_t kDosDate = ((2000 - 1980) << 9) | (1 << 5) | 1;
// Unix modes in octal, file type included: 04 marks a folder and 010 a regular file. The 755 on
// programs keeps them executable when unpacked on a system that honours modes.
constexpr zip_uint32_t kDirectoryMode = 040755;
constexpr zip_uint32_t kProgramMode = 0100755;
constexpr zip_uint32_t kDataMode = 0100644;

struct Entry {
  std::string name;  // inside the ZIP; a trailing '/' makes a folder
  fs::path source;   // empty for a folder
  zip_uint32_t mode;
};

// Discarding frees the archive without writing it, so an early return from Package before the
// close leaves no partial file.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::string ZipError(zip_t* archive) { return zip_strerror(archive); }

// The state must be the very pair type that Package registers, since the cast cannot check it. A
// fraction of 0.25 with a total of 8000 shows 2000.
void ShowProgress(zip_t*, double fraction, void* state) {
  auto* progress = static_cast<std::pair<Progress*, std::int64_t>*>(state);
  progress->first->Show(static_cast<std::int64_t>(fraction * progress->second));
}

Status AddEntry(zip_t* archive, const Entry& entry) {
  zip_int64_t index;
  if (entry.source.empty()) {
    index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
  } else {
    // From offset 0 to the end of the file, which is what -1 asks for.
    zip_source_t* source = zip_source_file(archive, PathToUtf8(entry.source).c_str(), 0, -1);
    if (source == nullptr) {
      return Fail("cannot read " + PathToUtf8(entry.source) + ": " + ZipError(archive));
    }
    index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // Adding the file hands the source over to the archive, but only on success; after a failure
    // it is still ours to free.
    if (index < 0) zip_source_free(source);
  }
  // Folders have no data and keep this method; a file changes it only when deflating pays.
  zip_int32_t method = ZIP_CM_STORE;
  if (!entry.source.empty()) {
    auto shrinks = DeflateShrinks(entry.source);
    if (!shrinks) return Fail(shrinks.error());
    if (*shrinks) method = ZIP_CM_DEFLATE;
  }
  // The negative index is tested first because the casts after it would turn it into a huge entry
  // number. The mode belongs in the upper 16 bits of the attributes, hence the shift.
  if (index < 0 ||
      zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       entry.mode << 16) != 0 ||
      (!entry.source.empty() &&
       zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0) != 0)) {
    return Fail("cannot add " + entry.name + " to the ZIP: " + ZipError(archive));
  }
  return {};
}

// The launcher.exe that the published launcher.json names, checked as a launcher checks it.
Result<fs::path> PublishedLauncher(const PackageOptions& options) {
  const fs::path latest = update::LauncherManifestFile(options.root);
  auto published = ReadPublishedDocument(latest, [&](std::string_view document) {
    return update::ReadLauncherManifest(document, options.launcher_keys, "launcher.exe",
                                        /*check_expiry=*/false);
  });
  if (!published) return Fail(published.error());
  // Two levels of result: an error above means the document could not be read or accepted, while
  // an empty value means that none was published.
  if (!*published) {
    return Fail("no published launcher release under " + PathToUtf8(options.root) +
                " (no launcher.json): publish one with publish-launcher, or name --launcher");
  }
  const fs::path folder = options.root / update::kLaunchersFolder /
                          PathFromUtf8(update::VersionFolderName((*published)->release.Version));
  // The manifest at the root only names the version. The program itself is checked against the
  // manifest kept in that version's folder, again without regard to expiry.
  if (auto checked =
          Verify({options.launcher_keys, false, folder / update::kKeptManifestName, folder});
      !checked) {
    return Fail(checked.error());
  }
  return folder / "launcher.exe";
}

}  // namespace

Result<std::string> Package(const PackageOptions& options) {
  fs::path launcher = options.launcher;
  // Done before the release is looked at, so a missing or refused launcher ends the run early.
  if (launcher.empty()) {
    auto named = PublishedLauncher(options);
    if (!named) return Fail(named.error());
    launcher = std::move(*named);
  }
  auto published = ReadPublished(options.root, options.key);
  if (!published) return Fail(published.error());
  if (!*published) {
    return Fail("no published release under " + PathToUtf8(options.root) +
                " (no latest.json): publish one first");
  }
  const std::string version = (*published)->release.Version;
  const fs::path release = ReleaseDirectory(options.root, version);
  // The release's own copy of the manifest and its files, checked as a launcher checks them.
  if (auto checked = Verify({options.key, false, release / "manifest.json", release}); !checked) {
    return Fail(checked.error());
  }
  std::error_code error;
  // Matters most for a launcher given by path, which no check has touched so far. With the error
  // argument a missing file gives false and does not throw.
  if (!fs::is_regular_file(launcher, error)) {
    return Fail("the launcher " + PathToUtf8(launcher) + " is not a file");
  }

  const std::string folder = "versions/v" + version + "/";
  std::vector<Entry> entries = {
      {"launcher.exe", launcher, kProgramMode},
      {"versions/", {}, kDirectoryMode},
      {folder, {}, kDirectoryMode},
      {folder + "game.exe", release / "game.exe", kProgramMode},
      {folder + "game.pck", release / "game.pck", kDataMode},
      {folder + "manifest.json", release / "manifest.json", kDataMode},
  };
  // The order is fixed by name, and a folder's name is a prefix of what it holds, so "versions/"
  // comes before "versions/v1.2.3/" and that before its files.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // The size before compression, used both as the progress total and in the summary.
  std::int64_t total = 0;
  for (const Entry& entry : entries) {
    if (!entry.source.empty()) {
      total += static_cast<std::int64_t>(fs::file_size(entry.source, error));
    }
  }

  // Written beside the ZIP under a name of its own, then renamed over it when complete.
  const fs::path partial =
      options.out.parent_path() / ("." + PathToUtf8(options.out.filename()) + ".partial");
  // A file left by an interrupted run would make the exclusive open below fail. For out/game.zip
  // the name is out/.game.zip.partial, in the same folder, so that the rename stays within one
  // file system.
  fs::remove(partial, error);
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(PathToUtf8(partial).c_str(), ZIP_CREATE | ZIP_EXCL, &code));
  if (!archive) {
    zip_error_t zip_error;
    zip_error_init_with_code(&zip_error, code);
    std::string message =
        "cannot create " + PathToUtf8(partial) + ": " + zip_error_strerror(&zip_error);
    zip_error_fini(&zip_error);
    return Fail(message);
  }
  for (const Entry& entry : entries) {
    if (auto added = AddEntry(archive.get(), entry); !added) return Fail(added.error());
  }
  Progress progress("packing " + PathToUtf8(options.out.filename()), total);
  // Lives on the stack together with progress, and both are used by the callback during the close
  // below.
  std::pair<Progress*, std::int64_t> state{&progress, total};
  zip_register_progress_callback_with_state(archive.get(), 0.01, ShowProgress, nullptr, &state);
  // The long step. After a failure the archive is still open, so its error text can be read, and
  // ZipCloser discards it on return.
  if (zip_close(archive.get()) != 0) {
    std::string message =
        "cannot write " + PathToUtf8(options.out) + ": " + ZipError(archive.get());
    fs::remove(partial, error);
    return Fail(message);
  }
  archive.release();  // closed: written and freed
  // On disk before its name is: a power cut must not leave a truncated ZIP under the real name.
  if (auto synced = SyncFile(partial); !synced) {
    fs::remove(partial, error);
    return Fail(synced.error());
  }
  // Replaces an older ZIP of that name in one step; a failure says what the system said.
  if (auto renamed = RenameFileReplacing(partial, options.out); !renamed) {
    fs::remove(partial, error);
    return Fail(renamed.error());
  }
  // The outcome is ignored on purpose: the ZIP already has its real name. A bare file name has no
  // parent path, so the current folder stands in.
  [[maybe_unused]] auto folder_flushed =
      SyncDirectory(options.out.parent_path().empty() ? fs::path(".") : options.out.parent_path());
  return PathToUtf8(options.out) + ": launcher.exe and v" + version + " (" + std::to_string(total) +
         " bytes before compression), checked with the key\n";
}

}  // namespace qvn::release_tool
