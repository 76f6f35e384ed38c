// The simulated board's core: virtual time, the event queue, the processor
// (PRIMASK, exception nesting, WFI) and its NVIC, the bus that routes the
// firmware's register accesses to the peripheral models, the clock tree the
// RCC publishes, and the trace signals. Models are made and wired by the
// board assembly (board/sim_assembly.h); the Board owns them. Host only.
//
// Time advances only at delivery points: every register access and every
// intrinsic costs CPU cycles at the core clock. A delivery point with nothing
// due costs a time step and one compare: everything that could need the
// core's attention (the next event, an interrupt that may have become
// takeable, the halt deadline of a masked core) is folded into one time,
// attention_, and only an access that reaches it takes the slow path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/core/sim_events.h"
#include "sim/core/sim_model.h"
#include "sim/core/sim_nvic.h"
#include "sim/core/sim_time.h"

namespace vn::sim {

// Frequencies that follow from the RCC registers, in Hz.
struct Clocks {
    std::uint32_t sysclk = 8'000'000;
    std::uint32_t hclk = 8'000'000;
    std::uint32_t pclk1 = 8'000'000;
    std::uint32_t pclk2 = 8'000'000;
    std::uint32_t tim_apb1 = 8'000'000; // TIM2..TIM4 kernel clock
    std::uint32_t tim_apb2 = 8'000'000; // TIM1 kernel clock
    std::uint32_t adc = 4'000'000;
    std::uint32_t rtc = 0; // RTCCLK when selected and running
    bool operator==(const Clocks &o) const
    {
        return sysclk == o.sysclk && hclk == o.hclk && pclk1 == o.pclk1 && pclk2 == o.pclk2 &&
               tim_apb1 == o.tim_apb1 && tim_apb2 == o.tim_apb2 && adc == o.adc && rtc == o.rtc;
    }
    bool operator!=(const Clocks &o) const { return !(*this == o); }
};

struct HaltInfo {
    Time when = 0;
    std::string reason; // e.g. "spinning with interrupts masked", "in a fault handler"
};

// Where trace signals go (the runner's VCD writer). A sink learns every
// signal the board has, then its changes; a change may lie ahead of the
// board's time (a serial line reports a whole character when it starts).
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void declare(int id, const std::string &name, int initial) = 0;
    virtual void change(int id, Time when, int level) = 0;
};

// The core's own parameters.
struct CoreOptions {
    unsigned access_cycles = 12;    // CPU cycles charged per register access
    unsigned irq_entry_cycles = 12; // exception entry and again exit
    Time halt_window = 200 * kMs;   // masked this long with nothing to take = halt
};

class Board {
public:
    using Options = CoreOptions;

    explicit Board(Options opts = Options{});
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;
    // The board the firmware's register proxies reach (the last one made).
    static Board *current();

    const Options &options() const { return opts_; }
    Time now() const { return now_; }
    EventQueue &events() { return events_; }
    Nvic &nvic() { return *nvic_; }
    const Nvic &nvic() const { return *nvic_; }

    // ---- models ----
    // Makes a model (its constructor takes the board first), maps its
    // register block when it has one, and keeps it for the board's lifetime.
    template <typename M, typename... Args>
    M &add(Args &&...args)
    {
        auto m = std::make_unique<M>(*this, std::forward<Args>(args)...);
        M &ref = *m;
        Peripheral *block = nullptr;
        if constexpr (std::is_base_of_v<Peripheral, M>) block = &ref;
        adopt(std::move(m), block);
        return ref;
    }
    const std::vector<std::unique_ptr<Model>> &models() const { return models_; }
    Peripheral *find(std::uint32_t addr) const;

    // ---- clocks (the RCC model publishes, every model hears of a change) ----
    const Clocks &clocks() const { return clocks_; }
    void set_clocks(const Clocks &c);

    // ---- traces ----
    int signal(const std::string &name, int initial);
    void trace(int id, int level) { trace_at(id, now_, level); }
    void trace_at(int id, Time when, int level);
    bool tracing() const { return !sinks_.empty(); }
    void add_trace_sink(TraceSink *sink);

