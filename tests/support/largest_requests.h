// A burst of the largest requests the register map answers, from a second
// master on the line between the fault master's polls: FC03 and FC04 for
// 125 registers, FC16 for 123, FC01 for 1000 coils, FC15 for 800, and
// optionally the rescan coil. On the shipped images these are the slave
// port's longest handler runs, landing wherever the 1-Wire bus is (a
// reset's presence window, a slot, a conversion wait). The fault master
// ignores their replies; the writes leave the node as they find it: FC16
// writes registers 32..154 with the values the master holds for its own and
// the node's for the others, FC15 coils 48..847 with the node's values as
// they are when it goes out (the command coils 384 and 385 at zero: no
// command). Each request waits for its reply and the inter-frame gap.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fault_master.h"
#include "modbus.h"

namespace vn::test {

// The node's data image as it is now (the host build's or the image's copy).
using DataImageNow = std::function<const MB_DataStructureTypeDef &()>;

inline Bytes largest_frame(std::uint8_t fn, unsigned addr, unsigned qty, const Bytes &data = {})
{
    Bytes f{3, fn, std::uint8_t(addr >> 8), std::uint8_t(addr), std::uint8_t(qty >> 8), std::uint8_t(qty)};
    if (fn == 15 || fn == 16) f.push_back(std::uint8_t(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    return rtu(f);
}

// FC16 x123 at 32: the master's values for its registers, the node's for the rest.
inline Bytes largest_register_write(const FaultMaster &fm, const MB_DataStructureTypeDef &now)
{
    const auto *hold = reinterpret_cast<const std::uint16_t *>(&now.HoldRegs);
    const std::size_t words = sizeof now.HoldRegs / 2;
    Bytes regs;
    for (unsigned i = 32; i < 32 + 123; ++i) {
        const std::uint16_t v = FaultMaster::kept(i) ? fm.holding(i) : i < words ? hold[i] : 0;
        regs.push_back(std::uint8_t(v >> 8));
        regs.push_back(std::uint8_t(v));
    }
    return largest_frame(16, 32, 123, regs);
}

// FC15 x800 at 48: the node's coils as they are, no command.
inline Bytes largest_coil_write(const MB_DataStructureTypeDef &now)
{
    const auto *words = reinterpret_cast<const std::uint16_t *>(&now.Coils);
    const std::size_t count = sizeof now.Coils * 8;
    Bytes coils(100, 0);
    for (unsigned i = 48; i < 48 + 800; ++i) {
        const bool command = i == 384 || i == 385;
        if (i < count && !command && ((words[i / 16] >> (i % 16)) & 1u))
            coils[(i - 48) / 8] = std::uint8_t(coils[(i - 48) / 8] | (1u << ((i - 48) % 8)));
    }
    return largest_frame(15, 48, 800, coils);
}

// The burst from `at`; each write is built as it goes out.
inline FaultSpan put_largest_requests(FaultMaster &fm, sim::Time at, const DataImageNow &image, bool rescan)
{
    struct Request {
        std::function<Bytes()> frame;
        std::size_t length, reply;
    };
    FaultMaster *m = &fm;
    std::vector<Request> burst = {
        {[] { return largest_frame(3, 0, 125); }, 8, 5 + 250},
        {[m, image] { return largest_register_write(*m, image()); }, 9 + 246 + 2, 8},
        {[] { return largest_frame(4, 0, 125); }, 8, 5 + 250},
        {[] { return largest_frame(1, 0, 1000); }, 8, 5 + 125},
        {[image] { return largest_coil_write(image()); }, 9 + 100 + 2, 8},
    };
    if (rescan) burst.push_back({[] { return largest_frame(5, 0x181, 0xFF00); }, 8, 8});
    sim::Time t = at;
    for (const Request &r : burst) {
        fm.node().at(t, [m, r] { m->put(r.frame(), m->node().board().now()); });
        // The reply within a millisecond of the request's end, then the inter-frame gap.
        t += sim::Time(r.length) * kChar + sim::kMs + sim::Time(r.reply) * kChar + kRequestGap;
    }
    return FaultSpan{t, t + kRequestGap};
}

inline LineFault largest_requests(DataImageNow image, bool rescan)
{
    return {rescan ? "largest requests and a rescan" : "largest requests",
            [image, rescan](FaultMaster &fm, sim::Time at) { return put_largest_requests(fm, at, image, rescan); }};
}

} // namespace vn::test
