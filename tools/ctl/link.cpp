// Connections to a node and the error mapping of every request.
#include "tools/ctl/link.h"

#include <fcntl.h>
#include <modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/ctl/errors.h"
#include "tools/regmap/register_map.h"
#include "tools/modbus/duration.h"
#include "tools/modbus/functions.h"
#include "tools/modbus/mbap.h"
#include "tools/modbus/rtu.h"

namespace vn::ctl {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The Modbus limits for one request, which keep each PDU within 253 bytes: 125 registers are 250
// data bytes in a reply, while a write also carries address, count and byte count, which leaves
// 246 bytes, so 123 registers or 1968 coils. The read and write loops below split longer ranges by
// these numbers.
constexpr unsigned kMaxReadRegs = 125, kMaxWriteRegs = 123, kMaxReadBits = 2000, kMaxWriteBits = 1968;
constexpr milliseconds kByteTimeout{500}; // silence inside one reply that ends it
// Bounds each address tried by connect_with_timeout, not the whole call: a host name with two
// silent addresses takes up to 6 s to fail. For Modbus TCP it is handed to libmodbus as whole
// seconds, so a value below 1000 ms would become 0 there.
constexpr milliseconds kConnectTimeout{3000};

// Names a range for error messages with its last address included: address 10 and count 5 give
// "10..14", a count of 1 gives the address alone.
std::string range_text(const char *what, unsigned addr, unsigned count)
{
    return std::string(what) + " " + std::to_string(addr) + (count > 1 ? ".." + std::to_string(addr + count - 1) : "");
}

// Tries the resolved addresses in turn until one accepts, and returns a blocking socket that the
// caller owns and must close. Throws exit_failure if the name does not resolve or no address
// accepts; the message then carries the error of the last attempt.
int connect_with_timeout(const std::string &host, const std::string &service)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) throw CtlError{exit_failure, "cannot resolve " + host + ":" + service + ": " + gai_strerror(gai)};
    // Gives the message below an error to show even if the loop runs without setting one.
    int err = ECONNREFUSED;
    int fd = -1;
    for (addrinfo *a = res; a; a = a->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can
        // bound the wait; a blocking connect could hang for as long as the system's own time-out.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            // A family the host does not support fails here, and the next address may still work.
            err = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(kConnectTimeout.count())) == 1) {
                socklen_t len = sizeof err;
                // POLLOUT says just that the attempt is over, not that it succeeded. SO_ERROR
                // holds the outcome: 0 when connected, otherwise the errno of the failure, which
                // err keeps for the final message.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0) break;
            } else {
                err = ETIMEDOUT;
            }
        }
        // This attempt failed. Its descriptor is closed before the next one is opened, and fd goes
        // back to -1 so that the test after the loop sees a failure if this was the last address.
        close(fd);
        fd = -1;
    }
    // Released before the throw below, so that both ways out free the list.
    freeaddrinfo(res);
    if (fd < 0) throw CtlError{exit_failure, "cannot connect to " + host + ":" + service + ": " + std::strerror(err)};
    // Back to blocking mode, keeping the other flags: the non-blocking mode was needed for the
    // bounded connect alone, and the reads later wait in poll.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    // Requests are small frames that each wait for an answer; without this the kernel may hold one
    // back to join it with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Length of an RTU reply from its first bytes; 0 while more are needed.
// The length of a reply to what this link sends raw (diagnostics and device
// identification): 0 while more bytes are needed, SIZE_MAX for anything else.
size_t rtu_reply_length(const std::vector<std::uint8_t> &b)
{
    // The length depends on the function code, which is the second byte after the address.
    if (b.size() < 2) return 0;
    const std::uint8_t fc = b[1];
    // Exception replies (high bit set, such as 0x88 for function 0x08) pass this test along with
    // 0x08 and 0x2B. A code such as 0x03 gives SIZE_MAX at once, so receive_rtu stops rather than
    // waits for bytes whose number it cannot know.
    if (!(fc & 0x80u) && fc != 0x08 && fc != 0x2B) return SIZE_MAX;
    const size_t n = modbus::reply_length(b.data(), b.size());
    return n == modbus::kUnknownLength ? SIZE_MAX : n;
}

} // namespace

