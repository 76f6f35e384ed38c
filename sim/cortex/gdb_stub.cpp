/*
 * Serves one debugger at a time over TCP in the GDB remote protocol and holds the emulated core
 * while it is stopped. While the core runs, a timer in simulated time calls poll_running, which
 * accepts connections and turns interrupt bytes into stop requests. At a stop, stopped() blocks in
 * read_packet, passes each packet to handle and sends the answer, until a packet resumes the core
 * or the connection goes. Both phases share pending_, so a packet that arrives while the core runs
 * is answered at the next stop. A continue or step gets no answer at once: reply_on_stop_ makes
 * the next stop send it.
 */
#include "sim/cortex/gdb_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/models/sim_flash.h"

namespace vn::cortex {

namespace {

// The registers in the order of the `g` packet, numbered as Core::debug_register.
const char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32" regnum="16"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="17" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" regnum="18" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" regnum="19" type="int" group="system"/>
    <reg name="basepri" bitsize="32" regnum="20" type="int" group="system"/>
    <reg name="faultmask" bitsize="32" regnum="21" type="int" group="system"/>
    <reg name="control" bitsize="32" regnum="22" type="int" group="system"/>
  </feature>
</target>
)";

constexpr char kHex[] = "0123456789abcdef";

// Returns -1 for anything that is not a hex digit; callers test the sign.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A whole string of hex digits as a number; false for anything else (or too long).
bool parse_hex(const std::string &s, std::uint32_t &out)
{
    // Eight digits fill 32 bits, so the shifts below lose nothing. `out` is written only on
    // success.
    if (s.empty() || s.size() > 8) return false;
    std::uint32_t v = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    out = v;
    return true;
}

// Two digits a byte, high digit first. An empty string is valid and gives no bytes; after a
// failure `out` may hold the bytes decoded so far.
bool parse_bytes(const std::string &s, std::vector<std::uint8_t> &out)
{
    if (s.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string to_hex(const std::uint8_t *p, std::size_t n)
{
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}
std::string to_hex(const std::string &text)
{
    return to_hex(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

std::string word_hex(std::uint32_t v) // target order: little-endian
{
    std::uint8_t b[4];
    // Copies the host's own byte order, which is the target's on a little-endian host: 0x08000100
    // becomes "00010008".
    std::memcpy(b, &v, 4);
    return to_hex(b, 4);
}

// For numbers inside packets, which have neither prefix nor padding: 31 becomes "1f". Register
// values go through word_hex instead.
std::string hex32(std::uint32_t v)
{
    char buf[12];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// "addr,len" with both in hex.
bool parse_range(const std::string &s, std::uint32_t &addr, std::uint32_t &len)
{
    const auto comma = s.find(',');
    // The && chain stops at the first failure, so `len` may be left unset; callers must not use
    // either value after false.
    return comma != std::string::npos && parse_hex(s.substr(0, comma), addr) && parse_hex(s.substr(comma + 1), len);
}

} // namespace

// A constructor that throws gets no destructor call, so each failure after the socket is open
// closes it by hand.
GdbStub::GdbStub(Core &core, sim::Board &board, GdbOptions options) : core_(core), board_(board)
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("gdb: no socket: ") + std::strerror(errno));
    // SO_REUSEADDR lets a new run bind the port while connections of the last one still linger in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.address.c_str(), &sa.sin_addr) != 1) {
        ::close(listen_fd_);
        throw std::runtime_error("gdb: not an IPv4 address: " + options.address);
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 2) != 0) {
        // Saved first, because close() may overwrite errno before the message is built.
        const int err = errno;
        ::close(listen_fd_);
        throw std::runtime_error("gdb: cannot listen on " + options.address + ":" + std::to_string(options.port) +
                                 ": " + std::strerror(err));
    }
    // Read back because port 0 asks the system to choose one; port_ then holds the real number.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    // Registered only after the socket steps that throw, so the core is not left with a pointer to
    // a stub whose set-up failed there.
    core_.set_debugger(this);
    poll_ = std::make_unique<sim::Timer>(board_.events(), [this] { poll_running(); });
    poll_->at(board_.now() + sim::kMs);
}

GdbStub::~GdbStub()
{
    // The core must drop its pointer before this object goes.
    core_.set_debugger(nullptr);
    if (conn_fd_ >= 0) ::close(conn_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// ---------------------------------------------------------------- connections
void GdbStub::accept_pending(bool blocking)
{
    // Ends after the first connection taken on, or, when not blocking, once nothing is queued.
    // Further connections are accepted only to be refused.
    for (;;) {
        if (blocking && conn_fd_ < 0) {
            // The listening socket is non-blocking, so the wait happens here in poll() and not in
            // accept4.
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A connection can vanish between poll() and accept4; a blocking caller then waits
            // again. Otherwise EAGAIN just means that nobody is there.
            if (blocking && conn_fd_ < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return;
        }
        if (conn_fd_ >= 0) {
            refuse(fd);
            continue;
        }
        // Replies are small and the debugger waits for each, so they must not be held back to be
        // merged with later data.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A new connection starts in the protocol's initial state, with acknowledgements on. No
        // stop reply is owed, because this debugger has not resumed anything; it asks with `?`
        // instead.
        conn_fd_ = fd;
        pending_.clear();
        no_ack_ = false;
        reply_on_stop_ = false;
        if (say) say("gdb: debugger attached; the core stops");
        // Only a request: the packets are served once the core reports the stop through stopped().
        core_.request_debug_stop();
        return;
    }
}

void GdbStub::refuse(int fd)
{
    // One line, framed as an error reply so that a debugger shows it too.
    const std::string line = frame("E.another debugger is attached to this core") + "\n";
    // One attempt with the result ignored, since the connection is closed either way. MSG_NOSIGNAL
    // keeps a peer that has gone from raising SIGPIPE.
    const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    (void)n;
    ::close(fd);
    if (say) say("gdb: refused a second debugger (one is attached)");
}

void GdbStub::drop_connection()
{
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
    pending_.clear();
    // Breakpoints and watchpoints go with their debugger, or the free-running core would keep
    // stopping for nobody. The listening socket stays open for the next one.
    core_.clear_debug_points();
}

void GdbStub::wait_for_debugger()
{
    if (say) say("gdb: waiting for a debugger on port " + std::to_string(port_));
    // Blocks the host until somebody connects; on return the stop has been requested, not yet
    // reached.
    accept_pending(true);
}

// Once per simulated millisecond while the core runs.
void GdbStub::poll_running()
{
    // Rearmed first, so that none of the returns below ends the polling.
    poll_->at(board_.now() + sim::kMs);
    accept_pending(false);
    if (conn_fd_ < 0) return;
    char buf[256];
    for (;;) {
        // Must not block, or a silent debugger would hold up the simulation.
        const ssize_t n = ::recv(conn_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) { // the debugger went away: the core runs on, free
            if (say) say("gdb: debugger gone; the core runs on");
            drop_connection();
            return;
        }
        // Usually nothing more to read for now; the next poll tries again.
        if (n < 0) return;
        // Interrupt bytes are acted on here and then removed from pending_, so that stopped() does
        // not meet them a second time.
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\x03') core_.request_debug_stop();
        pending_.append(buf, static_cast<std::size_t>(n));
        // Anything else while running is a packet out of turn: it waits for the stop.
        pending_.erase(std::remove(pending_.begin(), pending_.end(), '\x03'), pending_.end());
    }
}

// ---------------------------------------------------------------- framing
std::string GdbStub::frame(const std::string &payload)
{
    // The checksum is the byte sum modulo 256 as two hex digits: "OK" is 0x4f + 0x4b = 0x9a, sent
    // as "$OK#9a".
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    std::string s = "$" + payload + "#";
    s += kHex[(sum >> 4) & 15];
    s += kHex[sum & 15];
    return s;
}

bool GdbStub::send_raw(const std::string &bytes)
{
    std::size_t off = 0;
    // send() may take only part of the bytes, so the rest is offered again. False means the
    // connection failed.
    while (off < bytes.size()) {
        const ssize_t n = ::send(conn_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool GdbStub::send_packet(const std::string &payload)
{
    // Acknowledgements are not waited for: a reply that did not arrive is asked for again.
    return send_raw(frame(payload));
}

// Takes one packet from the byte stream, one byte at a time. A packet may be spread over several
// receives, and bytes after its end stay in pending_ for the next call.
GdbStub::Read GdbStub::read_packet(std::string &payload)
{
    enum { Start, Body, Sum1, Sum2 } state = Start;
    std::string body;
    bool oversize = false;
    unsigned sum = 0;
    int given = 0;
    for (;;) {
        if (pending_.empty()) {
            pollfd fds[2] = {{conn_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return Read::Closed;
            }
            if (fds[1].revents & POLLIN) accept_pending(false); // a second one is refused
            // Hang-ups and errors go on to recv(), whose result tells that the connection is over.
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            // Answered at once: a debugger's next packet may wait for the acknowledgement of this one.
            const int one = 1;
            ::setsockopt(conn_fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            const ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Read::Closed;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        const char c = pending_.front();
        pending_.erase(0, 1);
        switch (state) {
        case Start:
            if (c == '$') {
                state = Body;
                body.clear();
                sum = 0;
            } else if (c == '\x03') {
                // Counts as an interrupt only between packets; inside a body the same byte is
                // data.
                return Read::Interrupt;
            } // '+', '-' and noise between packets are passed over
            break;
        case Body:
            if (c == '#') {
                state = Sum1;
            } else {
                // The sum covers the bytes as sent, before unescaping, and goes on past the size
                // limit so that an oversize packet can still be verified.
                sum += static_cast<unsigned char>(c);
                if (body.size() < kMaxPacket) body += c;
                else oversize = true;
            }
            break;
        case Sum1:
            given = hex_digit(c) << 4;
            state = Sum2;
            break;
        case Sum2: {
            given |= hex_digit(c);
            // A character that is no hex digit left `given` negative, in either position, so one
            // test catches both.
            if (given < 0 || static_cast<unsigned>(given) != (sum & 0xFFu)) {
                if (!no_ack_) send_raw("-");
                return Read::Bad;
            }
            if (!no_ack_) send_raw("+");
            // Acknowledged before it is refused, because a "-" would make the debugger send the
            // same oversize packet again.
            if (oversize) return Read::Oversize;
            // Binary data arrives escaped: '}' then the byte XOR 0x20.
            payload.clear();
            // For example '}' followed by 0x03 stands for '#' (0x23), which would otherwise end
            // the packet.
            for (std::size_t i = 0; i < body.size(); ++i) {
                if (body[i] == '}' && i + 1 < body.size()) payload += static_cast<char>(body[++i] ^ 0x20);
                else payload += body[i];
            }
            return Read::Packet;
        }
        }
    }
}

// ---------------------------------------------------------------- stopped
void GdbStub::stopped(const Core::DebugEvent &event)
{
    if (conn_fd_ < 0) { // nobody to hold the core for
        // false means run on, true a single step.
        core_.resume(false);
        return;
    }
    // Paired with on_release at the end; the return above calls neither.
    if (on_hold) on_hold();
    last_event_ = event;
    // Set by a continue or step, whose answer is this stop. After a fresh attach nothing is owed,
    // and an unasked packet would be taken for the answer to another request.
    if (reply_on_stop_) {
        reply_on_stop_ = false;
        send_packet(stop_reply(event));
    }
    resumed_ = false;
    while (!resumed_) {
        std::string payload;
        const Read r = read_packet(payload);
        if (r == Read::Closed) {
            if (say) say("gdb: debugger gone; the core runs on");
            drop_connection();
            core_.resume(false);
            break;
        }
        // A bad packet was already answered with "-" unless acknowledgements are off, and an
        // interrupt has nothing to stop here.
        if (r == Read::Bad || r == Read::Interrupt) continue;
        if (r == Read::Oversize) {
            send_packet("E02");
            continue;
        }
        const std::string reply = handle(payload);
        // An empty reply is sent while the core is still held, because in this protocol it means
        // "not supported". After a resume an empty string means no answer yet.
        if (!resumed_ || !reply.empty()) send_packet(reply);
        // Changed only after the OK is sent, since the request itself still belongs to the
        // acknowledged exchange.
        if (payload == "QStartNoAckMode") no_ack_ = true;
        // `D` and `k` close the connection and set resumed_ but leave the core's resume to this
        // place.
        if (conn_fd_ < 0) { // detached
            core_.resume(false);
            break;
        }
    }
    if (on_release) on_release();
}

// The two digits are a signal number: 02 is an interrupt, 05 a trap. A write watchpoint hit at
// 0x20000010 gives "T05watch:20000010;".
std::string GdbStub::stop_reply(const Core::DebugEvent &event) const
{
    switch (event.why) {
    case Core::DebugStop::Requested: return "T02";
    case Core::DebugStop::Watch: {
        const char *kind = event.watch == Core::WatchKind::Write  ? "watch"
                           : event.watch == Core::WatchKind::Read ? "rwatch"
                                                                   : "awatch";
        return "T05" + std::string(kind) + ":" + hex32(event.data_addr) + ";";
    }
    default: return "T05";
    }
}

// ---------------------------------------------------------------- packets
std::string GdbStub::handle(const std::string &p)
{
    if (p.empty()) return "";
    const std::string args = p.substr(1);
    switch (p[0]) {
    case '?': return stop_reply(last_event_);
    case 'g': return read_registers();
    case 'G': {
        std::vector<std::uint8_t> b;
        // Every register must be present; bytes beyond them are ignored.
        if (!parse_bytes(args, b) || b.size() < 4 * Core::kDebugRegisters) return "E01";
        for (unsigned i = 0; i < Core::kDebugRegisters; ++i) {
            std::uint32_t v;
            std::memcpy(&v, &b[4 * i], 4);
            // A debugger sends the whole set back to change one register, so the unchanged ones
            // are not written.
            if (v != core_.debug_register(i)) core_.set_debug_register(i, v);
        }
        return "OK";
    }
    case 'p': {
        std::uint32_t n;
        if (!parse_hex(args, n)) return "E01";
        if (n >= Core::kDebugRegisters) return "E01";
        return word_hex(core_.debug_register(n));
    }
    case 'P': {
        const auto eq = args.find('=');
        std::uint32_t n;
        std::vector<std::uint8_t> b;
        if (eq == std::string::npos || !parse_hex(args.substr(0, eq), n) || !parse_bytes(args.substr(eq + 1), b) ||
            b.size() != 4)
            return "E01";
        std::uint32_t v;
        std::memcpy(&v, b.data(), 4);
        // The range is tested first, so set_debug_register is not called with a number past the
        // last register.
        return n < Core::kDebugRegisters && core_.set_debug_register(n, v) ? "OK" : "E01";
    }
    case 'm': return read_memory(args);
    case 'M': return write_memory(args, false);
    case 'X': return write_memory(args, true);
    case 'c':
    case 's': {
        // Register 15 is the pc. A malformed address returns before the resume, so the core stays
        // held and the debugger gets the error.
        if (!args.empty()) { // an address to resume at
            std::uint32_t a;
            if (!parse_hex(args, a)) return "E01";
            core_.set_debug_register(15, a);
        }
        core_.resume(p[0] == 's');
        resumed_ = true;
        reply_on_stop_ = true;
        return "";
    }
    case 'D':
        // Sent from here because the connection is closed before stopped() could send a returned
        // reply.
        send_packet("OK");
        if (say) say("gdb: debugger detached; the core runs on");
        drop_connection();
        resumed_ = true;
        return "";
    case 'k':
        if (say) say("gdb: killed by the debugger");
        if (on_kill) on_kill();
        drop_connection();
        resumed_ = true;
        return "";
    case 'H': return "OK"; // one thread
    case 'T': return "OK";
    case 'Z': return point(args, true);
    case 'z': return point(args, false);
    case 'q':
    case 'Q': return query(p);
    case 'v':
        // vCont: the core has one thread; its first action is the one taken.
        // Offering it makes a debugger step with `s` rather than by breakpoints of its own.
        if (p == "vCont?") return "vCont;c;C;s;S";
        if (p.rfind("vCont;", 0) == 0) {
            // The first action follows the six characters of "vCont;", so "vCont;s:1;c" steps. The
            // signal number that comes with `C` or `S` is ignored.
            const char action = p.size() > 6 ? p[6] : '?';
            if (action == 's' || action == 'S') return handle("s");
            if (action == 'c' || action == 'C') return handle("c");
            return "E01";
        }
        if (p.rfind("vKill", 0) == 0) return handle("k");
        return "";
    default: return "";
    }
}

std::string GdbStub::query(const std::string &p)
{
    // Packet size is given in hex, as the protocol has it. The features named here are the ones
    // handled below and under `v`.
    if (p.rfind("qSupported", 0) == 0)
        return "PacketSize=" + hex32(static_cast<std::uint32_t>(kMaxPacket)) + ";qXfer:features:read+;QStartNoAckMode+;vContSupported+";
    if (p == "QStartNoAckMode") return "OK"; // acknowledgements end after this reply
    if (p == "qAttached") return "1";
    if (p == "qC") return "QC1";
    // The thread list is a single thread, 1; the follow-up request gets "l", the end of the list.
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (p == "qSymbol::") return "OK";
    const std::string xfer = "qXfer:features:read:target.xml:";
    if (p.rfind(xfer, 0) == 0) {
        std::uint32_t off, len;
        if (!parse_range(p.substr(xfer.size()), off, len)) return "E01";
        const std::string xml = kTargetXml;
        // Reading at or past the end is no error: an empty last piece tells the debugger that it
        // has everything.
        if (off >= xml.size()) return "l";
        // The 8 bytes held back leave room for the leading letter and the framing. "m" promises
        // more, and the debugger asks again from the offset it has reached; "l" marks the last
        // piece.
        const std::string part = xml.substr(off, std::min<std::size_t>(len, kMaxPacket - 8));
        return (off + part.size() >= xml.size() ? "l" : "m") + part;
    }
    if (p.rfind("qXfer:", 0) == 0) return "E00";
    if (p.rfind("qRcmd,", 0) == 0) {
        std::vector<std::uint8_t> b;
        if (!parse_bytes(p.substr(6), b)) return "E01";
        // Monitor commands travel as hex text in both directions, which is why each reply in
        // monitor() goes through to_hex.
        return monitor(std::string(b.begin(), b.end()));
    }
    return "";
}

std::string GdbStub::monitor(const std::string &command)
{
    if (command == "reset") {
        if (!on_reset) return to_hex("the board's reset is not available here\n");
        on_reset();
        // A `?` after the reset then reports the reset and not the stop before it.
        last_event_ = Core::DebugEvent{Core::DebugStop::Reset};
        char line[96];
        std::snprintf(line, sizeof line, "board reset at %.6f s of simulated time; the core stands at 0x%08x\n",
                      sim::to_seconds(core_.now()), core_.debug_register(15));
        return to_hex(line);
    }
    if (command == "time") {
        char line[64];
        std::snprintf(line, sizeof line, "%.9f s of simulated time\n", sim::to_seconds(core_.now()));
        return to_hex(line);
    }
    // The callback, when set, takes the place of the core's own report.
    if (command == "report") return to_hex((on_report ? on_report() : core_.report().dump(2)) + "\n");
    return to_hex("unknown monitor command '" + command + "': reset, time or report\n");
}

std::string GdbStub::read_registers() const
{
    std::string s;
    for (unsigned i = 0; i < Core::kDebugRegisters; ++i) s += word_hex(core_.debug_register(i));
    return s;
}

std::string GdbStub::read_memory(const std::string &args) const
{
    std::uint32_t addr, len;
    if (!parse_range(args, addr, len)) return "E01";
    // Each byte becomes two hex digits, so half the packet size is the most that fits in a reply.
    if (len > kMaxPacket / 2) return "E01";
    std::vector<std::uint8_t> b(len);
    // As much as can be read from the start: a debugger asks again for the rest.
    std::size_t got = 0;
    while (got < len && core_.debug_read(addr + static_cast<std::uint32_t>(got), &b[got], 1)) ++got;
    // An error only when the first byte already fails; a request for 0 bytes gets an empty answer.
    if (got == 0 && len) return "E03";
    return to_hex(b.data(), got);
}

std::string GdbStub::write_memory(const std::string &args, bool binary)
{
    // The first colon ends the header, so binary data may hold colons of its own.
    const auto colon = args.find(':');
    std::uint32_t addr, len;
    if (colon == std::string::npos || !parse_range(args.substr(0, colon), addr, len)) return "E01";
    std::vector<std::uint8_t> b;
    // read_packet has already undone the escapes, so the bytes are taken as they are.
    if (binary) b.assign(args.begin() + static_cast<std::ptrdiff_t>(colon) + 1, args.end());
    else if (!parse_bytes(args.substr(colon + 1), b)) return "E01";
    if (b.size() != len) return "E01";
    // Debuggers send an empty `X` write to find out whether binary writes are supported; it is
    // answered without touching memory.
    if (len == 0) return "OK";
    if (core_.debug_write(addr, b.data(), b.size())) return "OK";
    // The subtraction is unsigned, so an address below FLASH_BASE wraps to a huge value and one
    // comparison tests both ends. The second test covers a range of the same size from address 0.
    // Only the message depends on this; the reply is E03 either way.
    if (addr - FLASH_BASE < sim::FlashModel::kArraySize || addr < sim::FlashModel::kArraySize) {
        if (say) say("gdb: write to flash at 0x" + hex32(addr) + " refused: only the flash controller programs it");
    }
    return "E03";
}

std::string GdbStub::point(const std::string &args, bool insert)
{
    // type,addr,kind
    if (args.size() < 2 || args[1] != ',') return "E01";
    const char type = args[0];
    std::uint32_t addr, kind;
    if (!parse_range(args.substr(2), addr, kind)) return "E01";
    switch (type) {
    case '0':
    case '1': // software or hardware: the core keeps both, the image is never patched
        if (insert) return core_.add_breakpoint(addr) ? "OK" : "E01";
        // Removal answers OK whether or not a breakpoint stood there, so a repeated `z` does no
        // harm.
        core_.remove_breakpoint(addr);
        return "OK";
    case '2':
    case '3':
    case '4': {
        // Relies on WatchKind having the packet's numbers: 2 for write, 3 for read, 4 for both.
        // Here `kind` is the length in bytes to watch.
        const auto k = static_cast<Core::WatchKind>(type - '0');
        if (insert) return core_.add_watchpoint(addr, kind, k) ? "OK" : "E01";
        core_.remove_watchpoint(addr, kind, k);
        return "OK";
    }
    // Empty, not an error, so that the debugger knows the type is not supported.
    default: return "";
    }
}

} // namespace vn::cortex
