// A runner started as a person starts it, in the background: its standard
// output and error in files, waited on for a line, stopped with a signal.
// And a Modbus TCP client to talk to its gateway.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace vn::test {

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline unsigned free_tcp_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A TCP connection to `port` on this host whose reads wait at most
// `patience` (0: as long as it takes); -1 when nothing listens there.
inline int connect_loopback(unsigned port, std::chrono::seconds patience = std::chrono::seconds(0))
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

class RunnerProcess {
public:
    RunnerProcess(const std::string &exe, const std::vector<std::string> &args, const std::string &files)
        : out_(files + ".out"), err_(files + ".err")
    {
        std::vector<char *> argv{const_cast<char *>(exe.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~RunnerProcess()
    {
        if (pid_ > 0) stop(SIGKILL);
    }
    RunnerProcess(const RunnerProcess &) = delete;
    RunnerProcess &operator=(const RunnerProcess &) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

    // Until `text` appears on its standard error (false: it did not, in time).
    bool wait_for(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (err().find(text) != std::string::npos) return true;
            if (pid_ <= 0 || ::kill(pid_, 0) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Signals it and waits: its exit status, or -1 when a signal ended it.
    int stop(int sig = SIGINT)
    {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // A line of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when unknown.
    long memory_kb(const std::string &key) const
    {
        std::istringstream in(slurp("/proc/" + std::to_string(pid_) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
        return -1;
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
};

// A Modbus TCP client: application data units out, in (three seconds' patience).
class ModbusTcpClient {
public:
    struct Adu {
        unsigned transaction = 0, protocol = 0, unit = 0;
        std::vector<std::uint8_t> pdu;
    };

    explicit ModbusTcpClient(unsigned port)
    {
        fd_ = connect_loopback(port, std::chrono::seconds(3));
        if (fd_ < 0) return;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~ModbusTcpClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    void send(unsigned transaction, unsigned unit, const std::vector<std::uint8_t> &pdu)
    {
        std::vector<std::uint8_t> adu = {std::uint8_t(transaction >> 8), std::uint8_t(transaction), 0, 0,
                                         std::uint8_t((pdu.size() + 1) >> 8), std::uint8_t(pdu.size() + 1),
                                         std::uint8_t(unit)};
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        if (::send(fd_, adu.data(), adu.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(adu.size())) fd_ = -1;
    }

    // One whole reply; an empty PDU when none came.
    Adu receive()
    {
        Adu a;
        std::uint8_t h[7];
        if (!read_all(h, sizeof h)) return a;
        a.transaction = (h[0] << 8) | h[1];
        a.protocol = (h[2] << 8) | h[3];
        a.unit = h[6];
        const unsigned len = (h[4] << 8) | h[5];
        if (len < 1) return a;
        a.pdu.resize(len - 1);
        if (!read_all(a.pdu.data(), a.pdu.size())) a.pdu.clear();
        return a;
    }

private:
    bool read_all(std::uint8_t *p, std::size_t n)
    {
        while (n) {
            const ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
};

} // namespace vn::test