// Falls back to the number, as in "exception code 77", when the table has no name and returns
// null, so the result can go into a message as it is.
std::string exception_name(unsigned code)
{
    const char *name = modbus::exception_name(code);
    return name ? name : "exception code " + std::to_string(code);
}

std::string describe(const LinkOptions &o)
{
    const std::string addr = "the node at address " + std::to_string(o.address);
    switch (o.kind) {
    case LinkOptions::Kind::serial: return addr + " on " + o.port;
    case LinkOptions::Kind::rtu_tcp: return addr + " (RTU over TCP " + o.host + ":" + o.service + ")";
    case LinkOptions::Kind::tcp: return addr + " (Modbus TCP " + o.host + ":" + o.service + ")";
    }
    return addr;
}

// A constructor that throws does not get its destructor run, so every failure after ctx_ exists
// frees it here before throwing. where_ is built first because the messages of later requests use
// it.
Link::Link(const LinkOptions &o) : options_(o), where_(vn::ctl::describe(o))
{
    switch (o.kind) {
    case LinkOptions::Kind::serial:
        ctx_ = modbus_new_rtu(o.port.c_str(), static_cast<int>(o.baud), o.parity, static_cast<int>(o.data_bits),
                              static_cast<int>(o.stop_bits));
        if (!ctx_) throw CtlError{exit_usage, "cannot use serial settings for " + o.port + ": " + std::strerror(errno)};
        if (modbus_connect(ctx_) != 0) {
            // Saved before modbus_free, which may overwrite errno.
            const int e = errno;
            modbus_free(ctx_);
            ctx_ = nullptr;
            throw CtlError{exit_failure, "cannot open " + o.port + ": " + std::strerror(e)};
        }
        break;
    case LinkOptions::Kind::rtu_tcp:
        // The device name is a placeholder: modbus_connect is never called on this context, so
        // nothing opens it. The context supplies just the RTU framing and CRC, and the socket
        // comes from connect_with_timeout.
        ctx_ = modbus_new_rtu("rtu-over-tcp", static_cast<int>(o.baud), o.parity, static_cast<int>(o.data_bits),
                              static_cast<int>(o.stop_bits));
        if (!ctx_) throw CtlError{exit_usage, "cannot set up RTU framing: " + std::string(std::strerror(errno))};
        try {
            own_socket_ = connect_with_timeout(o.host, o.service);
        } catch (...) {
            // The context was made before the connection was tried, so it is freed here and the
            // CtlError passes on unchanged.
            modbus_free(ctx_);
            ctx_ = nullptr;
            throw;
        }
        // libmodbus' RTU framing reads and writes the descriptor it is given.
        modbus_set_socket(ctx_, own_socket_);
        break;
    case LinkOptions::Kind::tcp:
        // The protocol-independent variant takes host names and both IPv4 and IPv6 addresses.
        ctx_ = modbus_new_tcp_pi(o.host.c_str(), o.service.c_str());
        if (!ctx_) throw CtlError{exit_usage, "cannot use " + o.host + ":" + o.service + ": " + std::strerror(errno)};
        // libmodbus bounds its connect by the response time-out.
        modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(kConnectTimeout.count() / 1000), 0);
        if (modbus_connect(ctx_) != 0) {
            const int e = errno;
            modbus_free(ctx_);
            ctx_ = nullptr;
            throw CtlError{exit_failure, "cannot connect to " + o.host + ":" + o.service + ": " + std::strerror(e)};
        }
        break;
    }
    // The address goes into the RTU frame, or into the unit id for Modbus TCP.
    modbus_set_slave(ctx_, static_cast<int>(o.address));
    // libmodbus takes seconds and a remainder below one million microseconds: 1.5 s is 1500000 us
    // and becomes 1 and 500000. This must come after the connect, since for Modbus TCP it replaces
    // the connect time-out set above.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(o.timeout).count();
    modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(us / 1000000),
                                static_cast<std::uint32_t>(us % 1000000));
}

