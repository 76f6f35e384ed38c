// The simulated board's core: virtual time, the event queue, the bus that
// routes the firmware's register accesses to the peripheral models (the
// NVIC among them), the clock tree the RCC publishes, the trace signals and
// the halt watch. The processor is not part of it: the board runs one behind
// the Processor interface (sim_processor.h), the host build's core that it
// makes itself or an emulated core attached to it. Models are made and wired
// by the board assembly (sim/board); the Board owns them. Host only.
//
// Time advances only at delivery points: every register access and every
// intrinsic costs CPU cycles at the core clock. A delivery point with nothing
// due costs a time step and one compare: everything that could need the
// board's attention (the next event, an interrupt the processor takes at a
// delivery point, the halt deadline of a blocked core) is folded into one
// time, attention_, and only an access that reaches it takes the slow path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "chip/memory_map.h"
#include "sim/core/sim_events.h"
#include "sim/core/sim_host_core.h"
#include "sim/core/sim_model.h"
#include "sim/core/sim_nvic.h"
#include "sim/core/sim_processor.h"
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

// What a tracer sees of the board: every register access of the core (its
// time, chip address, value, width and direction) and the time of every
// event the queue runs. Off (no tracer) it costs one test per access.
class BusTracer {
public:
    virtual ~BusTracer() = default;
    virtual void access(Time when, std::uint32_t addr, std::uint32_t value, unsigned size, bool write) = 0;
    virtual void event(Time when) = 0;
};

// The board's parameters.
struct CoreOptions {
    unsigned access_cycles = 12;    // CPU cycles charged per register access
    unsigned irq_entry_cycles = 12; // the host core's exception entry and again exit
    Time halt_window = 200 * kMs;   // blocked this long (Processor::blocked) = halt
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
    // The register published now, or null: what an emulated core's polling
    // loops may read as a plain function of time.
    const PolledRegister *polled_register() const { return polled_reg_ ? &polled_ : nullptr; }

    // ---- fast-forward ----
    // Host code that stands in for a polling loop of the firmware (the 1-Wire
    // port's microsecond delay) may settle its iterations in one step; with
    // fast-forward off it runs them one by one, as the firmware would.
    void set_fast_forward(bool on) { fast_forward_ = on; }
    bool fast_forward() const { return fast_forward_; }
    // The reads of the published register that a loop makes back to back,
    // one access apart, summing the differences between successive values
    // (modulo `mask` + 1, the first against `prev`) until the sum reaches
    // `need`: applied in one step, up to the read that reaches it or up to
    // the last read before the board's next point of attention or the end of
    // the publication, whichever comes first. Each of them is the read the
    // fast path would have answered, at the same time with the same value
    // (a tracer sees every one). No reads when the register is not the one
    // published or its mask is not `mask`.
    struct PolledRun {
        std::uint64_t reads = 0; // reads applied
        std::uint64_t sum = 0;   // the differences summed over them
        std::uint32_t last = 0;  // the value of the last
    };
    PolledRun run_polled(const void *reg, std::uint32_t prev, std::uint32_t mask, std::uint64_t need);
    // A whole such loop, from its first read (the start value) to the read
    // that ends it, in one step: applied, and true, only where every read of
    // it is one the fast path answers (before the next point of attention
    // and the end of the publication), one access is a whole number of
    // counts (a tracer sees every read). From the first read on the
    // count moves on by that number per read, so the loop makes
    // ceil(need / step) reads after the first.
    bool wait_polled(const void *reg, std::uint32_t mask, std::uint64_t need)
    {
        if (reg != polled_reg_ || mask != polled_.mask || poll_.step_rest != 0 ||
            poll_.step != access_cost_ || poll_.step_counts + 1 > mask || now_ < polled_.anchor)
            return false;
        const std::uint64_t after = poll_.per_counts(need + poll_.step_counts - 1);
        const Time end = now_ + (after + 1) * poll_.step;
        if (end >= attention_ || end >= polled_.until) return false;
        if (tracer_) trace_polled(after + 1);
        now_ = end;
        poll_.at = kNever;
        poll_.reads += after + 1;
        poll_.forwarded += after;
        return true;
    }
    // The next time anything could need the core: an event, a takeable
    // interrupt (0), the halt watch.
    Time attention() const { return attention_; }
    std::uint64_t fast_forwarded_reads() const { return poll_.forwarded; } // reads run_polled applied

