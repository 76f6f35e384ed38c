// Exceptions as the Cortex-M3 takes them: entry with the eight-word frame,
// return through EXC_RETURN, nesting by priority through the board's NVIC
// model, faults through the image's own handlers with the fault status
// registers set, and lockup when a fault hits the hard fault handler.
#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdio>

#include "chip/scb.h"
#include "sim/cortex/vn_cortex.h"

namespace vn::cortex {

namespace {

// Exception numbers (the vector table slot).
constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6;
constexpr std::uint32_t kEntryCycles = 12; // stacking, with the vector fetch in parallel
constexpr std::uint32_t kReturnCycles = 10; // unstacking
constexpr std::uint32_t kTailChainCycles = 6;
constexpr std::uint32_t kStkAlign = SCB_CCR_STKALIGN; // also the stacked xPSR's bit 9: the frame was aligned

// Unicorn's numbers for the exceptions of the translated code.
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpBkpt = 7, kExcpExceptionExit = 8, kExcpNoCp = 17,
                        kExcpInvState = 18, kExcpUnaligned = 22, kExcpDivByZero = 23;

std::string hex32(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

} // namespace

std::string Core::exception_name(int exc) const
{
    for (const sim::VectorName &n : sim::vector_names())
        if (n.irqn + 16 == exc) return n.handler;
    return "exception " + std::to_string(exc);
}

std::string Core::where(std::uint32_t pc) const
{
    const std::string fn = image_.function_at(pc);
    return hex32(pc) + (fn.empty() ? "" : " (" + fn + ")");
}

bool Core::take_interrupt()
{
    const int irq = board_.nvic().best_takeable(running_priority());
    if (irq < 0) return false;
    if (just_returned_) {
        // Tail-chaining: the return's unstacking and this entry's stacking
        // are skipped on the chip; the frame stays where it was.
        const std::uint64_t saved = kReturnCycles + kEntryCycles - kTailChainCycles;
        pending_cycles_ -= std::min<std::uint64_t>(pending_cycles_, saved);
    }
    enter_exception(irq + 16, pc_);
    return true;
}

void Core::enter_exception(int exc, std::uint32_t return_pc)
{
    just_returned_ = false;
    if (stepping_) step_entered_ = true; // a single step stops at the handler's first instruction
    const std::uint32_t xpsr = get_reg(UC_ARM_REG_XPSR);
    const std::uint32_t sp = get_reg(UC_ARM_REG_SP);
    const bool align = (board_.nvic().ccr() & SCB_CCR_STKALIGN) && (sp & 4u);
    const std::uint32_t frame = (sp - 32u) & ~(align ? 7u : 3u);
    const std::uint32_t words[8] = {get_reg(UC_ARM_REG_R0),  get_reg(UC_ARM_REG_R1), get_reg(UC_ARM_REG_R2),
                                    get_reg(UC_ARM_REG_R3),  get_reg(UC_ARM_REG_R12), get_reg(UC_ARM_REG_LR),
                                    return_pc,               (xpsr & ~kStkAlign) | (align ? kStkAlign : 0u)};
    bool stacked = true;
    for (unsigned i = 0; i < 8 && stacked; ++i) stacked = write32(frame + 4 * i, words[i]);
    stats_.lowest_sp = std::min(stats_.lowest_sp, frame);

    const bool from_handler = !exc_stack_.empty();
    set_reg(UC_ARM_REG_SP, frame);
    set_reg(UC_ARM_REG_LR, from_handler ? 0xFFFFFFF1u : 0xFFFFFFF9u);
    pending_cycles_ += kEntryCycles + ws_;

    if (!stacked) {
        // A derived fault: the frame went where no memory is (the stack ran
        // off the bottom of RAM). The chip takes the bus fault (or the hard
        // fault it escalates to) in place of the exception it was entering.
        cfsr_ |= SCB_CFSR_STKERR;
        const char *below = ": the stack is below the start of RAM";
        const bool said = last_fault_.find(below) != std::string::npos;
        const std::string what = "stacking for " + exception_name(exc) + " at " + hex32(frame) + " failed" +
                                 (frame < kRamBase && !said ? below : "");
        if (exc == kHardFault) {
            last_fault_ += last_fault_.empty() ? "hard fault: " + what : "; " + what;
        } else {
            const bool busfault_on = (board_.nvic().shcsr() & SCB_SHCSR_BUSFAULTENA) != 0;
            const int prio = board_.nvic().group_priority(kBusFault - 16);
            exc = busfault_on && prio < execution_priority() ? kBusFault : kHardFault;
            if (exc == kHardFault) hfsr_ |= SCB_HFSR_FORCED;
            last_fault_ = (exc == kHardFault ? "hard fault: bus fault " : "bus fault: ") + what;
        }
    }

    set_reg(UC_ARM_REG_XPSR, (xpsr & kXpsrFlags) | kXpsrThumb | static_cast<std::uint32_t>(exc));
    const std::uint32_t vtor = board_.nvic().vtor();
    std::uint32_t vector = 0;
    if (!read(vtor + 4u * static_cast<std::uint32_t>(exc), &vector, 4)) {
        hfsr_ |= SCB_HFSR_VECTTBL;
        last_fault_ = "hard fault: the vector of " + exception_name(exc) + " cannot be read at " +
                      hex32(vtor + 4u * static_cast<std::uint32_t>(exc));
        if (exc == kHardFault) board_.halt("lockup: " + last_fault_);
        exc = kHardFault;
        set_reg(UC_ARM_REG_XPSR, (xpsr & kXpsrFlags) | kXpsrThumb | kHardFault);
        if (!read(vtor + 4u * kHardFault, &vector, 4)) board_.halt("lockup: " + last_fault_);
    }
    pc_ = vector & ~1u;
    set_reg(UC_ARM_REG_PC, vector | 1u);
    thumb_ = (vector & 1u) != 0; // EPSR.T from the vector, as at reset
    if (!thumb_)
        arm_state_what_ = "the vector of " + exception_name(exc) + " (" + hex32(vector) +
                          ") without the Thumb bit (the core has no ARM state)";
    entered(exc);
}

void Core::entered(int exc)
{
    sim::Nvic &nvic = board_.nvic();
    nvic.activate(exc - 16);
    exc_stack_.push_back({exc, nvic.group_priority(exc - 16), now()});
    board_.processor_changed();
}

void Core::returned(const Active &done)
{
    board_.nvic().deactivate(done.exc - 16);
    board_.processor_changed();
}

void Core::arm_state_fault()
{
    thumb_ = true;
    raise_fault(kUsageFault, SCB_CFSR_INVSTATE, arm_state_what_, pc_, false, 0);
}

// An EXC_RETURN value reached the PC in handler mode (from the emulator's
// interrupt hook): unstack the frame and go back where the exception struck.
void Core::exception_return()
{
    const std::uint32_t exc_return = get_reg(UC_ARM_REG_PC) | 1u;
    const std::uint32_t kind = exc_return & 0xFu;
    if (exc_stack_.empty() || (kind != 0x1u && kind != 0x9u) ||
        (kind == 0x9u && exc_stack_.size() != 1) || (kind == 0x1u && exc_stack_.size() < 2)) {
        usage_bits_ = SCB_CFSR_INVPC;
        usage_what_ = "invalid exception return " + hex32(exc_return) + " (only the main stack is supported)";
        return halt_emulation(Stop::UsageFault);
    }
    const Active done = exc_stack_.back();
    pending_cycles_ += kReturnCycles + ws_;

    const std::uint32_t sp = get_reg(UC_ARM_REG_SP);
    std::uint32_t w[8];
    if (!read(sp, w, sizeof w) || sp < kRamBase) {
        cfsr_ |= SCB_CFSR_UNSTKERR;
        last_fault_ = "hard fault: unstacking from " + hex32(sp) + " failed (bus fault)";
        hfsr_ |= SCB_HFSR_FORCED;
        exc_stack_.pop_back();
        returned(done);
        enter_exception(kHardFault, cur_pc_);
        return halt_emulation(Stop::Returned);
    }
    const int regs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) set_reg(regs[i], w[i]);
    set_reg(UC_ARM_REG_XPSR, w[7]);
    set_reg(UC_ARM_REG_SP, sp + 32u + ((w[7] & kStkAlign) ? 4u : 0u));
    set_reg(UC_ARM_REG_PC, w[6] | 1u);
    pc_ = w[6] & ~1u;

