// The simulated core: virtual time, events, interrupt entry and nesting,
// halt detection, and the bus that carries the firmware's register accesses.
#include "vn_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern "C" {
// Only the addresses in this array and the next are used here: chip_address turns a pointer's
// offset within one into a chip address. The register values themselves live in the models.
unsigned char vn_sim_periph_space[0x30000];
unsigned char vn_sim_ppb_space[0x1000];
}

namespace vn::sim {

namespace {
// The extern "C" entry points take no board argument, so they reach the board through this
// pointer.
Board *g_board = nullptr;
constexpr std::uint32_t kPeriphBase = 0x40000000u;
constexpr std::uint32_t kPeriphSize = sizeof(vn_sim_periph_space);
constexpr std::uint32_t kPpbBase = 0xE000E000u;
constexpr std::uint32_t kPpbSize = sizeof(vn_sim_ppb_space);
// Granularity of by_page_: 0x30000 / 0x400 gives 192 slots, each naming the peripheral that
// answers there.
constexpr std::uint32_t kPage = 0x400u;
} // namespace

// Maps a pointer into one of the two arrays to its chip address; a pointer 0x10800 bytes into the
// peripheral array gives 0x40010800. Neither base is 0, so 0 is free to mean "outside both", and
// the bus entry points halt on it.
std::uint32_t chip_address(const void *reg)
{
    auto p = reinterpret_cast<std::uintptr_t>(reg);
    auto per = reinterpret_cast<std::uintptr_t>(vn_sim_periph_space);
    auto ppb = reinterpret_cast<std::uintptr_t>(vn_sim_ppb_space);
    if (p >= per && p < per + kPeriphSize) return kPeriphBase + static_cast<std::uint32_t>(p - per);
    if (p >= ppb && p < ppb + kPpbSize) return kPpbBase + static_cast<std::uint32_t>(p - ppb);
    return 0;
}

// ---------------------------------------------------------------- Peripheral
Peripheral::Peripheral(Board &board, std::string name, std::uint32_t base, std::uint32_t size)
    : board_(board), name_(std::move(name)), base_(base), size_(size)
{
}

// ---------------------------------------------------------------- Scheduler
Scheduler::Id Scheduler::at(Time when, std::function<void()> fn)
{
    // The id is the second half of the queue key, so events due at the same time run in the order
    // they were scheduled.
    Id id = next_id_++;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    index_.emplace(id, when);
    return id;
}

// index_ supplies the due time needed to rebuild the queue key. An id that has already run or been
// cancelled is no longer in index_, so cancelling it again does nothing.
void Scheduler::cancel(Id id)
{
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(std::make_pair(it->second, id));
    index_.erase(it);
}

Time Scheduler::next_time() const { return queue_.empty() ? kNever : queue_.begin()->first.first; }

// Runs at most one event due at or before limit and moves now to that event's time first, so the
// callback sees its own due time. Callers loop until it returns false.
bool Scheduler::run_one(Time limit, Time &now)
{
    if (queue_.empty()) return false;
    auto it = queue_.begin();
    if (it->first.first > limit) return false;
    // An event scheduled in the past runs late; it must not turn the clock back.
    if (it->first.first > now) now = it->first.first;
    // The callback is moved out and both entries are erased before the call, so it can schedule or
    // cancel events, even its own id, without disturbing the iterator in use here.
    auto fn = std::move(it->second);
    index_.erase(it->first.second);
    queue_.erase(it);
    fn();
    return true;
}

// ---------------------------------------------------------------- NVIC / SCB
Nvic::Nvic(Board &board) : Peripheral(board, "NVIC", kPpbBase, kPpbSize) {}

static std::uint32_t word_bits(std::uint64_t v, std::uint32_t index)
{
    return index < 2 ? static_cast<std::uint32_t>(v >> (32 * index)) : 0u;
}

std::uint32_t Nvic::read(std::uint32_t off, unsigned size)
{
    if (off >= 0x400 && off < 0x400 + kLines) {
        std::uint32_t v = 0;
        // Priorities are stored one byte per line and assembled lowest byte first: a word read at
        // 0x404 returns ip_[4] in bits 7:0 up to ip_[7] in bits 31:24.
        for (unsigned i = 0; i < size && off + i < 0x400u + kLines; ++i) v |= std::uint32_t(ip_[off - 0x400 + i]) << (8 * i);
        return v;
    }
    if (off >= 0xD18 && off < 0xD24) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size && off + i < 0xD24; ++i) v |= std::uint32_t(shp_[off - 0xD18 + i]) << (8 * i);
        return v;
    }
    std::uint32_t idx = (off & 0x7Fu) / 4;
    switch (off & ~0x7Fu) {
    case 0x100:
    case 0x180: return word_bits(enabled_, idx);
    case 0x200:
    case 0x280: return word_bits(pending_, idx);
    case 0x300: return word_bits(active_, idx);
    default: break;
    }
    switch (off) {
    case 0xD00: return 0x411FC231u; // Cortex-M3 r1p1
    case 0xD04: return 0;
    case 0xD08: return vtor_;
    // The key reads back as 0xFA05, not the 0x05FA a write needs, so firmware has to replace it
    // when it writes the register back.
    case 0xD0C: return 0xFA050000u | (aircr_ & 0x0700u);
    case 0xD10: return scr_;
    case 0xD14: return ccr_;
    case 0xD24: return shcsr_;
    default: return 0;
    }
}

