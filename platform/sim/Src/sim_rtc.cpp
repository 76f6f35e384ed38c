// Backup domain models: PWR (backup-domain write access), BKP (data
// registers, RTC output control) and the RTC seconds counter running in
// virtual time, with the second pulse on the tamper pin PC13. Also the
// backup domain's part of the runner's state file.
#include "sim_clock_memory.h"

#include <algorithm>
#include <stdexcept>

namespace vn::sim {

namespace {
// ASOE puts the RTC output on the pin. ASOS then selects a pulse at each counter tick; without it
// the pin pulses on the alarm.
constexpr std::uint32_t kAsoe = 1u << 8, kAsos = 1u << 9;
constexpr std::uint32_t kMax20 = 0xFFFFFu;
} // namespace

// ---------------------------------------------------------------- PWR
PwrModel::PwrModel(Board &board) : Peripheral(board, "PWR", kBase, 0x400) {}

std::uint32_t PwrModel::read(std::uint32_t offset, unsigned size)
{
    switch (offset & ~3u) {
    case CR: return cm_lane_read(cr_, offset, size);
    case CSR: return cm_lane_read(csr_, offset, size);
    default: return 0;
    }
}

void PwrModel::write(std::uint32_t offset, std::uint32_t value, unsigned size)
{
    switch (offset & ~3u) {
    case CR: {
        const std::uint32_t v = cm_lane_merge(cr_, offset, value, size);
        if (v & (1u << 2)) csr_ &= ~1u; // CWUF clears the wake-up flag
        if (v & (1u << 3)) csr_ &= ~2u; // CSBF clears the standby flag
        // CWUF and CSBF lie outside this mask and so are not stored. A later byte write to the
        // other lane merges with 0 there and cannot clear the flags a second time.
        cr_ = v & 0x1F3u;               // LPDS, PDDS, PVDE, PLS, DBP
        break;
    }
    case CSR: csr_ = (csr_ & ~0x100u) | (cm_lane_merge(csr_, offset, value, size) & 0x100u); break; // EWUP
    default: break;
    }
}

// ---------------------------------------------------------------- BKP
BkpModel::BkpModel(Board &board) : Peripheral(board, "BKP", kBase, 0x400) {}

// Register numbers start at 1 and fall into two blocks: n = 10 gives 0x28, n = 11 jumps to 0x40.
// An n out of range gives 0, which is not the offset of a data register.
std::uint32_t BkpModel::dr_offset(unsigned n)
{
    if (n >= 1 && n <= 10) return 4u * n;
    if (n >= 11 && n <= kDataRegisters) return 0x40u + 4u * (n - 11);
    return 0;
}

// Inverse of dr_offset(), but zero-based: 0x28 gives 9, 0x40 gives 10 and 0xBC gives 41. The
// result -1 means some other register. The divisions expect a word-aligned offset, so read() and
// write() mask it first.
int BkpModel::dr_index(std::uint32_t offset) const
{
    if (offset >= 0x04 && offset <= 0x28) return static_cast<int>(offset / 4 - 1);
    if (offset >= 0x40 && offset <= 0xBC) return static_cast<int>(10 + (offset - 0x40) / 4);
    return -1;
}

std::uint16_t BkpModel::dr(unsigned n) const
{
    return (n >= 1 && n <= kDataRegisters) ? dr_[n - 1] : 0;
}

void BkpModel::set_dr(unsigned n, std::uint16_t value)
{
    if (n >= 1 && n <= kDataRegisters) dr_[n - 1] = value;
}

std::uint32_t BkpModel::reg_value(std::uint32_t offset) const
{
    const int i = dr_index(offset);
    if (i >= 0) return dr_[static_cast<unsigned>(i)];
    switch (offset) {
    case RTCCR: return rtccr_;
    case CR: return cr_;
    case CSR: return csr_;
    default: return 0;
    }
}

std::uint32_t BkpModel::read(std::uint32_t offset, unsigned size)
{
    return cm_lane_read(reg_value(offset & ~3u), offset, size);
}

void BkpModel::write(std::uint32_t offset, std::uint32_t value, unsigned size)
{
    // The backup domain ignores writes until PWR_CR.DBP opens it.
    if (!pwr_) pwr_ = board_.get<PwrModel>("PWR");
    // Returning here also drops the clear commands in CSR. A board without a PWR model has no
    // lock.
    if (pwr_ && !pwr_->dbp()) return;
    const std::uint32_t off = offset & ~3u;
    const std::uint32_t v = cm_lane_merge(reg_value(off), offset, value, size);
    const int i = dr_index(off);
    if (i >= 0) {
        dr_[static_cast<unsigned>(i)] = static_cast<std::uint16_t>(v);
        return;
    }
    switch (off) {
    case RTCCR: set_rtccr(v & 0x3FFu); break; // CAL, CCO, ASOE, ASOS
    case CR: cr_ = v & 3u; break;             // TPE, TPAL
    case CSR:
        if (v & 1u) csr_ &= ~0x100u; // CTE clears the tamper event
        if (v & 2u) csr_ &= ~0x200u; // CTI clears the tamper interrupt
        csr_ = (csr_ & ~4u) | (v & 4u); // TPIE
        break;
    default: break;
    }
}

void BkpModel::set_rtccr(std::uint32_t value)
{
    // Stored before the call, because output_changed() reads the value back from this model.
    rtccr_ = value;
    if (auto *rtc = board_.get<RtcModel>("RTC")) rtc->output_changed();
}

// Does not look at DBP; RccModel::write_bdcr() has checked it before asking for the reset. Going
// through set_rtccr(0) instead of a plain assignment makes the RTC give up the tamper pin.
void BkpModel::reset_domain()
{
    dr_.fill(0);
    cr_ = 0;
    csr_ = 0;
    set_rtccr(0);
}

nlohmann::json BkpModel::save() const
{
    // Of CSR just the interrupt enable is kept; the tamper event and interrupt flags are not
    // saved.
    return nlohmann::json{{"dr", dr_}, {"rtccr", rtccr_}, {"cr", cr_}, {"csr", csr_ & 4u}};
}

void BkpModel::load(const nlohmann::json &state)
{
    const auto regs = state.at("dr").get<std::vector<std::uint32_t>>();
    // Checked before a register changes, since dr_ has a fixed size. A shorter list is accepted
    // and leaves the remaining registers at zero.
    if (regs.size() > kDataRegisters) throw std::runtime_error("backup state: too many data registers");
    dr_.fill(0);
    for (std::size_t i = 0; i < regs.size(); ++i) dr_[i] = static_cast<std::uint16_t>(regs[i]);
    cr_ = state.at("cr").get<std::uint32_t>() & 3u;
    csr_ = state.at("csr").get<std::uint32_t>() & 4u;
    set_rtccr(state.at("rtccr").get<std::uint32_t>() & 0x3FFu);
}

// ---------------------------------------------------------------- RTC
RtcModel::RtcModel(Board &board) : Peripheral(board, "RTC", kBase, 0x400)
{
    // Picks up an RTC clock that is already running; otherwise the counter would stand still until
    // the next clock change.
    clocks_changed();
}

// The queued callbacks capture this, so they must not outlive the model.
RtcModel::~RtcModel()
{
    cancel(tick_evt_);
    cancel(write_evt_);
    cancel(rsf_evt_);
    cancel(pulse_evt_);
}

void RtcModel::cancel(Scheduler::Id &id)
{
    if (id) board_.events().cancel(id);
    id = 0;
}

bool RtcModel::writable()
{
    if (!pwr_) pwr_ = board_.get<PwrModel>("PWR");
    return !pwr_ || pwr_->dbp();
}

// With the clock stopped, div_ holds the frozen value. With it running, DIV is worked out from the
// time left to next_tick_, so no event per RTC cycle is needed. With 2.5 periods left, cycles
// rounds up to 3 and DIV reads 2. A tick that is due but has not run yet reads as 0.
std::uint32_t RtcModel::divider() const
{
    if (!hz_) return div_;
    const Time now = board_.now();
    if (next_tick_ <= now) return 0;
    // Whole RTC clock cycles left until the counter moves; DIV reads one less.
    const Time cycles = (next_tick_ - now + period_ - 1) / period_;
    return static_cast<std::uint32_t>(std::min<Time>(cycles - 1, kMax20));
}

std::uint32_t RtcModel::read(std::uint32_t offset, unsigned size)
{
    std::uint32_t v = 0;
    switch (offset & ~3u) {
    case CRH: v = crh_; break;
    // RTOFF is not kept in crl_; it reads 0 from the end of configuration mode until the staged
    // values are applied.
    case CRL: v = crl_ | (write_busy_ ? 0u : kRtoff); break;
    case DIVH: v = divider() >> 16; break;
    case DIVL: v = divider() & 0xFFFFu; break;
    case CNTH: v = cnt_ >> 16; break;
    case CNTL: v = cnt_ & 0xFFFFu; break;
    default: break; // PRL and ALR are write-only
    }
    return cm_lane_read(v, offset, size);
}

void RtcModel::write(std::uint32_t offset, std::uint32_t value, unsigned size)
{
    if (!writable()) return;
    const std::uint32_t off = offset & ~3u;
    switch (off) {
    case CRH:
        crh_ = cm_lane_merge(crh_, offset, value, size) & 7u;
        update_irq();
        break;
    case CRL: {
        const std::uint32_t v = cm_lane_merge(crl_, offset, value, size);
        // The flags clear by writing 0; writing 1 leaves them.
        const std::uint32_t cleared = ~v & (kSecf | kAlrf | kOwf | kRsf);
        crl_ &= ~cleared;
        if (cleared & kRsf) {
            rsf_pending_ = true;
            schedule_rsf();
        }
        // Sampled before CNF changes: the step from 1 to 0 starts the staged write, and writing 0
        // to a clear CNF starts nothing.
        const bool was_config = (crl_ & kCnf) != 0;
        if (v & kCnf) {
            crl_ |= kCnf;
        } else {
            crl_ &= ~kCnf;
            if (was_config) begin_write();
        }
        update_irq();
        break;
    }
    case PRLH:
    case PRLL:
    case CNTH:
    case CNTL:
    case ALRH:
    case ALRL:
        // Taken only in configuration mode, carried out when it ends.
        if ((crl_ & kCnf) && !write_busy_) {
            // A narrow write merges with the half-word staged earlier, or with 0 if there is none,
            // not with the live register.
            auto it = staged_.find(off);
            const std::uint32_t old = it == staged_.end() ? 0u : it->second;
            staged_[off] = static_cast<std::uint16_t>(cm_lane_merge(old, offset, value, size));
        }
        break;
    default: break;
    }
}

// While write_busy_ is set, further values for PRL, CNT and ALR are refused. Without an RTC clock
// no event is queued and the write stays pending until start() calls this again. Leaving
// configuration mode once more while busy restarts the three cycles.
void RtcModel::begin_write()
{
    write_busy_ = true;
    cancel(write_evt_);
    // Three RTC clock cycles, once the RTC clock runs.
    if (hz_) write_evt_ = board_.events().at(board_.now() + 3 * period_, [this] { complete_write(); });
}

// Replaces just the halves that were staged: CNTL = 5 turns a count of 0x00010002 into 0x00010005.
// next_tick_ is not moved, so the prescaler period under way keeps its length. The alarm is not
// compared here either; tick() does that.
void RtcModel::complete_write()
{
    write_evt_ = 0;
    for (const auto &[off, v] : staged_) {
        switch (off) {
        case PRLH: prl_ = (prl_ & 0xFFFFu) | ((v & 0xFu) << 16); break;
        case PRLL: prl_ = (prl_ & 0xF0000u) | v; break;
        case CNTH: cnt_ = (cnt_ & 0xFFFFu) | (std::uint32_t{v} << 16); break;
        case CNTL: cnt_ = (cnt_ & 0xFFFF0000u) | v; break;
        case ALRH: alr_ = (alr_ & 0xFFFFu) | (std::uint32_t{v} << 16); break;
        case ALRL: alr_ = (alr_ & 0xFFFF0000u) | v; break;
        default: break;
        }
    }
    staged_.clear();
    write_busy_ = false;
}

void RtcModel::schedule_rsf()
{
    // One request at a time. Without a clock, rsf_pending_ keeps the request for start().
    if (!hz_ || rsf_evt_) return;
    // Registers resynchronise on the next RTC clock edge.
    rsf_evt_ = board_.events().at(board_.now() + period_, [this] {
        rsf_evt_ = 0;
        rsf_pending_ = false;
        crl_ |= kRsf;
    });
}

void RtcModel::clocks_changed()
{
    const std::uint32_t hz = board_.clocks().rtc;
    if (hz == hz_) return;
    // Must run while hz_ and period_ still describe the old clock, because divider() uses them to
    // turn the remaining time into cycles.
    if (hz_) stop();
    hz_ = hz;
    period_ = hz ? period_of(hz) : 0;
    if (hz_) start();
}

// Resumes where stop() left off: div_ = 99 means 100 cycles of the new period until the next tick.
// A register write or resynchronisation cut short by the loss of the clock begins again in full.
void RtcModel::start()
{
    next_tick_ = board_.now() + Time(div_ + 1) * period_;
    schedule_tick();
    if (write_busy_) begin_write();
    if (rsf_pending_) schedule_rsf();
}

// Freezes the prescaler in div_. write_busy_ and rsf_pending_ stay set, which is how start() knows
// what to take up again.
void RtcModel::stop()
{
    div_ = divider();
    cancel(tick_evt_);
    cancel(write_evt_);
    cancel(rsf_evt_);
}

void RtcModel::schedule_tick()
{
    tick_evt_ = board_.events().at(next_tick_, [this] { tick(); });
}

// Ends one prescaler period, for example 40000 RTC cycles with prl_ = 39999. next_tick_ advances
// from the previous due time, not from the current time, so no error builds up. The alarm is
// compared with the count after the increment, and the flags are complete before update_irq()
// looks at them.
void RtcModel::tick()
{
    tick_evt_ = 0;
    ++cnt_;
    crl_ |= kSecf;
    if (cnt_ == 0) crl_ |= kOwf;
    const bool alarm = cnt_ == alr_;
    if (alarm) crl_ |= kAlrf;
    // A new prescaler value takes effect at this reload.
    next_tick_ += Time(prl_ + 1) * period_;
    schedule_tick();
    update_irq();
    if (output_on_ && (output_second_ || alarm)) pulse();
}

void RtcModel::update_irq()
{
    // The enables in CRH line up with the low three flag bits of CRL. The line is a level and
    // stays high until the flag or its enable is cleared.
    board_.nvic().set_irq_level(kIrq, (crh_ & crl_ & 7u) != 0);
}

void RtcModel::drive(int level)
{
    if (PinBus *pins = board_.pins()) pins->override_level(kPulsePort, kPulsePin, level);
}

void RtcModel::pulse()
{
    // One RTC clock cycle high.
    drive(1);
    // Replaces the falling edge of a pulse that is still high, so that it cannot cut the new one
    // short.
    cancel(pulse_evt_);
    pulse_evt_ = board_.events().at(board_.now() + period_, [this] {
        pulse_evt_ = 0;
        if (output_on_) drive(0);
    });
}

// Called when RTCCR is stored. The pin is touched only when ASOE changes; a change of ASOS alone
// shows at the next tick.
void RtcModel::output_changed()
{
    if (!bkp_) bkp_ = board_.get<BkpModel>("BKP");
    const std::uint32_t rtccr = bkp_ ? bkp_->rtccr() : 0u;
    const bool on = (rtccr & kAsoe) != 0;
    output_second_ = (rtccr & kAsos) != 0;
    if (on && !output_on_) {
        // The tamper pin now shows the RTC output, low between pulses.
        output_on_ = true;
        drive(0);
    } else if (!on && output_on_) {
        output_on_ = false;
        cancel(pulse_evt_);
        drive(-1);
    }
}

void RtcModel::reset_domain()
{
    // Part of a backup-domain reset, which also takes the RTC clock away.
    cancel(tick_evt_);
    cancel(write_evt_);
    cancel(rsf_evt_);
    // With hz_ at 0, the clock change that RccModel publishes after the reset finds nothing to
    // stop. Otherwise stop() would overwrite the div_ set below.
    hz_ = 0;
    period_ = 0;
    prl_ = 0x8000u;
    div_ = 0x8000u;
    cnt_ = 0;
    alr_ = 0xFFFFFFFFu;
    staged_.clear();
    write_busy_ = false;
    crl_ &= ~(kSecf | kAlrf | kOwf);
    update_irq();
}

nlohmann::json RtcModel::save() const
{
    // divider() is saved because div_ is out of date while the clock runs.
    return nlohmann::json{{"cnt", cnt_}, {"div", divider()}, {"prl", prl_}, {"alr", alr_}};
}

void RtcModel::load(const nlohmann::json &state)
{
    const auto prl = state.at("prl").get<std::uint32_t>();
    const auto div = state.at("div").get<std::uint32_t>();
    // Tested before the first assignment, so a value out of range leaves the counter as it was.
    if (prl > kMax20 || div > kMax20) throw std::runtime_error("RTC state: prescaler or divider out of range");
    cnt_ = state.at("cnt").get<std::uint32_t>();
    alr_ = state.at("alr").get<std::uint32_t>();
    prl_ = prl;
    div_ = div;
    // A running counter needs its queued tick moved to match the loaded divider; a stopped one
    // uses div_ in start().
    if (hz_) {
        cancel(tick_evt_);
        next_tick_ = board_.now() + Time(div_ + 1) * period_;
        schedule_tick();
    }
}

// ---------------------------------------------------------------- state file
nlohmann::json save_backup_domain(Board &board)
{
    auto *rcc = board.get<RccModel>("RCC");
    auto *bkp = board.get<BkpModel>("BKP");
    auto *rtc = board.get<RtcModel>("RTC");
    if (!rcc || !bkp || !rtc) throw std::runtime_error("the board lacks a backup-domain model");
    return nlohmann::json{{"bdcr", rcc->bdcr()}, {"bkp", bkp->save()}, {"rtc", rtc->save()}};
}

void load_backup_domain(Board &board, const nlohmann::json &state)
{
    auto *rcc = board.get<RccModel>("RCC");
    auto *bkp = board.get<BkpModel>("BKP");
    auto *rtc = board.get<RtcModel>("RTC");
    if (!rcc || !bkp || !rtc) throw std::runtime_error("the board lacks a backup-domain model");
    // BDCR comes last: restoring it republishes the clocks, and an RTC clock that appears then
    // starts the counter from the loaded divider.
    rtc->load(state.at("rtc"));
    bkp->load(state.at("bkp"));
    rcc->restore_bdcr(state.at("bdcr").get<std::uint32_t>());
}

} // namespace vn::sim