    exc_stack_.pop_back();
    returned(done);
    auto &h = stats_.handlers[done.exc];
    const sim::Time ran = now() - done.since;
    ++h.runs;
    h.total += ran;
    if (ran > h.longest) h.longest = ran;
    next_pc_ = pc_; // the return's cycles cover the fetch at the return address
    // Back inside an IT block: a debugger's stops there go through debug_start.
    if (debug_active_ && (w[7] & kXpsrIt)) return halt_emulation(Stop::Returned);
    // Another exception waiting to be taken: stop and tail-chain into it.
    // Otherwise the emulator carries on at the return address by itself.
    if (board_.nvic().best_takeable(running_priority()) >= 0) {
        just_returned_ = true;
        halt_emulation(Stop::Returned);
    }
}

void Core::on_interrupt(std::uint32_t intno)
{
    switch (intno) {
    case kExcpExceptionExit: return exception_return();
    case kExcpSwi: return halt_emulation(Stop::Svc);
    case kExcpBkpt: return halt_emulation(Stop::Breakpoint);
    case kExcpUdef:
        usage_bits_ = SCB_CFSR_UNDEFINSTR;
        usage_what_ = "undefined instruction";
        break;
    case kExcpNoCp:
        usage_bits_ = SCB_CFSR_NOCP;
        usage_what_ = "coprocessor instruction (this core has none)";
        break;
    case kExcpInvState:
        usage_bits_ = SCB_CFSR_INVSTATE;
        usage_what_ = "branch to ARM state (bit 0 of the target address clear)";
        break;
    case kExcpUnaligned:
        usage_bits_ = SCB_CFSR_UNALIGNED;
        usage_what_ = "unaligned access";
        break;
    case kExcpDivByZero:
        usage_bits_ = SCB_CFSR_DIVBYZERO;
        usage_what_ = "division by zero";
        break;
    default:
        usage_bits_ = 0;
        usage_what_ = "processor exception " + std::to_string(intno);
        break;
    }
    halt_emulation(Stop::UsageFault);
}

void Core::access_fault(const BadAccess &bad)
{
    const bool fetch = bad.type == UC_MEM_FETCH_UNMAPPED || bad.type == UC_MEM_FETCH_PROT;
    const bool write = bad.type == UC_MEM_WRITE_UNMAPPED || bad.type == UC_MEM_WRITE_PROT;
    std::string what = std::string("bus fault ") + (fetch ? "fetching an instruction at " : write ? "writing " : "reading ") +
                       hex32(bad.addr);
    if (!fetch) what += " (" + std::to_string(bad.size) + " bytes) by the instruction at " + where(cur_pc_);
    if (write && bad.addr < kRamBase && bad.addr >= kRamBase - 0x1000u)
        what += ": the stack is below the start of RAM";
    const std::uint32_t pc = fetch ? bad.addr : cur_pc_;
    raise_fault(kBusFault, fetch ? SCB_CFSR_IBUSERR : SCB_CFSR_PRECISERR, what, pc, !fetch, bad.addr);
}

// Takes fault `exc` (MemManage, BusFault or UsageFault; or HardFault
// directly) as the chip does: a configurable fault that is disabled in
// SHCSR, or whose priority does not beat the running one, escalates to the
// hard fault; a fault at hard fault priority or above locks the core up.
void Core::raise_fault(int exc, std::uint32_t cfsr_bits, const std::string &what, std::uint32_t stacked_pc,
                       bool bfar_valid, std::uint32_t bfar)
{
    cfsr_ |= cfsr_bits;
    if (bfar_valid) {
        bfar_ = bfar;
        cfsr_ |= SCB_CFSR_BFARVALID;
    }
    hand_over(); // the board's time is the fault's
    const int running = running_priority();
    if (running < 0) {
        last_fault_ = what + " in " + exception_name(current_exception());
        board_.halt("lockup: " + last_fault_);
    }
    if (exc != kHardFault && exc != kNmi) {
        const std::uint32_t enable = exc == kMemManage ? SCB_SHCSR_MEMFAULTENA
                                     : exc == kBusFault ? SCB_SHCSR_BUSFAULTENA
                                                        : SCB_SHCSR_USGFAULTENA;
        const bool enabled = (board_.nvic().shcsr() & enable) != 0;
        if (!enabled || board_.nvic().group_priority(exc - 16) >= running) {
            exc = kHardFault;
            hfsr_ |= SCB_HFSR_FORCED;
        }
    }
    last_fault_ = (exc == kHardFault ? std::string("hard fault") : exception_name(exc)) + ": " + what;
    enter_exception(exc, stacked_pc);
}

std::uint32_t Core::fault_register(std::uint32_t addr, unsigned size) const
{
    std::uint32_t word = 0;
    switch (addr & ~3u) {
    case SCB_BASE + offsetof(SCB_Type, CFSR): word = cfsr_; break;
    case SCB_BASE + offsetof(SCB_Type, HFSR): word = hfsr_; break;
    case SCB_BASE + offsetof(SCB_Type, BFAR): word = bfar_; break;
    default: break; // MMFAR: no memory protection unit on this part
    }
    return size >= 4 ? word : (word >> (8 * (addr & 3u))) & ((1u << (8 * size)) - 1u);
}

void Core::write_fault_register(std::uint32_t addr, std::uint32_t value, unsigned size)
{
    const std::uint32_t bits = (value << sim::lane_shift(addr, size)) & sim::lane_mask(addr, size);
    if ((addr & ~3u) == SCB_BASE + offsetof(SCB_Type, CFSR)) cfsr_ &= ~bits; // write one to clear
    if ((addr & ~3u) == SCB_BASE + offsetof(SCB_Type, HFSR)) hfsr_ &= ~bits;
    if ((addr & ~3u) == SCB_BASE + offsetof(SCB_Type, BFAR)) bfar_ = value;
}

nlohmann::json Core::report() const
{
    using nlohmann::json;
    json r;
    r["image"] = image_.path();
    r["instructions"] = stats_.instructions;

    const std::uint32_t estack = kRamBase + ram_size_;
    std::uint32_t heap_end = image_.address_of("_heap_start", image_.address_of("_ebss", kRamBase));
    if (auto brk = image_.symbol_containing("heap_end")) {
        const std::uint32_t v = read32(brk->value);
        if (v > heap_end && v < estack) heap_end = v;
    }
    r["stack"] = {{"ram_bytes", ram_size_},
                  {"end_of_bss", hex32(image_.address_of("_ebss", kRamBase))},
                  {"heap_end", hex32(heap_end)},
                  {"lowest_sp", hex32(stats_.lowest_sp)},
                  {"bytes_used", estack - stats_.lowest_sp},
                  {"bytes_left", static_cast<std::int64_t>(stats_.lowest_sp) - static_cast<std::int64_t>(heap_end)}};

    json masked = {{"longest_ns", sim::to_ns(stats_.longest_masked)}};
    if (stats_.longest_masked) {
        masked["masked_at"] = where(stats_.masked_at);
        masked["unmasked_at"] = where(stats_.unmasked_at);
    }
    if (primask_) {
        masked["masked_now_since_ns"] = sim::to_ns(masked_since_);
        masked["masked_now_at"] = where(masked_pc_);
    }
    r["interrupts_masked"] = masked;

    json handlers = json::object();
    for (const auto &[exc, h] : stats_.handlers)
        handlers[exception_name(exc)] = {{"runs", h.runs}, {"longest_ns", sim::to_ns(h.longest)},
                                         {"total_ns", sim::to_ns(h.total)}};
    r["handlers"] = handlers;
    r["faults"] = {{"cfsr", hex32(cfsr_)}, {"hfsr", hex32(hfsr_)}, {"bfar", hex32(bfar_)}, {"last", last_fault_}};
    return r;
}

} // namespace vn::cortex