void Nvic::write(std::uint32_t off, std::uint32_t value, unsigned size)
{
    if (off >= 0x400 && off < 0x400 + kLines) {
        // Four priority bits are implemented, so the low half of each byte is dropped: 0x5F is
        // stored as 0x50.
        for (unsigned i = 0; i < size && off + i < 0x400u + kLines; ++i)
            ip_[off - 0x400 + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xF0u);
        return;
    }
    if (off >= 0xD18 && off < 0xD24) {
        for (unsigned i = 0; i < size && off + i < 0xD24; ++i)
            shp_[off - 0xD18 + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xF0u);
        return;
    }
    std::uint32_t idx = (off & 0x7Fu) / 4;
    std::uint64_t bits = idx < 2 ? (std::uint64_t(value) << (32 * idx)) : 0;
    switch (off & ~0x7Fu) {
    // In these blocks a 1 bit acts on its line and a 0 bit leaves it alone, so firmware needs no
    // read-modify-write.
    case 0x100: enabled_ |= bits; return;
    case 0x180: enabled_ &= ~bits; return;
    case 0x200: pending_ |= bits; return;
    case 0x280: pending_ &= ~bits | level_; return;
    default: break;
    }
    switch (off) {
    case 0xD08: vtor_ = value & 0xFFFFFF80u; break;
    case 0xD0C:
        // Without the key 0x05FA in the upper half the write is ignored; with it, only the
        // priority grouping is taken.
        if ((value >> 16) == 0x05FAu) aircr_ = (aircr_ & ~0x0700u) | (value & 0x0700u);
        break;
    case 0xD10: scr_ = value; break;
    case 0xD14: ccr_ = value; break;
    case 0xD24: shcsr_ = value; break;
    default: break;
    }
}