    // ---- tracing of accesses and events ----
    void set_tracer(BusTracer *tracer);
    BusTracer *tracer() const { return tracer_; }

    // ---- the bus ----
    std::uint32_t bus_read(std::uint32_t addr, unsigned size);
    void bus_write(std::uint32_t addr, std::uint32_t value, unsigned size);
    // The same for an offset into the peripheral space (PERIPH_BASE + offset),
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
    static constexpr std::uint32_t kPeriphBase = PERIPH_BASE;
    static constexpr unsigned kPageShift = 10; // 1 KB pages

    // ---- time as the processor spends it ----
    void spend_cycles(std::uint64_t cycles); // a delivery point
    // Time that passes with no delivery point (an exception entry): what
    // falls due meanwhile runs at the next one.
    void charge_cycles(std::uint64_t cycles)
    {
        now_ += cycles * cycle_;
        attention_ = 0;
    }
    // The slow path of a delivery point, now: events due, interrupts, the halt watch.
    void attend() { advance(now_); }
    // The processor sleeps (WFI) until an enabled line is pending, whether
    // PRIMASK lets it in or not, or until wake(); the board runs its events
    // meanwhile and on_sleep paces real time.
    void sleep();
    // Ends a sleep at the next event even with nothing pending, so that host
    // code driving the processor can stop it.
    void wake() { wake_ = true; }
    // Runs the board with the processor idle until `t` (host code driving time).
    void advance_to(Time t);
    // Something an interrupt decision depends on changed (the NVIC calls this).
    void interrupts_changed() { attention_ = 0; }

    // ---- the processor ----
    Processor &cpu() { return *cpu_; }
    const Processor &cpu() const { return *cpu_; }
    // The host build's core: the board's processor unless another is attached.
    HostCore &host_core() { return *host_; }
    // An emulated core takes the board over until it detaches (its destructor).
    void attach(Processor &p);
    void detach(Processor &p);
    // The processor changed what the board watches (PRIMASK, an exception
    // entered or returned from): the next delivery point looks again, and a
    // core that can be interrupted now starts the halt watch over.
    void processor_changed();

    // ---- run control ----
    // The board's reset (NRST): every model back to its reset values
    // (Model::reset: the backup domain, the flash and the devices outside
    // the chip keep theirs), then the processor's reset. Simulated time goes
    // on; outside input already queued stays queued. Call it where the
    // processor stands still: before or between its runs, or while a
    // debugger holds it.
    void reset();
    // Ends the run as a halt of the processor (on_halt, else exit status 3).
    [[noreturn]] void halt(const std::string &reason);
    std::function<void(const HaltInfo &)> on_halt; // must not return
    // The processor sleeps until `next` (kNever: nothing scheduled); the
    // runner paces real time here and may post outside input before returning.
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
    [[gnu::noinline, gnu::cold]] void trace_polled(std::uint64_t reads); // the next `reads` of the published register
    void check_blocked();
    void recompute_attention(bool may_take = true); // may_take: the core could take an interrupt now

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
    std::unique_ptr<HostCore> host_;
    Processor *cpu_ = nullptr;
    Time blocked_since_ = kNever;
    bool halted_ = false;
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
        Time rate = 0;               // one count, when the steps were worked out
        std::uint64_t step_counts = 0;
        Time step_rest = 0;
        std::uint64_t reads = 0;
        std::uint64_t forwarded = 0;
        Divider per_step;            // reads in a stretch of time
        Divider per_counts;          // reads in a number of counts, one access a whole number of them
    } poll_;
    bool fast_forward_ = true;
    BusTracer *tracer_ = nullptr;
    bool wake_ = false;
};

// Chip address <-> host storage of the firmware's register proxies.
std::uint32_t chip_address(const void *reg);
const void *host_address(std::uint32_t addr); // null outside the peripheral spaces

} // namespace vn::sim
