// The frame log of the runner: requests and replies, hex and a short decode.
#include "tools/runner/frame_log.h"

#include <algorithm>
#include <cstdio>

#include "tools/regmap/register_map.h"
#include "sim/serial/sim_rtu.h"

namespace vn::runner {

namespace {

constexpr std::uint8_t kNodeAddress = 3;

unsigned be16(const std::vector<std::uint8_t> &f, std::size_t at)
{
    return at + 1 < f.size() ? (unsigned(f[at]) << 8) | f[at + 1] : 0u;
}

std::string range(unsigned first, unsigned count)
{
    if (count <= 1) return std::to_string(first);
    return std::to_string(first) + ".." + std::to_string(first + count - 1);
}

// "holding registers 10..11", "holding register 10"
std::string items(const char *what, unsigned first, unsigned count)
{
    return std::string(what) + (count == 1 ? " " : "s ") + range(first, count);
}

std::string count(unsigned n, const char *what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string hex(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

const char *exception_name(unsigned code)
{
    const char *name = regmap::exception_name(code);
    return name ? name : "unknown exception";
}

// Whom a frame is for, and whether its CRC holds.
std::string frame_notes(const std::vector<std::uint8_t> &f, std::string text)
{
    if (f.empty()) return text;
    if (f[0] == 0) text = "broadcast: " + text;
    else if (f[0] != kNodeAddress) text = "address " + std::to_string(f[0]) + ": " + text;
    if (!sim::rtu::crc_ok(f.data(), f.size())) text += ", bad CRC";
    return text;
}

} // namespace

std::string FrameLog::decode_request(const std::vector<std::uint8_t> &f)
{
    if (f.size() < 2) return "fragment";
    const unsigned fc = f[1], a = be16(f, 2), q = be16(f, 4);
    std::string t;
    switch (fc) {
    case 0x01: t = "read " + items("coil", a, q); break;
    case 0x02: t = "read " + items("discrete input", a, q); break;
    case 0x03: t = "read " + items("holding register", a, q); break;
    case 0x04: t = "read " + items("input register", a, q); break;
    case 0x05: t = "write coil " + std::to_string(a) + (q == 0xFF00u ? " on" : q == 0 ? " off" : " = " + hex(q)); break;
    case 0x06: t = "write holding register " + std::to_string(a) + " = " + std::to_string(q); break;
    case 0x08: t = "diagnostics, sub-function " + std::to_string(a); break;
    case 0x0F: t = "write " + items("coil", a, q); break;
    case 0x10: t = "write " + items("holding register", a, q); break;
    case 0x2B: t = "device identification, code " + std::to_string(f.size() > 3 ? f[3] : 0); break;
    default: t = "function " + hex(fc); break;
    }
    if (f.size() != sim::rtu::request_length(f.data(), f.size()) &&
        sim::rtu::request_length(f.data(), f.size()) != sim::rtu::kUnknown)
        t += ", " + std::to_string(f.size()) + " bytes";
    return frame_notes(f, t);
}

std::string FrameLog::decode_reply(const std::vector<std::uint8_t> &f)
{
    if (f.size() < 2) return "fragment";
    const unsigned fc = f[1];
    std::string t;
    if (fc & 0x80u) {
        const unsigned code = f.size() > 2 ? f[2] : 0;
        t = "exception " + std::to_string(code) + ": " + exception_name(code);
    } else {
        switch (fc) {
        case 0x01: case 0x02: t = count(f.size() > 2 ? f[2] : 0, "byte") + " of bits"; break;
        case 0x03: case 0x04: t = count(f.size() > 2 ? f[2] / 2 : 0, "register"); break;
        case 0x05: case 0x06: t = "written"; break;
        case 0x0F: case 0x10: t = range(be16(f, 2), be16(f, 4)) + " written"; break;
        case 0x08: t = "diagnostics " + std::to_string(be16(f, 2)) + ": " + std::to_string(be16(f, 4)); break;
        case 0x2B: t = count(f.size() > 7 ? f[7] : 0, "object"); break;
        default: t = "function " + hex(fc); break;
        }
    }
    return frame_notes(f, t);
}

FrameLog::FrameLog(sim::UsartModel &usart, std::function<void(const std::string &)> print)
    : print_(std::move(print)), rx_done_(usart.board().events(), [this] { close(rx_, true); }),
      tx_done_(usart.board().events(), [this] { close(tx_, false); })
{
    usart.attach(this);
}

sim::Time FrameLog::char_time() const
{
    const sim::Time t = usart() ? usart()->char_time() : 0;
    return t ? t : 10 * (sim::kSecond / 115'200);
}

void FrameLog::add(Direction &d, std::uint8_t b, sim::Time start, sim::Time end)
{
    if (d.bytes.empty()) d.first = start;
    if (d.bytes.size() < 512) d.bytes.push_back(b);
    d.last_end = end;
}

void FrameLog::line_input(std::uint8_t value, std::uint32_t errors)
{
    if (!usart()) return;
    // The receiver takes the characters one after another at the line rate.
    const sim::Time start = std::max(usart()->board().now(), rx_.bytes.empty() ? 0 : rx_.last_end);
    add(rx_, value, start, start + char_time());
    if (errors) ++rx_.damaged;
    rx_done_.at(rx_.last_end + 2 * char_time());
}

void FrameLog::on_tx_byte(std::uint8_t b, sim::Time when)
{
    const sim::Time ch = char_time();
    add(tx_, b, when > ch ? when - ch : 0, when);
    tx_done_.at(when + 2 * ch);
}

void FrameLog::close(Direction &d, bool request)
{
    if (d.bytes.empty()) return;
    std::string line;
    char head[48];
    std::snprintf(head, sizeof head, "%12.6f s  %s  ", sim::to_seconds(d.first), request ? "request" : "reply  ");
    line = head;
    for (std::size_t i = 0; i < d.bytes.size(); ++i) {
        char h[4];
        std::snprintf(h, sizeof h, i ? " %02X" : "%02X", d.bytes[i]);
        line += h;
    }
    line += "  " + (request ? decode_request(d.bytes) : decode_reply(d.bytes));
    if (d.damaged) line += ", " + count(d.damaged, "character") + " damaged on the line";
    d = Direction{};
    if (print_) print_(line);
}

} // namespace vn::runner
