// The switch to a new launcher at a start. Every file appears by one rename of a complete,
// flushed file, so whatever step a kill or power cut interrupts, the main name holds the old
// program or the new one, whole (README: "The launcher updates itself").
#include <thread>

#include "cmd/launcher/open_build.h"
#include "cmd/launcher/self_update.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "update/launcher_release.h"
#include "update/manifest.h"

namespace qvn::launcher {
namespace {

// The release waiting beside, verified, its program opened and checked; nullopt, with the
// waiting files removed, for anything that is not a newer launcher to switch to.
struct Waiting {
  update::Release release;
  OpenBuild program;
};

std::optional<Waiting> VerifiedWaiting(const LauncherFiles& files, const LauncherIdentity& self,
                                       bool running_is_next) {
  auto document = ReadWholeFile(files.next_manifest, update::kMaxManifestBytes + 1);
  if (!document) return std::nullopt;
  auto release = update::ReadLauncherManifest(*document, self.launcher_keys, self.release_file,
                                              /*check_expiry=*/false);
  // The waiting launcher itself finds its own serial there; any other finds a newer one.
  const bool wanted =
      release && (running_is_next ? release->Serial == self.serial
                                  : release->Serial > self.serial &&
                                        release->Serial !=
                                            RefusedSerial(files.main.parent_path() / "versions"));
  if (wanted) {
    update::Release on_disk = *release;
    on_disk.Files[0].Name = PathToUtf8(files.next.filename());
    auto program = OpenAndCheck(files.main.parent_path(), on_disk, nullptr, on_disk.Files[0].Name);
    if (program) return Waiting{std::move(*release), std::move(*program)};
  }
  if (!running_is_next) {
    std::error_code ignored;
    std::filesystem::remove(files.next, ignored);
    std::filesystem::remove(files.next_manifest, ignored);
  }
  return std::nullopt;
}

// A flushed copy of `from` at `to`, written beside and renamed into place.
Status CopyWhole(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto source = FileHandle::OpenRegular(from);
  if (!source) return Fail(source.error());
  const std::filesystem::path partial =
      to.parent_path() / PathFromUtf8("." + PathToUtf8(to.filename()) + ".partial");
  auto copy = FileHandle::Create(partial, 0755);
  if (!copy) return Fail(copy.error());
  std::vector<std::byte> buffer(1 << 20);
  while (true) {
    auto read = source->Read(buffer);
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    if (auto written = copy->Write(std::span(buffer).first(*read)); !written) return written;
  }
  if (auto synced = copy->Sync(); !synced) return synced;
  if (auto closed = copy->Close(); !closed) return closed;
  return RenameFileReplacing(partial, to);
}

// The previous program kept, then the new one renamed over the main name in one step.
Status MoveIntoPlace(const LauncherFiles& files) {
  if (auto kept = CopyWhole(files.main, files.previous); !kept) return kept;
  // The player's shortcut must start whatever stands at the main name (POSIX: execute bits).
  auto program = FileHandle::OpenRegular(files.next);
  if (!program) return Fail(program.error());
  if (auto executable = program->AllowExecute(); !executable) return executable;
  { FileHandle closing = std::move(*program); }
  if (auto moved = RenameFileReplacing(files.next, files.main); !moved) return moved;
  std::error_code ignored;
  std::filesystem::remove(files.next_manifest, ignored);
  return SyncDirectory(files.main.parent_path());
}

}  // namespace

bool switchLauncher(const std::filesystem::path& running, const LauncherIdentity& self,
                    const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, bool* keep_previous) {
  *keep_previous = false;
  if (self.launcher_keys.empty()) return false;
  if (auto main = MainOfWaiting(running)) {
    // Started by the switch: once the old program has ended, this one takes the main name.
    const LauncherFiles files = FilesBeside(*main);
    {
      auto waiting = VerifiedWaiting(files, self, /*running_is_next=*/true);
      if (!waiting) return false;
    }  // closed: its handles would keep the file from being renamed (Windows)
    const auto give_up = std::chrono::steady_clock::now() + kSwitchRenameWait;
    while (!MoveIntoPlace(files) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  const LauncherFiles files = FilesBeside(running);
  auto waiting = VerifiedWaiting(files, self, /*running_is_next=*/false);
  if (!waiting) return false;
  {
    // Released first: an open handle of the new program would refuse the rename (Windows).
    Waiting closing = std::move(*waiting);
  }
  if (MoveIntoPlace(files)) {
    *keep_previous = true;  // this start runs the old program, now the previous one
    return false;
  }
  // The main name cannot be replaced while this program runs from it: the new one is started,
  // from the bytes just checked again, and takes the name once this one has ended.
  waiting = VerifiedWaiting(files, self, /*running_is_next=*/false);
  if (!waiting) return false;
  ProcessOptions start = waiting->program.GameProcess();
  start.arguments = arguments;
  if (start.arguments.empty()) start.arguments.emplace_back();
  start.arguments.front() = PathToUtf8(files.next);
  start.environment = environment;
  start.working_directory = files.main.parent_path();
  start.working_directory_handle = nullptr;
  start.kill_scope = KillScope::kNever;
  auto process = Process::Start(start, nullptr);
  return process.has_value();
}

}  // namespace qvn::launcher
