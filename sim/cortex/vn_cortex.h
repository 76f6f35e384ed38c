// The shipped firmware image on the simulated board: an emulated Cortex-M3
// core (unicorn, M-profile Thumb-2) wired to the board's memory map, NVIC,
// peripheral models and virtual time. Host only.
//
// Memory map as on the STM32F103 (chip/memory_map.h):
//   0x00000000  flash alias (boot from flash), read-only
//   FLASH_BASE  the FlashModel's 64 KB array, mapped in place: reads go
//               straight to it, a half-word store goes to FlashModel::store16
//   SYSMEM_BASE system memory and option bytes (flash size, unique ID)
//   SRAM_BASE   SRAM, the part's size (20 KB C8, 10 KB C6)
//   PERIPH_BASE peripherals: every access goes to Board::bus_read/bus_write
//   SRAM_BB_BASE, PERIPH_BB_BASE  bit-band aliases of SRAM and the peripherals
//   PPB_BASE    private peripheral bus: the NVIC/SCB model, fault status here
// Anything else is a bus fault, taken through the image's own handlers.
//
// The core is the board's processor (sim/core/sim_processor.h) while it
// lives: it owns PRIMASK, the exception stack and the vectors (the table at
// VTOR in the image). Exceptions are taken as the core takes them: the
// eight-word frame on the stack, EXC_RETURN in LR, the vector from the
// table, nesting by group priority from the board's NVIC model, return
// through EXC_RETURN. A branch into ARM state (bit 0 of the target clear),
// the reset vector's included, is the usage fault INVSTATE, as on the chip.
// Not modelled (the firmware uses none of it): the process stack (PSP),
// PendSV and SysTick pended through ICSR, the MPU, the debug blocks.
//
// Time is counted per executed instruction (see docs/architecture.md,
// "Time on the emulated core") and handed to the board before every
// peripheral access, at every due event and at least every 100 us. Loops
// that poll a free-running counter run in the core's own interpreter, with
// the same accounting, stretches of iterations at once (loop_skip.cpp;
// docs/architecture.md, "Fast-forward on the emulated core").
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chip/scb.h"
#include "sim/cortex/cortex_elf.h"
#include "sim/cortex/poll_loop.h"
#include "sim/cortex/thumb_timing.h"
#include "sim/core/sim_board.h"

struct uc_struct;

namespace vn::sim {
class FlashModel;
}

namespace vn::cortex {

struct CoreOptions {
    // Bytes of SRAM at 0x20000000; 0 takes the part's size from the image
    // (its initial stack pointer, _estack, sits at the end of RAM).
    std::uint32_t ram_size = 0;
};

// What only a real image can tell, gathered while it runs.
struct CoreStats {
    std::uint64_t instructions = 0;
    std::uint32_t lowest_sp = 0;       // lowest stack pointer seen (frames included)
    sim::Time longest_masked = 0;      // longest stretch with PRIMASK set
    std::uint32_t masked_at = 0;       // PC of the instruction that began it
    std::uint32_t unmasked_at = 0;     // and of the one that ended it
    struct Handler {
        std::uint64_t runs = 0;
        sim::Time longest = 0; // entry to return, nested handlers included
        sim::Time total = 0;
    };
    std::map<int, Handler> handlers; // by exception number (16 + IRQ number)
};

// What the polling-loop skip did (sim/cortex/loop_skip.cpp); not in the
// report, which is the same with skipping on and off.
struct LoopSkipStats {
    std::uint64_t entries = 0;      // loops entered in the interpreter
    std::uint64_t iterations = 0;   // iterations it applied
    std::uint64_t instructions = 0; // instructions they make
    std::uint64_t jumps = 0;        // stretches of iterations applied at once
    std::uint64_t affine_jumps = 0; // of them, stretches whose registers move on by a fixed step
};

class Core final : public sim::Processor {
public:
    static constexpr std::uint32_t kFlashBase = FLASH_BASE;
    static constexpr std::uint32_t kRamBase = SRAM_BASE;