    // ---- polled counters ----
    // A register that the firmware polls in a tight loop (the 1-Wire delay
    // reads TIM1's counter some 350 times per slot) and whose reads have no
    // side effect: until `until` its value at time t is
    // (base + floor((t - anchor) / per_count)) & mask. Its model publishes it
    // on a read and withdraws it before anything else could change it (a
    // write to the model, a clock change); until then a read of it at a
    // delivery point with nothing due is a time step and a division instead
    // of the bus and the model, and gives the value the model would give, at
    // the same time. One register at a time: the last published.
    struct PolledRegister {
        std::uint32_t addr = 0; // chip address
        Time anchor = 0, until = 0;
        std::uint32_t base = 0, mask = 0;
        Divider per_count;
    };
    void publish_polled(const PolledRegister &r);
    // Withdraws a register published in [base, base + size).
    void withdraw_polled(std::uint32_t base, std::uint32_t size)
    {
        if (polled_.addr - base < size) polled_reg_ = nullptr;
    }
    // The fast path of a read through the register proxies; false when it does not apply.
    bool read_polled(const void *reg, unsigned size, std::uint32_t &value)
    {
        if (reg != polled_reg_ || size != 4) return false;
        const Time t = now_ + access_cost_;
        if (t >= attention_ || t >= polled_.until) return false;
        now_ = t;
        // Polled back to back, the count moves on by a fixed step (and a carry) from the last read.
        if (t - poll_.at == poll_.step) {
            poll_.rest += poll_.step_rest;
            poll_.counts += poll_.step_counts;
            if (poll_.rest >= polled_.per_count.divisor()) {
                poll_.rest -= polled_.per_count.divisor();
                ++poll_.counts;
            }
        } else {
            poll_.counts = polled_.per_count(t - polled_.anchor);
            poll_.rest = (t - polled_.anchor) - poll_.counts * polled_.per_count.divisor();
        }
        poll_.at = t;
        ++poll_.reads;
        value = static_cast<std::uint32_t>(polled_.base + poll_.counts) & polled_.mask;
        return true;
    }
    std::uint64_t polled_reads() const { return poll_.reads; } // reads the fast path answered

    // ---- the core ----
    std::uint32_t bus_read(std::uint32_t addr, unsigned size);
    void bus_write(std::uint32_t addr, std::uint32_t value, unsigned size);
    // The same for an offset into the peripheral space (0x40000000 + offset),
    // the firmware's register proxies' path: a time step, one compare, a page look-up.
    std::uint32_t periph_read(std::uint32_t offset, unsigned size)
    {
        const Time t = now_ + access_cost_;
        if (__builtin_expect(t >= attention_, 0)) return periph_read_attending(t, offset, size);
        now_ = t;
        Peripheral *p = by_page_[offset >> kPageShift];
        const std::uint32_t local = offset + kPeriphBase - (p ? p->base() : 0u);
        if (!p || local >= p->size()) return 0u;
        return p->read(local, size);
    }
    void periph_write(std::uint32_t offset, std::uint32_t value, unsigned size)
    {
        delivery_point(access_cost_);
        Peripheral *p = by_page_[offset >> kPageShift];
        const std::uint32_t local = offset + kPeriphBase - (p ? p->base() : 0u);
        if (p && local < p->size()) p->write(local, value, size);
    }
    static constexpr std::uint32_t kPeriphBase = 0x40000000u;
    static constexpr unsigned kPageShift = 10; // 1 KB pages
    void spend_cycles(std::uint64_t cycles); // a delivery point
    void wfi();
    void set_primask(bool masked);
    bool primask() const { return primask_; }
    int exec_priority() const { return exec_prio_stack_.empty() ? 256 : exec_prio_stack_.back(); }
    bool in_handler() const { return !exec_stack_.empty(); }
    // Runs the board with the core idle until `t` (host code driving time).
    void advance_to(Time t);
    // Something an interrupt decision depends on changed (the NVIC calls this).
    void interrupts_changed() { attention_ = 0; }