Link::~Link()
{
    if (!ctx_) return;
    // A socket made here is closed here. modbus_close on an RTU context would try to restore
    // serial line settings, which a socket does not have, so the context is detached from the
    // descriptor before it is freed.
    if (own_socket_ >= 0) {
        close(own_socket_);
        modbus_set_socket(ctx_, -1);
    } else {
        modbus_close(ctx_);
    }
    modbus_free(ctx_);
}

// Turns errno into a CtlError and its exit status; it must be called straight after the failed
// call. receive_rtu and receive_tcp set errno to ETIMEDOUT themselves, so their time-outs read the
// same as those of libmodbus.
void Link::fail(const std::string &what) const
{
    const int e = errno;
    if (e == ETIMEDOUT)
        throw CtlError{exit_timeout,
                       "no answer from " + where_ + " within " + modbus::duration_text(options_.timeout) + " (" + what + ")"};
    // libmodbus reports an exception reply as MODBUS_ENOBASE plus the code, so code 2 (illegal
    // data address) comes back as e - MODBUS_ENOBASE = 2. The code also goes into
    // CtlError::exception for callers.
    if (e > MODBUS_ENOBASE && e <= MODBUS_ENOBASE + MODBUS_EXCEPTION_GATEWAY_TARGET)
        throw CtlError{exit_exception,
                       "the node refused " + what + ": " + exception_name(static_cast<unsigned>(e - MODBUS_ENOBASE)) +
                           " (exception " + std::to_string(e - MODBUS_ENOBASE) + ")",
                       static_cast<unsigned>(e - MODBUS_ENOBASE)};
    // These errors mean that something arrived but was not a valid reply; what remains after this
    // test is reported as a lost connection.
    if (e >= EMBBADCRC && e <= EMBBADSLAVE)
        throw CtlError{exit_failure, "bad reply from " + where_ + " (" + what + "): " + modbus_strerror(e)};
    throw CtlError{exit_failure, "lost " + where_ + " (" + what + "): " + modbus_strerror(e)};
}

// Reads any count in blocks of at most 125: 300 registers take requests of 125, 125 and 50. The
// blocks are separate requests, so values on both sides of a boundary may stem from different
// moments. A count of 0 sends nothing and returns an empty vector; a failed block throws and drops
// what was read before it.
std::vector<std::uint16_t> Link::read_input(unsigned addr, unsigned count)
{
    drain();
    std::vector<std::uint16_t> out(count);
    for (unsigned done = 0; done < count;) {
        const unsigned n = std::min(kMaxReadRegs, count - done);
        if (modbus_read_input_registers(ctx_, static_cast<int>(addr + done), static_cast<int>(n), &out[done]) !=
            static_cast<int>(n))
            fail("reading " + range_text("input registers", addr + done, n));
        done += n;
    }
    return out;
}

std::vector<std::uint16_t> Link::read_holding(unsigned addr, unsigned count)
{
    drain();
    std::vector<std::uint16_t> out(count);
    for (unsigned done = 0; done < count;) {
        const unsigned n = std::min(kMaxReadRegs, count - done);
        if (modbus_read_registers(ctx_, static_cast<int>(addr + done), static_cast<int>(n), &out[done]) !=
            static_cast<int>(n))
            fail("reading " + range_text("holding registers", addr + done, n));
        done += n;
    }
    return out;
}

// Same block scheme as the register reads, with up to 2000 coils a request. libmodbus stores one
// byte per coil, and vector<bool> has no such bytes to point at, hence the separate buffer.
std::vector<bool> Link::read_coils(unsigned addr, unsigned count)
{
    drain();
    std::vector<std::uint8_t> raw(count);
    for (unsigned done = 0; done < count;) {
        const unsigned n = std::min(kMaxReadBits, count - done);
        if (modbus_read_bits(ctx_, static_cast<int>(addr + done), static_cast<int>(n), &raw[done]) !=
            static_cast<int>(n))
            fail("reading " + range_text("coils", addr + done, n));
        done += n;
    }
    return std::vector<bool>(raw.begin(), raw.end());
}

