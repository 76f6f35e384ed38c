// A serial wire: levels in time from one UART's settings, characters as
// another UART's receiver samples them.
#include "sim/serial/sim_wire.h"

#include <algorithm>
#include <cstddef>

#include "chip/usart.h"
#include "sim/models/sim_usart.h"

namespace vn::sim {

// Turns characters into a time-ordered list of level changes and samples them back under a line
// format that may differ. send() appends edges and moves idle_from_ on; receive() looks for a
// falling edge from search_from_, reads each bit by majority and discards the edges it has passed.
// The two share nothing but levels in time, so a mismatch in settings shows through the sampling
// alone.
const std::uint32_t kParityError = USART_SR_PE, kFramingError = USART_SR_FE, kNoiseError = USART_SR_NE;

// ---------------------------------------------------------------- transmitter
Time Wire::send(const LineFormat &tx, std::uint16_t value, Time start)
{
    start = std::max(start, idle_from_);
    const std::uint32_t data = value & ((1u << tx.data_bits) - 1u);
    // Only changes of level are stored, which keeps the edges alternating: 0x55 as 8N1 makes ten
    // edges, 0x00 just two.
    auto put = [this](Time when, int level) {
        const int last = edges_.empty() ? level_before_ : edges_.back().level;
        if (level != last) edges_.push_back(Edge{when, level});
    };
    put(start, 0);
    Time t = start + tx.bit;
    for (unsigned i = 0; i < tx.data_bits; ++i, t += tx.bit) put(t, static_cast<int>((data >> i) & 1u));
    if (tx.parity != 'N') {
        put(t, tx.parity_bit(data));
        t += tx.bit;
    }
    put(t, 1);
    idle_from_ = start + tx.frame_time();
    return idle_from_;
}

int Wire::level_at(Time t) const
{
    // An edge exactly at `t` already counts, so the level is that of the last edge not later than
    // `t`.
    auto it = std::upper_bound(edges_.begin(), edges_.end(), t, [](Time x, const Edge &e) { return x < e.when; });
    return it == edges_.begin() ? level_before_ : std::prev(it)->level;
}

void Wire::prune(Time before)
{
    std::size_t keep = 0;
    while (keep < edges_.size() && edges_[keep].when < before) ++keep;
    if (keep == 0) return;
    // The last dropped edge's level stands in for all those removed; without it level_at() would
    // be wrong before the first edge kept.
    level_before_ = edges_[keep - 1].level;
    edges_.erase(edges_.begin(), edges_.begin() + static_cast<std::ptrdiff_t>(keep));
}

// ---------------------------------------------------------------- receiver
std::vector<Wire::Char> Wire::receive(const LineFormat &rx, Time known_until)
{
    std::vector<Char> out;
    // Characters that pass while the receiver is unconfigured are lost, not kept for later.
    if (!rx.configured()) {
        search_from_ = std::max(search_from_, known_until);
        prune(search_from_);
        return out;
    }
    const Time tb = rx.bit;
    // Majority of samples 8, 9 and 10 of the 16 in bit `index` after the
    // start edge; `noisy` when they disagree.
    auto sample = [&](Time edge, unsigned index, bool &noisy) {
        int highs = 0;
        // With a bit of 3200 time units the samples fall 1500, 1700 and 1900 after the bit's
        // start.
        for (unsigned k = 7; k <= 9; ++k) highs += level_at(edge + index * tb + (2 * k + 1) * tb / 32);
        noisy = noisy || (highs != 0 && highs != 3);
        return highs >= 2 ? 1 : 0;
    };
    const unsigned word = rx.word_bits();
    for (;;) {
        // the next falling edge at or after search_from_
        auto it = std::lower_bound(edges_.begin(), edges_.end(), search_from_,
                                   [](const Edge &e, Time x) { return e.when < x; });
        while (it != edges_.end() && it->level != 0) ++it;
        // The search point stops at idle_from_ because a later send() may still put a start edge
        // there, even before `known_until`.
        if (it == edges_.end()) {
            // Nothing starts before the line's known end; a start bit that
            // begins later is still to come.
            if (level_at(known_until) == 1) search_from_ = std::max(search_from_, std::min(known_until, idle_from_));
            break;
        }
        const Time edge = it->when;
        const Time last_sample = edge + (1 + word) * tb + 19 * tb / 32;
        // search_from_ stays put, so the next call finds this edge again and decodes the whole
        // character.
        if (last_sample > known_until) break;

        bool noisy = false;
        if (sample(edge, 0, noisy) != 0) { // a glitch, not a start bit
            search_from_ = edge + 1;
            continue;
        }
        std::uint32_t bits = 0;
        for (unsigned i = 0; i < word; ++i) bits |= static_cast<std::uint32_t>(sample(edge, 1 + i, noisy)) << i;
        const int stop = sample(edge, 1 + word, noisy);

        const std::uint32_t data = bits & ((1u << rx.data_bits) - 1u);
        std::uint32_t errors = 0;
        if (rx.parity != 'N' && static_cast<int>((bits >> rx.data_bits) & 1u) != rx.parity_bit(data))
            errors |= kParityError;
        if (stop == 0) errors |= kFramingError;
        if (noisy) errors |= kNoiseError;
        out.push_back(Char{static_cast<std::uint16_t>(data), errors, edge});
        // Resuming inside the stop bit, not at its end, catches the next start edge of a slightly
        // faster sender. After a low stop bit a new falling edge is needed, so a line held low
        // gives one character, not a stream.
        search_from_ = last_sample;
    }
    prune(search_from_);
    return out;
}

} // namespace vn::sim
