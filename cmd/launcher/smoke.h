// The smoke test of a staged build: one headless start with data folders of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/launcher/journal.h"
#include "cmd/launcher/open_build.h"
#include "platform/error.h"
#include "platform/signal.h"

namespace qvn::launcher {

inline constexpr char kStartupErrorMessage[] = "the staged game reported a startup error";
// Name prefix of the smoke run's check folders in the temporary directory.
inline constexpr char kCheckPrefix[] = "qvn-update-check-";

// What the update pass takes from the process it runs in, handed over as values by the launch
// sequence (tests give their own): the pass itself reads no process state.
struct PassWorld {
  // "NAME=value" entries the smoke run's game inherits, before the run's own entries.
  std::vector<std::string> environment;
  // The system's temporary directory: the smoke run's check directories go there.
  std::filesystem::path temporary_directory;
  // Where the pass records what it does (by default nowhere).
  Journal journal;
};

// Starts the staged build's game.exe once, from the handles that were checked (`staged`, whose
// folder is the staged directory), with "--headless --log-file <log> --quit-after 10", its
// working directory the staged directory, its environment `world.environment` with APPDATA and
// LOCALAPPDATA a fresh "qvn-update-check-" directory in `world.temporary_directory`, telemetry
// off, standard streams on the null device, under a 45-second child of `signal`: the game is
// killed the moment that child fires. The 45 seconds are the game's: its files were checked
// before (OpenAndCheck, or as staging wrote them), and `staged` must outlive the call. The game
// runs in a process group (Windows: a job object) of its own, and whatever it started is
// killed with it, also after a clean end.
// No error when the game exits with 0 and its log lacks "ERROR:". Otherwise: the start error (a
// fired signal refuses the start), "exit status N", the signal's reason, the log's read error
// (no log written), or kStartupErrorMessage. The check directory is removed after the game has
// ended, on every way out.
[[nodiscard]] Status smoke(Signal& signal, const OpenBuild& staged, const PassWorld& world);

// True when the file holds the six bytes "ERROR:" anywhere, read as a stream through a fixed
// buffer so that a log of any size costs the same memory. Fails with the read error.
[[nodiscard]] Result<bool> LogReportsError(const std::filesystem::path& log);

}  // namespace qvn::launcher
