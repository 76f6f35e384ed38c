// One process at a time per file: an exclusive lock (flock) on a lock file
// beside it, holding the owner's process id for the message another process
// gives when it is refused. The pty link and the runner's state file use it.
// Host only.
#pragma once

#include <string>

namespace vn::sim {

class FileLock {
public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Takes the lock of `lock_path` (made if missing). False when another
    // process holds it: `owner` is then its process id as it wrote it ("" if
    // it wrote none). Throws std::runtime_error (one line) when the lock file
    // cannot be made or locked.
    bool take(const std::string &lock_path, std::string &owner);
    // Removes the lock file and lets the lock go (nothing when not held).
    void release();
    bool held() const { return fd_ >= 0; }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace vn::sim
