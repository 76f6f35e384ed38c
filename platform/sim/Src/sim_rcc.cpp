// RCC model: oscillators with their start-up times, the PLL, the system
// clock switch, bus prescalers, clock enables and the backup-domain control
// register. Every write that changes a frequency republishes the board's
// clocks. Also the factory of the clock and memory models.
#include "sim_clock_memory.h"

#include <algorithm>

namespace vn::sim {

namespace {
// RCC_CR
constexpr std::uint32_t kHsion = 1u << 0, kHsirdy = 1u << 1, kHsitrim = 0x1Fu << 3;
constexpr std::uint32_t kHseon = 1u << 16, kHserdy = 1u << 17, kHsebyp = 1u << 18, kCsson = 1u << 19;
constexpr std::uint32_t kPllon = 1u << 24, kPllrdy = 1u << 25;
// RCC_CFGR
constexpr std::uint32_t kSw = 3u, kSws = 3u << 2;
constexpr std::uint32_t kPllsrc = 1u << 16, kPllxtpre = 1u << 17, kPllmul = 0xFu << 18;
constexpr std::uint32_t kCfgrAlways = kSw | (0xFu << 4) | (7u << 8) | (7u << 11) | (3u << 14) | (1u << 22) | (7u << 24);
constexpr std::uint32_t kCfgrPll = kPllsrc | kPllxtpre | kPllmul;
// RCC_BDCR
constexpr std::uint32_t kLseon = 1u << 0, kLserdy = 1u << 1, kLsebyp = 1u << 2;
constexpr std::uint32_t kRtcsel = 3u << 8, kRtcen = 1u << 15, kBdrst = 1u << 16;
// RCC_CSR
constexpr std::uint32_t kLsion = 1u << 0, kLsirdy = 1u << 1, kRmvf = 1u << 24, kResetFlags = 0x3Fu << 26;

constexpr std::uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
} // namespace

RccModel::RccModel(Board &board) : Peripheral(board, "RCC", kBase, 0x400)
{
    publish();
}

RccModel::~RccModel()
{
    disarm(hse_evt_);
    disarm(hsi_evt_);
    disarm(lsi_evt_);
    disarm(pll_evt_);
}

bool RccModel::hse_in_use() const
{
    return sysclk_is(1) || (pll_is_sysclk() && (cfgr_ & kPllsrc) != 0);
}

bool RccModel::hsi_in_use() const
{
    return sysclk_is(0) || (pll_is_sysclk() && (cfgr_ & kPllsrc) == 0);
}

bool RccModel::pll_source_ready() const
{
    return (cfgr_ & kPllsrc) ? hse_ready() : hsi_ready();
}

bool RccModel::source_ready(std::uint32_t sw) const
{
    switch (sw) {
    case 0: return hsi_ready();
    case 1: return hse_ready();
    case 2: return pll_ready();
    default: return false;
    }
}

bool RccModel::backup_writable()
{
    if (!pwr_) pwr_ = board_.get<PwrModel>("PWR");
    return !pwr_ || pwr_->dbp();
}

std::uint32_t RccModel::reg(std::uint32_t offset) const
{
    switch (offset) {
    case CR: return cr_;
    case CFGR: return cfgr_;
    case CIR: return cir_;
    case APB2RSTR: return apb2rstr_;
    case APB1RSTR: return apb1rstr_;
    case AHBENR: return ahbenr_;
    case APB2ENR: return apb2enr_;
    case APB1ENR: return apb1enr_;
    case BDCR: return bdcr_;
    case CSR: return csr_;
    default: return 0;
    }
}

std::uint32_t RccModel::read(std::uint32_t offset, unsigned size)
{
    return cm_lane_read(reg(offset & ~3u), offset, size);
}

void RccModel::write(std::uint32_t offset, std::uint32_t value, unsigned size)
{
    const std::uint32_t off = offset & ~3u;
    const std::uint32_t v = cm_lane_merge(reg(off), offset, value, size);
    switch (off) {
    case CR: write_cr(v); break;
    case CFGR: write_cfgr(v); break;
    case CIR: cir_ = v & 0x1F00u; break; // ready-interrupt enables; no flags are raised
    case APB2RSTR: apb2rstr_ = v; break;
    case APB1RSTR: apb1rstr_ = v; break;
    case AHBENR: ahbenr_ = v & 0x557u; break;
    case APB2ENR: apb2enr_ = v; break;
    case APB1ENR: apb1enr_ = v; break;
    case BDCR: write_bdcr(v); break;
    case CSR: write_csr(v); break;
    default: break;
    }
}

void RccModel::write_cr(std::uint32_t v)
{
    std::uint32_t n = cr_ & (kHsirdy | kHserdy | kPllrdy | 0xFF00u);
    // An oscillator that clocks the core, directly or through the PLL, stays on.
    if ((v & kHsion) || hsi_in_use()) n |= kHsion;
    n |= v & kHsitrim;
    if ((v & kHseon) || hse_in_use()) n |= kHseon;
    // The bypass can only change while the oscillator is off.
    n |= ((cr_ & kHseon) ? cr_ : v) & kHsebyp;
    n |= v & kCsson;
    if ((v & kPllon) || pll_is_sysclk()) n |= kPllon;
    cr_ = n;
    settle();
    publish();
}

void RccModel::write_cfgr(std::uint32_t v)
{
    std::uint32_t writable = kCfgrAlways;
    if (!(cr_ & kPllon)) writable |= kCfgrPll; // PLL settings only while it is off
    cfgr_ = (cfgr_ & ~writable) | (v & writable);
    sw_wanted_ = v & kSw;
    settle();
    publish();
}

void RccModel::write_csr(std::uint32_t v)
{
    csr_ = (csr_ & ~kLsion) | (v & kLsion);
    if (v & kRmvf) csr_ &= ~kResetFlags;
    settle();
    publish();
}

void RccModel::write_bdcr(std::uint32_t v)
{
    if (!backup_writable()) return;
    if (v & kBdrst) {
        reset_backup_domain();
        bdcr_ = kBdrst; // held in reset until the bit is cleared
        return;
    }
    std::uint32_t n = bdcr_ & (kRtcsel | kLserdy);
    n |= v & (kLseon | kRtcen);
    n |= ((bdcr_ & kLseon) ? bdcr_ : v) & kLsebyp;
    // The RTC clock can be chosen once; only a backup-domain reset frees it.
    if ((bdcr_ & kRtcsel) == 0) n |= v & kRtcsel;
    // No 32.768 kHz crystal is fitted: the LSE never becomes ready.
    n &= ~kLserdy;
    bdcr_ = n;
    publish();
}

void RccModel::restore_bdcr(std::uint32_t value)
{
    bdcr_ = value & (kLseon | kLsebyp | kRtcsel | kRtcen);
    publish();
}

void RccModel::reset_backup_domain()
{
    bdcr_ = 0;
    if (auto *bkp = board_.get<BkpModel>("BKP")) bkp->reset_domain();
    if (auto *rtc = board_.get<RtcModel>("RTC")) rtc->reset_domain();
    publish();
}

void RccModel::arm(Scheduler::Id &id, Time delay, std::uint32_t &reg, std::uint32_t ready_bit)
{
    if (id) return;
    id = board_.events().at(board_.now() + delay, [this, &id, &reg, ready_bit] {
        id = 0;
        reg |= ready_bit;
        settle();
        publish();
    });
}

void RccModel::disarm(Scheduler::Id &id)
{
    if (id) board_.events().cancel(id);
    id = 0;
}

void RccModel::settle()
{
    // The oscillators start some time after they are switched on and stop at once.
    if (cr_ & kHsion) {
        if (!hsi_ready()) arm(hsi_evt_, kHsiStartup, cr_, kHsirdy);
    } else {
        disarm(hsi_evt_);
        cr_ &= ~kHsirdy;
    }
    // The 8 MHz crystal may be missing from the board: then HSE never starts.
    if ((cr_ & kHseon) && board_.options().crystal) {
        if (!hse_ready()) arm(hse_evt_, kHseStartup, cr_, kHserdy);
    } else {
        disarm(hse_evt_);
        cr_ &= ~kHserdy;
    }
    if (csr_ & kLsion) {
        if (!(csr_ & kLsirdy)) arm(lsi_evt_, kLsiStartup, csr_, kLsirdy);
    } else {
        disarm(lsi_evt_);
        csr_ &= ~kLsirdy;
    }
    // The PLL locks only on a running input.
    if ((cr_ & kPllon) && pll_source_ready()) {
        if (!pll_ready()) arm(pll_evt_, kPllLock, cr_, kPllrdy);
    } else {
        disarm(pll_evt_);
        cr_ &= ~kPllrdy;
    }
    // A clock switch completes once its source is ready.
    if (((cfgr_ & kSws) >> 2) != sw_wanted_ && source_ready(sw_wanted_))
        cfgr_ = (cfgr_ & ~kSws) | (sw_wanted_ << 2);
}

Clocks RccModel::compute() const
{
    Clocks c;
    std::uint32_t sys = kHsiHz;
    switch ((cfgr_ & kSws) >> 2) {
    case 1: sys = kHseHz; break;
    case 2: {
        const std::uint32_t mul = std::min<std::uint32_t>(((cfgr_ & kPllmul) >> 18) + 2u, 16u);
        const std::uint32_t in = (cfgr_ & kPllsrc) ? ((cfgr_ & kPllxtpre) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
        sys = in * mul;
        break;
    }
    default: break;
    }
    const std::uint32_t ppre1 = (cfgr_ >> 8) & 7u, ppre2 = (cfgr_ >> 11) & 7u;
    c.sysclk = sys;
    c.hclk = sys >> kAhbShift[(cfgr_ >> 4) & 0xFu];
    c.pclk1 = c.hclk >> kApbShift[ppre1];
    c.pclk2 = c.hclk >> kApbShift[ppre2];
    // Timers behind a divided APB bus run at twice its clock.
    c.tim_apb1 = ppre1 < 4 ? c.pclk1 : 2 * c.pclk1;
    c.tim_apb2 = ppre2 < 4 ? c.pclk2 : 2 * c.pclk2;
    c.adc = c.pclk2 / (2u * (((cfgr_ >> 14) & 3u) + 1u));
    c.rtc = 0;
    if (bdcr_ & kRtcen) {
        switch ((bdcr_ & kRtcsel) >> 8) {
        case 2: c.rtc = (csr_ & kLsirdy) ? board_.options().lsi_hz : 0; break;
        case 3: c.rtc = hse_ready() ? kHseHz / 128 : 0; break;
        default: break; // LSE not fitted, or no clock selected
        }
    }
    return c;
}

void RccModel::publish()
{
    board_.set_clocks(compute());
}

// ---------------------------------------------------------------- factory
void add_clock_and_memory_models(Board &board)
{
    board.add<RccModel>();
    board.add<FlashModel>();
    board.add<PwrModel>();
    board.add<BkpModel>();
    board.add<RtcModel>();
    board.add<AdcModel>();
    board.add<CanModel>();
    board.add<I2cModel>();
    board.add<SpiModel>();
}

} // namespace vn::sim
