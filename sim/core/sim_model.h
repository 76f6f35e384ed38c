// What every part of the simulated board is: a Model. Chip peripherals are
// Models with a register block (Peripheral); devices outside the chip (a
// thermometer on the 1-Wire line) are Models without one. The board and the
// runner reach every model through the same few hooks, so adding a model
// never means naming it anywhere else:
//  - clocks_changed: the clock tree changed (the RCC republished it);
//  - save / load: what survives a power-off (backup domain, flash, a
//    device's EEPROM), each model under its own keys of the state document;
//  - report: what the run's report shows of it;
//  - reset: the board's reset button (NRST), see Model::reset.
// Trace signals are declared by the model itself on the board (Board::signal)
// when it is made. Host only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/core/sim_time.h"

namespace vn::sim {

class Board;

class Model {
public:
    Model(Board &board, std::string name);
    virtual ~Model() = default;
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    const std::string &name() const { return name_; }
    Board &board() const { return board_; }

    virtual void clocks_changed() {}
    // The state document is one JSON object shared by all models.
    virtual void save(nlohmann::json &state) const { (void)state; }
    // Throws std::runtime_error with a one-line message on malformed state.
    virtual void load(const nlohmann::json &state) { (void)state; }
    // The run's report is one JSON object; a model adds its own keys.
    virtual void report(nlohmann::json &report) const { (void)report; }
    // The board's reset (NRST): a chip peripheral goes back to its reset
    // values, cancels what it was timing and lowers its interrupt line. What
    // survives the reset on the chip (the backup domain: RTC counter, backup
    // registers, RCC_BDCR), the flash array, and whatever lies outside the
    // chip (a thermometer and its EEPROM, a serial endpoint's link) keep
    // their state: the default does nothing. Simulated time goes on.
    virtual void reset() {}

protected:
    Board &board_;

private:
    std::string name_;
};

// Byte lanes of an access of `size` bytes at `offset` within its word.
inline std::uint32_t lane_shift(std::uint32_t offset, unsigned size) { return size >= 4 ? 0u : (offset & 3u) * 8u; }
inline std::uint32_t lane_mask(std::uint32_t offset, unsigned size)
{
    if (size >= 4) return 0xFFFFFFFFu;
    return ((1u << (8u * size)) - 1u) << lane_shift(offset, size);
}

// A register block at [base, base + size) of the memory map. Models see whole
// 32-bit registers: a narrow read takes its lanes from the word read, and a
// narrow store is merged into the register's present value (peek_word, which
// has no side effects) before the word is written, so narrow accesses are
// handled here once for every model.
class Peripheral : public Model {
public:
    Peripheral(Board &board, std::string name, std::uint32_t base, std::uint32_t size);

    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }

    // offset from base; size 1, 2 or 4 bytes
    std::uint32_t read(std::uint32_t offset, unsigned size)
    {
        if (size >= 4) return read_word(offset & ~3u);
        return read_narrow(offset, size);
    }
    void write(std::uint32_t offset, std::uint32_t value, unsigned size)
    {
        if (size >= 4) {
            write_word(offset & ~3u, value);
            return;
        }
        const std::uint32_t mask = lane_mask(offset, size);
        const std::uint32_t word = offset & ~3u;
        write_word(word, (peek_word(word) & ~mask) | ((value << lane_shift(offset, size)) & mask));
    }

    // What a debugger reads: the register as it stands, without the side
    // effects a read by the core would have.
    std::uint32_t peek(std::uint32_t offset, unsigned size) const
    {
        return (debug_word(offset & ~3u) & lane_mask(offset, size)) >> lane_shift(offset, size);
    }
    // The word a debugger reads; by default what a narrow store merges into,
    // which a block whose registers set or clear bits by writing ones
    // (where that is 0) gives as its read value instead.
    virtual std::uint32_t debug_word(std::uint32_t offset) const { return peek_word(offset); }

protected:
    std::uint32_t read_narrow(std::uint32_t offset, unsigned size)
    {
        return (read_word(offset & ~3u) & lane_mask(offset, size)) >> lane_shift(offset, size);
    }
    // `offset` is word-aligned. A read may have side effects (clearing a flag).
    virtual std::uint32_t read_word(std::uint32_t offset) = 0;
    virtual void write_word(std::uint32_t offset, std::uint32_t value) = 0;
    // The register as a narrow store merges into it; by default what a read shows.
    virtual std::uint32_t peek_word(std::uint32_t offset) const = 0;

private:
    std::uint32_t base_;
    std::uint32_t size_;
};

} // namespace vn::sim
