// The simulated core: time, delivery points, interrupt entry and nesting,
// halt detection, and the bus that carries the firmware's register accesses.
#include "sim/core/sim_board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern "C" {
unsigned char vn_sim_periph_space[0x30000];
unsigned char vn_sim_ppb_space[0x1000];
}

namespace vn::sim {

namespace {
Board *g_board = nullptr;
constexpr std::uint32_t kPeriphBase = Board::kPeriphBase;
constexpr std::uint32_t kPeriphSize = sizeof(vn_sim_periph_space);
constexpr std::uint32_t kPpbBase = 0xE000E000u;
constexpr std::uint32_t kPpbSize = sizeof(vn_sim_ppb_space);
constexpr int kFirstException = -16;
} // namespace

std::uint32_t chip_address(const void *reg)
{
    const auto p = reinterpret_cast<std::uintptr_t>(reg);
    const auto per = reinterpret_cast<std::uintptr_t>(vn_sim_periph_space);
    const auto ppb = reinterpret_cast<std::uintptr_t>(vn_sim_ppb_space);
    if (p - per < kPeriphSize) return kPeriphBase + static_cast<std::uint32_t>(p - per);
    if (p - ppb < kPpbSize) return kPpbBase + static_cast<std::uint32_t>(p - ppb);
    return 0;
}

const void *host_address(std::uint32_t addr)
{
    if (addr - kPeriphBase < kPeriphSize) return vn_sim_periph_space + (addr - kPeriphBase);
    if (addr - kPpbBase < kPpbSize) return vn_sim_ppb_space + (addr - kPpbBase);
    return nullptr;
}

Board::Board(Options opts)
    : opts_(opts), by_page_(kPeriphSize >> kPageShift, nullptr), vectors_(static_cast<std::size_t>(Nvic::kLines - kFirstException), nullptr)
{
    g_board = this;
    events_.watch(&attention_);
    nvic_ = &add<Nvic>(); // on the private peripheral bus, found by address range
    cycle_ = period_of(clocks_.hclk);
    access_cost_ = opts_.access_cycles * cycle_;
}

Board::~Board()
{
    models_.clear(); // models cancel their timers while the queue still exists
    if (g_board == this) g_board = nullptr;
}

Board *Board::current() { return g_board; }

void Board::adopt(std::unique_ptr<Model> m, Peripheral *p)
{
    if (p && p->base() - kPeriphBase < kPeriphSize) { // the NVIC is on the private peripheral bus instead
        if (p->base() + p->size() > kPeriphBase + kPeriphSize)
            throw std::logic_error("peripheral beyond the peripheral space: " + p->name());
        for (std::uint32_t a = p->base(); a < p->base() + p->size(); a += 1u << kPageShift) {
            auto &slot = by_page_[(a - kPeriphBase) >> kPageShift];
            if (slot) throw std::logic_error("two peripherals at one address: " + p->name() + ", " + slot->name());
            slot = p;
        }
    }
    models_.push_back(std::move(m));
}

Peripheral *Board::find(std::uint32_t addr) const
{
    if (addr - kPeriphBase < kPeriphSize) {
        Peripheral *p = by_page_[(addr - kPeriphBase) >> kPageShift];
        return p && addr - p->base() < p->size() ? p : nullptr;
    }
    if (addr - kPpbBase < kPpbSize) return nvic_;
    return nullptr;
}

// ---------------------------------------------------------------- clocks
void Board::set_clocks(const Clocks &c)
{
    const bool changed = c != clocks_;
    clocks_ = c;
    cycle_ = period_of(c.hclk ? c.hclk : 8'000'000);
    access_cost_ = opts_.access_cycles * cycle_;
    if (changed)
        for (auto &m : models_) m->clocks_changed();
}

// ---------------------------------------------------------------- traces
int Board::signal(const std::string &name, int initial)
{
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (signals_[i].name == name) return static_cast<int>(i);
    signals_.push_back({name, initial});
    const int id = static_cast<int>(signals_.size() - 1);
    for (TraceSink *s : sinks_) s->declare(id, name, initial);
    return id;
}

void Board::add_trace_sink(TraceSink *sink)
{
    sinks_.push_back(sink);
    for (std::size_t i = 0; i < signals_.size(); ++i)
        sink->declare(static_cast<int>(i), signals_[i].name, signals_[i].initial);
}

void Board::trace_at(int id, Time when, int level)
{
    for (TraceSink *s : sinks_) s->change(id, when, level);
}

// ---------------------------------------------------------------- polled counters
void Board::publish_polled(const PolledRegister &r)
{
    polled_ = r;
    polled_reg_ = r.per_count.divisor() > 0 ? host_address(r.addr) : nullptr;
    poll_.at = kNever;
    poll_.step = access_cost_;
    poll_.step_counts = r.per_count(access_cost_);
    poll_.step_rest = access_cost_ - poll_.step_counts * r.per_count.divisor();
}

// ---------------------------------------------------------------- delivery points
std::uint32_t Board::bus_read(std::uint32_t addr, unsigned size)
{
    delivery_point(access_cost_);
    Peripheral *p = find(addr);
    return p ? p->read(addr - p->base(), size) : 0u;
}

void Board::bus_write(std::uint32_t addr, std::uint32_t value, unsigned size)
{
    delivery_point(access_cost_);
    if (Peripheral *p = find(addr)) p->write(addr - p->base(), value, size);
}

std::uint32_t Board::periph_read_attending(Time t, std::uint32_t offset, unsigned size)
{
    advance(t);
    Peripheral *p = by_page_[offset >> kPageShift];
    const std::uint32_t local = offset + kPeriphBase - (p ? p->base() : 0u);
    return p && local < p->size() ? p->read(local, size) : 0u;
}

void Board::spend_cycles(std::uint64_t cycles) { delivery_point(cycles * cycle_); }

void Board::advance(Time target)
{
    while (events_.run_one(target, now_)) {
    }
    if (target > now_) now_ = target;
    take_interrupts();
    check_blocked();
    recompute_attention();
}

void Board::recompute_attention()
{
    Time a = events_.next_time();
    if (!primask_ && !external_core_ && nvic_->best_takeable(exec_priority()) >= 0)
        a = 0; // taken once unmasked or nested out
    if (blocked_since_ != kNever) a = std::min(a, blocked_since_ + opts_.halt_window);
    attention_ = a;
}

void Board::advance_to(Time t)
{
    take_interrupts();
    while (events_.run_one(t, now_)) take_interrupts();
    if (t > now_) now_ = t;
    take_interrupts();
    recompute_attention();
}

void Board::wfi()
{
    wake_ = false;
    spend_cycles(1);
    for (;;) {
        if (nvic_->any_pending_enabled() || wake_) break; // woken; taken below unless masked
        Time next = events_.next_time();
        if (on_sleep) {
            on_sleep(next);
            next = events_.next_time();
        }
        if (next == kNever) halt("asleep with nothing left to wake it");
        if (next > now_) now_ = next;
        while (events_.run_one(now_, now_)) {
        }
        if (nvic_->any_pending_enabled() || wake_) break;
        check_blocked();
    }
    advance(now_);
}

void Board::set_primask(bool masked)
{
    spend_cycles(1);
    primask_ = masked;
    if (masked) attention_ = 0; // the halt watch starts at the next delivery point
    else advance(now_);
}

void Board::set_vector(int irqn, Handler h)
{
    const int i = irqn - kFirstException;
    if (i >= 0 && static_cast<std::size_t>(i) < vectors_.size()) vectors_[static_cast<std::size_t>(i)] = h;
}

Board::Handler Board::vector(int irqn) const
{
    const int i = irqn - kFirstException;
    return i >= 0 && static_cast<std::size_t>(i) < vectors_.size() ? vectors_[static_cast<std::size_t>(i)] : nullptr;
}

void Board::take_interrupts()
{
    if (primask_ || halted_ || external_core_) return;
    for (;;) {
        const int irq = nvic_->best_takeable(exec_priority());
        if (irq < 0) return;
        enter(irq);
        if (primask_) return;
    }
}

void Board::enter(int irqn)
{
    exception_entered(irqn);
    now_ += opts_.irq_entry_cycles * cycle_;
    if (Handler h = vector(irqn)) h();
    now_ += opts_.irq_entry_cycles * cycle_;
    exception_returned(irqn);
}

void Board::exception_entered(int irqn)
{
    nvic_->clear_pending(irqn);
    nvic_->set_active(irqn, true);
    exec_stack_.push_back(irqn);
    exec_prio_stack_.push_back(nvic_->group_priority(irqn));
    attention_ = 0; // the halt watch looks at a handler of the highest priority
}

void Board::exception_returned(int irqn)
{
    if (!exec_stack_.empty()) {
        exec_stack_.pop_back();
        exec_prio_stack_.pop_back();
    }
    nvic_->set_active(irqn, false);
    if (nvic_->irq_level(irqn)) nvic_->set_pending(irqn);
    if (!primask_ && exec_priority() > 0) blocked_since_ = kNever; // the handler returned: not stuck
    attention_ = 0;
}

void Board::note_primask(bool masked)
{
    primask_ = masked;
    attention_ = 0; // the halt watch starts or ends at the next delivery point
}

void Board::check_blocked()
{
    const bool blocked = primask_ || exec_priority() <= 0;
    if (!blocked) {
        blocked_since_ = kNever;
        return;
    }
    if (blocked_since_ == kNever) {
        blocked_since_ = now_;
        return;
    }
    if (now_ - blocked_since_ >= opts_.halt_window) {
        const bool in_fault = !exec_stack_.empty() && (exec_prio_stack_.back() < 0 ||
                                                       (exec_stack_.back() >= -13 && exec_stack_.back() <= -10));
        if (in_fault) halt(fault_.empty() ? "in a fault handler" : fault_);
        if (primask_) halt("spinning with interrupts masked");
        halt("stuck in an interrupt handler of the highest priority");
    }
}

void Board::notice(const std::string &line)
{
    if (on_notice) {
        on_notice(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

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

} // namespace vn::sim

// ---------------------------------------------------------------- firmware side
using vn::sim::Board;

static Board &board_or_die()
{
    Board *b = vn::sim::g_board;
    if (!b) {
        std::fprintf(stderr, "valvenode-sim: firmware touched a register with no board attached\n");
        std::_Exit(4);
    }
    return *b;
}

// The long way: the NVIC and SCB, or a pointer outside every register block.
[[gnu::noinline, gnu::cold]] static std::uint32_t bus_read_slow(const void *reg, unsigned size)
{
    Board &board = board_or_die();
    const std::uint32_t addr = vn::sim::chip_address(reg);
    if (!addr) board.halt("bus fault: access outside the peripheral space");
    return board.bus_read(addr, size);
}
[[gnu::noinline, gnu::cold]] static void bus_write_slow(void *reg, std::uint32_t value, unsigned size)
{
    Board &board = board_or_die();
    const std::uint32_t addr = vn::sim::chip_address(reg);
    if (!addr) board.halt("bus fault: access outside the peripheral space");
    board.bus_write(addr, value, size);
}

extern "C" {
// The firmware's register proxies land here: a peripheral register goes the
// short way.
uint32_t vn_sim_bus_read(const void *reg, unsigned size)
{
    Board *b = vn::sim::g_board;
    std::uint32_t value;
    if (__builtin_expect(b != nullptr, 1) && b->read_polled(reg, size, value)) return value;
    const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(reg) - reinterpret_cast<std::uintptr_t>(vn_sim_periph_space);
    if (__builtin_expect(b != nullptr && off < sizeof(vn_sim_periph_space), 1))
        return b->periph_read(static_cast<std::uint32_t>(off), size);
    return bus_read_slow(reg, size);
}
void vn_sim_bus_write(void *reg, uint32_t value, unsigned size)
{
    Board *b = vn::sim::g_board;
    const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(reg) - reinterpret_cast<std::uintptr_t>(vn_sim_periph_space);
    if (__builtin_expect(b != nullptr && off < sizeof(vn_sim_periph_space), 1))
        b->periph_write(static_cast<std::uint32_t>(off), value, size);
    else
        bus_write_slow(reg, value, size);
}
void vn_sim_enable_irq(void) { board_or_die().set_primask(false); }
void vn_sim_disable_irq(void) { board_or_die().set_primask(true); }
uint32_t vn_sim_get_primask(void)
{
    Board &b = board_or_die();
    b.spend_cycles(1);
    return b.primask() ? 1u : 0u;
}
void vn_sim_nop(void) { board_or_die().spend_cycles(1); }
void vn_sim_wfi(void) { board_or_die().wfi(); }
}
