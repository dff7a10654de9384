// The switch to a new launcher at a start, under the lock. Every file appears by one rename of a
// complete, flushed file, so whatever step a kill or power cut interrupts, the main name holds
// the old program or the new one, whole (README: "The launcher updates itself").
#include <thread>

#include "cmd/launcher/self_update.h"
#include "cmd/launcher/single_instance.h"
#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "update/client.h"
#include "update/integrity.h"
#include "update/launcher_release.h"
#include "update/manifest.h"

namespace qvn::launcher {
namespace {

// A flushed copy of `from` at `to`, written beside and renamed into place. The partial file is
// made new through the folder's handle (update::copyLocal): whatever was planted at its name is
// removed as itself, never written through.
Status CopyWhole(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto folder = DirectoryHandle::Open(to.parent_path());
  if (!folder) return Fail(folder.error());
  const std::filesystem::path partial = PathFromUtf8("." + PathToUtf8(to.filename()) + ".partial");
  if (auto copied = update::copyLocal(from, *folder, partial); !copied) return copied;
  {
    auto copy = FileHandle::OpenRegularIn(*folder, partial);
    if (!copy) return Fail(copy.error());
    if (auto executable = copy->AllowExecute(); !executable) return executable;
  }
  if (auto synced = folder->SyncFile(partial); !synced) return synced;
  return RenameFileReplacing(folder->path() / partial, to);
}

void RemoveWaiting(const LauncherFiles& files) {
  std::error_code ignored;
  std::filesystem::remove(files.next, ignored);
  std::filesystem::remove(files.next_manifest, ignored);
}

}  // namespace

std::optional<WaitingLauncher> VerifiedWaiting(const LauncherFiles& files,
                                               const LauncherIdentity& self, bool running_is_next) {
  auto document = ReadRegularFile(files.next_manifest, update::kMaxManifestBytes + 1);
  if (!document) return std::nullopt;
  auto release = update::ReadLauncherManifest(*document, self.launcher_keys, self.release_file,
                                              /*check_expiry=*/false);
  // The waiting launcher itself finds its own serial there; any other finds a newer one.
  const std::filesystem::path versions = files.main.parent_path() / "versions";
  const bool wanted = release && (running_is_next ? release->Serial == self.serial
                                                  : release->Serial > self.serial &&
                                                        release->Serial != RefusedSerial(versions));
  if (!wanted) return std::nullopt;
  // Checked through the handle that is then started or renamed: what was hashed is what runs.
  // The waiting launcher renames itself through its handle; another starts it through its own.
  auto program = running_is_next ? FileHandle::OpenRegularToMove(files.next)
                                 : FileHandle::OpenRegular(files.next);
  if (!program) return std::nullopt;
  if (!update::CheckOpenFile(*program, release->Files[0])) return std::nullopt;
  if (auto executable = program->Executable(); !executable || !*executable) return std::nullopt;
  return WaitingLauncher{std::move(*release), std::move(*program)};
}

bool handOver(const LauncherFiles& files, const LauncherIdentity& self,
              const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment) {
  if (self.launcher_keys.empty()) return false;
  auto waiting = VerifiedWaiting(files, self, /*running_is_next=*/false);
  if (!waiting) {
    RemoveWaiting(files);
    return false;
  }
  // The previous program is kept, whole, before the new one may take the main name.
  if (!CopyWhole(files.main, files.previous)) return false;
  ProcessOptions start;
  start.executable = files.next;
  start.executable_file = &waiting->program;
  start.arguments = arguments;
  if (start.arguments.empty()) start.arguments.emplace_back();
  start.arguments.front() = PathToUtf8(files.next);
  start.environment = environment;
  start.working_directory = files.main.parent_path();
  start.kill_scope = KillScope::kNever;
  if (Process::Start(start, nullptr)) return true;
  // It cannot start here (no execute bit, a system that refuses it): this one plays.
  waiting.reset();
  RemoveWaiting(files);
  return false;
}

Result<ReleaseLock> lockAfterHandOver() {
  const auto give_up = std::chrono::steady_clock::now() + kSwitchRenameWait;
  while (true) {
    auto taken = lock();
    if (taken || std::chrono::steady_clock::now() >= give_up) return taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void takeMainName(const LauncherFiles& files, const LauncherIdentity& self) {
  auto waiting = VerifiedWaiting(files, self, /*running_is_next=*/true);
  if (!waiting) return;  // it plays, and the old program stays the player's
  // Windows refuses to replace a program that still runs: the old one is ending.
  const auto give_up = std::chrono::steady_clock::now() + kSwitchRenameWait;
  while (!waiting->program.MoveTo(files.next, files.main)) {
    if (std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiting.reset();
  std::error_code ignored;
  std::filesystem::remove(files.next_manifest, ignored);
  [[maybe_unused]] auto synced = SyncDirectory(files.main.parent_path());
}

}  // namespace qvn::launcher
