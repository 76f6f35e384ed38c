/*
 * Guards the runner's files at three stages: before a run it probes output paths, locks the state
 * file and clears old temporaries; at load it parses and checks the state; at the end it replaces
 * files through a temporary and a rename. Symbolic links are resolved first wherever a file is
 * locked, probed or replaced, so those steps agree on one target. The temporary's name carries the
 * process id, and the cleanup relies on that exact form to tell whose leftovers it sees. Problems
 * with paths and file contents surface as UsageError, a wrong state document as
 * std::runtime_error, and a failed replacement as false with a text.
 */
#include "tools/runner/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "tools/runner/options.h"

namespace vn::runner {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Gives "." for "state.json", "/" for "/state.json" and "/var/run" for "/var/run/state.json", so
// the result can be opened as a directory in each case.
std::string directory_of(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A symbolic link is followed to the file it names, so that replacing the
// file keeps the link.
std::string resolved(const std::string &path)
{
    struct stat st {};
    // lstat looks at the link itself, where stat would already have followed it. If realpath
    // fails, as for a link whose target is gone, the link's own path is used.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return path;
    return buf;
}

// Lying in the target's directory keeps the later rename within one file system. For process 1234
// "state.json" gives "state.json.1234.tmp", the form that remove_stale_temporaries() takes apart
// again.
std::string temporary_beside(const std::string &path) { return path + "." + std::to_string(::getpid()) + ".tmp"; }

// Creates the temporary file beside `path` (an old one of a process that had
// our number is replaced). Returns the descriptor or -1 with errno set.
int create_temporary(const std::string &tmp, mode_t mode)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_EXCL refuses a name that already exists, so an old file is never opened and half
        // overwritten. On EEXIST it is unlinked and the open is tried once more; other errors
        // return at once.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
        ::unlink(tmp.c_str());
    }
    return -1;
}

// A single write may take only part of the text, so this goes on from the bytes already accepted
// and repeats a call interrupted by a signal. On false, errno holds the reason, which callers must
// save before closing.
bool write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // A write of zero bytes sets no errno and would repeat for ever, so it is turned into
            // an I/O error.
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string one_line(std::string text, std::size_t max = 200)
{
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    // The limit applies to the text before the dots: 250 characters become 200 plus "...", 203 in
    // all.
    if (text.size() > max) text = text.substr(0, max) + "...";
    return text;
}

// nlohmann's parse errors start with "[json.exception.parse_error.101] ".
std::string parse_message(const std::string &what)
{
    const auto close = what.find("] ");
    return one_line(what.rfind("[json.exception", 0) == 0 && close != std::string::npos ? what.substr(close + 2) : what);
}

// Objects of the state document keyed by data rather than by name (flash
// pages by number, sensors by ROM code, of this board or not): the models
// check their entries.
bool is_map(const std::string &name) { return name == "flash.pages" || name == "sensors"; }

// Walks the two documents in step, with `where` carrying the dotted path for messages, as in
// "flash.pages". Only keys present in `state` are looked at, so one that is missing from it passes
// here. The first mismatch throws and ends the walk.
void check_keys(const nlohmann::json &state, const nlohmann::json &written, const std::string &where)
{
    for (auto it = state.begin(); it != state.end(); ++it) {
        const std::string name = where.empty() ? it.key() : where + "." + it.key();
        // Tested before the lookup in `written`, so a map is accepted even when the fresh board
        // writes none, and its entries are not compared.
        if (is_map(name)) {
            if (!it.value().is_object()) throw std::runtime_error(name + ": expected an object");
            continue;
        }
        if (!written.contains(it.key())) throw std::runtime_error(name + ": unknown key");
        const nlohmann::json &shape = written.at(it.key());
        // An array the board writes has the size of what it holds (the
        // backup registers): a shorter or longer one is not this board's.
        if (shape.is_array()) {
            if (!it.value().is_array()) throw std::runtime_error(name + ": expected an array");
            // Only the length is compared; the elements themselves are not looked at here.
            if (it.value().size() != shape.size())
                throw std::runtime_error(name + ": expected " + std::to_string(shape.size()) + " entries, found " +
                                         std::to_string(it.value().size()));
            continue;
        }
        if (!shape.is_object()) continue; // the model checks the value
        if (!it.value().is_object()) throw std::runtime_error(name + ": expected an object");
        check_keys(it.value(), shape, name);
    }
}

} // namespace