void Nvic::set_pending(int irq)
{
    if (irq >= 0 && irq < kLines) pending_ |= std::uint64_t{1} << irq;
}
// Clears the bit even while the line's level is high, unlike a write to the clear-pending
// register. enter() depends on that and checks the level itself after the handler.
void Nvic::clear_pending(int irq)
{
    if (irq >= 0 && irq < kLines) pending_ &= ~(std::uint64_t{1} << irq);
}
bool Nvic::pending(int irq) const { return irq >= 0 && irq < kLines && ((pending_ >> irq) & 1u); }
bool Nvic::enabled(int irq) const { return irq >= 0 && irq < kLines && ((enabled_ >> irq) & 1u); }
bool Nvic::active(int irq) const { return irq >= 0 && irq < kLines && ((active_ >> irq) & 1u); }
void Nvic::set_active(int irq, bool on)
{
    if (irq < 0 || irq >= kLines) return;
    if (on) active_ |= std::uint64_t{1} << irq;
    else active_ &= ~(std::uint64_t{1} << irq);
}
// System handlers have negative numbers: -12 maps to shp_[0] and -1 (SysTick) to shp_[11].
std::uint8_t Nvic::raw_priority(int irq) const
{
    if (irq >= 0 && irq < kLines) return ip_[irq];
    if (irq >= -12 && irq <= -1) return shp_[irq + 12];
    return 0;
}
// A lower result is more urgent. NMI and HardFault have fixed negative values, ahead of anything
// configurable.
int Nvic::group_priority(int irq) const
{
    if (irq == -14) return -2; // NMI
    if (irq == -13) return -1; // HardFault
    // The shift drops the subpriority bits, and at least the four unimplemented ones. With
    // prigroup() at 5 it is 6, so raw 0x50 and 0x70 both become 1 and cannot preempt each other.
    unsigned shift = std::max<unsigned>(prigroup() + 1, 8 - 4);
    return raw_priority(irq) >> shift;
}
// Returns the most urgent line that is pending and enabled, or -100 if none may interrupt the
// current level. The strict comparison keeps a line from preempting its own group priority, and
// lets the lowest line number win a tie.
int Nvic::best_takeable(int exec_prio) const
{
    std::uint64_t ready = pending_ & enabled_;
    int best = -100, best_prio = exec_prio;
    for (int irq = 0; ready; ++irq, ready >>= 1) {
        if (!(ready & 1u)) continue;
        int p = group_priority(irq);
        if (p < best_prio) {
            best_prio = p;
            best = irq;
        }
    }
    return best;
}
bool Nvic::any_pending_enabled() const { return (pending_ & enabled_) != 0; }
void Nvic::set_irq_level(int irq, bool high)
{
    if (irq < 0 || irq >= kLines) return;
    std::uint64_t bit = std::uint64_t{1} << irq;
    if (high) {
        level_ |= bit;
        // While the handler is active only the level is recorded, and enter() makes the line
        // pending again on exit if it is still high. Dropping the level leaves an already pending
        // request in place.
        if (!(active_ & bit)) pending_ |= bit;
    } else {
        level_ &= ~bit;
    }
}
bool Nvic::irq_level(int irq) const { return irq >= 0 && irq < kLines && ((level_ >> irq) & 1u); }

// ---------------------------------------------------------------- Board
Board::Board(Options opts) : opts_(opts), by_page_(kPeriphSize / kPage, nullptr)
{
    g_board = this;
    auto n = std::make_unique<Nvic>(*this);
    nvic_ = n.get();
    // ppb_ and nvic_ are plain pointers; periphs_ owns the object. find() reaches it through ppb_
    // because its address lies outside the range by_page_ covers.
    ppb_ = n.get();
    periphs_.push_back(std::move(n));
    set_clocks(Clocks{});
}

Board::~Board()
{
    // If a newer board has become the current one, destroying this one must leave it in place.
    if (g_board == this) g_board = nullptr;
}

Board *Board::current() { return g_board; }

// Takes ownership and claims each 0x400 page the model spans; GPIOA at 0x40010800 gets slot 66. A
// model outside the peripheral range is owned but gets no page, so bus accesses do not find it
// there.
void Board::attach(std::unique_ptr<Peripheral> p)
{
    if (p->base() >= kPeriphBase && p->base() + p->size() <= kPeriphBase + kPeriphSize) {
        for (std::uint32_t a = p->base(); a < p->base() + p->size(); a += kPage) {
            auto &slot = by_page_[(a - kPeriphBase) / kPage];
            if (slot) throw std::logic_error("two peripherals at one address: " + p->name() + ", " + slot->name());
            slot = p.get();
        }
    }
    periphs_.push_back(std::move(p));
}

Peripheral *Board::find(std::uint32_t addr) const
{
    if (addr >= kPeriphBase && addr < kPeriphBase + kPeriphSize) {
        Peripheral *p = by_page_[(addr - kPeriphBase) / kPage];
        // A model may be smaller than its page, so owning the page is not enough.
        if (p && addr >= p->base() && addr < p->base() + p->size()) return p;
        return nullptr;
    }
    if (addr >= kPpbBase && addr < kPpbBase + kPpbSize) return ppb_;
    return nullptr;
}

