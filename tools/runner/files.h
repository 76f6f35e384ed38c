// The runner's files: the state file read strictly and replaced atomically,
// and every output path checked before the run starts, so that a run never
// ends by finding that its results cannot be kept.
//
// The state file is one JSON document (what survives a power-off: the backup
// domain and the flash):
//   {"format": "valvenode-state", "version": 1, "backup": {...}, "flash": {...}}
// "format" and "version" mark it as ours; a file without them (as written
// before they existed) is read the same way. Anything else is refused with
// one line naming the key: another document, a second document or trailing
// bytes, a key this board does not write, a key given twice, a wrong type or
// range (the models' load hooks check their own values).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/core/sim_file_lock.h"

namespace vn::runner {

inline constexpr const char *kStateFormat = "valvenode-state";
inline constexpr int kStateVersion = 1;

// How an output reaches its path.
enum class OutputKind {
    Replaced, // written whole beside the path and renamed over it (state file, report)
    Streamed, // opened at the start and written as the run goes (VCD)
};

// Throws UsageError (one line) when `path` cannot take the output: its
// directory is missing or not writable, it is a directory, or it exists and
// cannot be written. `what` names the option ("--state").
void check_output_path(const std::string &path, const std::string &what, OutputKind kind);

// The document in the state file, or nothing when the file does not exist
// (a first run). Throws UsageError naming the file and the problem.
std::optional<nlohmann::json> read_state_file(const std::string &path);

// Refuses (std::runtime_error, one line naming the key) a document that is
// not a state of this board. `written` is what this board writes (its
// save hooks on a fresh board): every key of `state` must be one of its
// keys, level by level, except inside the maps (flash pages by number,
// sensors by ROM code), whose entries the models check.
void check_state_document(const nlohmann::json &state, const nlohmann::json &written);

// Adds the format marker to a state document.
void mark_state_document(nlohmann::json &state);

// Writes `text` to `path` so that the path holds either its old content or
// the whole new one, whatever happens meanwhile: a temporary file beside it,
// flushed to the disk, renamed over it. A path that is not a regular file
// (a terminal, /dev/stdout) is written in place. False with `error` set on
// failure; the old file is then untouched.
bool replace_file(const std::string &path, const std::string &text, std::string &error);

// Removes what replace_file() left beside `path` in a run that was killed
// while it wrote (`path`.PID.tmp of a process that is gone). Those of a
// process still running are left alone.
void remove_stale_temporaries(const std::string &path);

// One runner per state file: takes the lock of `path` + ".lock" (of the
// file a symbolic link names). Throws UsageError (one line naming the other
// runner's process) when another runner holds it.
void lock_state_file(sim::FileLock &lock, const std::string &path);

} // namespace vn::runner