// Leaves existing content alone: an existing file is tested with access(), and a directory by
// creating and removing a temporary. The lambda throws, so code after a fail() call runs only when
// its check passed.
void check_output_path(const std::string &path, const std::string &what, OutputKind kind)
{
    // An empty path means there is no output to check.
    if (path.empty()) return;
    auto fail = [&](const std::string &why) { throw UsageError{what + " " + path + ": " + why}; };
    const std::string target = resolved(path);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail("is a directory");
        if (::access(target.c_str(), W_OK) != 0) fail("cannot write: " + errno_text(errno));
        // A terminal or a pipe is written in place; a file is replaced from beside it.
        if (!S_ISREG(st.st_mode) || kind == OutputKind::Streamed) return;
    } else if (errno != ENOENT) {
        fail(errno_text(errno));
    }
    // Reached by an existing regular file that will be replaced, and by a path that does not exist
    // yet, whichever kind of output it is. Both need a new entry in the directory.
    const std::string dir = directory_of(target);
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) fail("no directory " + dir);
    if (!S_ISDIR(dst.st_mode)) fail(dir + " is not a directory");
    // The only sure test of a directory's writability is writing in it.
    const std::string tmp = temporary_beside(target);
    const int fd = create_temporary(tmp, 0600);
    if (fd < 0) fail("cannot write in " + dir + ": " + errno_text(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
}

// Only a missing file gives nullopt; an empty file exists and fails as JSON. The result is
// syntactically sound with no key given twice, but its keys still have to go through
// check_state_document().
std::optional<nlohmann::json> read_state_file(const std::string &path)
{
    auto fail = [&](const std::string &why) { throw UsageError{"state file " + path + ": " + why}; };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt; // first run: written at the end
        fail(errno_text(errno));
    }
    // Tested before opening, because opening a named pipe for reading would wait for a writer.
    if (!S_ISREG(st.st_mode)) fail("not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read: " + errno_text(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) fail("cannot read: " + errno_text(errno));

    // The parser keeps the last of a key given twice; a state file never
    // holds one, so it is refused rather than half read.
    struct Frame {
        // Keys already met in this object; the same key in another object is no duplicate.
        std::set<std::string> keys;
        // The key last read at this level; it stays empty for an array.
        std::string key;
    };
    // One frame for each object or array still open, outermost first, so the keys of the frames
    // spell the path to the current place.
    std::vector<Frame> frames;
    std::string twice;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start || event == E::array_start) {
            frames.emplace_back();
        } else if (event == E::object_end || event == E::array_end) {
            if (!frames.empty()) frames.pop_back();
        } else if (event == E::key && !frames.empty()) {
            const std::string key = parsed.get<std::string>();
            frames.back().key = key;
            // Only the first duplicate is recorded. For {"flash":{"a":1,"a":2}} the outer frame
            // holds "flash" and the inner one "a"; the second insert of "a" fails and the path
            // becomes "flash.a".
            if (!frames.back().keys.insert(key).second && twice.empty()) {
                for (const Frame &f : frames)
                    if (!f.key.empty()) twice += (twice.empty() ? "" : ".") + f.key;
            }
        }
        // True keeps the parsed value; the callback only watches and filters nothing out.
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.str(), watch); // strict: one document, nothing after it
    } catch (const nlohmann::json::exception &e) {
        fail("not a JSON document: " + parse_message(e.what()));
    }
    if (!twice.empty()) fail(one_line(twice) + ": key given twice");
    return doc;
}

