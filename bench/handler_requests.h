// The requests whose cost the handler benchmarks measure, by name: the
// largest reads and writes the register map answers and the small ones a
// master polls with. Shared by the host instruction count and the timing of
// the USART1 handler on the shipped images.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "frames.h"

namespace vn::bench {

struct HandlerRequest {
    const char *name;
    unsigned units; // registers or coils the request moves (1 for the others)
    std::vector<std::uint8_t> frame;
};

inline std::vector<std::uint8_t> write_frame(std::uint8_t fn, std::uint16_t addr, std::uint16_t qnt,
                                             std::uint8_t byte_count, bool zeros = false)
{
    std::vector<std::uint8_t> f = {3,
                                   fn,
                                   static_cast<std::uint8_t>(addr >> 8),
                                   static_cast<std::uint8_t>(addr),
                                   static_cast<std::uint8_t>(qnt >> 8),
                                   static_cast<std::uint8_t>(qnt),
                                   byte_count};
    for (unsigned i = 0; i < byte_count; ++i) f.push_back(zeros ? 0u : static_cast<std::uint8_t>(i * 7 + 1));
    return test::rtu(f);
}

inline const std::vector<HandlerRequest> &handler_requests()
{
    // Writes go to reserved registers and coils. No 800 coils avoid the
    // command coils 384 and 385, so that write sends zeros (no command).
    static const std::vector<HandlerRequest> all = {
        {"FC03x1", 1, test::rtu({3, 3, 0, 0, 0, 1})},
        {"FC03x125", 125, test::rtu({3, 3, 0, 0, 0, 125})},
        {"FC04x125", 125, test::rtu({3, 4, 0, 0, 0, 125})},
        {"FC16x123", 123, write_frame(16, 32, 123, 246)},
        {"FC01x1000", 1000, test::rtu({3, 1, 0, 0, 0x03, 0xE8})},
        {"FC15x800", 800, write_frame(15, 48, 800, 100, true)},
        {"FC05", 1, test::rtu({3, 5, 0, 40, 0xFF, 0})},
        {"FC06", 1, test::rtu({3, 6, 0, 40, 0x12, 0x34})},
        {"FC08", 1, test::rtu({3, 8, 0, 0, 0x12, 0x34})},
        {"FC43", 1, test::rtu({3, 0x2B, 0x0E, 1, 0})},
    };
    return all;
}

inline const HandlerRequest *find_handler_request(const char *name)
{
    for (const HandlerRequest &r : handler_requests())
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

} // namespace vn::bench