void Board::set_clocks(const Clocks &c)
{
    bool changed = c.sysclk != clocks_.sysclk || c.hclk != clocks_.hclk || c.pclk1 != clocks_.pclk1 ||
                   c.pclk2 != clocks_.pclk2 || c.tim_apb1 != clocks_.tim_apb1 || c.tim_apb2 != clocks_.tim_apb2 ||
                   c.adc != clocks_.adc || c.rtc != clocks_.rtc;
    clocks_ = c;
    // A stopped or unset HCLK counts as 8 MHz, so a cycle still has a usable length. The new
    // clocks and cycle length are stored before the models are told, so they read the new values.
    cycle_ = period_of(c.hclk ? c.hclk : 8'000'000);
    if (changed)
        for (auto &p : periphs_) p->clocks_changed();
}

// The access time is spent first, so events and interrupts due by then have run before the
// register is read. An address without a model reads 0, and a write there is dropped.
std::uint32_t Board::bus_read(std::uint32_t addr, unsigned size)
{
    spend_cycles(opts_.access_cycles);
    Peripheral *p = find(addr);
    return p ? p->read(addr - p->base(), size) : 0u;
}

void Board::bus_write(std::uint32_t addr, std::uint32_t value, unsigned size)
{
    spend_cycles(opts_.access_cycles);
    if (Peripheral *p = find(addr)) p->write(addr - p->base(), value, size);
}

// Interrupts come first, so that check_blocked() and the hook see the state the handlers left
// behind.
void Board::deliver()
{
    take_interrupts();
    check_blocked();
    if (on_delivery) on_delivery();
}

// Runs the events due within the span, then takes interrupts once at its end. advance_to() instead
// takes them after each event.
void Board::spend_cycles(std::uint64_t cycles)
{
    Time target = now_ + cycles * cycle_;
    while (events_.run_one(target, now_)) {
    }
    now_ = target;
    deliver();
}

void Board::advance_to(Time t)
{
    take_interrupts();
    while (events_.run_one(t, now_)) take_interrupts();
    // Handlers add their own time and may already have passed t, so the clock only moves forward
    // here.
    if (t > now_) now_ = t;
    take_interrupts();
}

// Waking ignores PRIMASK and priority: a masked interrupt ends the sleep, but its handler waits
// until it is unmasked.
void Board::wfi()
{
    spend_cycles(1);
    for (;;) {
        if (nvic_->any_pending_enabled()) return; // woken (taken at the delivery point unless masked)
        Time next = events_.next_time();
        if (on_sleep) {
            on_sleep(next);
            // The hook may have scheduled an event, so the next time is read again. If there is
            // still none, halt() ends the process before kNever could be used as a time.
            next = events_.next_time();
        }
        if (next == kNever) halt("asleep with nothing left to wake it");
        if (next > now_) now_ = next;
        // With the limit at now_, this also runs events that callbacks add for the same instant.
        while (events_.run_one(now_, now_)) {
        }
        if (nvic_->any_pending_enabled()) break;
        check_blocked();
        if (on_delivery) on_delivery();
    }
    deliver();
}

void Board::set_primask(bool masked)
{
    // This cycle passes under the old mask, so an interrupt can still be taken just before masking
    // takes effect.
    spend_cycles(1);
    primask_ = masked;
    if (!masked) deliver();
}

// 256 lies above any 8-bit priority, so outside handlers each enabled line can be taken.
int Board::exec_priority() const { return exec_prio_stack_.empty() ? 256 : exec_prio_stack_.back(); }

void Board::set_vector(int irqn, Handler h) { vectors_[irqn] = h; }

Board::Handler Board::vector(int irqn) const
{
    auto it = vectors_.find(irqn);
    return it == vectors_.end() ? nullptr : it->second;
}

// The choice is made afresh after each handler, since a handler can change what is pending,
// enabled or masked. Nesting follows from register accesses inside a handler, which lead back here
// with that handler's priority on top of the stack.
void Board::take_interrupts()
{
    if (primask_ || halted_) return;
    for (;;) {
        int irq = nvic_->best_takeable(exec_priority());
        if (irq < 0) return;
        enter(irq);
        if (primask_) return;
    }
}

