// One serial wire between two UARTs that may disagree about the line settings.
//
// A transmitter puts characters on the wire as levels in time (idle high,
// start bit low, data LSB first, the parity bit, stop bits high). A receiver
// with its own settings finds what a UART of the STM32F1 kind finds there:
// it waits for a falling edge, takes three samples in the middle of every
// bit (samples 8, 9 and 10 of 16) and decides by majority; samples that
// disagree raise the noise flag, a low stop bit the framing flag, a wrong
// parity bit the parity flag. A master at 9600 baud seen by a receiver at
// 115 200 therefore gives characters with framing errors and garbage; two
// stop bits seen by a receiver of one give nothing wrong at all; a small
// baud mismatch (a few percent) is tolerated, as on a real line.
//
// Host only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/sim_time.h"
#include "sim/models/sim_usart.h"

struct termios;

namespace vn::sim {

// A receiver's error flags, with their values in the USART's SR.
extern const std::uint32_t kParityError, kFramingError, kNoiseError;

// What a program set on a terminal (speed, CSIZE, PARENB, PARODD, CMSPAR,
// CSTOPB); in sim_serial.cpp, which keeps the terminal's names apart from
// the USART's registers (termios.h defines CR1..CR3 as macros).
LineFormat termios_format(const termios &t);

class Wire {
public:
    struct Char {
        std::uint16_t value;  // data bits as received, LSB first
        std::uint32_t errors; // kParityError, kFramingError, kNoiseError
        Time start;           // the falling edge of its start bit
    };

    // A character of `tx` on the wire, starting at `start` or when the
    // previous character has ended, whichever is later. Returns the end of
    // its stop bits.
    Time send(const LineFormat &tx, std::uint16_t value, Time start);
    // The end of the last character sent (the line is high from there).
    Time idle_from() const { return idle_from_; }

    // The characters a receiver of `rx` finds whose every sample lies at or
    // before `known_until`; the line is high after the last character sent.
    // Each call goes on from where the previous one stopped.
    std::vector<Char> receive(const LineFormat &rx, Time known_until);

private:
    int level_at(Time t) const;
    void prune(Time before);

    struct Edge {
        Time when;
        int level; // the level from `when` on
    };
    std::vector<Edge> edges_; // in time order, levels alternate
    int level_before_ = 1;    // level before the first edge kept
    Time idle_from_ = 0;
    Time search_from_ = 0;    // the receiver looks for a start bit from here
};

} // namespace vn::sim
