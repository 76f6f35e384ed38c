#include "sim/models/sim_rtc.h"

#include <algorithm>
#include <cstddef>

#include "chip/rtc.h"
#include "sim/models/sim_pwr.h"
#include "sim/core/sim_state.h"

namespace vn::sim {

namespace {
constexpr std::uint32_t kCRH = offsetof(RTC_TypeDef, CRH), kCRL = offsetof(RTC_TypeDef, CRL),
                        kPRLH = offsetof(RTC_TypeDef, PRLH), kPRLL = offsetof(RTC_TypeDef, PRLL),
                        kDIVH = offsetof(RTC_TypeDef, DIVH), kDIVL = offsetof(RTC_TypeDef, DIVL),
                        kCNTH = offsetof(RTC_TypeDef, CNTH), kCNTL = offsetof(RTC_TypeDef, CNTL),
                        kALRH = offsetof(RTC_TypeDef, ALRH), kALRL = offsetof(RTC_TypeDef, ALRL);
constexpr std::uint32_t kFlags = RTC_CRL_SECF | RTC_CRL_ALRF | RTC_CRL_OWF;
constexpr std::uint32_t kInterruptEnables = RTC_CRH_SECIE | RTC_CRH_ALRIE | RTC_CRH_OWIE;
constexpr std::uint32_t kMax20 = 0xFFFFFu;
} // namespace

RtcModel::RtcModel(Board &board, bool backup_battery, PwrModel &pwr, PinRef tamper)
    : Peripheral(board, "RTC", RTC_BASE, 0x400), battery_(backup_battery), pwr_(pwr), tamper_(tamper),
      tick_(board.events(), [this] { tick(); }), write_(board.events(), [this] { complete_write(); }),
      rsf_(board.events(),
           [this] {
               rsf_pending_ = false;
               crl_ |= RTC_CRL_RSF;
           }),
      pulse_(board.events(), [this] {
          if (output_on_) drive(0);
      })
{
    clocks_changed();
}

std::uint32_t RtcModel::divider() const
{
    if (!hz_) return div_;
    const Time now = board_.now();
    if (next_tick_ <= now) return 0;
    // Whole RTC clock cycles left until the counter moves; DIV reads one less.
    const Time cycles = (next_tick_ - now + period_ - 1) / period_;
    return static_cast<std::uint32_t>(std::min<Time>(cycles - 1, kMax20));
}

std::uint32_t RtcModel::peek_word(std::uint32_t offset) const
{
    switch (offset) {
    case kCRH: return crh_;
    case kCRL: return crl_ | (write_busy_ ? 0u : RTC_CRL_RTOFF);
    case kDIVH: return divider() >> 16;
    case kDIVL: return divider() & 0xFFFFu;
    case kCNTH: return cnt_ >> 16;
    case kCNTL: return cnt_ & 0xFFFFu;
    default: return 0; // PRL and ALR are write-only
    }
}

void RtcModel::write_word(std::uint32_t offset, std::uint32_t v)
{
    if (!pwr_.dbp()) return;
    switch (offset) {
    case kCRH:
        crh_ = v & kInterruptEnables;
        update_irq();
        break;
    case kCRL: {
        // The flags clear by writing 0; writing 1 leaves them.
        const std::uint32_t cleared = ~v & (kFlags | RTC_CRL_RSF);
        crl_ &= ~cleared;
        if (cleared & RTC_CRL_RSF) {
            rsf_pending_ = true;
            schedule_rsf();
        }
        const bool was_config = (crl_ & RTC_CRL_CNF) != 0;
        if (v & RTC_CRL_CNF) {
            crl_ |= RTC_CRL_CNF;
        } else {
            crl_ &= ~RTC_CRL_CNF;
            if (was_config) begin_write();
        }
        update_irq();
        break;
    }
    case kPRLH:
    case kPRLL:
    case kCNTH:
    case kCNTL:
    case kALRH:
    case kALRL:
        // Taken only in configuration mode, carried out when it ends.
        if ((crl_ & RTC_CRL_CNF) && !write_busy_) staged_[offset] = static_cast<std::uint16_t>(v);
        break;
    default: break;
    }
}

void RtcModel::begin_write()
{
    write_busy_ = true;
    write_.cancel();
    // Three RTC clock cycles, once the RTC clock runs.
    if (hz_) write_.at(board_.now() + 3 * period_);
}

void RtcModel::complete_write()
{
    for (const auto &[off, v] : staged_) {
        switch (off) {
        case kPRLH: prl_ = (prl_ & 0xFFFFu) | ((v & 0xFu) << 16); break;
        case kPRLL: prl_ = (prl_ & 0xF0000u) | v; break;
        case kCNTH: cnt_ = (cnt_ & 0xFFFFu) | (std::uint32_t{v} << 16); break;
        case kCNTL: cnt_ = (cnt_ & 0xFFFF0000u) | v; break;
        case kALRH: alr_ = (alr_ & 0xFFFFu) | (std::uint32_t{v} << 16); break;
        case kALRL: alr_ = (alr_ & 0xFFFF0000u) | v; break;
        default: break;
        }
    }
    staged_.clear();
    write_busy_ = false;
}

void RtcModel::schedule_rsf()
{
    // Registers resynchronise on the next RTC clock edge.
    if (hz_ && !rsf_.armed()) rsf_.at(board_.now() + period_);
}

void RtcModel::clocks_changed()
{
    const std::uint32_t hz = board_.clocks().rtc;
    if (hz == hz_) return;
    if (hz_) stop();
    hz_ = hz;
    period_ = hz ? period_of(hz) : 0;
    if (hz_) start();
}

void RtcModel::start()
{
    next_tick_ = board_.now() + Time(div_ + 1) * period_;
    tick_.at(next_tick_);
    if (write_busy_) begin_write();
    if (rsf_pending_) schedule_rsf();
}

void RtcModel::stop()
{
    div_ = divider();
    tick_.cancel();
    write_.cancel();
    rsf_.cancel();
}

void RtcModel::tick()
{
    ++cnt_;
    crl_ |= RTC_CRL_SECF;
    if (cnt_ == 0) crl_ |= RTC_CRL_OWF;
    const bool alarm = cnt_ == alr_;
    if (alarm) crl_ |= RTC_CRL_ALRF;
    // A new prescaler value takes effect at this reload.
    next_tick_ += Time(prl_ + 1) * period_;
    tick_.at(next_tick_);
    update_irq();
    if (output_on_ && (output_second_ || alarm)) pulse();
}

void RtcModel::update_irq() { board_.nvic().set_irq_level(RTC_IRQn, (crh_ & crl_ & kInterruptEnables) != 0); }

void RtcModel::drive(int level) { tamper_.port->set_override(tamper_.pin, level); }

void RtcModel::pulse()
{
    // One RTC clock cycle high.
    drive(1);
    pulse_.at(board_.now() + period_);
}

void RtcModel::set_output(bool on, bool second)
{
    output_second_ = second;
    if (on && !output_on_) {
        // The tamper pin now shows the RTC output, low between pulses.
        output_on_ = true;
        drive(0);
    } else if (!on && output_on_) {
        output_on_ = false;
        pulse_.cancel();
        drive(-1);
    }
}

void RtcModel::reset_domain()
{
    // Part of a backup-domain reset, which also takes the RTC clock away.
    tick_.cancel();
    write_.cancel();
    rsf_.cancel();
    hz_ = 0;
    period_ = 0;
    prl_ = 0x8000u;
    div_ = 0x8000u;
    cnt_ = 0;
    alr_ = 0xFFFFFFFFu;
    staged_.clear();
    write_busy_ = false;
    crl_ &= ~kFlags;
    update_irq();
}

void RtcModel::save(nlohmann::json &state) const
{
    state["backup"]["rtc"] = nlohmann::json{{"cnt", cnt_}, {"div", divider()}, {"prl", prl_}, {"alr", alr_}};
}

void RtcModel::load(const nlohmann::json &state)
{
    if (!battery_ || !state.contains("backup")) return;
    const auto &r = state::object(state.at("backup"), "rtc", "backup");
    const std::uint32_t prl = state::u32(r, "prl", "backup.rtc", kMax20);
    const std::uint32_t div = state::u32(r, "div", "backup.rtc", kMax20);
    const std::uint32_t cnt = state::u32(r, "cnt", "backup.rtc");
    const std::uint32_t alr = state::u32(r, "alr", "backup.rtc");
    cnt_ = cnt;
    alr_ = alr;
    prl_ = prl;
    div_ = div;
    if (hz_) {
        next_tick_ = board_.now() + Time(div_ + 1) * period_;
        tick_.at(next_tick_);
    }
}

void RtcModel::reset()
{
    // The prescaler, counter, alarm and a write under way belong to the
    // backup domain and carry on; the APB interface starts over: interrupt
    // enables and flags clear, configuration mode left without its staged
    // values, and the registers unsynchronised until software asks for RSF.
    crh_ = 0;
    if ((crl_ & RTC_CRL_CNF) && !write_busy_) staged_.clear();
    crl_ &= ~(kFlags | RTC_CRL_RSF | RTC_CRL_CNF);
    rsf_.cancel();
    rsf_pending_ = false;
    update_irq();
}

} // namespace vn::sim
