// Serial endpoints: in-process queue, pseudo-terminal, RTU over TCP.
#include "sim_serial.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace vn::sim {

namespace {

[[noreturn]] void fail(const std::string &what, int err)
{
    throw std::runtime_error(what + ": " + std::strerror(err));
}

// Setting -1 makes a repeated call harmless, so clean-up code can pass descriptors that were never
// opened.
void close_fd(int &fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Output waiting for a peer that does not read is bounded; past this the
// newest characters are dropped.
constexpr std::size_t kMaxPending = 64 * 1024;

} // namespace

// ---------------------------------------------------------------- base
SerialEndpoint::~SerialEndpoint()
{
    // Runs after the derived destructor has closed its descriptors. Detaching stops the USART from
    // calling an object that no longer exists.
    if (usart_) usart_->detach(this);
}

void SerialEndpoint::offer(const std::uint8_t *data, std::size_t n)
{
    // Characters offered while detached are dropped.
    if (usart_ && n) usart_->receive(data, n);
}

std::vector<int> SerialEndpoint::fds() const
{
    std::vector<int> r;
    for (const pollfd &p : poll_set()) r.push_back(p.fd);
    return r;
}

// ---------------------------------------------------------------- queue
QueueEndpoint::QueueEndpoint(UsartModel &usart) { usart.attach(this); }

void QueueEndpoint::on_tx_byte(std::uint8_t b, Time when)
{
    // Recorded first, so that on_byte already finds the character in transmitted().
    transmitted_.push_back(Byte{b, when});
    if (on_byte) on_byte(b, when);
}

std::vector<std::uint8_t> QueueEndpoint::transmitted_bytes() const
{
    std::vector<std::uint8_t> r;
    r.reserve(transmitted_.size());
    for (const Byte &b : transmitted_) r.push_back(b.value);
    return r;
}

// Once handed over, the bytes belong to the USART's event: detaching or destroying this endpoint
// does not cancel them. With no USART attached they are dropped.
void QueueEndpoint::send(std::vector<std::uint8_t> data, Time at)
{
    // Scheduled on the USART, which lives as long as the board's event queue.
    if (usart()) usart()->receive_at(at, std::move(data));
}

// Starts now, or behind characters still waiting in the receiver's queue.
void QueueEndpoint::send(std::vector<std::uint8_t> data) { offer(data.data(), data.size()); }

// ---------------------------------------------------------------- pty
PtyEndpoint::PtyEndpoint(UsartModel &usart, const std::string &link_path)
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt", errno);
    // The destructor does not run when a constructor throws, so the descriptors have to be closed
    // in the catch block.
    try {
        if (::grantpt(master_) != 0) fail("grantpt", errno);
        if (::unlockpt(master_) != 0) fail("unlockpt", errno);
        char name[128];
        // ptsname_r returns the error number itself, hence `e` and not errno.
        if (int e = ::ptsname_r(master_, name, sizeof name)) fail("ptsname_r", e);
        path_ = name;

        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) fail("open " + path_, errno);
        // Raw mode keeps the terminal layer from echoing, translating line ends or acting on
        // control characters, any of which would corrupt binary frames.
        termios t{};
        if (::tcgetattr(slave_, &t) != 0) fail("tcgetattr " + path_, errno);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        if (::tcsetattr(slave_, TCSANOW, &t) != 0) fail("tcsetattr " + path_, errno);

        // service() reads until nothing is left and flush() writes until the buffer is full; on a
        // blocking descriptor either could stall the whole simulation.
        int flags = ::fcntl(master_, F_GETFL);
        if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl", errno);

        if (!link_path.empty()) {
            struct stat st {};
            // lstat looks at the link itself, so a dangling link to a pty that no longer exists is
            // found and replaced. It has to go first, because symlink() fails on an existing name.
            if (::lstat(link_path.c_str(), &st) == 0) {
                if (!S_ISLNK(st.st_mode))
                    throw std::runtime_error("refusing to replace " + link_path + ": it is not a symlink");
                if (::unlink(link_path.c_str()) != 0) fail("unlink " + link_path, errno);
            } else if (errno != ENOENT) {
                fail("lstat " + link_path, errno);
            }
            if (::symlink(path_.c_str(), link_path.c_str()) != 0) fail("symlink " + link_path, errno);
            // Set only once the link exists, so the destructor never considers a link that was not
            // made here.
            link_ = link_path;
        }
    } catch (...) {
        close_fd(slave_);
        close_fd(master_);
        throw;
    }
    // Last, after everything that can throw, so the USART never holds a half-built endpoint.
    usart.attach(this);
}

PtyEndpoint::~PtyEndpoint()
{
    if (!link_.empty()) {
        // Remove the link only while it is still ours.
        char target[256];
        ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
        // readlink does not terminate the text, so the length comes from n. If another run has
        // pointed the link at its own pty, the comparison fails and the link stays.
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == path_) ::unlink(link_.c_str());
    }
    close_fd(slave_);
    close_fd(master_);
}

