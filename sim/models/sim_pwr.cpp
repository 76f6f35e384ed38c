/*
 * Stores the power control and status bits, of which DBP is offered to other models through dbp().
 */
#include "sim/models/sim_pwr.h"

#include <cstddef>

#include "chip/pwr.h"

namespace vn::sim {

namespace {
constexpr std::uint32_t kCR = offsetof(PWR_TypeDef, CR), kCSR = offsetof(PWR_TypeDef, CSR);
constexpr std::uint32_t kCwuf = PWR_CR_CWUF, kCsbf = PWR_CR_CSBF, kWuf = PWR_CSR_WUF, kSbf = PWR_CSR_SBF,
                        kEwup = PWR_CSR_EWUP;
// CWUF and CSBF are left out because they act only at the moment of the write, so they read back
// as 0.
constexpr std::uint32_t kCrKept = PWR_CR_LPDS | PWR_CR_PDDS | PWR_CR_PVDE | PWR_CR_PLS | PWR_CR_DBP;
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
        if (v & kCwuf) csr_ &= ~kWuf;
        if (v & kCsbf) csr_ &= ~kSbf;
        cr_ = v & kCrKept;
        break;
    // Only EWUP takes the written value; software clears WUF and SBF through CR instead.
    case kCSR: csr_ = (csr_ & ~kEwup) | (v & kEwup); break;
    default: break;
    }
}

void PwrModel::reset()
{
    cr_ = 0; // backup-domain write access off again
    csr_ = 0;
}

} // namespace vn::sim
