/*
 * Holds the backup domain's data, tamper and RTC-output registers. Firmware stores pass only while
 * PWR's DBP is set; set_dr, reset_domain and load go around that gate. RTCCR is more than storage,
 * as each new value is passed on to the RTC model. The state document carries the registers from
 * run to run, but they are taken back only on a board with a backup battery.
 */
#include "sim/models/sim_bkp.h"

#include <cstddef>

#include "chip/bkp.h"
#include "sim/models/sim_pwr.h"
#include "sim/models/sim_rtc.h"
#include "sim/core/sim_state.h"

namespace vn::sim {

namespace {
constexpr std::uint32_t kDR1 = offsetof(BKP_TypeDef, DR1), kDR10 = offsetof(BKP_TypeDef, DR10);
constexpr std::uint32_t kRTCCR = offsetof(BKP_TypeDef, RTCCR), kCR = offsetof(BKP_TypeDef, CR),
                        kCSR = offsetof(BKP_TypeDef, CSR);
constexpr std::uint32_t kDR11 = 0x40u, kDR42 = 0xBCu; // the parts with 42 registers carry on here
constexpr std::uint32_t kRtccrBits = BKP_RTCCR_CAL | BKP_RTCCR_CCO | BKP_RTCCR_ASOE | BKP_RTCCR_ASOS;
constexpr std::uint32_t kCrBits = BKP_CR_TPE | BKP_CR_TPAL;
constexpr std::uint32_t kCte = BKP_CSR_CTE, kCti = BKP_CSR_CTI, kTpie = BKP_CSR_TPIE, kTef = BKP_CSR_TEF,
                        kTif = BKP_CSR_TIF;
} // namespace

BkpModel::BkpModel(Board &board, bool backup_battery, PwrModel &pwr, RtcModel &rtc)
    : Peripheral(board, "BKP", BKP_BASE, 0x400), battery_(backup_battery), pwr_(pwr), rtc_(rtc)
{
}

// The data registers lie in two banks: register 10 is at 0x28, register 11 at 0x40 and register 42
// at 0xBC. 0 can mean none because DR1 starts at 4.
std::uint32_t BkpModel::dr_offset(unsigned n)
{
    if (n >= 1 && n <= 10) return kDR1 + 4u * (n - 1);
    if (n >= 11 && n <= kDataRegisters) return kDR11 + 4u * (n - 11);
    return 0;
}

int BkpModel::dr_index(std::uint32_t offset) const
{
    // Inverse of dr_offset, but 0-based: 0x40 gives 10, which is register 11. RTCCR, CR and CSR
    // sit between the banks and so give -1.
    if (offset >= kDR1 && offset <= kDR10) return static_cast<int>((offset - kDR1) / 4);
    if (offset >= kDR11 && offset <= kDR42) return static_cast<int>(10 + (offset - kDR11) / 4);
    return -1;
}

std::uint16_t BkpModel::dr(unsigned n) const { return (n >= 1 && n <= kDataRegisters) ? dr_[n - 1] : 0; }

void BkpModel::set_dr(unsigned n, std::uint16_t value)
{
    if (n >= 1 && n <= kDataRegisters) dr_[n - 1] = value;
}

std::uint32_t BkpModel::peek_word(std::uint32_t offset) const
{
    const int i = dr_index(offset);
    if (i >= 0) return dr_[static_cast<unsigned>(i)];
    if (offset == kRTCCR) return rtccr_;
    if (offset == kCR) return cr_;
    if (offset == kCSR) return csr_;
    return 0;
}

void BkpModel::write_word(std::uint32_t offset, std::uint32_t v)
{
    if (!pwr_.dbp()) return; // the backup domain ignores writes until PWR_CR.DBP opens it
    const int i = dr_index(offset);
    if (i >= 0) {
        dr_[static_cast<unsigned>(i)] = static_cast<std::uint16_t>(v);
        return;
    }
    if (offset == kRTCCR) {
        set_rtccr(v & kRtccrBits);
    } else if (offset == kCR) {
        cr_ = v & kCrBits;
    } else if (offset == kCSR) {
        // CTE and CTI act as commands and are not stored, so they read back as 0. TPIE is the one
        // bit of CSR that takes the written value.
        if (v & kCte) csr_ &= ~kTef;
        if (v & kCti) csr_ &= ~kTif;
        csr_ = (csr_ & ~kTpie) | (v & kTpie);
    }
}

// Every change of rtccr_ goes through here, whether from a store, a domain reset or a load, so
// that the RTC's output settings cannot drift from the register.
void BkpModel::set_rtccr(std::uint32_t value)
{
    rtccr_ = value;
    rtc_.set_output((value & BKP_RTCCR_ASOE) != 0, (value & BKP_RTCCR_ASOS) != 0);
}

void BkpModel::reset_domain()
{
    dr_.fill(0);
    cr_ = 0;
    csr_ = 0;
    set_rtccr(0);
}

void BkpModel::save(nlohmann::json &state) const
{
    // The tamper flags are left out of the saved CSR; only TPIE is kept.
    state["backup"]["bkp"] = nlohmann::json{{"dr", dr_}, {"rtccr", rtccr_}, {"cr", cr_}, {"csr", csr_ & kTpie}};
}

void BkpModel::load(const nlohmann::json &state)
{
    if (!battery_ || !state.contains("backup")) return;
    const auto &b = state::object(state.at("backup"), "bkp", "backup");
    if (!b.contains("dr") || !b.at("dr").is_array() || b.at("dr").size() > kDataRegisters)
        state::fail("backup.bkp.dr", "expected an array of at most " + std::to_string(kDataRegisters) + " registers");
    // Everything is read into locals before a member changes, so a document refused partway leaves
    // the registers as they were. An array shorter than 42 is accepted and the registers past its
    // end become 0.
    std::array<std::uint16_t, kDataRegisters> regs{};
    for (std::size_t i = 0; i < b.at("dr").size(); ++i)
        regs[i] = static_cast<std::uint16_t>(state::u32(b.at("dr"), i, "backup.bkp.dr", 0xFFFF));
    const std::uint32_t cr = state::u32(b, "cr", "backup.bkp", kCrBits);
    const std::uint32_t csr = state::u32(b, "csr", "backup.bkp", kTpie);
    const std::uint32_t rtccr = state::u32(b, "rtccr", "backup.bkp", kRtccrBits);
    dr_ = regs;
    cr_ = cr;
    csr_ = csr;
    set_rtccr(rtccr);
}

} // namespace vn::sim
