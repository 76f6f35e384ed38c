// Spellings of durations that every host tool must read alike — the
// runner's options, valvenode-ctl's, the board file's — and the reasons
// the refused ones are refused. One table, so that a tool that reads a
// spelling differently from the others fails its own test.
#pragma once

#include <cstdint>

namespace vn::test {

struct AcceptedDuration {
    const char *text;
    std::int64_t ns;
};

inline constexpr AcceptedDuration kAcceptedDurations[] = {
    {"500us", 500'000},
    {"250ms", 250'000'000},
    {"2s", 2'000'000'000},
    {"1.5s", 1'500'000'000},
    {"2min", 120'000'000'000},
    {"1h", 3'600'000'000'000},
    {"90ns", 90},
    {".5ms", 500'000},
    {"2ms", 2'000'000},
    {"0.003s", 3'000'000},
    {"1500000ns", 1'500'000},
    {"0", 0},
    {"0s", 0},
    {"1.0000000005s", 1'000'000'001},
    {"100000000s", 100'000'000'000'000'000},
};

struct RefusedDuration {
    const char *text;
    const char *why; // a part of the one-line reason
};

// The empty spelling is each tool's own "give a value" case, not here.
inline constexpr RefusedDuration kRefusedDurations[] = {
    {"2", "it has no unit"},
    {"0x10s", "the units are ns, us, ms, s, min, h"},
    {"-1s", "it does not start with a number"},
    {"1e3ms", "the units are"},
    {" 2s", "it does not start with a number"},
    {"2 s", "the units are"},
    {"inf", "it does not start with a number"},
    {"s", "it does not start with a number"},
    {"1.2.3s", "the units are"},
    {"2sec", "the units are"},
    {"100000001s", "it is longer than 1e8 s"},
};

} // namespace vn::test