void Board::enter(int irqn)
{
    // Cleared before the handler runs, so a request that arrives during it is kept for another
    // round.
    nvic_->clear_pending(irqn);
    nvic_->set_active(irqn, true);
    exec_stack_.push_back(irqn);
    // The priority is fixed on entry; rewriting the register inside the handler does not change
    // the running level.
    exec_prio_stack_.push_back(nvic_->group_priority(irqn));
    now_ += opts_.irq_entry_cycles * cycle_;
    if (Handler h = vector(irqn)) h();
    now_ += opts_.irq_entry_cycles * cycle_;
    exec_stack_.pop_back();
    exec_prio_stack_.pop_back();
    nvic_->set_active(irqn, false);
    // A handler that leaves its source asserted is entered again.
    if (nvic_->irq_level(irqn)) nvic_->set_pending(irqn);
    // Back at an unblocked level the window starts over, so the time of separate short handlers
    // does not add up to a false halt.
    if (!primask_ && exec_priority() > 0) blocked_since_ = kNever;
}

// Blocked means masked, or running at priority 0 or above it, where no configurable interrupt can
// get in. The first call that sees this notes the time; later calls halt once it has lasted
// halt_window.
void Board::check_blocked()
{
    bool blocked = primask_ || exec_priority() <= 0;
    if (!blocked) {
        blocked_since_ = kNever;
        return;
    }
    if (blocked_since_ == kNever) {
        blocked_since_ = now_;
        return;
    }
    if (now_ - blocked_since_ >= opts_.halt_window) {
        if (!exec_stack_.empty() && exec_prio_stack_.back() < 0) halt("in a fault handler");
        if (primask_) halt("spinning with interrupts masked");
        halt("stuck in an interrupt handler of the highest priority");
    }
}

// Ends the process, and callers rely on it not returning. The hook runs first, while the board
// still exists. _Exit runs no destructors and need not flush streams, hence the explicit flush.
void Board::halt(const std::string &reason)
{
    halted_ = true;
    HaltInfo info{now_, reason};
    if (on_halt) on_halt(info);
    std::fprintf(stderr, "valvenode-sim: the node halted (%s) at %.6f s of simulated time\n", reason.c_str(),
                 to_seconds(now_));
    std::fflush(nullptr);
    std::_Exit(3);
}

void Board::trace_at(const std::string &signal, Time when, int level)
{
    for (auto &s : sinks_) s(signal, when, level);
}

} // namespace vn::sim

// ---------------------------------------------------------------- firmware side
using vn::sim::Board;

// Exit status 4 tells this case apart from a halted node, which exits with 3.
static Board &board_or_die()
{
    Board *b = Board::current();
    if (!b) {
        std::fprintf(stderr, "valvenode-sim: firmware touched a register with no board attached\n");
        std::_Exit(4);
    }
    return *b;
}

extern "C" {
uint32_t vn_sim_bus_read(const void *reg, unsigned size)
{
    Board &b = board_or_die();
    std::uint32_t addr = vn::sim::chip_address(reg);
    if (!addr) b.halt("bus fault: access outside the peripheral space");
    return b.bus_read(addr, size);
}
void vn_sim_bus_write(void *reg, uint32_t value, unsigned size)
{
    Board &b = board_or_die();
    std::uint32_t addr = vn::sim::chip_address(reg);
    if (!addr) b.halt("bus fault: access outside the peripheral space");
    b.bus_write(addr, value, size);
}
void vn_sim_enable_irq(void) { board_or_die().set_primask(false); }
void vn_sim_disable_irq(void) { board_or_die().set_primask(true); }
uint32_t vn_sim_get_primask(void)
{
    Board &b = board_or_die();
    // Reading the mask costs a cycle, so a loop that polls it still lets time and events move on.
    b.spend_cycles(1);
    return b.primask() ? 1u : 0u;
}
void vn_sim_nop(void) { board_or_die().spend_cycles(1); }
void vn_sim_wfi(void) { board_or_die().wfi(); }
}
