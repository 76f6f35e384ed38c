// Cortex-M3 instruction timing by encoding class. Counts are those of the
// processor with zero-wait-state memory: data processing and MUL 1, MLA 2,
// long multiplies 3..5 (taken as 4), divides 2..12 (taken as 7: the real
// count depends on the operands), single loads and stores 2, LDRD/STRD 3,
// LDM/STM/PUSH/POP 1 + the number of registers, table branches 2. The
// pipeline refill of a taken branch and the flash wait states are added by
// the core, which sees where execution actually went.
#include "sim/cortex/thumb_timing.h"

namespace vn::cortex {

namespace {

constexpr unsigned kSp = 13, kPc = 15;

std::uint8_t popcount16(std::uint32_t v) { return static_cast<std::uint8_t>(__builtin_popcount(v & 0xFFFFu)); }

InsnTiming t(unsigned cycles, std::uint8_t flags = 0) { return {static_cast<std::uint8_t>(cycles), flags}; }

InsnTiming narrow(std::uint16_t hw)
{
    if (hw < 0x4000) return t(1); // shifts, add/sub/mov/cmp immediate
    if (hw < 0x4400) return t(1); // data processing (MUL is single-cycle)
    if (hw < 0x4700) {            // ADD/CMP/MOV on high registers
        const unsigned rd = ((hw >> 4) & 8u) | (hw & 7u);
        const bool writes = (hw & 0xFF00) != 0x4500; // CMP writes nothing
        return t(1, writes && rd == kSp ? kWatchSp : 0);
    }
    if (hw < 0x4800) return t(1);                   // BX, BLX
    if (hw < 0x5000) return t(2, kLiteralLoad);     // LDR (literal)
    if (hw < 0xA000) return t(2);                   // load/store, register or immediate offset, SP-relative
    if (hw < 0xB000) return t(1);                   // ADR, ADD Rd, SP, #imm
    if ((hw & 0xFF80) == 0xB000) return t(1);        // ADD SP, SP, #imm
    if ((hw & 0xFF80) == 0xB080) return t(1, kWatchSp); // SUB SP, SP, #imm
    if ((hw & 0xFE00) == 0xB400) return t(1 + popcount16(hw & 0x1FF), kWatchSp); // PUSH
    if ((hw & 0xFE00) == 0xBC00) return t(1 + popcount16(hw & 0x1FF));           // POP
    if ((hw & 0xFFE8) == 0xB660) return t(1, kWatchMask);                        // CPS
    if (hw == 0xBF20 || hw == 0xBF30) return t(1, kSleep);                       // WFE, WFI
    if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF)) {                                 // IT
        InsnTiming it = t(1);
        it.it_block = static_cast<std::uint8_t>(it_count(hw));
        return it;
    }
    if (hw < 0xC000) return t(1); // CBZ/CBNZ, extends, REV, BKPT, IT and hints
    if (hw < 0xD000) return t(1 + popcount16(hw & 0xFF)); // STM, LDM
    return t(1);                  // conditional branch, UDF, SVC, B
}

InsnTiming wide(std::uint16_t hw1, std::uint16_t hw2)
{
    const unsigned rn = hw1 & 0xFu;
    const unsigned rd = (hw2 >> 8) & 0xFu;
    const std::uint8_t sp_if_rd = rd == kSp ? kWatchSp : 0;

    if (hw1 < 0xF000) {
        if ((hw1 & 0xFE40) == 0xE800) { // load/store multiple
            const bool wb = (hw1 & 0x20) != 0;
            return t(1 + popcount16(hw2), wb && rn == kSp ? kWatchSp : 0);
        }
        if ((hw1 & 0xFE40) == 0xE840) { // load/store dual or exclusive, table branch
            if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) return t(2); // TBB, TBH
            const bool dual = (hw1 & 0x0120) != 0; // P or W: LDRD, STRD
            return t(dual ? 3 : 2, rn == kSp ? kWatchSp : 0);
        }
        if ((hw1 & 0xFE00) == 0xEA00) return t(1, sp_if_rd); // data processing, shifted register
        return t(1); // coprocessor space: no coprocessor on this core
    }
    if (hw1 < 0xF800) {
        if (!(hw2 & 0x8000)) return t(1, sp_if_rd); // data processing, immediate
        if ((hw1 & 0xFFE0) == 0xF380 && (hw2 & 0xD000) == 0x8000) { // MSR
            const unsigned sysm = hw2 & 0xFFu;
            if (sysm == 8 || sysm == 9) return t(1, kWatchSp);
            if (sysm >= 16 && sysm <= 20) return t(1, kWatchMask);
            return t(1);
        }
        if (hw1 == 0xF3AF && (hw2 & 0xFF00) == 0x8000 && ((hw2 & 0xFF) == 2 || (hw2 & 0xFF) == 3))
            return t(1, kSleep); // WFE.W, WFI.W
        if (hw1 == 0xF3BF) return t(2); // DSB, DMB, ISB
        return t(1);                    // B, BL, MRS, hints
    }
    if ((hw1 & 0xFE00) == 0xF800) { // load/store single
        const bool load = (hw1 & 0x10) != 0;
        if (rn == kPc && load) return t(2, kLiteralLoad);
        return t(2, rn == kSp ? kWatchSp : 0);
    }
    if ((hw1 & 0xFF00) == 0xFA00) return t(1, sp_if_rd); // data processing, register
    if ((hw1 & 0xFF80) == 0xFB00) return t((hw2 & 0xF000) == 0xF000 ? 1 : 2); // MUL / MLA, MLS
    if ((hw1 & 0xFF80) == 0xFB80) {
        const unsigned op1 = (hw1 >> 4) & 7u;
        if ((op1 == 1 || op1 == 3) && (hw2 & 0xF0) == 0xF0) return t(7); // SDIV, UDIV
        return t(4);                                                     // long multiply (accumulate)
    }
    return t(1);
}

} // namespace

InsnTiming thumb_timing(std::uint16_t hw1, std::uint16_t hw2, unsigned size)
{
    return size == 4 ? wide(hw1, hw2) : narrow(hw1);
}

} // namespace vn::cortex
