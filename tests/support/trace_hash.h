// Hashes of a run as the board traced it, for tests that run one scenario
// two ways and require the same run: every register access (time, address,
// value, width, direction) and every moment at which the board ran events.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/core/sim_board.h"

namespace vn::test {

// FNV-1a, 64 bits, over the fields of each record.
struct Fnv {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void add(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xFFu;
            h *= 0x100000001b3ULL;
        }
    }
};

// Events are hashed as the moments at which the board ran any: timers due
// at one time may be one timer or many without changing what the core sees.
struct HashTracer final : sim::BusTracer {
    Fnv accesses, moments;
    std::uint64_t access_count = 0, moment_count = 0, timer_reads = 0;
    sim::Time last_moment = sim::kNever, last_access = 0;
    bool in_order = true; // no access stamped before the one ahead of it
    void access(sim::Time when, std::uint32_t addr, std::uint32_t value, unsigned size, bool write) override
    {
        accesses.add(when);
        accesses.add(addr);
        accesses.add(value);
        accesses.add(size * 2u + (write ? 1u : 0u));
        ++access_count;
        if (when < last_access) in_order = false;
        last_access = when;
        if (addr == 0x40012C24u && !write) ++timer_reads; // TIM1_CNT
    }
    void event(sim::Time when) override
    {
        if (when == last_moment) return;
        last_moment = when;
        moments.add(when);
        ++moment_count;
    }
};

// A file's whole text ("" when it cannot be read).
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace vn::test
