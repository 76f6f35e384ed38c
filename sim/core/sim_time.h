// Virtual time of the simulated board. Host only.
#pragma once

#include <cstdint>

namespace vn::sim {

// One unit of virtual time is 1/72 ns: both 8 MHz (9000 units) and 72 MHz
// (1000 units) cycles, a microsecond (72 000) and the 115 200-baud bit time
// at a 72 MHz bus (625 000) are whole numbers.
using Time = std::uint64_t;
constexpr Time kNs = 72;
constexpr Time kUs = 72'000;
constexpr Time kMs = 72'000'000;
constexpr Time kSecond = 72'000'000'000ULL;
constexpr Time kNever = ~Time{0};

// Units per cycle of a clock of hz Hz (exact for every clock the board makes).
constexpr Time period_of(std::uint32_t hz) { return hz ? kSecond / hz : kNever; }
inline double to_seconds(Time t) { return static_cast<double>(t) / static_cast<double>(kSecond); }
inline std::uint64_t to_ns(Time t) { return t / kNs; }

// floor(n / d) for a divisor that stays the same over many divisions (a
// timer's count period): a multiply by a precomputed reciprocal and one
// correction step instead of a 64-bit division on every register read.
class Divider {
public:
    Divider() = default;
    explicit Divider(Time d) : d_(d), m_(d > 1 ? ~std::uint64_t{0} / d : 0) {}
    Time divisor() const { return d_; }
    std::uint64_t operator()(std::uint64_t n) const
    {
        if (d_ <= 1) return d_ == 1 ? n : 0;
        // m_ = floor((2^64 - 1) / d) makes the estimate at most one short.
        std::uint64_t q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * m_) >> 64);
        if (n - q * d_ >= d_) ++q;
        return q;
    }

private:
    Time d_ = 0;
    std::uint64_t m_ = 0;
};

} // namespace vn::sim