    // Vector table: handler per IRQ number (0..), exceptions by negative number.
    using Handler = void (*)();
    void set_vector(int irqn, Handler h);
    // Ends the run as a halt of the core (on_halt, else exit status 3).
    [[noreturn]] void halt(const std::string &reason);

    // ---- an emulated core running the shipped image ----
    // With an external core the board no longer calls handlers itself: its
    // delivery points still run events and the halt watch, and the core
    // takes interrupts through the NVIC model, telling the board what it
    // entered and left and what PRIMASK is.
    void set_external_core(bool on) { external_core_ = on; }
    bool external_core() const { return external_core_; }
    // Exception `irqn` (IRQ number; negative for the core's own exceptions)
    // entered / returned from, innermost first.
    void exception_entered(int irqn);
    void exception_returned(int irqn);
    // PRIMASK as the core's instructions left it (costs no time: the core
    // counts its instructions itself).
    void note_primask(bool masked);
    // What the halt line names when the core stops in a fault handler (the
    // fault and its address); empty for the plain wording.
    void set_fault_description(std::string text) { fault_ = std::move(text); }
    // Ends a sleep in wfi() at the next event even with nothing pending, so
    // that host code driving the core can stop it.
    void wake() { wake_ = true; }

    // ---- run control ----
    std::function<void(const HaltInfo &)> on_halt; // must not return
    // The core sleeps until `next` (kNever: nothing scheduled); the runner
    // paces real time here and may post outside input before returning.
    std::function<void(Time next)> on_sleep;
    bool halted() const { return halted_; }
    // A line a model has for the person running the board (a bus conflict),
    // without a program name: the runner puts it among its own lines; with
    // no listener it goes to stderr.
    std::function<void(const std::string &line)> on_notice;
    void notice(const std::string &line);

private:
    void adopt(std::unique_ptr<Model> m, Peripheral *block);
    std::uint32_t periph_read_attending(Time t, std::uint32_t offset, unsigned size);
    void delivery_point(Time cost)
    {
        const Time t = now_ + cost;
        if (t >= attention_) advance(t);
        else now_ = t;
    }
    void advance(Time target); // the slow path of a delivery point
    void take_interrupts();
    void enter(int irqn);
    void check_blocked();
    void recompute_attention();
    Handler vector(int irqn) const;

    Options opts_;
    Time now_ = 0;
    Time attention_ = 0;
    Time cycle_ = 0;       // one core clock cycle
    Time access_cost_ = 0; // opts_.access_cycles of them
    EventQueue events_;
    Nvic *nvic_ = nullptr;
    std::vector<std::unique_ptr<Model>> models_;
    std::vector<Peripheral *> by_page_; // 1 KB pages of the peripheral space
    Clocks clocks_;
    bool primask_ = false;
    std::vector<int> exec_stack_;      // active exceptions, innermost last
    std::vector<int> exec_prio_stack_; // their group priorities
    Time blocked_since_ = kNever;
    bool halted_ = false;
    std::vector<Handler> vectors_;     // index irqn + 16
    struct Signal {
        std::string name;
        int initial;
    };
    std::vector<Signal> signals_;
    std::vector<TraceSink *> sinks_;
    PolledRegister polled_;
    const void *polled_reg_ = nullptr; // its proxy's storage; null: none published
    struct {
        Time at = kNever;            // the last fast read
        std::uint64_t counts = 0;    // whole counts from the anchor then
        Time rest = 0;               // and the time past the last of them
        Time step = 0;               // one access
        std::uint64_t step_counts = 0;
        Time step_rest = 0;
        std::uint64_t reads = 0;
    } poll_;
    bool external_core_ = false;
    bool wake_ = false;
    std::string fault_;
};

// Chip address <-> host storage of the firmware's register proxies.
std::uint32_t chip_address(const void *reg);
const void *host_address(std::uint32_t addr); // null outside the peripheral spaces

} // namespace vn::sim
