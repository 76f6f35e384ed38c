// The emulated core under a debugger: breakpoints, watchpoints, single
// steps and stops, checked on the slow path of the instruction hook only
// while a debugger has something to look for, and the registers and memory
// as a debugger sees them.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "chip/scb.h"
#include "sim/cortex/vn_cortex.h"
#include "sim/models/sim_flash.h"

namespace vn::cortex {

namespace {

constexpr std::uint32_t kRegPc = 15, kRegXpsr = 16, kRegMsp = 17, kRegPsp = 18, kRegPrimask = 19, kRegBasepri = 20,
                        kRegFaultmask = 21, kRegControl = 22;

bool overlaps(std::uint32_t a, std::uint32_t alen, std::uint32_t b, std::uint32_t blen)
{
    return std::uint64_t(a) < std::uint64_t(b) + blen && std::uint64_t(b) < std::uint64_t(a) + alen;
}

} // namespace

void Core::set_debugger(Debugger *d)
{
    debugger_ = d;
    if (!d) {
        clear_debug_points();
        stepping_ = false;
        debug_break_ = false;
        debug_active_ = false;
    }
}

void Core::request_debug_stop()
{
    if (debug_break_) return;
    pending_event_ = DebugEvent{};
    debug_break_ = true;
    debug_active_ = true;
    attention_ = true;
    board_.wake();
}

void Core::resume(bool step)
{
    stepping_ = step;
    step_entered_ = false;
    step_from_ = stats_.instructions;
}

bool Core::add_breakpoint(std::uint32_t addr)
{
    addr &= ~1u;
    if (std::find(breakpoints_.begin(), breakpoints_.end(), addr) == breakpoints_.end()) breakpoints_.push_back(addr);
    return true;
}

bool Core::remove_breakpoint(std::uint32_t addr)
{
    addr &= ~1u;
    auto it = std::find(breakpoints_.begin(), breakpoints_.end(), addr);
    if (it == breakpoints_.end()) return false;
    breakpoints_.erase(it);
    return true;
}

bool Core::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind)
{
    if (len == 0 || len > 0x1000u) return false;
    Watch w{addr, len, kind, {}};
    if (overlaps(addr, len, kRamBase, ram_size_)) {
        if (kind != WatchKind::Write || addr < kRamBase || addr - kRamBase + len > ram_size_) return false;
        w.last.assign(ram_ + (addr - kRamBase), ram_ + (addr - kRamBase) + len);
    }
    watches_.push_back(std::move(w));
    debug_active_ = true;
    return true;
}

bool Core::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind)
{
    auto it = std::find_if(watches_.begin(), watches_.end(),
                           [&](const Watch &w) { return w.addr == addr && w.len == len && w.kind == kind; });
    if (it == watches_.end()) return false;
    watches_.erase(it);
    return true;
}

void Core::clear_debug_points()
{
    breakpoints_.clear();
    watches_.clear();
}

// RAM is mapped straight into the emulator, out of the hooks' sight; a
// watched range of it is compared with its last contents at every
// instruction boundary while a debugger looks, so a write is seen by what it
// changed (all a debugger reports of a write watchpoint). Reads of RAM are
// not seen: read and access watchpoints are for the peripheral registers,
// whose every access goes through the bus.
bool Core::ram_watch_hit()
{
    for (Watch &w : watches_) {
        if (w.last.empty() || std::memcmp(w.last.data(), ram_ + (w.addr - kRamBase), w.len) == 0) continue;
        std::memcpy(w.last.data(), ram_ + (w.addr - kRamBase), w.len);
        pending_event_ = DebugEvent{DebugStop::Watch, w.kind, w.addr};
        return true;
    }
    return false;
}

void Core::check_watch(std::uint32_t addr, unsigned size, bool write)
{
    if (debug_break_) return; // the first hit is the one reported
    for (const Watch &w : watches_) {
        if (!w.last.empty() || !overlaps(addr, size, w.addr, w.len)) continue;
        if (w.kind == WatchKind::Write && !write) continue;
        if (w.kind == WatchKind::Read && write) continue;
        pending_event_ = DebugEvent{DebugStop::Watch, w.kind, w.addr};
        debug_break_ = true;
        debug_active_ = true;
        attention_ = true; // stops before the next instruction
        return;
    }
}

// The slow path of an instruction while a debugger looks: true stops the
// core before the instruction at `addr`.
bool Core::debug_check(std::uint32_t addr)
{
    attention_ = true; // every instruction comes here while a debugger looks
    const bool first = resumed_;
    resumed_ = false;
    if (!debug_break_ && !watches_.empty() && ram_watch_hit()) debug_break_ = true;
    if (!debug_break_) {
        if (stepping_ && (stats_.instructions > step_from_ || step_entered_)) {
            pending_event_ = DebugEvent{DebugStop::Step};
            debug_break_ = true;
        } else if (!(first && addr == resume_pc_) &&
                   std::find(breakpoints_.begin(), breakpoints_.end(), addr) != breakpoints_.end()) {
            pending_event_ = DebugEvent{DebugStop::Breakpoint};
            debug_break_ = true;
        }
    }
    if (!debug_break_) return false;
    halt_emulation(Stop::Debug);
    return true;
}

