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

struct termios;

namespace vn::sim {

class UsartModel;

// A receiver's error flags, with their values in the USART's SR.
extern const std::uint32_t kParityError, kFramingError, kNoiseError;

// The settings of one end of a serial line.
struct LineFormat {
    Time bit = 0;            // one bit on the line; 0: not configured
    std::uint32_t baud = 0;  // for messages
    unsigned data_bits = 8;  // 5..9, without the parity bit
    char parity = 'N';       // 'N' none, 'E' even, 'O' odd, 'M' mark, 'S' space
    unsigned stop_halves = 2; // stop bits in half bits: 1, 2, 3 or 4 (0.5, 1, 1.5, 2)

    bool configured() const { return bit != 0; }
    unsigned word_bits() const { return data_bits + (parity == 'N' ? 0u : 1u); }
    // start bit, data, parity, stop bits
    Time frame_time() const { return bit * (2 * (1 + word_bits()) + stop_halves) / 2; }
    // "115200 8N1", "9600 7E2", "115200 8N1.5"
    std::string text() const;
    // Same settings; bauds within 1 % count as the same.
    bool same_as(const LineFormat &other) const;

    static LineFormat of(std::uint32_t baud, unsigned data_bits, char parity, unsigned stop_halves);
};

// What USART1/2's registers set now (BRR and the bus clock, M, PCE, PS, STOP).
LineFormat usart_format(UsartModel &usart);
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