    // Loads the image's segments into the board's flash (the rest keeps what
    // it holds), maps the memory and becomes the board's processor. Throws
    // std::runtime_error with a one-line message for an image that does not
    // fit this board, leaving nothing behind.
    Core(sim::Board &board, sim::FlashModel &flash, ElfImage image, CoreOptions options = {});
    ~Core() override;
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // ---- sim::Processor ----
    // Power-on reset: SP and PC from the vector table at address 0.
    void reset() override;
    // Runs the image from where it stands. Returns only after stop();
    // otherwise the run ends where the board ends it (the runner's finish or
    // a halt leave the process).
    void run() override;
    // Makes run() return at the next instruction boundary (a sleeping core
    // wakes for it). Callable from events and hooks.
    void stop() override;
    bool primask() const override { return primask_; }
    int execution_priority() const override { return exc_stack_.empty() ? 256 : exc_stack_.back().prio; }
    bool in_handler() const override { return !exc_stack_.empty(); }
    void take_interrupts() override {} // at the next instruction boundary, by the run loop
    bool interrupt_due() const override { return false; }
    sim::Blocked blocked() const override;
    std::string fault_description() const override { return last_fault_; }

    // ---- looking at the image (reports, tests) ----
    const ElfImage &image() const { return image_; }
    std::uint32_t ram_size() const { return ram_size_; }
    // Copies `n` bytes at `addr` (RAM or flash); false where the core would fault.
    bool read(std::uint32_t addr, void *out, std::size_t n) const;
    std::uint32_t read32(std::uint32_t addr) const; // 0 where nothing is mapped
    // Host pointer to `n` bytes of RAM at `addr`; nullptr outside RAM.
    void *ram_pointer(std::uint32_t addr, std::size_t n);
    // Host pointer to the image's variable `name` in RAM (checks its size
    // when the symbol has one); nullptr when the image has no such variable.
    void *variable(const std::string &name, std::size_t size);
    // Core register r0..r15 (13 = SP, 14 = LR, 15 = PC).
    std::uint32_t reg(unsigned n) const;
    std::uint32_t xpsr() const;
    // Exception number running now (0 in thread mode).
    int current_exception() const { return exc_stack_.empty() ? 0 : exc_stack_.back().exc; }
    // Board time plus the cycles executed since the last hand-over.
    sim::Time now() const;
    const CoreStats &stats() const { return stats_; }
    const LoopSkipStats &loop_skip_stats() const { return stats_loops_; }
    std::size_t polling_loops_recognised() const { return loops_.recognised(); }
    // Polling loops run in the interpreter while the board's fast-forward is
    // on; this turns them off for this core whatever the board says.
    void set_loop_skipping(bool on) { skipping_ = on; }
    // The last fault taken, as the halt line names it ("" if none).
    const std::string &last_fault() const { return last_fault_; }
    // Fault status registers (CFSR, HFSR, BFAR) as the image reads them.
    std::uint32_t cfsr() const { return cfsr_; }
    std::uint32_t hfsr() const { return hfsr_; }
    std::uint32_t bfar() const { return bfar_; }
    // Figures for the runner's report.
    nlohmann::json report() const;

    // ---- a debugger's hold on the core (sim/cortex/gdb_stub.h) ----
    // With a debugger attached the core stops at its breakpoints and
    // watchpoints, after a single step and when asked to, at an instruction
    // boundary; while stopped, Debugger::stopped runs and simulated time
    // stands still (no event runs: the core holds the board). Without one,
    // none of this costs the run anything.
    enum class DebugStop { Requested, Breakpoint, Step, Watch, Reset };
    enum class WatchKind { Write = 2, Read = 3, Access = 4 };
    struct DebugEvent {
        DebugStop why = DebugStop::Requested;
        WatchKind watch = WatchKind::Write;
        std::uint32_t data_addr = 0; // the watched address accessed
    };
    class Debugger {
    public:
        virtual ~Debugger() = default;
        // The core stands still at an instruction boundary. Returns to run
        // on (Core::resume tells how); the board is the debugger's meanwhile.
        virtual void stopped(const DebugEvent &event) = 0;
    };
    void set_debugger(Debugger *d);
    // Stop at the next instruction boundary (a sleeping core wakes for it).
    void request_debug_stop();
    // How the next run goes after stopped() returns: one instruction (or into
    // the handler of an exception taken first), or on until the next stop.
    void resume(bool step);
    bool add_breakpoint(std::uint32_t addr);
    bool remove_breakpoint(std::uint32_t addr);
    // Write, read and access watchpoints on RAM and on the peripheral
    // registers. A write watchpoint on RAM sees what a write changed; read
    // and access watchpoints on RAM need the RAM hooks set_debugger installs.
    // A watchpoint stops the core after the accessing instruction, as the
    // DWT's do on the chip.
    bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    void clear_debug_points();
    // Registers as a debugger sees them: r0..r15, then xPSR, MSP, PSP,
    // PRIMASK, BASEPRI, FAULTMASK, CONTROL (kDebugRegisters of them).
    static constexpr unsigned kDebugRegisters = 23;
    std::uint32_t debug_register(unsigned n) const;
    bool set_debug_register(unsigned n, std::uint32_t value);
    // Memory as a debugger reads it: RAM, flash, system memory, and the
    // registers of peripherals without the side effects of a read.
    bool debug_read(std::uint32_t addr, std::uint8_t *out, std::size_t n) const;
    // RAM and peripheral registers; false for the flash (which only its
    // controller programs) and for what is not mapped.
    bool debug_write(std::uint32_t addr, const std::uint8_t *data, std::size_t n);

