/*
 * Keeps the two power control registers as stored words: write_word() applies the write rules,
 * peek_word() returns the result without side effects, and dbp() reports one bit of CR.
 */
#include "sim_pwr.h"

#include <cstddef>

#include "chip/pwr.h"

namespace vn::sim {

namespace {
constexpr std::uint32_t kCR = offsetof(PWR_TypeDef, CR), kCSR = offsetof(PWR_TypeDef, CSR);
constexpr std::uint32_t kCwuf = 1u << 2, kCsbf = 1u << 3;   // CR: clear wake-up / standby flag
constexpr std::uint32_t kWuf = 1u << 0, kSbf = 1u << 1;     // CSR flags
constexpr std::uint32_t kCrKept = 0x1F3u;                   // LPDS, PDDS, PVDE, PLS, DBP
constexpr std::uint32_t kEwup = 1u << 8;                    // CSR: wake-up pin enable
} // namespace

PwrModel::PwrModel(Board &board) : Peripheral(board, "PWR", PWR_BASE, 0x400) {}

bool PwrModel::dbp() const { return (cr_ & PWR_CR_DBP) != 0; }

std::uint32_t PwrModel::peek_word(std::uint32_t offset) const
{
    switch (offset) {
    case kCR: return cr_;
    case kCSR: return csr_;
    default: return 0;
    }
}

void PwrModel::write_word(std::uint32_t offset, std::uint32_t v)
{
    switch (offset) {
    case kCR:
        // The clear bits act on CSR at once and are not in kCrKept, so they read back as 0.
        if (v & kCwuf) csr_ &= ~kWuf;
        if (v & kCsbf) csr_ &= ~kSbf;
        cr_ = v & kCrKept;
        break;
    // Only EWUP is writable; WUF and SBF keep their values.
    case kCSR: csr_ = (csr_ & ~kEwup) | (v & kEwup); break;
    default: break;
    }
}

} // namespace vn::sim
