// What a master saw on an in-process serial endpoint: the node's transmitted
// bytes grouped into replies, and the registers of a read reply.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/serial/sim_serial.h"

namespace vn::test {

// Transmitted bytes grouped into replies (a gap of more than 1 ms separates replies).
inline std::vector<std::vector<std::uint8_t>> replies(const sim::QueueEndpoint &q)
{
    std::vector<std::vector<std::uint8_t>> out;
    sim::Time last = 0;
    for (const auto &b : q.transmitted()) {
        if (out.empty() || b.when - last > sim::kMs) out.emplace_back();
        out.back().push_back(b.value);
        last = b.when;
    }
    return out;
}

// Registers of a function 03/04 reply; empty when the reply is not one.
inline std::vector<std::uint16_t> registers(const std::vector<std::uint8_t> &reply)
{
    std::vector<std::uint16_t> regs;
    if (reply.size() < 5 || reply.size() != 5u + reply[2]) return regs;
    for (std::size_t i = 3; i + 1 < 3u + reply[2]; i += 2)
        regs.push_back(static_cast<std::uint16_t>(reply[i] << 8 | reply[i + 1]));
    return regs;
}

} // namespace vn::test