    // ---- called from the emulator's hooks (not for other users) ----
    void on_instruction(std::uint32_t addr, std::uint32_t size);
    void on_interrupt(std::uint32_t intno);
    std::uint32_t bus_read(std::uint32_t addr, unsigned size);
    void bus_write(std::uint32_t addr, std::uint32_t value, unsigned size);
    void note_bad_access(int type, std::uint32_t addr, unsigned size, std::uint32_t value);
    void ram_access(std::uint32_t addr, unsigned size, bool write); // only with a debugger

private:
    static constexpr std::uint32_t kXpsrThumb = 1u << 24;    // EPSR.T
    static constexpr std::uint32_t kXpsrFlags = 0xF8000000u; // N, Z, C, V, Q
    static constexpr std::uint32_t kXpsrIt = 0x0600FC00u;    // the IT state: IT[1:0] in 26:25, IT[7:2] in 15:10
    // The fault status registers (CFSR up to AFSR), which the core keeps itself.
    static constexpr std::uint32_t kFaultRegsBegin = SCB_BASE + offsetof(SCB_Type, CFSR);
    static constexpr std::uint32_t kFaultRegsEnd = SCB_BASE + offsetof(SCB_Type, AFSR) + 4u;
    static constexpr sim::Time kMaxRun = 100 * sim::kUs; // longest stretch without a hand-over

    enum class Stop { None, Requested, Interrupt, Sleep, Returned, Svc, Breakpoint, UsageFault, Debug };
    struct Active {
        int exc;         // exception number
        int prio;        // its group priority when entered
        sim::Time since;
    };
    struct BadAccess {
        int type = 0; // uc_mem_type
        std::uint32_t addr = 0, size = 0, value = 0;
    };

    // The emulator and the SRAM behind it, released on every path out of the
    // constructor as well as by the destructor (the emulator first).
    struct CloseEmulator {
        void operator()(uc_struct *uc) const;
    };
    struct UnmapRam {
        std::size_t size; // no initializer: default-constructible while Core is still incomplete
        void operator()(std::uint8_t *p) const;
    };

    void map_memory();
    void load_image();
    void entered(int exc);
    void returned(const Active &done);
    const InsnTiming &decode(std::uint32_t addr, std::uint32_t size);
    void flash_settings();
    bool slow_path(std::uint32_t addr);
    void settle_deferred();
    void hand_over();
    void refresh();
    // Cycles the core may run from `now` before it hands over: up to the
    // next event, and never more than kMaxRun.
    std::uint64_t budget_from(sim::Time now, sim::Time next_event) const
    {
        const sim::Time until = next_event == sim::kNever ? now + kMaxRun : std::min(next_event, now + kMaxRun);
        return until > now ? (until - now + period_ - 1) / period_ : 0;
    }
    void halt_emulation(Stop why);
    bool take_interrupt();
    void enter_exception(int exc, std::uint32_t return_pc);
    void exception_return();
    void sleep();
    void after_stop(int err);
    // What skip_loop did: nothing; applied iterations and moved the PC (to
    // the loop's exit, or to its head at a limit); or applied them up to the
    // head the emulator stands at, leaving it the last part of the loop.
    enum class Skip { None, Jumped, AtHead };
    Skip skip_loop(std::uint32_t head); // loop_skip.cpp
    void store_into_flash();
    void arm_state_fault();
    void raise_fault(int exc, std::uint32_t cfsr_bits, const std::string &what, std::uint32_t stacked_pc,
                     bool bfar_valid, std::uint32_t bfar);
    void access_fault(const BadAccess &bad);
    std::uint32_t fault_register(std::uint32_t addr, unsigned size) const;
    void write_fault_register(std::uint32_t addr, std::uint32_t value, unsigned size);
    void primask_changed(bool masked);
    int running_priority() const;
    bool write32(std::uint32_t addr, std::uint32_t value);
    void set_reg(int uc_reg, std::uint32_t value);
    std::uint32_t get_reg(int uc_reg) const;
    std::string where(std::uint32_t pc) const;
    bool debug_check(std::uint32_t addr);
    void check_watch(std::uint32_t addr, unsigned size, bool write);
    bool ram_watch_hit();
    void enter_debugger();
    void install_ram_hooks();
    int debug_start();
    std::uint32_t it_block_target(std::uint32_t addr, std::uint32_t itstate, unsigned &left);
    std::string exception_name(int exc) const;