void Link::write_register(unsigned addr, std::uint16_t value)
{
    drain();
    if (modbus_write_register(ctx_, static_cast<int>(addr), value) != 1)
        fail("writing " + range_text("holding register", addr, 1));
}

// Sends blocks of at most 123: 200 values go out as 123 and 77. If a later block fails, the
// earlier ones are already written in the node, so a throw does not mean that nothing changed.
void Link::write_registers(unsigned addr, const std::vector<std::uint16_t> &values)
{
    drain();
    const unsigned count = static_cast<unsigned>(values.size());
    for (unsigned done = 0; done < count;) {
        const unsigned n = std::min(kMaxWriteRegs, count - done);
        if (modbus_write_registers(ctx_, static_cast<int>(addr + done), static_cast<int>(n), &values[done]) !=
            static_cast<int>(n))
            fail("writing " + range_text("holding registers", addr + done, n));
        done += n;
    }
}

void Link::write_coil(unsigned addr, bool value)
{
    drain();
    if (modbus_write_bit(ctx_, static_cast<int>(addr), value ? 1 : 0) != 1)
        fail("writing " + range_text("coil", addr, 1));
}

void Link::write_coils(unsigned addr, const std::vector<bool> &values)
{
    drain();
    const unsigned count = static_cast<unsigned>(values.size());
    // One byte per coil, 0 or 1, as libmodbus expects; vector<bool> is packed and cannot be
    // passed.
    std::vector<std::uint8_t> raw(values.begin(), values.end());
    for (unsigned done = 0; done < count;) {
        const unsigned n = std::min(kMaxWriteBits, count - done);
        if (modbus_write_bits(ctx_, static_cast<int>(addr + done), static_cast<int>(n), &raw[done]) !=
            static_cast<int>(n))
            fail("writing " + range_text("coils", addr + done, n));
        done += n;
    }
}

// Fills buf up to want bytes in total, counting those already in it. Returns false when the time
// runs out, with the bytes received so far kept in buf; throws when the connection has closed. The
// wait covers the whole call and does not start again with each byte.
bool Link::read_some(std::vector<std::uint8_t> &buf, size_t want, milliseconds wait)
{
    const int fd = modbus_get_socket(ctx_);
    const auto deadline = Clock::now() + wait;
    while (buf.size() < want) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        // A signal such as Ctrl-C interrupts poll; the loop goes round and works out the time left
        // again.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        std::uint8_t chunk[260];
        // Never takes more than is missing, so buf does not grow past want and bytes after it stay
        // unread.
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, want - buf.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) throw CtlError{exit_failure, "lost " + where_ + ": the connection closed"};
        buf.insert(buf.end(), chunk, chunk + n);
    }
    return true;
}

// Drops whatever waits unread: a late reply to a request that timed out, or
// traffic left on the line before we came. libmodbus would take it for the
// start of the next reply.
void Link::drain()
{
    const int fd = modbus_get_socket(ctx_);
    std::uint8_t junk[260];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // With a time-out of 0 poll only looks, so an idle line costs no waiting.
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
        // End of file or an error is not reported here; the request that follows will run into it.
        if (read(fd, junk, sizeof junk) <= 0) return;
    }
}

