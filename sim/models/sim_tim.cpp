/*
 * Computes the counter from virtual time instead of stepping it: an anchor pairs a moment with the
 * CNT value held then, and the count now is that value plus the whole count periods since. Bus
 * accesses to the registers first run sync(), which applies updates that have fallen due, so
 * current_cnt() can assume none is pending. A change to the anchor, the clock, or the prescaler or
 * reload in force must be followed by retime(), which derives the next update time, and then by
 * reschedule() where the interrupt timer may be affected.
 */
#include "sim/models/sim_tim.h"

#include <cstddef>

#include "chip/tim.h"

namespace vn::sim {

namespace {
constexpr std::uint32_t kCR1 = offsetof(TIM_TypeDef, CR1), kDIER = offsetof(TIM_TypeDef, DIER),
                        kSR = offsetof(TIM_TypeDef, SR), kEGR = offsetof(TIM_TypeDef, EGR),
                        kCNT = offsetof(TIM_TypeDef, CNT), kPSC = offsetof(TIM_TypeDef, PSC),
                        kARR = offsetof(TIM_TypeDef, ARR), kEnd = sizeof(TIM_TypeDef);
constexpr std::uint32_t kBase[4] = {TIM1_BASE, TIM2_BASE, TIM3_BASE, TIM4_BASE};
constexpr int kIrq[4] = {TIM1_UP_IRQn, TIM2_IRQn, TIM3_IRQn, TIM4_IRQn};
constexpr std::uint32_t kCr1Bits = 0x3FFu;
constexpr std::uint32_t kDierBits = 0x5FFFu;
} // namespace

TimModel::TimModel(Board &board, int index)
    : Peripheral(board, "TIM" + std::to_string(index), kBase[(index - 1) & 3], 0x400u), index_(index),
      irq_(kIrq[(index - 1) & 3]), update_timer_(board.events(), [this] {
          sync();
          set_irq_line();
          reschedule();
      })
{
    kernel_hz_ = kernel_hz();
    kernel_period_ = period_of(kernel_hz_);
    retime();
}

std::uint32_t TimModel::kernel_hz() const
{
    return index_ == 1 ? board_.clocks().tim_apb2 : board_.clocks().tim_apb1;
}

Time TimModel::tick() const { return per_count_.divisor(); }

void TimModel::retime()
{
    // With PSC 71 one count lasts 72 kernel periods. Without a clock the divisor is 0, and
    // next_update_ below becomes kNever.
    per_count_ = Divider(kernel_hz_ ? kernel_period_ * (Time{psc_active_} + 1u) : 0);
    const std::uint64_t n = counts_to_update(anchor_cnt_, arr_active_);
    next_update_ = (running_ && kernel_hz_ != 0 && n != 0) ? anchor_ + n * tick() : kNever;
}

std::uint64_t TimModel::counts_to_update(std::uint32_t from, std::uint32_t arr)
{
    if (arr == 0) return 0; // the counter is held
    if (from <= arr) return std::uint64_t{arr} - from + 1u;
    // Example: from 0xFFF0 with ARR 9, 16 counts reach the wrap to 0 and 10 more reach the update,
    // 26 in all.
    return 0x10000u - std::uint64_t{from} + arr + 1u; // on to 0xFFFF, wrap, then up to ARR
}

std::uint32_t TimModel::current_cnt() const
{
    if (next_update_ == kNever) return anchor_cnt_; // stopped, unclocked, or held at ARR 0
    // No update is due before now (sync ran): the count is the anchor's plus whole periods.
    return static_cast<std::uint32_t>((anchor_cnt_ + per_count_(board_.now() - anchor_)) & 0xFFFFu);
}

void TimModel::update_event()
{
    // The buffered values come into force here, so callers run retime() afterwards to get the new
    // count period.
    psc_active_ = psc_;
    arr_active_ = arr_;
    sr_ |= TIM_SR_UIF;
    ++updates_;
}

void TimModel::catch_up()
{
    const Time now = board_.now();
    // The first overdue update is taken alone because it may load a new PSC and ARR, which change
    // the length of the periods after it.
    while (next_update_ <= now) {
        anchor_ = next_update_;
        anchor_cnt_ = 0;
        update_event();
        retime();
        // From here on every period is alike: skip the whole ones at once.
        if (next_update_ != kNever && next_update_ <= now) {
            // Example: ARR 9 and 100 time units per count make a period of 1000. At 3500 units
            // past the anchor k is 3, which leaves 500 units, or CNT 5.
            const Time period = (Time{arr_active_} + 1u) * tick();
            const std::uint64_t k = (now - anchor_) / period;
            anchor_ += k * period;
            updates_ += k;
            retime();
        }
    }
}

void TimModel::rebase()
{
    if (!running_ || kernel_hz_ == 0) return;
    // The anchor moves last because current_cnt() still measures from the old one. While ARR 0
    // holds the counter, CNT stays and only the anchor moves, so the held time is not counted
    // later.
    const std::uint64_t n = per_count_(board_.now() - anchor_);
    anchor_cnt_ = current_cnt();
    anchor_ += n * tick();
}

void TimModel::set_irq_line()
{
    const bool high = (sr_ & TIM_SR_UIF) && (dier_ & TIM_DIER_UIE);
    if (high == line_) return;
    line_ = high;
    board_.nvic().set_irq_level(irq_, high);
}

void TimModel::reschedule()
{
    // An event only for an update that must raise the interrupt line.
    if (running_ && (dier_ & TIM_DIER_UIE) && next_update_ != kNever) update_timer_.at(next_update_);
    else update_timer_.cancel();
}

std::uint32_t TimModel::active_psc()
{
    sync();
    return psc_active_;
}

std::uint32_t TimModel::active_arr()
{
    sync();
    return arr_active_;
}

std::uint32_t TimModel::cnt()
{
    sync();
    return current_cnt();
}

bool TimModel::uif()
{
    sync();
    return (sr_ & TIM_SR_UIF) != 0;
}

std::uint64_t TimModel::updates()
{
    sync();
    return updates_;
}

std::uint32_t TimModel::read_word(std::uint32_t offset)
{
    if (offset == kCNT) { // the 1-Wire delay loop's register: keep it short
        sync();
        publish_cnt();
        return current_cnt();
    }
    if (offset >= kEnd) return 0;
    sync();
    // sync() may have set UIF before update_timer_ fired, so the interrupt line is brought into
    // step here.
    set_irq_line();
    return peek_word(offset);
}

std::uint32_t TimModel::peek_word(std::uint32_t offset) const
{
    switch (offset) {
    case kCR1: return cr1_;
    case kDIER: return dier_;
    case kSR: return sr_;
    case kEGR: return 0;
    case kCNT: return current_cnt();
    case kPSC: return psc_;
    case kARR: return arr_;
    default: return offset < kEnd ? other_[offset / 4] : 0;
    }
}

// While the counter runs towards an update, its value is a plain function of
// time: the board may read it without asking until then.
void TimModel::publish_cnt()
{
    if (!running_ || kernel_hz_ == 0 || next_update_ == kNever) return;
    Board::PolledRegister r;
    r.addr = base() + kCNT;
    r.anchor = anchor_;
    r.until = next_update_;
    r.base = anchor_cnt_;
    r.mask = 0xFFFFu;
    r.per_count = per_count_;
    board_.publish_polled(r);
}

void TimModel::write_word(std::uint32_t offset, std::uint32_t v)
{
    // The published CNT formula rests on the anchor and count period, which this write may change.
    // A later read of CNT publishes it again.
    board_.withdraw_polled(base(), size());
    if (offset >= kEnd) return;
    sync();
    const Time now = board_.now();
    switch (offset) {
    case kCR1:
        v &= kCr1Bits;
        if ((v & TIM_CR1_CEN) && !running_) {
            running_ = true;
            // anchor_cnt_ is left alone, so counting resumes from the frozen value with a fresh
            // prescaler phase.
            anchor_ = now;
        } else if (!(v & TIM_CR1_CEN) && running_) {
            // Must be captured before retime() sets next_update_ to kNever, after which
            // current_cnt() just returns anchor_cnt_.
            anchor_cnt_ = current_cnt();
            running_ = false;
        }
        cr1_ = v;
        retime();
        reschedule();
        break;
    case kDIER:
        dier_ = v & kDierBits;
        set_irq_line();
        reschedule();
        break;
    case kSR:
        sr_ &= v; // rc_w0: a 0 clears, a 1 leaves the bit
        set_irq_line();
        break;
    case kEGR:
        if (v & TIM_EGR_UG) {
            anchor_ = now;
            anchor_cnt_ = 0;
            update_event();
            retime();
            set_irq_line();
            reschedule();
        }
        break;
    case kCNT:
        anchor_cnt_ = v & 0xFFFFu;
        anchor_ = now; // the prescaler phase restarts with the write
        retime();
        reschedule();
        break;
    case kPSC: psc_ = v & 0xFFFFu; break; // in force at the next update
    case kARR:
        arr_ = v & 0xFFFFu;
        if (!(cr1_ & TIM_CR1_ARPE)) {
            // retime() counts from the anchor, so it has to be current. With CNT at 500 and a new
            // ARR of 100, an old anchor at 0 would put the update at count 101, already past; from
            // 500 it comes after the wrap.
            rebase();
            arr_active_ = arr_;
            retime();
            reschedule();
        }
        break;
    default: other_[offset / 4] = v; break;
    }
}

void TimModel::clocks_changed()
{
    board_.withdraw_polled(base(), size());
    const std::uint32_t hz = kernel_hz();
    if (hz == kernel_hz_) return;
    // per_count_ and kernel_period_ still hold the old rate here, so due updates and the count so
    // far are settled at that rate before the new one is stored.
    sync();
    rebase();
    const Time now = board_.now();
    if (running_ && kernel_hz_ != 0 && hz != 0) {
        // The prescaler keeps the kernel edges it has counted so far.
        const Time carried = ((now - anchor_) / kernel_period_) * period_of(hz);
        // Example: with PSC 71 and 30 kernel cycles into a count, the anchor goes 30 new cycles
        // before now, leaving 42 to the next count. The test keeps the subtraction from going
        // below time 0.
        anchor_ = carried <= now ? now - carried : now;
    } else {
        anchor_ = now;
    }
    kernel_hz_ = hz;
    kernel_period_ = period_of(hz);
    retime();
    reschedule();
}

void TimModel::report(nlohmann::json &report) const
{
    report["timers"][name()] = {{"psc", psc_}, {"arr", arr_}, {"enabled", running_}};
}

void TimModel::reset()
{
    board_.withdraw_polled(base(), size());
    update_timer_.cancel();
    cr1_ = dier_ = sr_ = 0;
    psc_ = psc_active_ = 0;
    arr_ = arr_active_ = 0xFFFFu;
    other_.fill(0);
    running_ = false;
    anchor_ = board_.now();
    anchor_cnt_ = 0;
    kernel_hz_ = kernel_hz();
    kernel_period_ = period_of(kernel_hz_);
    retime();
    // Comes after sr_ and dier_ are zeroed, so a line that was high is lowered.
    set_irq_line();
}

} // namespace vn::sim