    sim::Board &board_;
    ElfImage image_;
    sim::FlashModel *flash_ = nullptr;
    std::uint32_t ram_size_ = 0;
    std::unique_ptr<std::uint8_t, UnmapRam> ram_block_;
    std::uint8_t *ram_ = nullptr;
    std::unique_ptr<uc_struct, CloseEmulator> emulator_;
    uc_struct *uc_ = nullptr; // emulator_'s
    std::vector<std::uint8_t> sysmem_;
    std::vector<InsnTiming> flash_timing_; // per half-word of flash, decoded on first execution
    InsnTiming elsewhere_;                 // an instruction outside flash, decoded every time

    // time
    std::uint64_t pending_cycles_ = 0; // executed, not yet handed to the board
    std::uint64_t budget_ = 0;         // hand over once pending reaches this
    sim::Time period_ = 0;             // one HCLK cycle
    std::uint32_t hclk_ = 0;
    unsigned ws_ = 0;                  // flash wait states (FLASH_ACR LATENCY)
    unsigned refill_ = 1;              // cost of a non-sequential fetch
    unsigned seq_ws_ = 0;              // wait states per 64-bit line fetched with the prefetch buffer off
    std::uint32_t fetch_line_ = 0;

    // instruction stream
    std::uint32_t pc_ = 0;      // where the next run starts
    std::uint32_t next_pc_ = 0; // sequential successor of the last instruction
    std::uint32_t cur_pc_ = 0, cur_size_ = 2;
    std::uint8_t deferred_ = 0; // flags of executed instructions still to look at
    unsigned it_left_ = 0;      // instructions left in an IT block (no slow path inside: see debug_start)
    bool attention_ = true;     // next instruction takes the slow path
    bool stop_requested_ = false;
    bool thumb_ = true;          // EPSR.T: clear, the next instruction is the usage fault INVSTATE
    std::string arm_state_what_; // how it came to be clear
    bool just_returned_ = false; // an exception return just happened (tail-chaining)
    Stop stop_ = Stop::None;
    BadAccess bad_;
    bool has_bad_ = false;
    std::string usage_what_;
    std::uint32_t usage_bits_ = 0;

    // exceptions
    bool primask_ = false;
    bool faultmask_ = false;
    std::uint32_t basepri_ = 0;
    sim::Time masked_since_ = 0;
    std::uint32_t masked_pc_ = 0;
    std::vector<Active> exc_stack_;
    std::uint32_t cfsr_ = 0, hfsr_ = 0, bfar_ = 0;
    std::string last_fault_;

    CoreStats stats_;

    // a debugger
    struct Watch {
        std::uint32_t addr, len;
        WatchKind kind;
        std::vector<std::uint8_t> last; // a write watch on RAM: its contents at the last look
        bool ram = false;
    };
    Debugger *debugger_ = nullptr;
    bool debug_active_ = false;  // breakpoints, watchpoints, a step or a stop asked for: the slow path every instruction
    bool debug_break_ = false;   // stop at the next boundary
    bool stepping_ = false;
    bool step_entered_ = false;  // an exception was entered during the step
    std::uint64_t step_from_ = 0;
    std::uint32_t resume_pc_ = 0;
    bool resumed_ = false;       // the first boundary after a resume (a breakpoint there was the stop)
    DebugEvent pending_event_;
    std::vector<std::uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    bool ram_hooks_ = false;       // the RAM read and write hooks are installed (a debugger came)
    unsigned ram_watches_ = 0;     // read and access watchpoints on RAM: what the RAM hooks look for
    std::uint32_t started_at_ = 1; // where debug_start started the emulator (odd: nowhere)

    // polling loops (loop_skip.cpp)
    LoopTable loops_;
    bool skipping_ = true;
    LoopSkipStats stats_loops_;
    std::vector<std::pair<sim::Time, std::uint32_t>> trace_reads_; // counter reads for a tracer, in order
    std::vector<std::uint16_t> loop_path_;                          // the ops of the iteration under way
};

} // namespace vn::cortex
