// The simulated board: virtual time, one event queue, the core (PRIMASK,
// exception nesting, WFI), the NVIC, and the bus that routes register
// accesses of the firmware to the peripheral models. Host only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vn::sim {

// One unit of virtual time is 1/72 ns: both 8 MHz (9000 units) and 72 MHz
// (1000 units) cycles, a microsecond (72 000) and the 115 200-baud bit time
// at a 72 MHz bus (625 000) are whole numbers.
using Time = std::uint64_t;
constexpr Time kNs = 72;
constexpr Time kUs = 72'000;
constexpr Time kMs = 72'000'000;
constexpr Time kSecond = 72'000'000'000ULL;
constexpr Time kNever = ~Time{0};

// Units per cycle of a clock of hz Hz (exact for every clock the board makes).
constexpr Time period_of(std::uint32_t hz) { return hz ? kSecond / hz : kNever; }
inline double to_seconds(Time t) { return static_cast<double>(t) / static_cast<double>(kSecond); }
inline std::uint64_t to_ns(Time t) { return t / kNs; }

class Board;

// Byte lanes of a register access of `size` bytes at `offset` within its word,
// and a narrow store merged into the register's current value.
inline std::uint32_t lane_shift(std::uint32_t offset, unsigned size) { return size >= 4 ? 0u : (offset & 3u) * 8u; }
inline std::uint32_t lane_mask(std::uint32_t offset, unsigned size)
{
    if (size >= 4) return 0xFFFFFFFFu;
    return ((1u << (8u * size)) - 1u) << lane_shift(offset, size);
}
inline std::uint32_t merge_lanes(std::uint32_t current, std::uint32_t offset, std::uint32_t value, unsigned size)
{
    const std::uint32_t mask = lane_mask(offset, size);
    return (current & ~mask) | ((value << lane_shift(offset, size)) & mask);
}

// A register block of the memory map.
class Peripheral {
public:
    Peripheral(Board &board, std::string name, std::uint32_t base, std::uint32_t size);
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral &) = delete;
    Peripheral &operator=(const Peripheral &) = delete;

    // offset from base; size 1, 2 or 4 bytes
    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
    // The clock tree changed (called after every RCC write that changes a frequency).
    virtual void clocks_changed() {}

    const std::string &name() const { return name_; }
    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }

protected:
    Board &board_;

private:
    std::string name_;
    std::uint32_t base_;
    std::uint32_t size_;
};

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
};

class Scheduler {
public:
    using Id = std::uint64_t;
    Id at(Time when, std::function<void()> fn);
    void cancel(Id id);
    Time next_time() const;
    // Runs the earliest event if it is due at or before `limit`; returns false otherwise.
    bool run_one(Time limit, Time &now);
    bool empty() const { return queue_.empty(); }

private:
    std::map<std::pair<Time, Id>, std::function<void()>> queue_;
    std::map<Id, Time> index_;
    Id next_id_ = 1;
};

// NVIC and SCB registers (private peripheral bus) with the pending/enable
// state the core consults.
class Nvic : public Peripheral {
public:
    explicit Nvic(Board &board);
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    void set_pending(int irq);
    void clear_pending(int irq);
    bool pending(int irq) const;
    bool enabled(int irq) const;
    bool active(int irq) const;
    void set_active(int irq, bool on);
    // group priority of a line (0 = highest), with the PRIGROUP split applied
    int group_priority(int irq) const;
    std::uint8_t raw_priority(int irq) const;
    // Highest-priority pending+enabled line whose group priority beats `exec_prio`; -1 if none.
    int best_takeable(int exec_prio) const;
    bool any_pending_enabled() const;
    // Peripheral interrupt request as a level: while high the line is (re)pended,
    // also right after its handler returns, as on the chip.
    void set_irq_level(int irq, bool high);
    bool irq_level(int irq) const;
    std::uint32_t prigroup() const { return (aircr_ >> 8) & 7u; }

private:
    static constexpr int kLines = 64;
    std::uint64_t enabled_ = 0, pending_ = 0, active_ = 0, level_ = 0;
    std::uint8_t ip_[kLines] = {};
    std::uint8_t shp_[12] = {};
    std::uint32_t aircr_ = 0xFA050000u;
    std::uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0;
};

struct HaltInfo {
    Time when = 0;
    std::string reason; // e.g. "interrupts masked", "hard fault"
};

