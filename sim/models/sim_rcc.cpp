#include "sim/models/sim_rcc.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "chip/rcc.h"
#include "sim/models/sim_bkp.h"
#include "sim/models/sim_pwr.h"
#include "sim/models/sim_rtc.h"
#include "sim/core/sim_state.h"

namespace vn::sim {

namespace {
constexpr std::uint32_t kCR = offsetof(RCC_TypeDef, CR), kCFGR = offsetof(RCC_TypeDef, CFGR),
                        kCIR = offsetof(RCC_TypeDef, CIR), kAPB2RSTR = offsetof(RCC_TypeDef, APB2RSTR),
                        kAPB1RSTR = offsetof(RCC_TypeDef, APB1RSTR), kAHBENR = offsetof(RCC_TypeDef, AHBENR),
                        kAPB2ENR = offsetof(RCC_TypeDef, APB2ENR), kAPB1ENR = offsetof(RCC_TypeDef, APB1ENR),
                        kBDCR = offsetof(RCC_TypeDef, BDCR), kCSR = offsetof(RCC_TypeDef, CSR);

// CFGR fields software may always change, and those only while the PLL is off.
constexpr std::uint32_t kCfgrAlways = RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 |
                                      RCC_CFGR_ADCPRE | RCC_CFGR_USBPRE | RCC_CFGR_MCO;
constexpr std::uint32_t kCfgrPll = RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL;
constexpr std::uint32_t kCsrResetFlags = RCC_CSR_PINRSTF | RCC_CSR_PORRSTF | RCC_CSR_SFTRSTF | RCC_CSR_IWDGRSTF |
                                         RCC_CSR_WWDGRSTF | RCC_CSR_LPWRRSTF;
constexpr std::uint32_t kAhbenrWritable = 0x557u; // DMA1/2, SRAM, FLITF, CRC, FSMC, SDIO enables
constexpr std::uint32_t kCirWritable = 0x1F00u;   // the ready-interrupt enables (no flags are raised)

constexpr std::uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
constexpr std::uint32_t kRtcselLsi = 2u, kRtcselHseDiv128 = 3u;
} // namespace

RccModel::RccModel(Board &board, const Config &config, PwrModel &pwr, BkpModel &bkp, RtcModel &rtc)
    : Peripheral(board, "RCC", RCC_BASE, 0x400), config_(config), pwr_(pwr), bkp_(bkp), rtc_(rtc),
      cr_(RCC_CR_HSION | RCC_CR_HSIRDY | (16u << 3)), ahbenr_(0x14u /* SRAM and flash interface clocks */),
      csr_(RCC_CSR_PINRSTF | RCC_CSR_PORRSTF),
      hse_(board.events(), [this] { ready(cr_, RCC_CR_HSERDY); }),
      hsi_(board.events(), [this] { ready(cr_, RCC_CR_HSIRDY); }),
      lsi_(board.events(), [this] { ready(csr_, RCC_CSR_LSIRDY); }),
      pll_(board.events(), [this] { ready(cr_, RCC_CR_PLLRDY); })
{
    publish();
}

bool RccModel::sysclk_is(std::uint32_t src) const { return ((cfgr_ & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) == src; }
bool RccModel::hse_ready() const { return (cr_ & RCC_CR_HSERDY) != 0; }
bool RccModel::hsi_ready() const { return (cr_ & RCC_CR_HSIRDY) != 0; }
bool RccModel::pll_ready() const { return (cr_ & RCC_CR_PLLRDY) != 0; }
bool RccModel::hse_in_use() const { return sysclk_is(1) || (pll_is_sysclk() && (cfgr_ & RCC_CFGR_PLLSRC) != 0); }
bool RccModel::hsi_in_use() const { return sysclk_is(0) || (pll_is_sysclk() && (cfgr_ & RCC_CFGR_PLLSRC) == 0); }
bool RccModel::pll_source_ready() const { return (cfgr_ & RCC_CFGR_PLLSRC) ? hse_ready() : hsi_ready(); }

bool RccModel::source_ready(std::uint32_t sw) const
{
    switch (sw) {
    case 0: return hsi_ready();
    case 1: return hse_ready();
    case 2: return pll_ready();
    default: return false;
    }
}

std::uint32_t RccModel::reg(std::uint32_t offset) const
{
    switch (offset) {
    case kCR: return cr_;
    case kCFGR: return cfgr_;
    case kCIR: return cir_;
    case kAPB2RSTR: return apb2rstr_;
    case kAPB1RSTR: return apb1rstr_;
    case kAHBENR: return ahbenr_;
    case kAPB2ENR: return apb2enr_;
    case kAPB1ENR: return apb1enr_;
    case kBDCR: return bdcr_;
    case kCSR: return csr_;
    default: return 0;
    }
}

void RccModel::write_word(std::uint32_t offset, std::uint32_t v)
{
    switch (offset) {
    case kCR: write_cr(v); break;
    case kCFGR: write_cfgr(v); break;
    case kCIR: cir_ = v & kCirWritable; break;
    case kAPB2RSTR: apb2rstr_ = v; break;
    case kAPB1RSTR: apb1rstr_ = v; break;
    case kAHBENR: ahbenr_ = v & kAhbenrWritable; break;
    case kAPB2ENR: apb2enr_ = v; break;
    case kAPB1ENR: apb1enr_ = v; break;
    case kBDCR: write_bdcr(v); break;
    case kCSR: write_csr(v); break;
    default: break;
    }
}

void RccModel::write_cr(std::uint32_t v)
{
    std::uint32_t n = cr_ & (RCC_CR_HSIRDY | RCC_CR_HSERDY | RCC_CR_PLLRDY | 0xFF00u /* HSICAL */);
    // An oscillator that clocks the core, directly or through the PLL, stays on.
    if ((v & RCC_CR_HSION) || hsi_in_use()) n |= RCC_CR_HSION;
    n |= v & RCC_CR_HSITRIM;
    if ((v & RCC_CR_HSEON) || hse_in_use()) n |= RCC_CR_HSEON;
    // The bypass can only change while the oscillator is off.
    n |= ((cr_ & RCC_CR_HSEON) ? cr_ : v) & RCC_CR_HSEBYP;
    n |= v & RCC_CR_CSSON;
    if ((v & RCC_CR_PLLON) || pll_is_sysclk()) n |= RCC_CR_PLLON;
    cr_ = n;
    settle();
    publish();
}

void RccModel::write_cfgr(std::uint32_t v)
{
    std::uint32_t writable = kCfgrAlways;
    if (!(cr_ & RCC_CR_PLLON)) writable |= kCfgrPll; // PLL settings only while it is off
    cfgr_ = (cfgr_ & ~writable) | (v & writable);
    sw_wanted_ = v & RCC_CFGR_SW;
    settle();
    publish();
}

void RccModel::write_csr(std::uint32_t v)
{
    csr_ = (csr_ & ~RCC_CSR_LSION) | (v & RCC_CSR_LSION);
    if (v & RCC_CSR_RMVF) csr_ &= ~kCsrResetFlags;
    settle();
    publish();
}

void RccModel::write_bdcr(std::uint32_t v)
{
    if (!pwr_.dbp()) return; // the backup domain is write-protected
    if (v & RCC_BDCR_BDRST) {
        reset_backup_domain();
        bdcr_ = RCC_BDCR_BDRST; // held in reset until the bit is cleared
        return;
    }
    std::uint32_t n = bdcr_ & (RCC_BDCR_RTCSEL | RCC_BDCR_LSERDY);
    n |= v & (RCC_BDCR_LSEON | RCC_BDCR_RTCEN);
    n |= ((bdcr_ & RCC_BDCR_LSEON) ? bdcr_ : v) & RCC_BDCR_LSEBYP;
    // The RTC clock can be chosen once; only a backup-domain reset frees it.
    if ((bdcr_ & RCC_BDCR_RTCSEL) == 0) n |= v & RCC_BDCR_RTCSEL;
    // No 32.768 kHz crystal is fitted: the LSE never becomes ready.
    n &= ~RCC_BDCR_LSERDY;
    bdcr_ = n;
    publish();
}

void RccModel::reset_backup_domain()
{
    bdcr_ = 0;
    bkp_.reset_domain();
    rtc_.reset_domain();
    publish();
}

void RccModel::save(nlohmann::json &state) const { state["backup"]["bdcr"] = bdcr_; }

void RccModel::load(const nlohmann::json &state)
{
    if (!config_.backup_battery || !state.contains("backup")) return;
    // Only the bits the backup domain keeps are taken from a whole 32-bit value.
    const std::uint32_t bdcr = state::u32(state.at("backup"), "bdcr", "backup");
    bdcr_ = bdcr & (RCC_BDCR_LSEON | RCC_BDCR_LSEBYP | RCC_BDCR_RTCSEL | RCC_BDCR_RTCEN);
    publish();
}

void RccModel::start(Timer &t, Time delay)
{
    if (!t.armed()) t.at(board_.now() + delay);
}

void RccModel::ready(std::uint32_t &reg, std::uint32_t bit)
{
    reg |= bit;
    settle();
    publish();
}

void RccModel::settle()
{
    // The oscillators start some time after they are switched on and stop at once.
    if (cr_ & RCC_CR_HSION) {
        if (!hsi_ready()) start(hsi_, kHsiStartup);
    } else {
        hsi_.cancel();
        cr_ &= ~RCC_CR_HSIRDY;
    }
    // The 8 MHz crystal may be missing from the board: then HSE never starts.
    if ((cr_ & RCC_CR_HSEON) && config_.crystal) {
        if (!hse_ready()) start(hse_, kHseStartup);
    } else {
        hse_.cancel();
        cr_ &= ~RCC_CR_HSERDY;
    }
    if (csr_ & RCC_CSR_LSION) {
        if (!(csr_ & RCC_CSR_LSIRDY)) start(lsi_, kLsiStartup);
    } else {
        lsi_.cancel();
        csr_ &= ~RCC_CSR_LSIRDY;
    }
    // The PLL locks only on a running input.
    if ((cr_ & RCC_CR_PLLON) && pll_source_ready()) {
        if (!pll_ready()) start(pll_, kPllLock);
    } else {
        pll_.cancel();
        cr_ &= ~RCC_CR_PLLRDY;
    }
    // A clock switch completes once its source is ready.
    if (((cfgr_ & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) != sw_wanted_ && source_ready(sw_wanted_))
        cfgr_ = (cfgr_ & ~RCC_CFGR_SWS) | (sw_wanted_ << RCC_CFGR_SWS_Pos);
}

Clocks RccModel::compute() const
{
    Clocks c;
    std::uint32_t sys = kHsiHz;
    switch ((cfgr_ & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) {
    case 1: sys = kHseHz; break;
    case 2: {
        const std::uint32_t mul = std::min<std::uint32_t>(((cfgr_ & RCC_CFGR_PLLMULL) >> RCC_CFGR_PLLMULL_Pos) + 2u, 16u);
        const std::uint32_t in = (cfgr_ & RCC_CFGR_PLLSRC) ? ((cfgr_ & RCC_CFGR_PLLXTPRE) ? kHseHz / 2 : kHseHz)
                                                           : kHsiHz / 2;
        sys = in * mul;
        break;
    }
    default: break;
    }
    const std::uint32_t ppre1 = (cfgr_ & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos;
    const std::uint32_t ppre2 = (cfgr_ & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos;
    c.sysclk = sys;
    c.hclk = sys >> kAhbShift[(cfgr_ & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
    c.pclk1 = c.hclk >> kApbShift[ppre1];
    c.pclk2 = c.hclk >> kApbShift[ppre2];
    // Timers behind a divided APB bus run at twice its clock.
    c.tim_apb1 = ppre1 < 4 ? c.pclk1 : 2 * c.pclk1;
    c.tim_apb2 = ppre2 < 4 ? c.pclk2 : 2 * c.pclk2;
    c.adc = c.pclk2 / (2u * (((cfgr_ & RCC_CFGR_ADCPRE) >> RCC_CFGR_ADCPRE_Pos) + 1u));
    c.rtc = 0;
    if (bdcr_ & RCC_BDCR_RTCEN) {
        switch ((bdcr_ & RCC_BDCR_RTCSEL) >> RCC_BDCR_RTCSEL_Pos) {
        case kRtcselLsi: c.rtc = (csr_ & RCC_CSR_LSIRDY) ? config_.lsi_hz : 0; break;
        case kRtcselHseDiv128: c.rtc = hse_ready() ? kHseHz / 128 : 0; break;
        default: break; // LSE not fitted, or no clock selected
        }
    }
    return c;
}

void RccModel::publish() { board_.set_clocks(compute()); }

void RccModel::reset()
{
    // HSI on and selected, every clock gate closed; the backup-domain control
    // register (LSE, RTC clock) is not touched by a system reset. The reset
    // flags stay and the pin's is added; the LSI stops.
    hse_.cancel();
    hsi_.cancel();
    lsi_.cancel();
    pll_.cancel();
    cr_ = RCC_CR_HSION | RCC_CR_HSIRDY | (16u << 3);
    cfgr_ = 0;
    cir_ = 0;
    apb2rstr_ = apb1rstr_ = 0;
    ahbenr_ = 0x14u;
    apb2enr_ = apb1enr_ = 0;
    csr_ = (csr_ & ~(RCC_CSR_LSION | RCC_CSR_LSIRDY)) | RCC_CSR_PINRSTF;
    sw_wanted_ = 0;
    settle();
    publish();
}

} // namespace vn::sim
