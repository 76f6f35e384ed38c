// --log-frames: every request that reaches the node's slave port and every
// reply it sends, one line each with the simulated time of its first
// character, the bytes in hex and a short decode:
//
//     0.612345 s  request  03 03 00 64 00 02 85 F6  read holding registers 100..101
//     0.613012 s  reply    03 03 04 00 07 00 08 F3 DD  2 registers
//
// A frame ends when its line has been silent for 3.5 characters. Requests
// are seen as they enter the USART's receiver (from every outside endpoint),
// replies as the USART sends them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/serial/sim_serial.h"

namespace vn::runner {

class FrameLog : public sim::SerialEndpoint {
public:
    // One frame as it closed (the front panel's frame list).
    struct Frame {
        sim::Time first = 0; // start of its first character
        bool request = true; // received by the node (else sent)
        std::vector<std::uint8_t> bytes;
        std::string text;    // the short decode, damage noted
    };

    // `print` may be empty: the frames then go to on_frame only.
    FrameLog(sim::UsartModel &usart, std::function<void(const std::string &)> print);

    // Told of every frame as it closes.
    std::function<void(const Frame &)> on_frame;

    void on_tx_byte(std::uint8_t b, sim::Time when) override;
    // A character entering the receiver now, with its SR error flags.
    void line_input(std::uint8_t value, std::uint32_t errors);

    // The short decode of a frame: the function table's (tools/modbus).
    static std::string decode_request(const std::vector<std::uint8_t> &f);
    static std::string decode_reply(const std::vector<std::uint8_t> &f);
    // Its bytes as the log shows them: "03 03 00 64 00 02 85 F6".
    static std::string hex(const std::vector<std::uint8_t> &f);

private:
    struct Direction {
        std::vector<std::uint8_t> bytes;
        unsigned damaged = 0;
        sim::Time first = 0;   // start of the first character
        sim::Time last_end = 0; // end of the last character
    };
    sim::Time char_time() const;
    void add(Direction &d, std::uint8_t b, sim::Time start, sim::Time end);
    void close(Direction &d, bool request);

    std::function<void(const std::string &)> print_;
    Direction rx_, tx_;
    sim::Timer rx_done_, tx_done_;
};

} // namespace vn::runner