void PtyEndpoint::on_tx_byte(std::uint8_t b, Time)
{
    if (out_.size() < kMaxPending) out_.push_back(static_cast<char>(b));
    flush();
}

std::vector<pollfd> PtyEndpoint::poll_set() const
{
    short events = POLLIN;
    // Asked for only while output waits; an idle pty is nearly always writable and would wake the
    // poll loop constantly.
    if (!out_.empty()) events |= POLLOUT;
    return {pollfd{master_, events, 0}};
}

void PtyEndpoint::service()
{
    std::uint8_t buf[512];
    // Reads until the pty is empty: 1200 waiting bytes arrive as 512, 512 and 176, and the
    // receiver queues them in order.
    for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            offer(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break; // EAGAIN: nothing more; EIO: no one on the other side
    }
    flush();
}

std::string PtyEndpoint::describe() const
{
    return "pty " + path_ + (link_.empty() ? std::string() : " (" + link_ + ")");
}

void PtyEndpoint::flush()
{
    while (!out_.empty()) {
        // A write may take only part of the buffer; the part taken is removed and the rest tried
        // again.
        ssize_t n = ::write(master_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The kernel buffer is full. The rest stays in out_, which makes poll_set() ask for
        // POLLOUT, and service() then resumes here.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        out_.clear(); // the line is gone
        return;
    }
}

// ---------------------------------------------------------------- tcp
TcpEndpoint::TcpEndpoint(UsartModel &usart, const std::string &address, std::uint16_t port)
    : address_(address)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    if (int e = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &res))
        throw std::runtime_error("address " + address + ": " + ::gai_strerror(e));

    int err = 0;
    // A name may resolve to several IPv4 and IPv6 addresses. The first that can be bound and
    // listened on wins; err keeps the latest failure for the message if none can.
    for (addrinfo *ai = res; ai && listen_ < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // Lets a restarted simulator bind the same port while old connections are still in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
            err = errno;
            ::close(fd);
            continue;
        }
        listen_ = fd;
    }
    ::freeaddrinfo(res);
    if (listen_ < 0) fail("listen on " + address + ":" + service, err);

    // With port 0 the kernel picks the port, so the real number is read back from the socket.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(listen_, reinterpret_cast<sockaddr *>(&bound), &len) == 0) {
        if (bound.ss_family == AF_INET)
            port_ = ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
        else if (bound.ss_family == AF_INET6)
            port_ = ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    }
    usart.attach(this);
}

TcpEndpoint::~TcpEndpoint()
{
    close_fd(client_);
    close_fd(listen_);
}

void TcpEndpoint::on_tx_byte(std::uint8_t b, Time)
{
    // Dropped before buffering, so a client that connects later does not get old output.
    if (client_ < 0) return;
    if (out_.size() < kMaxPending) out_.push_back(static_cast<char>(b));
    flush();
}

std::vector<pollfd> TcpEndpoint::poll_set() const
{
    // The listener is polled even while a client is connected, so that a second one is turned away
    // promptly.
    std::vector<pollfd> r{pollfd{listen_, POLLIN, 0}};
    if (client_ >= 0) {
        short events = POLLIN;
        if (!out_.empty()) events |= POLLOUT;
        r.push_back(pollfd{client_, events, 0});
    }
    return r;
}

void TcpEndpoint::drop_client()
{
    close_fd(client_);
    // An unsent remainder must not reach the next client as the tail of a broken frame.
    out_.clear();
}

void TcpEndpoint::service()
{
    // The client first, so that a client that has just left makes room for
    // one waiting to connect.
    if (client_ >= 0) {
        std::uint8_t buf[512];
        for (;;) {
            ssize_t n = ::recv(client_, buf, sizeof buf, 0);
            if (n > 0) {
                offer(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Also reached when recv returns 0, the peer's orderly close. The flush() below then
            // does nothing, since client_ is -1.
            drop_client(); // closed by the peer, or reset
            break;
        }
        flush();
    }
    for (;;) {
        // The flags are given again because on Linux an accepted socket does not inherit
        // O_NONBLOCK from the listener.
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Accepted and closed at once, so the extra client sees the connection end instead of
        // hanging in the backlog.
        if (client_ >= 0) {
            ::close(fd);
            ++refused_;
            continue;
        }
        // Output leaves in very small writes, often a single byte, which Nagle's algorithm would
        // hold back until earlier data is acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        client_ = fd;
        out_.clear();
        ++clients_;
    }
}

std::string TcpEndpoint::describe() const
{
    return "tcp " + address_ + ":" + std::to_string(port_) + (client_ >= 0 ? " (client connected)" : "");
}

void TcpEndpoint::flush()
{
    while (client_ >= 0 && !out_.empty()) {
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and by default
        // end the process; this way it is an ordinary error that drops the client.
        ssize_t n = ::send(client_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        drop_client();
        return;
    }
}

} // namespace vn::sim