// At an instruction boundary, outside the emulator: the debugger holds the
// core, and with it the board's time, until it resumes.
void Core::enter_debugger()
{
    debug_break_ = false;
    stepping_ = false;
    const DebugEvent event = pending_event_;
    pending_event_ = DebugEvent{};
    if (debugger_) debugger_->stopped(event);
    debug_active_ = debugger_ && (!breakpoints_.empty() || !watches_.empty() || stepping_ || debug_break_);
    resumed_ = true;
    resume_pc_ = pc_;
    next_pc_ = pc_;
    attention_ = true;
}

// ---------------------------------------------------------------- registers
std::uint32_t Core::debug_register(unsigned n) const
{
    if (n < kRegPc) return reg(n);
    switch (n) {
    case kRegPc: return pc_;
    case kRegXpsr:
        return (get_reg(UC_ARM_REG_XPSR) & kXpsrFlags) | (thumb_ ? kXpsrThumb : 0u) |
               static_cast<std::uint32_t>(current_exception());
    case kRegMsp: return get_reg(UC_ARM_REG_SP); // the core runs on the main stack only
    case kRegPsp: return 0;
    case kRegPrimask: return primask_ ? 1u : 0u;
    case kRegBasepri: return basepri_;
    case kRegFaultmask: return faultmask_ ? 1u : 0u;
    case kRegControl: return 0;
    default: return 0;
    }
}

bool Core::set_debug_register(unsigned n, std::uint32_t v)
{
    if (n <= 12) {
        set_reg(UC_ARM_REG_R0 + static_cast<int>(n), v);
        return true;
    }
    switch (n) {
    case 13:
    case kRegMsp: set_reg(UC_ARM_REG_SP, v & ~3u); return true;
    case 14: set_reg(UC_ARM_REG_LR, v); return true;
    case kRegPc:
        pc_ = v & ~1u;
        set_reg(UC_ARM_REG_PC, pc_ | 1u);
        return true;
    case kRegXpsr: // the flags only: the exception number and the state are the core's
        set_reg(UC_ARM_REG_XPSR, (get_reg(UC_ARM_REG_XPSR) & ~kXpsrFlags) | (v & kXpsrFlags));
        return true;
    // The masks are what the emulator holds (the core reads them back from
    // it after the instructions that change them): a value it does not take is refused.
    case kRegPrimask:
        set_reg(UC_ARM_REG_PRIMASK, v & 1u);
        if (get_reg(UC_ARM_REG_PRIMASK) != (v & 1u)) return false;
        if (((v & 1u) != 0) != primask_) primask_changed((v & 1u) != 0);
        return true;
    case kRegBasepri:
        set_reg(UC_ARM_REG_BASEPRI, v & 0xF0u);
        if ((get_reg(UC_ARM_REG_BASEPRI) & 0xF0u) != (v & 0xF0u)) return false;
        basepri_ = v & 0xF0u;
        return true;
    case kRegFaultmask:
        set_reg(UC_ARM_REG_FAULTMASK, v & 1u);
        if (get_reg(UC_ARM_REG_FAULTMASK) != (v & 1u)) return false;
        faultmask_ = (v & 1u) != 0;
        return true;
    case kRegPsp:
    case kRegControl: return v == 0; // no process stack, no unprivileged mode
    default: return false;
    }
}

// ---------------------------------------------------------------- memory
bool Core::debug_read(std::uint32_t addr, std::uint8_t *out, std::size_t n) const
{
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
        if (a - PERIPH_BASE < PERIPH_SIZE || a - PPB_BASE < PPB_SIZE) {
            std::uint32_t word = 0;
            const std::uint32_t aligned = a & ~3u;
            if (aligned >= kFaultRegsBegin && aligned < kFaultRegsEnd) {
                word = fault_register(aligned, 4);
            } else {
                const sim::Peripheral *p = board_.find(aligned);
                if (!p) return false;
                word = p->peek(aligned - p->base(), 4);
            }
            out[i] = static_cast<std::uint8_t>(word >> (8 * (a & 3u)));
            continue;
        }
        if (!read(a, &out[i], 1)) return false;
    }
    return true;
}

bool Core::debug_write(std::uint32_t addr, const std::uint8_t *data, std::size_t n)
{
    if (n == 0) return true;
    const std::uint64_t end = std::uint64_t(addr) + n;
    if (addr >= kRamBase && end <= std::uint64_t(kRamBase) + ram_size_) {
        std::memcpy(ram_ + (addr - kRamBase), data, n);
        return true;
    }
    const bool periph = addr - PERIPH_BASE < PERIPH_SIZE && end <= std::uint64_t(PERIPH_BASE) + PERIPH_SIZE;
    const bool scs = addr - SCS_BASE < SCS_SIZE && end <= std::uint64_t(SCS_BASE) + SCS_SIZE &&
                     !(end > kFaultRegsBegin && addr < kFaultRegsEnd);
    if (periph || scs) {
        // A register written as the core would write it: a whole aligned word or half-word at once.
        if ((n == 4 || n == 2) && (addr % n) == 0) {
            std::uint32_t v = 0;
            std::memcpy(&v, data, n);
            board_.bus_write(addr, v, static_cast<unsigned>(n));
        } else {
            for (std::size_t i = 0; i < n; ++i) board_.bus_write(addr + std::uint32_t(i), data[i], 1);
        }
        return true;
    }
    return false; // the flash (only its controller programs it), system memory, the fault registers, nothing mapped
}

} // namespace vn::cortex