// Takes the two marker keys out and checks them here, then compares the rest with `written`. Each
// marker is tested only if present, and neither may reach check_keys(), which would call it
// unknown unless `written` had it too.
void check_state_document(const nlohmann::json &state, const nlohmann::json &written)
{
    if (!state.is_object())
        throw std::runtime_error(std::string("expected the board's state (a JSON object), found ") + state.type_name());
    nlohmann::json board = nlohmann::json::object();
    for (auto it = state.begin(); it != state.end(); ++it) {
        if (it.key() == "format") {
            if (!it.value().is_string() || it.value().get<std::string>() != kStateFormat)
                throw std::runtime_error(std::string("format: expected \"") + kStateFormat + "\"");
        } else if (it.key() == "version") {
            const auto &v = it.value();
            // The value must be a JSON integer, so 1.0 and "1" are refused as well as 0. With
            // version 1 current, 2 goes on to the message about a newer file.
            if (!v.is_number_integer() || v.get<std::int64_t>() < 1)
                throw std::runtime_error("version: expected " + std::to_string(kStateVersion));
            if (v.get<std::int64_t>() > kStateVersion)
                throw std::runtime_error("version: " + v.dump() + " is newer than this runner reads (" +
                                         std::to_string(kStateVersion) + ")");
        } else {
            board[it.key()] = it.value();
        }
    }
    // A document holding nothing but markers, or nothing at all, would pass the key check for lack
    // of keys, so it is refused here.
    if (board.empty()) {
        std::string keys;
        for (auto it = written.begin(); it != written.end(); ++it) keys += (keys.empty() ? "" : ", ") + it.key();
        throw std::runtime_error("no board state in it (expected " + keys + ")");
    }
    check_keys(board, written, "");
}

void mark_state_document(nlohmann::json &state)
{
    state["format"] = kStateFormat;
    state["version"] = kStateVersion;
}

// The order is what keeps the old content: fill the temporary, flush it, close it, and only then
// rename. Each failure before the rename removes the temporary and leaves the target as it was.
bool replace_file(const std::string &path, const std::string &text, std::string &error)
{
    const std::string target = resolved(path);
    auto failed = [&](int err) {
        error = "cannot write " + path + ": " + errno_text(err);
        return false;
    };
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // Renaming over a device or pipe would put a regular file in its place, so it is opened
        // and written directly.
        const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return failed(errno);
        const bool ok = write_all(fd, text);
        // Saved first, since close may change errno.
        const int err = errno;
        ::close(fd);
        return ok ? true : failed(err);
    }

    const std::string tmp = temporary_beside(target);
    const int fd = create_temporary(tmp, exists ? (st.st_mode & 07777) : 0666);
    if (fd < 0) return failed(errno);
    // open() applies the umask to the mode: 0664 under umask 022 would give 0644.
    if (exists) ::fchmod(fd, st.st_mode & 07777); // as it was, whatever the umask
    // Without the flush before the rename, a power cut could leave the new name on the disk with
    // its contents missing.
    if (!write_all(fd, text) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return failed(err);
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return failed(err);
    }
    // The rename itself reaches the disk with its directory.
    const int dir = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The target is already replaced by now, so failing to open or flush the directory does not
    // turn the result into an error.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void remove_stale_temporaries(const std::string &path)
{
    if (path.empty()) return;
    const std::string target = resolved(path);
    const std::string dir = directory_of(target);
    const auto slash = target.find_last_of('/');
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".";
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    // Names are collected first and unlinked after the directory is closed, so it does not change
    // while being read.
    std::vector<std::string> stale;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        // prefix, a process id, ".tmp"
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        // For "state.json.1234.tmp" the prefix has 11 characters and the name 19, which leaves 19
        // - 11 - 4 = 4: "1234".
        const std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        // Nine digits at most keep the number below 2147483647, so the cast to pid_t cannot
        // overflow.
        if (pid.empty() || pid.size() > 9 ||
            !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            continue;
        const long id = std::strtol(pid.c_str(), nullptr, 10);
        // An id of 0 would make kill() address the whole process group.
        if (id == ::getpid() || id <= 0) continue;
        // Signal 0 delivers nothing and only tests for existence. EPERM means a live process of
        // another user, so only ESRCH counts as gone.
        if (::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH) continue; // its writer may still be at it
        stale.push_back(dir + "/" + name);
    }
    ::closedir(d);
    for (const std::string &f : stale) ::unlink(f.c_str());
}

// Resolving the link first makes runners that name one file by different paths meet at the same
// lock. The lock has its own file because replace_file() puts a new file in the state file's
// place, and a lock on the old one would not cover it.
void lock_state_file(sim::FileLock &lock, const std::string &path)
{
    std::string owner;
    if (!lock.take(resolved(path) + ".lock", owner))
        throw UsageError{"--state " + path + ": in use by another runner" +
                         (owner.empty() ? std::string() : " (process " + owner + ")") +
                         "; stop it or choose another file"};
}

} // namespace vn::runner
