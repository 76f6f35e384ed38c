// TIM1..TIM4 of the simulated board.
#include "sim_tim.h"

#include "sim_models.h"

namespace vn::sim {

namespace {
// Offsets that write() handles individually. Other words below kEnd are plain storage in other_;
// from kEnd on, reads give 0 and writes are dropped.
enum TimReg : std::uint32_t {
    CR1 = 0x00, DIER = 0x0C, SR = 0x10, EGR = 0x14, CNT = 0x24, PSC = 0x28, ARR = 0x2C, kEnd = 0x50
};
constexpr std::uint32_t kCen = 1u << 0;
constexpr std::uint32_t kArpe = 1u << 7;
constexpr std::uint32_t kUie = 1u << 0;
constexpr std::uint32_t kUif = 1u << 0;
constexpr std::uint32_t kUg = 1u << 0;

constexpr std::uint32_t kBase[4] = {0x40012C00u, 0x40000000u, 0x40000400u, 0x40000800u};
constexpr int kIrq[4] = {25 /* TIM1_UP */, 28, 29, 30};

} // namespace

TimModel::TimModel(Board &board, int index)
    : Peripheral(board, "TIM" + std::to_string(index), kBase[(index - 1) & 3], 0x400u), index_(index),
      irq_(kIrq[(index - 1) & 3])
{
    // Cached so that clocks_changed() can still measure the time already elapsed at the old
    // frequency.
    kernel_hz_ = kernel_hz();
    kernel_period_ = period_of(kernel_hz_);
}

std::uint32_t TimModel::kernel_hz() const
{
    return index_ == 1 ? board_.clocks().tim_apb2 : board_.clocks().tim_apb1;
}

Time TimModel::tick() const { return kernel_period_ * (Time{psc_active_} + 1u); }

// Number of counts until the next update, with 0 meaning that none will come. From 0 with ARR 999
// it is 1000. A count already past ARR has to wrap first: from 0xFFFE with ARR 9 it takes 2 counts
// to reach 0 and 10 more to the update, 12 in all.
std::uint64_t TimModel::counts_to_update(std::uint32_t from, std::uint32_t arr)
{
    if (arr == 0) return 0; // the counter is held
    if (from <= arr) return std::uint64_t{arr} - from + 1u;
    return 0x10000u - std::uint64_t{from} + arr + 1u; // on to 0xFFFF, wrap, then up to ARR
}

// The counter is not stepped. It had the value anchor_cnt_ at time anchor_, and the present value
// follows from the whole ticks since then. The result stops at the last count before an update,
// because applying updates is left to sync().
std::uint32_t TimModel::current_cnt() const
{
    if (!running_ || kernel_hz_ == 0) return anchor_cnt_;
    const std::uint64_t to_update = counts_to_update(anchor_cnt_, arr_active_);
    if (to_update == 0) return anchor_cnt_;
    std::uint64_t n = (board_.now() - anchor_) / tick();
    if (n >= to_update) n = to_update - 1; // an update not caught up with yet
    return static_cast<std::uint32_t>((anchor_cnt_ + n) & 0xFFFFu);
}

void TimModel::update_event()
{
    psc_active_ = psc_;
    arr_active_ = arr_;
    sr_ |= kUif;
    ++updates_;
}

// Applies the updates that have fallen due. The first may end a partial period and load new PSC
// and ARR values, so it is handled alone; the rest are added by division. With ARR 999 and 3500
// ticks elapsed from 0, the first update comes at 1000, k is 2, updates_ grows by 3 and the count
// then reads 500. The interrupt line is left to the caller.
void TimModel::sync()
{
    if (!running_ || kernel_hz_ == 0) return;
    const Time now = board_.now();
    for (;;) {
        const std::uint64_t n = counts_to_update(anchor_cnt_, arr_active_);
        if (n == 0) return;
        const Time due = anchor_ + n * tick();
        if (due > now) return;
        anchor_ = due;
        anchor_cnt_ = 0;
        update_event();
        // From here on every period is alike: skip the whole ones at once.
        if (arr_active_ != 0) {
            const Time period = (Time{arr_active_} + 1u) * tick();
            const std::uint64_t k = (now - anchor_) / period;
            anchor_ += k * period;
            updates_ += k;
        }
    }
}

// Moves the anchor to the latest whole count and keeps the fraction of a tick after it. Call
// sync() first, or current_cnt() stops short of an update while the anchor moves past it. If ARR 0
// holds the counter, the anchor still advances, so the held time is not counted later.
void TimModel::rebase()
{
    if (!running_ || kernel_hz_ == 0) return;
    const std::uint64_t n = (board_.now() - anchor_) / tick();
    anchor_cnt_ = current_cnt();
    anchor_ += n * tick();
}

void TimModel::set_irq_line()
{
    const bool high = (sr_ & kUif) && (dier_ & kUie);
    if (high == line_) return;
    line_ = high;
    board_.nvic().set_irq_level(irq_, high);
}

// An event is queued only while the update interrupt is enabled; otherwise sync() catches up on
// the next access. The anchor must be up to date, as the due time is measured from it.
void TimModel::reschedule()
{
    if (event_) {
        board_.events().cancel(event_);
        event_ = 0;
    }
    if (!running_ || !(dier_ & kUie) || kernel_hz_ == 0) return;
    const std::uint64_t n = counts_to_update(anchor_cnt_, arr_active_);
    if (n == 0) return;
    event_ = board_.events().at(anchor_ + n * tick(), [this] {
        // Cleared first, so that reschedule() does not cancel the event that is now running.
        event_ = 0;
        sync();
        set_irq_line();
        reschedule();
    });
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
    return (sr_ & kUif) != 0;
}

std::uint64_t TimModel::updates()
{
    sync();
    return updates_;
}

std::uint32_t TimModel::read(std::uint32_t offset, unsigned size)
{
    const std::uint32_t reg = offset & ~3u;
    if (reg >= kEnd) return 0;
    sync();
    // sync() may just have set UIF, so the line has to follow.
    set_irq_line();
    std::uint32_t word;
    switch (reg) {
    case CR1: word = cr1_; break;
    case DIER: word = dier_; break;
    case SR: word = sr_; break;
    case EGR: word = 0; break;
    case CNT: word = current_cnt(); break;
    case PSC: word = psc_; break;
    case ARR: word = arr_; break;
    default: word = other_[reg / 4]; break;
    }
    return (word & lane_mask(offset, size)) >> lane_shift(offset, size);
}

void TimModel::write(std::uint32_t offset, std::uint32_t value, unsigned size)
{
    const std::uint32_t reg = offset & ~3u;
    if (reg >= kEnd) return;
    // Updates due before this write must use the old register values; otherwise they would load a
    // PSC or ARR written after them.
    sync();
    const Time now = board_.now();
    switch (reg) {
    case CR1: {
        const std::uint32_t v = merge_lanes(cr1_, offset, value, size) & 0x3FFu;
        if ((v & kCen) && !running_) {
            running_ = true;
            anchor_ = now;
        } else if (!(v & kCen) && running_) {
            // Read while running_ is still true; after that current_cnt() would return the old
            // anchor.
            anchor_cnt_ = current_cnt();
            running_ = false;
        }
        cr1_ = v;
        reschedule();
        break;
    }
    case DIER:
        dier_ = merge_lanes(dier_, offset, value, size) & 0x5FFFu;
        // Enabling the interrupt with UIF already set raises the line at once.
        set_irq_line();
        reschedule();
        break;
    case SR: {
        // rc_w0: a 0 clears, a 1 (or a byte lane not written) leaves the bit
        const std::uint32_t keep = ((value << lane_shift(offset, size)) & lane_mask(offset, size)) |
                                   ~lane_mask(offset, size);
        sr_ &= keep;
        set_irq_line();
        break;
    }
    case EGR:
        if (((value << lane_shift(offset, size)) & lane_mask(offset, size)) & kUg) {
            anchor_ = now;
            anchor_cnt_ = 0;
            update_event();
            set_irq_line();
            reschedule();
        }
        break;
    case CNT:
        // Taken before the anchor moves, so a byte write keeps the other byte of the present
        // count.
        anchor_cnt_ = merge_lanes(current_cnt(), offset, value, size) & 0xFFFFu;
        anchor_ = now; // the prescaler phase restarts with the write
        reschedule();
        break;
    case PSC: psc_ = merge_lanes(psc_, offset, value, size) & 0xFFFFu; break; // in force at the next update
    case ARR:
        arr_ = merge_lanes(arr_, offset, value, size) & 0xFFFFu;
        // Without preload the new limit applies at once, measured from the present count. Lowering
        // ARR from 999 to 99 at count 500 puts the next update 65136 counts away, by way of
        // 0xFFFF. With preload it waits for update_event().
        if (!(cr1_ & kArpe)) {
            rebase();
            arr_active_ = arr_;
            reschedule();
        }
        break;
    default: other_[reg / 4] = merge_lanes(other_[reg / 4], offset, value, size); break;
    }
}

void TimModel::clocks_changed()
{
    const std::uint32_t hz = kernel_hz();
    if (hz == kernel_hz_) return;
    // Both steps still use the old period, so they must come before kernel_hz_ and kernel_period_
    // change. They leave less than one count after the anchor.
    sync();
    rebase();
    const Time now = board_.now();
    if (running_ && kernel_hz_ != 0 && hz != 0) {
        // The prescaler keeps the kernel edges it has counted so far.
        const Time carried = ((now - anchor_) / kernel_period_) * period_of(hz);
        // With 30 kernel clocks into a count, the anchor goes 30 new periods back. If that would
        // reach before time zero, the partial count is dropped.
        anchor_ = carried <= now ? now - carried : now;
    } else {
        anchor_ = now;
    }
    kernel_hz_ = hz;
    kernel_period_ = period_of(hz);
    reschedule();
}

void add_timer_models(Board &board)
{
    for (int i = 1; i <= 4; ++i) board.add<TimModel>(i);
}

} // namespace vn::sim
