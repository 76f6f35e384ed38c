// Serial endpoints: the shared feed of outside input, the in-process queue,
// the pseudo-terminal.
#include "sim/serial/sim_serial.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace vn::sim {

namespace {

[[noreturn]] void fail(const std::string &what, int err)
{
    throw std::runtime_error(what + ": " + std::strerror(err));
}

void close_fd(int &fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::uint32_t speed_baud(speed_t s)
{
    struct Speed {
        speed_t code;
        std::uint32_t baud;
    };
    static constexpr Speed kSpeeds[] = {
        {B50, 50},         {B75, 75},         {B110, 110},         {B134, 134},         {B150, 150},
        {B200, 200},       {B300, 300},       {B600, 600},         {B1200, 1200},       {B1800, 1800},
        {B2400, 2400},     {B4800, 4800},     {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
        {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const Speed &k : kSpeeds)
        if (k.code == s) return k.baud;
    return 0; // B0: the line is hung up
}

// Output waiting for a peer that does not read is bounded; past this the
// newest characters are dropped.
constexpr std::size_t kMaxPending = 64 * 1024;

} // namespace

// ---------------------------------------------------------------- formats
LineFormat termios_format(const termios &t)
{
    unsigned data = 8;
    switch (t.c_cflag & CSIZE) {
    case CS5: data = 5; break;
    case CS6: data = 6; break;
    case CS7: data = 7; break;
    default: break;
    }
    // Linux's pseudo-terminal forces CS8 and clears PARENB on every
    // tcsetattr, so a pty shows neither the data size nor even parity; the
    // bits that choose odd, mark and space parity survive, and a program
    // sets them only with parity on.
    char parity = 'N';
    const bool cmspar =
#ifdef CMSPAR
        (t.c_cflag & CMSPAR) != 0;
#else
        false;
#endif
    if ((t.c_cflag & PARENB) || (t.c_cflag & PARODD) || cmspar) {
        if (cmspar) parity = (t.c_cflag & PARODD) ? 'M' : 'S';
        else parity = (t.c_cflag & PARODD) ? 'O' : 'E';
    }
    return LineFormat::of(speed_baud(cfgetospeed(&t)), data, parity, (t.c_cflag & CSTOPB) ? 4 : 2);
}

// ---------------------------------------------------------------- base
// The feed timer lives on the board of the USART: it goes before the link lets go.
SerialEndpoint::~SerialEndpoint() = default;

std::vector<int> SerialEndpoint::fds() const
{
    std::vector<int> r;
    for (const pollfd &p : poll_set()) r.push_back(p.fd);
    return r;
}

void SerialEndpoint::report(nlohmann::json &out) const
{
    out["bytes_in"] = in_;
    out["bytes_dropped"] = dropped_;
}

Time SerialEndpoint::arrival() const
{
    if (!usart()) return 0;
    const Time now = usart()->board().now();
    if (!arrival_clock) return now;
    const Time t = arrival_clock();
    return t > now ? t : now;
}

void SerialEndpoint::offer(const std::uint8_t *data, std::size_t n) { offer_at(arrival(), data, n); }

void SerialEndpoint::offer_at(Time when, const std::uint8_t *data, std::size_t n)
{
    if (!usart()) return;
    for (std::size_t i = 0; i < n; ++i) push(Pending{when, data[i], 0, false});
}

void SerialEndpoint::offer_faulty_at(Time when, std::uint8_t value, std::uint32_t errors)
{
    if (!usart()) return;
    push(Pending{when, value, errors & (kParityError | kFramingError | kNoiseError), true});
}

std::size_t SerialEndpoint::line_backlog() const
{
    if (!usart()) return 0;
    return pending_.size() + usart()->rx_backlog() + (usart()->rx_line_busy() ? 1 : 0);
}

void SerialEndpoint::push(const Pending &p)
{
    // In order: a character never overtakes one offered before it.
    if (pending_.empty() && p.when <= usart()->board().now()) {
        deliver(p);
        return;
    }
    pending_.push_back(p);
    if (pending_.size() == 1) {
        if (!feed_) feed_ = std::make_unique<Timer>(usart()->board().events(), [this] { feed(); });
        feed_->at(p.when);
    }
}

void SerialEndpoint::feed()
{
    if (!usart()) {
        pending_.clear();
        return;
    }
    const Time now = usart()->board().now();
    while (!pending_.empty() && pending_.front().when <= now) {
        const Pending p = pending_.front();
        pending_.pop_front();
        deliver(p);
    }
    if (!pending_.empty()) feed_->at(pending_.front().when);
}

void SerialEndpoint::deliver(const Pending &p)
{
    if (p.faulty) usart()->receive_faulty(p.value, p.errors);
    else usart()->receive(&p.value, 1);
    if (on_line_input) on_line_input(p.value, p.errors);
}

// ---------------------------------------------------------------- queue
QueueEndpoint::QueueEndpoint(UsartModel &usart) { usart.attach(this); }

void QueueEndpoint::on_tx_byte(std::uint8_t b, Time when)
{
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

void QueueEndpoint::send(std::vector<std::uint8_t> data, Time at)
{
    // Scheduled on the USART, which lives as long as the board's event queue.
    if (usart()) usart()->receive_at(at, std::move(data));
}

void QueueEndpoint::send(std::vector<std::uint8_t> data) { offer_at(0, data.data(), data.size()); }

// ---------------------------------------------------------------- pty
PtyEndpoint::PtyEndpoint(UsartModel &usart, const std::string &link_path)
{
    try {
        if (!link_path.empty()) lock_link(link_path);
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0) fail("posix_openpt", errno);
        if (::grantpt(master_) != 0) fail("grantpt", errno);
        if (::unlockpt(master_) != 0) fail("unlockpt", errno);
        char name[128];
        if (int e = ::ptsname_r(master_, name, sizeof name)) fail("ptsname_r", e);
        path_ = name;

        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) fail("open " + path_, errno);
        termios t{};
        if (::tcgetattr(slave_, &t) != 0) fail("tcgetattr " + path_, errno);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        if (::tcsetattr(slave_, TCSANOW, &t) != 0) fail("tcsetattr " + path_, errno);
        master_fmt_ = termios_format(t);

        int flags = ::fcntl(master_, F_GETFL);
        if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl", errno);

        if (!link_path.empty()) {
            struct stat st {};
            if (::lstat(link_path.c_str(), &st) == 0) {
                if (!S_ISLNK(st.st_mode))
                    throw std::runtime_error("refusing to replace " + link_path + ": it is not a symlink");
                if (::unlink(link_path.c_str()) != 0) fail("unlink " + link_path, errno);
            } else if (errno != ENOENT) {
                fail("lstat " + link_path, errno);
            }
            if (::symlink(path_.c_str(), link_path.c_str()) != 0) fail("symlink " + link_path, errno);
            link_ = link_path;
        }
    } catch (...) {
        close_fd(slave_);
        close_fd(master_);
        lock_.release();
        throw;
    }
    usart.attach(this);
}

PtyEndpoint::~PtyEndpoint()
{
    if (!link_.empty()) {
        // Remove the link only while it is still ours.
        char target[256];
        ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == path_) ::unlink(link_.c_str());
    }
    lock_.release();
    close_fd(slave_);
    close_fd(master_);
}

// One runner per link: the lock of `link` + ".lock", which holds the
// owner's process id for the message a second runner gives.
void PtyEndpoint::lock_link(const std::string &link_path)
{
    std::string owner;
    if (!lock_.take(link_path + ".lock", owner))
        throw std::runtime_error("--pty " + link_path + " is served by another runner" +
                                 (owner.empty() ? std::string() : " (process " + owner + ")") +
                                 "; stop it or choose another link");
}

void PtyEndpoint::on_tx_byte(std::uint8_t b, Time when)
{
    if (!differ_) {
        if (out_.size() < kMaxPending) out_.push_back(static_cast<char>(b));
        else count_dropped(1);
        flush();
        return;
    }
    // The node's character on the wire at its settings, as the master's
    // receiver samples it at the master's.
    const Time frame = node_fmt_.frame_time();
    to_master_wire_.send(node_fmt_, b, when > frame ? when - frame : 0);
    decode_wires();
}

std::vector<pollfd> PtyEndpoint::poll_set() const
{
    short events = line_has_room() ? POLLIN : 0;
    if (!out_.empty()) events |= POLLOUT;
    return {pollfd{master_, events, 0}};
}

// Reads the line settings the master has set on the terminal and compares
// them with the USART's; says once in a line when a new difference appears.
void PtyEndpoint::follow_master_settings()
{
    termios t{};
    if (::tcgetattr(slave_, &t) == 0) master_fmt_ = termios_format(t);
    if (usart()) node_fmt_ = usart()->line_format();
    // A USART not yet set up loses what it is offered anyway: no verdict.
    differ_ = node_fmt_.configured() && !master_fmt_.same_as(node_fmt_);
    if (!differ_) {
        said_.clear();
        return;
    }
    const std::string now = master_fmt_.text();
    if (now == said_) return;
    said_ = now;
    say("the master on " + (link_.empty() ? path_ : link_) + " uses " + now + " but " + usart()->name() +
        " runs at " + node_fmt_.text() + ": the node receives what a wire would give it (framing errors, garbage)");
}

void PtyEndpoint::service()
{
    std::uint8_t buf[512];
    while (line_has_room()) {
        const std::size_t room = kLineAhead - line_backlog();
        ssize_t n = ::read(master_, buf, room < sizeof buf ? room : sizeof buf);
        if (n > 0) {
            count_in(static_cast<std::size_t>(n));
            follow_master_settings();
            to_node(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break; // EAGAIN: nothing more; EIO: no one on the other side
    }
    if (differ_) decode_wires();
    flush();
}

void PtyEndpoint::to_node(const std::uint8_t *data, std::size_t n)
{
    if (!differ_) {
        offer(data, n);
        return;
    }
    const Time start = arrival();
    for (std::size_t i = 0; i < n; ++i) to_node_wire_.send(master_fmt_, data[i], start);
    const Time now = usart()->board().now();
    const Time known = std::max(now, to_node_wire_.idle_from());
    for (const Wire::Char &c : to_node_wire_.receive(node_fmt_, known)) {
        if (c.errors) ++damaged_;
        offer_faulty_at(c.start, static_cast<std::uint8_t>(c.value), c.errors);
    }
    // The last character may lie past the line's known end: look again
    // once the line has been idle for a whole character of the USART.
    decode_again(known + node_fmt_.frame_time() + node_fmt_.bit);
}

void PtyEndpoint::decode_again(Time when)
{
    if (!decode_timer_) decode_timer_ = std::make_unique<Timer>(usart()->board().events(), [this] { decode_wires(); });
    if (!decode_timer_->armed() || decode_timer_->when() > when) decode_timer_->at(when);
}

// Finishes what both wires hold up to now: the tail of the master's last
// characters toward the node, and the node's characters toward the master.
void PtyEndpoint::decode_wires()
{
    if (!usart()) return;
    const Time now = usart()->board().now();
    for (const Wire::Char &c : to_node_wire_.receive(node_fmt_, std::max(now, to_node_wire_.idle_from()))) {
        if (c.errors) ++damaged_;
        offer_faulty_at(c.start, static_cast<std::uint8_t>(c.value), c.errors);
    }
    termios t{};
    const bool have = ::tcgetattr(slave_, &t) == 0;
    for (const Wire::Char &c : to_master_wire_.receive(master_fmt_, now)) {
        // As the terminal's input handling treats a damaged character:
        // dropped with IGNPAR, read as 0 otherwise (parity only with INPCK).
        const bool bad = (c.errors & (kFramingError | kNoiseError)) ||
                         ((c.errors & kParityError) && have && (t.c_iflag & INPCK));
        if (bad && have && (t.c_iflag & IGNPAR)) continue;
        const char v = bad ? '\0' : static_cast<char>(c.value);
        if (out_.size() < kMaxPending) out_.push_back(v);
        else count_dropped(1);
    }
    if (to_master_wire_.idle_from() + master_fmt_.frame_time() > now)
        decode_again(to_master_wire_.idle_from() + master_fmt_.frame_time() + master_fmt_.bit);
    if (to_node_wire_.idle_from() + node_fmt_.frame_time() > now)
        decode_again(to_node_wire_.idle_from() + node_fmt_.frame_time() + node_fmt_.bit);
    flush();
}

std::string PtyEndpoint::describe() const
{
    std::string s = "pty " + (link_.empty() ? path_ : link_);
    if (differ_) s += " (master at " + master_fmt_.text() + ", not " + node_fmt_.text() + ")";
    return s;
}

void PtyEndpoint::report(nlohmann::json &out) const
{
    SerialEndpoint::report(out);
    out["kind"] = "pty";
    out["device"] = path_;
    if (!link_.empty()) out["link"] = link_;
    out["master_settings"] = master_fmt_.text();
    out["settings_differ"] = differ_;
    out["damaged_characters"] = damaged_;
}

void PtyEndpoint::flush()
{
    while (!out_.empty()) {
        ssize_t n = ::write(master_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        count_dropped(out_.size());
        out_.clear(); // the line is gone
        return;
    }
}

} // namespace vn::sim
