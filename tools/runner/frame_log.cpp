// The frame log of the runner: requests and replies, hex and a short decode.
#include "tools/runner/frame_log.h"

#include <algorithm>
#include <cstdio>

#include "tools/modbus/functions.h"
#include "tools/modbus/node.h"
#include "tools/modbus/rtu.h"

namespace vn::runner {

std::string FrameLog::decode_request(const std::vector<std::uint8_t> &f) { return modbus::describe_request(f); }

std::string FrameLog::decode_reply(const std::vector<std::uint8_t> &f) { return modbus::describe_reply(f); }

std::string FrameLog::hex(const std::vector<std::uint8_t> &f)
{
    std::string text;
    // Room for the longest piece: a space, two hex digits and the terminating zero.
    char h[4];
    for (std::size_t i = 0; i < f.size(); ++i) {
        std::snprintf(h, sizeof h, i ? " %02X" : "%02X", f[i]);
        text += h;
    }
    return text;
}

FrameLog::FrameLog(sim::UsartModel &usart, std::function<void(const std::string &)> print)
    : print_(std::move(print)), rx_done_(usart.board().events(), [this] { close(rx_, true); }),
      tx_done_(usart.board().events(), [this] { close(tx_, false); })
{
    usart.attach(this);
}

// Falls back to the node's configured line format while there is no USART or it reports a zero
// character time, so the silence that ends a frame is never computed from zero.
sim::Time FrameLog::char_time() const
{
    const sim::Time t = usart() ? usart()->char_time() : 0;
    if (t) return t;
    namespace node = modbus::node;
    return sim::LineFormat::of(node::kBaud, node::kDataBits, node::kParity, 2 * node::kStopBits).frame_time();
}

void FrameLog::add(Direction &d, std::uint8_t b, sim::Time start, sim::Time end)
{
    if (d.bytes.empty()) d.first = start;
    // Bytes past 512 are dropped from the log, but last_end below still advances, so a longer run
    // still closes as one frame.
    if (d.bytes.size() < 512) d.bytes.push_back(b);
    d.last_end = end;
}

void FrameLog::line_input(std::uint8_t value, std::uint32_t errors)
{
    if (!usart()) return;
    // The receiver takes the characters one after another at the line rate.
    const sim::Time start = std::max(usart()->board().now(), rx_.bytes.empty() ? 0 : rx_.last_end);
    // Characters handed over in a burst are laid end to end: at 1 ms each, three arriving at 0
    // take 0-1, 1-2 and 2-3 ms, and the silence counts from 3 ms.
    add(rx_, value, start, start + char_time());
    if (errors) ++rx_.damaged;
    rx_done_.at(rx_.last_end + modbus::rtu::frame_end_silence(char_time()));
}

void FrameLog::on_tx_byte(std::uint8_t b, sim::Time when)
{
    const sim::Time ch = char_time();
    // `when` is the character's end, so its start lies one character time earlier, held at 0 near
    // the start of the run.
    add(tx_, b, when > ch ? when - ch : 0, when);
    tx_done_.at(when + modbus::rtu::frame_end_silence(ch));
}

// The hex and the decode are made before the bytes move into the Frame, and the direction is
// reset, damage count included, before on_frame and then print_ are called.
void FrameLog::close(Direction &d, bool request)
{
    if (d.bytes.empty()) return;
    std::string line;
    char head[48];
    std::snprintf(head, sizeof head, "%12.6f s  %s  ", sim::to_seconds(d.first), request ? "request" : "reply  ");
    line = head + hex(d.bytes);
    std::string text = request ? decode_request(d.bytes) : decode_reply(d.bytes);
    if (d.damaged) text += ", " + std::to_string(d.damaged) + (d.damaged == 1 ? " character" : " characters") + " damaged on the line";
    line += "  " + text;
    Frame frame{d.first, request, std::move(d.bytes), std::move(text)};
    d = Direction{};
    if (on_frame) on_frame(frame);
    if (print_) print_(line);
}

} // namespace vn::runner
