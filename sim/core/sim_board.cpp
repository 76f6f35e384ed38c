// The simulated board's core: time, delivery points, the halt watch, and
// the bus that carries the firmware's register accesses.
#include "sim/core/sim_board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "sim/core/sim_host_core.h"

extern "C" {
unsigned char vn_sim_periph_space[PERIPH_SIZE];
unsigned char vn_sim_ppb_space[SCS_SIZE];
}

namespace vn::sim {

namespace {
Board *g_board = nullptr;
constexpr std::uint32_t kPeriphBase = Board::kPeriphBase;
constexpr std::uint32_t kPeriphSize = sizeof(vn_sim_periph_space);
constexpr std::uint32_t kScsBase = SCS_BASE; // the NVIC and SCB: the private peripheral bus as the firmware reaches it
constexpr std::uint32_t kScsSize = sizeof(vn_sim_ppb_space);
} // namespace

std::uint32_t chip_address(const void *reg)
{
    const auto p = reinterpret_cast<std::uintptr_t>(reg);
    const auto per = reinterpret_cast<std::uintptr_t>(vn_sim_periph_space);
    const auto ppb = reinterpret_cast<std::uintptr_t>(vn_sim_ppb_space);
    if (p - per < kPeriphSize) return kPeriphBase + static_cast<std::uint32_t>(p - per);
    if (p - ppb < kScsSize) return kScsBase + static_cast<std::uint32_t>(p - ppb);
    return 0;
}

const void *host_address(std::uint32_t addr)
{
    if (addr - kPeriphBase < kPeriphSize) return vn_sim_periph_space + (addr - kPeriphBase);
    if (addr - kScsBase < kScsSize) return vn_sim_ppb_space + (addr - kScsBase);
    return nullptr;
}

Board::Board(Options opts) : opts_(opts), by_page_(kPeriphSize >> kPageShift, nullptr)
{
    g_board = this;
    events_.watch(&attention_);
    nvic_ = &add<Nvic>(); // on the private peripheral bus, found by address range
    host_ = std::make_unique<HostCore>(*this);
    cpu_ = host_.get();
    cycle_ = period_of(clocks_.hclk);
    access_cost_ = opts_.access_cycles * cycle_;
}

Board::~Board()
{
    models_.clear(); // models cancel their timers while the queue still exists
    if (g_board == this) g_board = nullptr;
}

// ---------------------------------------------------------------- the processor
void Board::attach(Processor &p)
{
    cpu_ = &p;
    processor_changed();
}

void Board::detach(Processor &p)
{
    if (cpu_ != &p) return;
    cpu_ = host_.get();
    processor_changed();
}

void Board::processor_changed()
{
    attention_ = 0; // the halt watch starts or ends at the next delivery point
    if (cpu_->blocked() == Blocked::No) blocked_since_ = kNever;
}

void Board::reset()
{
    for (auto &m : models_) m->reset();
    polled_reg_ = nullptr;
    cpu_->reset();
    blocked_since_ = kNever;
    processor_changed();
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
    if (addr - kScsBase < kScsSize) return nvic_;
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
    // A counter is published again on nearly every read the fast path did
    // not answer: the steps stay while the access time and the count rate do.
    if (poll_.step == access_cost_ && poll_.rate == r.per_count.divisor()) return;
    poll_.step = access_cost_;
    poll_.rate = r.per_count.divisor();
    poll_.step_counts = r.per_count(access_cost_);
    poll_.step_rest = access_cost_ - poll_.step_counts * r.per_count.divisor();
    poll_.per_step = Divider(access_cost_);
    poll_.per_counts = Divider(poll_.step_counts);
}

Board::PolledRun Board::run_polled(const void *reg, std::uint32_t prev, std::uint32_t mask, std::uint64_t need)
{
    PolledRun run;
    if (reg != polled_reg_ || mask != polled_.mask || need == 0 || now_ < polled_.anchor) return run;
    const Time step = access_cost_;
    const Time limit = std::min(attention_, polled_.until);
    if (step == 0 || limit <= now_ + step) return run; // the next read is not the fast path's
    const Divider &per = polled_.per_count;
    // Successive values must differ by less than one turn of the mask for
    // the sum of their differences to be the count's own progress.
    if (poll_.step_counts + 1 > mask || poll_.step != step) return run;
    const std::uint64_t fast = poll_.per_step(limit - now_ - 1); // reads at now + k * step before the limit
    const Time from = now_ - polled_.anchor;
    const auto count_at = [&](std::uint64_t k) { return per(from + k * step); };
    std::uint64_t first, n = 1, last;
    if (poll_.step_rest == 0) {
        // One access is a whole number of counts (a timer on the core's
        // clock): the count at read k is the count now plus k steps.
        const std::uint64_t now_count = per(from);
        first = now_count + poll_.step_counts;
        const std::uint64_t d1 = (static_cast<std::uint32_t>(polled_.base + first) - prev) & mask;
        // The sum after read k is d1 + (k - 1) steps; the loop ends at the first read where that reaches `need`.
        if (d1 < need) n = 1 + poll_.per_counts(need - d1 + poll_.step_counts - 1);
        n = std::min(n, fast);
        last = now_count + n * poll_.step_counts;
        run.sum = d1 + (last - first);
    } else {
        first = count_at(1);
        const std::uint64_t d1 = (static_cast<std::uint32_t>(polled_.base + first) - prev) & mask;
        // From the first read on, each difference is the count's own step: the
        // sum after read k is d1 + count(k) - count(1), and the loop ends at
        // the first read where that reaches `need`.
        if (d1 < need) {
            const Time at = (first + (need - d1)) * per.divisor(); // where the count reaches it
            n = poll_.per_step(at - from + step - 1);
        }
        n = std::min(n, fast);
        last = count_at(n);
        run.sum = d1 + (last - first);
    }
    run.reads = n;
    run.last = static_cast<std::uint32_t>(polled_.base + last) & mask;
    if (tracer_)
        for (std::uint64_t k = 1; k <= n; ++k)
            tracer_->access(now_ + k * step, polled_.addr,
                            static_cast<std::uint32_t>(polled_.base + per(from + k * step)) & polled_.mask, 4, false);
    now_ += n * step;
    poll_.at = kNever;
    poll_.reads += n;
    poll_.forwarded += n;
    return run;
}

void Board::trace_polled(std::uint64_t reads)
{
    const Time from = now_ - polled_.anchor;
    for (std::uint64_t k = 1; k <= reads; ++k)
        tracer_->access(now_ + k * access_cost_, polled_.addr,
                        static_cast<std::uint32_t>(polled_.base + polled_.per_count(from + k * access_cost_)) &
                            polled_.mask,
                        4, false);
}

// ---------------------------------------------------------------- tracing
void Board::set_tracer(BusTracer *tracer)
{
    tracer_ = tracer;
    if (tracer)
        events_.observe([](void *t, Time when) { static_cast<BusTracer *>(t)->event(when); }, tracer);
    else
        events_.observe(nullptr, nullptr);
}

// ---------------------------------------------------------------- delivery points
std::uint32_t Board::bus_read(std::uint32_t addr, unsigned size)
{
    delivery_point(access_cost_);
    Peripheral *p = find(addr);
    const std::uint32_t value = p ? p->read(addr - p->base(), size) : 0u;
    if (tracer_) tracer_->access(now_, addr, value, size, false);
    return value;
}

void Board::bus_write(std::uint32_t addr, std::uint32_t value, unsigned size)
{
    delivery_point(access_cost_);
    if (Peripheral *p = find(addr)) p->write(addr - p->base(), value, size);
    if (tracer_) tracer_->access(now_, addr, value, size, true);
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
    if (events_.next_time() <= target)
        while (events_.run_one(target, now_)) {
        }
    if (target > now_) now_ = target;
    // The host core with interrupts masked, or none pending, takes nothing
    // now: what is left is the halt watch. (Most slow paths are the first
    // access after the firmware masked or unmasked interrupts around a
    // 1-Wire slot.)
    const bool may_take = cpu_ != host_.get() || (!host_->primask() && nvic_->any_pending_enabled());
    if (may_take) cpu_->take_interrupts();
    check_blocked();
    recompute_attention(may_take);
}

void Board::recompute_attention(bool may_take)
{
    Time a = events_.next_time();
    if (may_take && cpu_->interrupt_due()) a = 0; // taken at once
    if (blocked_since_ != kNever) a = std::min(a, blocked_since_ + opts_.halt_window);
    attention_ = a;
}

void Board::advance_to(Time t)
{
    cpu_->take_interrupts();
    while (events_.run_one(t, now_)) cpu_->take_interrupts();
    if (t > now_) now_ = t;
    cpu_->take_interrupts();
    recompute_attention();
}

void Board::sleep()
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

void Board::check_blocked()
{
    const Blocked why = cpu_->blocked();
    if (why == Blocked::No) {
        blocked_since_ = kNever;
        return;
    }
    if (blocked_since_ == kNever) {
        blocked_since_ = now_;
        return;
    }
    if (now_ - blocked_since_ < opts_.halt_window) return;
    switch (why) {
    case Blocked::InFaultHandler: {
        const std::string fault = cpu_->fault_description();
        halt(fault.empty() ? "in a fault handler" : fault);
    }
    case Blocked::Masked: halt("spinning with interrupts masked");
    default: halt("stuck in an interrupt handler of the highest priority");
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
    const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(reg) - reinterpret_cast<std::uintptr_t>(vn_sim_periph_space);
    if (__builtin_expect(b != nullptr, 1) && b->read_polled(reg, size, value)) {
    } else if (__builtin_expect(b != nullptr && off < sizeof(vn_sim_periph_space), 1)) {
        value = b->periph_read(static_cast<std::uint32_t>(off), size);
    } else {
        return bus_read_slow(reg, size); // the board's bus traces it
    }
    if (__builtin_expect(b->tracer() != nullptr, 0))
        b->tracer()->access(b->now(), Board::kPeriphBase + static_cast<std::uint32_t>(off), value, size, false);
    return value;
}
void vn_sim_bus_write(void *reg, uint32_t value, unsigned size)
{
    Board *b = vn::sim::g_board;
    const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(reg) - reinterpret_cast<std::uintptr_t>(vn_sim_periph_space);
    if (__builtin_expect(b != nullptr && off < sizeof(vn_sim_periph_space), 1)) {
        b->periph_write(static_cast<std::uint32_t>(off), value, size);
        if (__builtin_expect(b->tracer() != nullptr, 0))
            b->tracer()->access(b->now(), Board::kPeriphBase + static_cast<std::uint32_t>(off), value, size, true);
    } else {
        bus_write_slow(reg, value, size);
    }
}
// A polling loop of the firmware settled in one step (the host build's
// 1-Wire port); 0 reads when fast-forward is off or nothing can be skipped.
uint64_t vn_sim_run_polled(const void *reg, uint32_t prev, uint32_t mask, uint64_t need, uint64_t *sum, uint32_t *last)
{
    Board *b = vn::sim::g_board;
    if (!b || !b->fast_forward()) return 0;
    const Board::PolledRun run = b->run_polled(reg, prev, mask, need);
    *sum = run.sum;
    *last = run.last;
    return run.reads;
}
// The same loop whole, from its first read; 0 when it must go read by read.
int vn_sim_wait_polled(const void *reg, uint32_t mask, uint32_t need)
{
    Board *b = vn::sim::g_board;
    return b && b->fast_forward() && b->wait_polled(reg, mask, need) ? 1 : 0;
}
int vn_sim_fast_forward(void)
{
    Board *b = vn::sim::g_board;
    return b && b->fast_forward() ? 1 : 0;
}
}