// Collects one RTU frame and returns its PDU, without address and CRC. The first byte may take the
// full answer time-out; after that the node is known to be answering, and each further step gets
// kByteTimeout.
std::vector<std::uint8_t> Link::receive_rtu(const std::string &what)
{
    std::vector<std::uint8_t> b;
    // Rounded up, because a time-out of 500 us cut to 0 ms would make read_some give up before it
    // looked.
    if (!read_some(b, 1, std::chrono::ceil<milliseconds>(options_.timeout))) {
        errno = ETIMEDOUT;
        fail(what);
    }
    size_t need = 0;
    // Reads byte by byte while the length is unknown, then asks for the rest in one go. SIZE_MAX
    // also enters the loop, as no buffer is that long, and leaves by the break.
    while ((need = rtu_reply_length(b)) == 0 || b.size() < need) {
        if (need == SIZE_MAX) break;
        const size_t want = need ? need : b.size() + 1;
        if (!read_some(b, want, kByteTimeout))
            throw CtlError{exit_failure, "bad reply from " + where_ + " (" + what + "): incomplete frame"};
    }
    if (need == SIZE_MAX)
        throw CtlError{exit_failure,
                       "bad reply from " + where_ + " (" + what + "): unexpected function " + std::to_string(b[1])};
    // Checked before the address, so that a garbled address byte is reported as a CRC error and
    // not as a reply from another node.
    if (!modbus::rtu::crc_ok(b.data(), need))
        throw CtlError{exit_failure, "bad reply from " + where_ + " (" + what + "): CRC error"};
    if (b[0] != options_.address)
        throw CtlError{exit_failure,
                       "bad reply from " + where_ + " (" + what + "): it came from address " + std::to_string(b[0])};
    // Skips the address and drops the two CRC bytes: a frame of 8 bytes gives a PDU of 5.
    return std::vector<std::uint8_t>(b.begin() + 1, b.begin() + static_cast<long>(need) - 2);
}

// Counterpart of receive_rtu for Modbus TCP: the header states the length, so two reads are enough
// and there is no CRC to check.
std::vector<std::uint8_t> Link::receive_tcp(const std::string &what)
{
    std::vector<std::uint8_t> b;
    if (!read_some(b, modbus::mbap::kHeader, std::chrono::ceil<milliseconds>(options_.timeout))) {
        errno = ETIMEDOUT;
        fail(what);
    }
    const modbus::mbap::Header h = modbus::mbap::read_header(b.data());
    if (const auto problem = modbus::mbap::header_problem(h))
        throw CtlError{exit_failure, "bad reply from " + where_ + " (" + what + "): MBAP header with " + *problem};
    // adu_size counts the header too, which suits read_some, as the header is already in b.
    if (!read_some(b, h.adu_size(), kByteTimeout))
        throw CtlError{exit_failure, "bad reply from " + where_ + " (" + what + "): incomplete frame"};
    return std::vector<std::uint8_t>(b.begin() + modbus::mbap::kHeader, b.end());
}

// Sends what libmodbus has no fitting call for and reads the reply itself. The pdu must not be
// empty, since its first byte is compared with the reply's function code.
std::vector<std::uint8_t> Link::transact(const std::vector<std::uint8_t> &pdu, const std::string &what)
{
    drain();
    std::vector<std::uint8_t> raw;
    // modbus_send_raw_request wants the address in front of the PDU and adds the CRC or the MBAP
    // header itself.
    raw.push_back(static_cast<std::uint8_t>(options_.address));
    raw.insert(raw.end(), pdu.begin(), pdu.end());
    if (modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size())) < 0) fail(what);
    std::vector<std::uint8_t> reply = options_.kind == LinkOptions::Kind::tcp ? receive_tcp(what) : receive_rtu(what);
    // The mask removes the exception bit, so 0x88 counts as an answer to 0x08 and goes on to the
    // next test.
    if (reply.empty() || (reply[0] & 0x7Fu) != pdu[0])
        throw CtlError{exit_failure, "bad reply from " + where_ + " (" + what + "): wrong function code"};
    if (reply[0] & 0x80u) {
        // A reply cut off after the function code has no exception code; 0 stands in for it.
        const unsigned code = reply.size() > 1 ? reply[1] : 0;
        throw CtlError{exit_exception,
                       "the node refused " + what + ": " + exception_name(code) + " (exception " +
                           std::to_string(code) + ")",
                       code};
    }
    return reply;
}

} // namespace vn::ctl
