#include "sim/core/sim_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vn::sim {

bool FileLock::take(const std::string &lock_path, std::string &owner)
{
    release();
    auto fail = [&](const std::string &what, int err) {
        throw std::runtime_error(what + " " + lock_path + ": " + std::strerror(err));
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) fail("cannot make the lock file", errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            char pid[32] = {};
            const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
            ::close(fd);
            if (err != EWOULDBLOCK) fail("cannot lock", err);
            owner = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string();
            while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
            return false;
        }
        // The file may have been removed by its previous owner between our
        // open and our lock: then the lock guards nothing; take a fresh one.
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
                // the lock holds without the note of its owner
            }
            path_ = lock_path;
            fd_ = fd;
            return true;
        }
        ::close(fd);
    }
    throw std::runtime_error("cannot lock " + lock_path + ": it keeps changing");
}

void FileLock::release()
{
    if (fd_ < 0) return;
    ::unlink(path_.c_str()); // before letting go: a process that then opens it makes a fresh one
    ::close(fd_);
    fd_ = -1;
}

} // namespace vn::sim
