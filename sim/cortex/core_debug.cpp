// The emulated core under a debugger: breakpoints, watchpoints, single
// steps and stops, checked on the slow path of the instruction hook only
// while a debugger has something to look for, and the registers and memory
// as a debugger sees them.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

void ram_access_hook(uc_engine *, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void *user)
{
    static_cast<Core *>(user)->ram_access(static_cast<std::uint32_t>(addr), static_cast<unsigned>(size),
                                          type == UC_MEM_WRITE);
}

} // namespace

void Core::set_debugger(Debugger *d)
{
    debugger_ = d;
    if (d) {
        install_ram_hooks();
    } else {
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
    debug_active_ = true;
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
    Watch w{addr, len, kind, {}, false};
    if (overlaps(addr, len, kRamBase, ram_size_)) {
        if (addr < kRamBase || addr - kRamBase + len > ram_size_) return false;
        if (kind != WatchKind::Write && !ram_hooks_) return false;
        w.ram = true;
        if (kind == WatchKind::Write) w.last.assign(ram_ + (addr - kRamBase), ram_ + (addr - kRamBase) + len);
        else ++ram_watches_;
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
    if (it->ram && it->kind != WatchKind::Write) --ram_watches_;
    watches_.erase(it);
    return true;
}

void Core::clear_debug_points()
{
    breakpoints_.clear();
    watches_.clear();
    ram_watches_ = 0;
}

// RAM is mapped straight into the emulator. A debugger's coming installs
// hooks on its reads and writes once, before the run (unicorn 2.0.1 does not
// survive hooks added while it runs); they return at once unless a read or
// access watchpoint covers RAM. Without a debugger there are none, and the
// image runs at its full speed.
void Core::install_ram_hooks()
{
    if (ram_hooks_) return;
    uc_hook h;
    ram_hooks_ = uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(ram_access_hook),
                             this, kRamBase, kRamBase + ram_size_ - 1u) == UC_ERR_OK;
}

void Core::ram_access(std::uint32_t addr, unsigned size, bool write)
{
    if (ram_watches_) check_watch(addr, size, write);
}

// A write watchpoint on RAM compares its range with its last contents at
// every instruction boundary while a debugger looks, so a write is seen by
// what it changed (all a debugger reports of a write watchpoint).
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

// An access seen by the bus (peripheral registers) or by the RAM hooks: the
// core stops before the next instruction, after the access, as a DWT
// comparator stops the chip. A debugger steps on from there without the
// watchpoint, so a `continue` does not see the same access again.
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
    if (!debug_break_) {
        // An IT block with a stop inside: the emulator runs it as one piece,
        // so the core stops before the IT instruction and debug_start runs
        // the block to that stop.
        const std::uint32_t half = (addr - kFlashBase) / 2;
        const bool decoded_plain =
            half < flash_timing_.size() && flash_timing_[half].cycles && !flash_timing_[half].it_block;
        if (addr == started_at_ || decoded_plain) return false; // started here, or not an IT instruction
        unsigned left = 0;
        if (it_block_target(addr, 0, left) == 1u) return false;
        halt_emulation(Stop::Debug);
        return true;
    }
    halt_emulation(Stop::Debug);
    return true;
}

// Where a debugger stops inside the IT block at `addr` (1: nowhere). The
// block starts with the IT instruction at `addr`, or `addr` is inside one
// with `itstate` the IT state for it; `left` is then the block's
// instructions from `addr` on. A step stops at the next instruction; a
// breakpoint on an instruction of the block (or right after it) stops there
// whether its condition holds or not, as the FPB's do on the chip.
std::uint32_t Core::it_block_target(std::uint32_t addr, std::uint32_t itstate, unsigned &left)
{
    left = 0;
    if (breakpoints_.empty() && !stepping_) return 1u;
    std::uint16_t hw = 0;
    if (uc_mem_read(uc_, addr, &hw, 2) != UC_ERR_OK) return 1u;
    unsigned following; // instructions of the block after the one at addr
    if ((itstate & 0xFu) != 0) {
        left = it_count(itstate);
        following = left - 1;
    } else if (const unsigned n = thumb_timing(hw, 0, 2).it_block) { // an IT instruction
        following = n;
    } else {
        return 1u;
    }
    std::uint32_t a = addr + thumb_size(hw);
    for (unsigned i = 0; i <= following; ++i) { // the block's instructions after addr, then the one after the block
        if (stepping_ || std::find(breakpoints_.begin(), breakpoints_.end(), a) != breakpoints_.end()) return a;
        if (i == following || uc_mem_read(uc_, a, &hw, 2) != UC_ERR_OK) break;
        a += thumb_size(hw);
    }
    return 1u;
}

// Starts the emulator while a debugger looks. Inside an IT block, or at one
// with a stop inside, the emulator runs to that stop as to an exit: it ends
// its translation there with the IT state kept, where a hook's stop would
// only take effect after the block.
int Core::debug_start()
{
    started_at_ = pc_;
    const std::uint32_t xpsr = get_reg(UC_ARM_REG_XPSR);
    unsigned left = 0;
    const std::uint32_t target = it_block_target(pc_, ((xpsr >> 25) & 3u) | ((xpsr >> 8) & 0xFCu), left);
    it_left_ = left;
    std::size_t count = 0;
    uc_ctl_get_exits_cnt(uc_, &count);
    std::vector<std::uint64_t> exits(count);
    if (count) uc_ctl_get_exits(uc_, exits.data(), count);
    const std::uint64_t until = count ? exits[0] : 0;
    if (target == 1u) return uc_emu_start(uc_, pc_ | 1u, until, 0, 0);

    std::vector<std::uint64_t> with = exits;
    with.push_back(target);
    // The exits are looked at as code is translated: what was translated
    // over the block goes, before this run and after it.
    const std::uint64_t begin = std::min(pc_, target), end = std::uint64_t(target) + 4u;
    uc_ctl_set_exits(uc_, with.data(), with.size());
    uc_ctl_remove_cache(uc_, begin, end);
    const uc_err err = uc_emu_start(uc_, pc_ | 1u, until, 0, 0);
    uc_ctl_set_exits(uc_, exits.data(), exits.size());
    uc_ctl_remove_cache(uc_, begin, end);
    if (err == UC_ERR_OK && stop_ == Stop::None && !debug_break_ && (get_reg(UC_ARM_REG_PC) & ~1u) == target) {
        pending_event_ = DebugEvent{stepping_ ? DebugStop::Step : DebugStop::Breakpoint};
        debug_break_ = true;
        attention_ = true;
    }
    return err;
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
        return (get_reg(UC_ARM_REG_XPSR) & (kXpsrFlags | kXpsrIt)) | (thumb_ ? kXpsrThumb : 0u) |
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
