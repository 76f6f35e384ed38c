// Cycle counts of Cortex-M3 Thumb instructions, from the processor's
// published timing (instruction set summary of the Cortex-M3 technical
// reference manual), and the instruction classes the emulated core must
// look at after they execute. Host only.
#pragma once

#include <cstdint>

namespace vn::cortex {

// What the core watches for after an instruction.
enum InsnFlags : std::uint8_t {
    kWatchMask = 1u << 0,    // CPS, MSR PRIMASK/BASEPRI/FAULTMASK/CONTROL: the mask may have changed
    kSleep = 1u << 1,        // WFI, WFE: the core sleeps
    kWatchSp = 1u << 2,      // the stack pointer may have gone down
    kLiteralLoad = 1u << 3,  // PC-relative load: a data read from flash (pays its wait states)
};

struct InsnTiming {
    std::uint8_t cycles = 1; // base cycles: sequential execution, zero wait states
    std::uint8_t flags = 0;
    std::uint8_t it_block = 0; // IT: the number of instructions it makes conditional
};

// Timing of the instruction whose first half-word is `hw1` (and second, for
// a 32-bit instruction of `size` 4, `hw2`). Taken branches and other
// non-sequential fetches pay a pipeline refill on top, which the core adds
// when the next instruction is not the sequential one; so a branch's own
// count here is its not-taken count.
InsnTiming thumb_timing(std::uint16_t hw1, std::uint16_t hw2, unsigned size);

// Size in bytes of the instruction whose first half-word is `hw1`.
inline unsigned thumb_size(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1Du ? 4u : 2u; }

// Instructions an IT block makes conditional, from its mask (an IT
// instruction's low four bits, or the IT state's): the mask's lowest set
// bit marks the last of them.
inline unsigned it_count(std::uint32_t mask) { return 4u - static_cast<unsigned>(__builtin_ctz(mask & 0xFu)); }

} // namespace vn::cortex