// Pin levels of GPIO ports A..D (port 0..3). The GPIO model owns the pins;
// other peripherals and outside devices contribute to what a pin shows.
class PinBus {
public:
    virtual ~PinBus() = default;
    // Level the pin shows (what IDR reads and a probe sees): 0 or 1.
    virtual int level(int port, int pin) const = 0;
    // Another on-chip function drives the pin regardless of the output latch
    // (e.g. the RTC second pulse on the tamper pin PC13); level -1 releases it.
    virtual void override_level(int port, int pin, int level) = 0;
    // Level presented by the alternate function output of a peripheral
    // (used while the pin is configured as an alternate-function output).
    virtual void af_output(int port, int pin, int level) = 0;
    // An outside device pulls the line low (wired-AND); `id` tells devices apart.
    virtual void external_pull_low(int port, int pin, int id, bool low) = 0;
    // Called on every change of the level the pin shows.
    virtual void on_change(int port, int pin, std::function<void(Time, int)> fn) = 0;
};

// A named digital signal for traces (pins and serial lines).
using TraceSink = std::function<void(const std::string &signal, Time when, int level)>;

class Board {
public:
    struct Options {
        bool crystal = true;            // 8 MHz HSE fitted
        unsigned access_cycles = 12;    // CPU cycles charged per register access
        unsigned irq_entry_cycles = 12; // exception entry/exit
        std::uint32_t lsi_hz = 40'000;
        Time halt_window = 200 * kMs; // masked this long with nothing to take = halt
    };

    explicit Board(Options opts);
    ~Board();
    static Board *current();

    const Options &options() const { return opts_; }
    Time now() const { return now_; }
    Scheduler &events() { return events_; }
    Nvic &nvic() { return *nvic_; }
    PinBus *pins() const { return pins_; }
    void set_pins(PinBus *p) { pins_ = p; }

    // ---- peripherals ----
    template <typename P, typename... Args>
    P &add(Args &&...args)
    {
        auto p = std::make_unique<P>(*this, std::forward<Args>(args)...);
        P &ref = *p;
        attach(std::move(p));
        return ref;
    }
    void attach(std::unique_ptr<Peripheral> p);
    Peripheral *find(std::uint32_t addr) const;
    template <typename P>
    P *get(const std::string &name) const
    {
        for (auto &p : periphs_)
            if (p->name() == name) return dynamic_cast<P *>(p.get());
        return nullptr;
    }
    const std::vector<std::unique_ptr<Peripheral>> &peripherals() const { return periphs_; }

    // ---- clocks (the RCC model publishes, everybody reads) ----
    const Clocks &clocks() const { return clocks_; }
    void set_clocks(const Clocks &c);

    // ---- the core ----
    std::uint32_t bus_read(std::uint32_t addr, unsigned size);
    void bus_write(std::uint32_t addr, std::uint32_t value, unsigned size);
    void spend_cycles(std::uint64_t cycles); // a delivery point
    void wfi();
    void set_primask(bool masked);
    bool primask() const { return primask_; }
    int exec_priority() const; // 256 in thread mode
    bool in_handler() const { return !exec_stack_.empty(); }
    // Runs the board with the core idle until `t` (host code driving time, e.g. tests).
    void advance_to(Time t);

    // Vector table: handler per IRQ number (0..), exceptions by negative number.
    using Handler = void (*)();
    void set_vector(int irqn, Handler h);
    // Make a fault (e.g. a host signal) look like the core's hard fault.
    [[noreturn]] void halt(const std::string &reason);

    // ---- run control ----
    // Called at delivery points; the runner stops the run from here (it must not return
    // into the firmware when it decides to stop: it ends the process).
    std::function<void()> on_delivery;
    std::function<void(const HaltInfo &)> on_halt; // must not return
    // Called when the core sleeps until `next` (kNever: nothing scheduled); the runner
    // paces real time here and may schedule outside input before returning.
    std::function<void(Time next)> on_sleep;
    bool halted() const { return halted_; }

    // ---- traces ----
    void add_trace_sink(TraceSink sink) { sinks_.push_back(std::move(sink)); }
    void trace(const std::string &signal, int level) { trace_at(signal, now_, level); }
    void trace_at(const std::string &signal, Time when, int level);
    bool tracing() const { return !sinks_.empty(); }

private:
    void deliver();
    void take_interrupts();
    void enter(int irqn);
    Handler vector(int irqn) const;
    void check_blocked();

    Options opts_;
    Time now_ = 0;
    Scheduler events_;
    Nvic *nvic_ = nullptr;
    PinBus *pins_ = nullptr;
    std::vector<std::unique_ptr<Peripheral>> periphs_;
    std::vector<Peripheral *> by_page_; // 1 KB pages of the peripheral space
    Peripheral *ppb_ = nullptr;
    Clocks clocks_;
    Time cycle_ = 0;
    bool primask_ = false;
    std::vector<int> exec_stack_;      // active exceptions, innermost last
    std::vector<int> exec_prio_stack_; // their group priorities
    Time blocked_since_ = kNever;
    bool halted_ = false;
    std::map<int, Handler> vectors_;
    std::vector<TraceSink> sinks_;
};

// Chip address <-> host storage of the firmware's register proxies.
std::uint32_t chip_address(const void *reg);

} // namespace vn::sim
