// The emulated core: memory map, the run loop around the emulator, and the
// instruction-by-instruction time accounting.
#include "sim/cortex/vn_cortex.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "chip/flash.h"
#include "chip/scb.h"
#include "sim/models/sim_flash.h"

namespace vn::cortex {

namespace {

constexpr std::uint32_t kFlashSize = sim::FlashModel::kArraySize;
constexpr std::uint32_t kPeriphBase = PERIPH_BASE, kPeriphSize = PERIPH_SIZE;
constexpr std::uint32_t kPpbBase = PPB_BASE, kPpbSize = PPB_SIZE;
constexpr std::uint32_t kSysMemBase = SYSMEM_BASE, kSysMemSize = SYSMEM_SIZE;
constexpr std::uint64_t kNoEnd = 0xFFFFFFFEu;                             // never an instruction address

Core &core_of(void *user) { return *static_cast<Core *>(user); }

void code_hook(uc_engine *, std::uint64_t addr, std::uint32_t size, void *user)
{
    core_of(user).on_instruction(static_cast<std::uint32_t>(addr), size);
}
void intr_hook(uc_engine *, std::uint32_t intno, void *user) { core_of(user).on_interrupt(intno); }
bool bad_access_hook(uc_engine *, uc_mem_type type, std::uint64_t addr, int size, std::int64_t value, void *user)
{
    core_of(user).note_bad_access(type, static_cast<std::uint32_t>(addr), static_cast<unsigned>(size),
                                  static_cast<std::uint32_t>(value));
    return false; // stop: the run loop takes the fault (or programs the flash)
}
std::uint64_t periph_read(uc_engine *, std::uint64_t off, unsigned size, void *user)
{
    return core_of(user).bus_read(kPeriphBase + static_cast<std::uint32_t>(off), size);
}
void periph_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user)
{
    core_of(user).bus_write(kPeriphBase + static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(value), size);
}
std::uint64_t ppb_read(uc_engine *, std::uint64_t off, unsigned size, void *user)
{
    return core_of(user).bus_read(kPpbBase + static_cast<std::uint32_t>(off), size);
}
void ppb_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user)
{
    core_of(user).bus_write(kPpbBase + static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(value), size);
}

// Bit-band aliases: each word of the alias is one bit of the region below.
constexpr std::uint32_t kPeriphBitBand = PERIPH_BB_BASE, kRamBitBand = SRAM_BB_BASE;
std::uint64_t periph_bit_read(uc_engine *, std::uint64_t off, unsigned, void *user)
{
    const std::uint32_t byte = kPeriphBase + static_cast<std::uint32_t>(off >> 5), bit = (off >> 2) & 7u;
    return (core_of(user).bus_read(byte & ~3u, 4) >> (8 * (byte & 3u) + bit)) & 1u;
}
void periph_bit_write(uc_engine *, std::uint64_t off, unsigned, std::uint64_t value, void *user)
{
    // A read-modify-write of the word that holds the bit, as one locked transfer on the chip.
    const std::uint32_t byte = kPeriphBase + static_cast<std::uint32_t>(off >> 5);
    const std::uint32_t mask = 1u << (8 * (byte & 3u) + ((off >> 2) & 7u));
    Core &c = core_of(user);
    const std::uint32_t word = c.bus_read(byte & ~3u, 4);
    c.bus_write(byte & ~3u, (value & 1u) ? (word | mask) : (word & ~mask), 4);
}
std::uint64_t ram_bit_read(uc_engine *, std::uint64_t off, unsigned, void *user)
{
    const auto *p = static_cast<const std::uint8_t *>(core_of(user).ram_pointer(Core::kRamBase + std::uint32_t(off >> 5), 1));
    return p ? (*p >> ((off >> 2) & 7u)) & 1u : 0u;
}
void ram_bit_write(uc_engine *, std::uint64_t off, unsigned, std::uint64_t value, void *user)
{
    auto *p = static_cast<std::uint8_t *>(core_of(user).ram_pointer(Core::kRamBase + std::uint32_t(off >> 5), 1));
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << ((off >> 2) & 7u));
    if (p) *p = static_cast<std::uint8_t>((value & 1u) ? (*p | mask) : (*p & ~mask));
}

std::string hex32(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

void check(uc_err err, const char *what)
{
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("emulated core: ") + what + ": " + uc_strerror(err));
}

} // namespace

void Core::CloseEmulator::operator()(uc_struct *uc) const { uc_close(uc); }
void Core::UnmapRam::operator()(std::uint8_t *p) const { munmap(p, size); }

Core::Core(sim::Board &board, sim::FlashModel &flash, ElfImage image, CoreOptions options)
    : board_(board), image_(std::move(image)), flash_(&flash)
{
    ram_size_ = options.ram_size;
    if (!ram_size_) {
        const std::uint32_t estack = image_.address_of("_estack", 0);
        if (estack <= kRamBase || estack > kRamBase + 0x10000u)
            throw std::runtime_error(image_.path() + ": no _estack in RAM to take the RAM size from");
        ram_size_ = estack - kRamBase;
    }
    if (ram_size_ % 1024 || ram_size_ > 0x10000u)
        throw std::runtime_error(image_.path() + ": RAM size must be whole kilobytes up to 64 KB");

    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    emulator_.reset(uc_);
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "CPU model");
    // One fixed exit address, set once: otherwise every start of the emulator
    // retranslates the code around its `until` address.
    std::uint64_t exits[] = {kNoEnd};
    check(uc_ctl_exits_enable(uc_), "exits");
    check(uc_ctl_set_exits(uc_, exits, 1), "exits");
    flash_timing_.assign(kFlashSize / 2, InsnTiming{0, 0, 0});
    loops_.cover(kFlashBase, kFlashSize);
    load_image();
    map_memory();
    board_.attach(*this); // last: nothing after it throws
}

Core::~Core() { board_.detach(*this); }

void Core::load_image()
{
    std::vector<std::uint8_t> bytes = flash_->image();
    for (const auto &seg : image_.segments()) {
        const std::uint64_t end = std::uint64_t(seg.addr) + seg.bytes.size();
        if (seg.addr < kFlashBase || end > std::uint64_t(kFlashBase) + kFlashSize) {
            char msg[120];
            std::snprintf(msg, sizeof msg, ": a loadable segment at 0x%08X (%zu bytes) lies outside the 64 KB flash",
                          seg.addr, seg.bytes.size());
            throw std::runtime_error(image_.path() + msg);
        }
        std::copy(seg.bytes.begin(), seg.bytes.end(), bytes.begin() + (seg.addr - kFlashBase));
    }
    flash_->load_image(bytes);
}

void Core::map_memory()
{
    auto *flash = const_cast<std::uint8_t *>(flash_->data());
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash), "map flash");
    check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash), "map the boot alias");

    void *ram = mmap(nullptr, ram_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ram == MAP_FAILED) throw std::runtime_error("emulated core: no memory for the SRAM");
    ram_ = static_cast<std::uint8_t *>(ram);
    ram_block_ = std::unique_ptr<std::uint8_t, UnmapRam>(ram_, UnmapRam{ram_size_});
    check(uc_mem_map_ptr(uc_, kRamBase, ram_size_, UC_PROT_ALL, ram_), "map SRAM");

    // System memory: the bootloader is not there (reads as erased); the flash
    // size register (KB) and a unique ID; then the option bytes, unprotected.
    sysmem_.assign(kSysMemSize, 0xFF);
    const std::uint16_t flash_kb = ram_size_ > 10 * 1024 ? 64 : 32;
    std::memcpy(&sysmem_[FLASHSIZE_BASE - kSysMemBase], &flash_kb, 2);
    const std::uint8_t uid[12] = {0x56, 0x4E, 0x4F, 0x44, 0x45, 0x2D, 0x53, 0x49, 0x4D, 0x00, 0x01, 0x03};
    std::memcpy(&sysmem_[UID_BASE - kSysMemBase], uid, sizeof uid);
    const std::uint8_t option_bytes[16] = {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                           0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    std::memcpy(&sysmem_[OB_BASE - kSysMemBase], option_bytes, sizeof option_bytes);
    check(uc_mem_map_ptr(uc_, kSysMemBase, kSysMemSize, UC_PROT_READ | UC_PROT_EXEC, sysmem_.data()), "map system memory");

    check(uc_mmio_map(uc_, kPeriphBase, kPeriphSize, periph_read, this, periph_write, this), "map peripherals");
    check(uc_mmio_map(uc_, kPpbBase, kPpbSize, ppb_read, this, ppb_write, this), "map the private peripheral bus");
    check(uc_mmio_map(uc_, kPeriphBitBand, kPeriphSize * 32, periph_bit_read, this, periph_bit_write, this),
          "map the peripheral bit-band alias");
    check(uc_mmio_map(uc_, kRamBitBand, ram_size_ * 32, ram_bit_read, this, ram_bit_write, this),
          "map the SRAM bit-band alias");

    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(code_hook), this, 1, 0), "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(intr_hook), this, 1, 0), "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(bad_access_hook), this, 1, 0),
          "memory fault hook");
}

// ---------------------------------------------------------------- registers and memory
void Core::set_reg(int r, std::uint32_t value) { uc_reg_write(uc_, r, &value); }

std::uint32_t Core::get_reg(int r) const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
}

std::uint32_t Core::reg(unsigned n) const
{
    if (n <= 12) return get_reg(UC_ARM_REG_R0 + static_cast<int>(n));
    if (n == 13) return get_reg(UC_ARM_REG_SP);
    if (n == 14) return get_reg(UC_ARM_REG_LR);
    return n == 15 ? get_reg(UC_ARM_REG_PC) : 0;
}
std::uint32_t Core::xpsr() const { return get_reg(UC_ARM_REG_XPSR); }

void *Core::ram_pointer(std::uint32_t addr, std::size_t n)
{
    if (addr < kRamBase || addr - kRamBase > ram_size_ || n > ram_size_ - (addr - kRamBase)) return nullptr;
    return ram_ + (addr - kRamBase);
}

void *Core::variable(const std::string &name, std::size_t size)
{
    auto sym = image_.symbol(name);
    if (!sym || (sym->size && sym->size < size)) return nullptr;
    return ram_pointer(sym->value, size);
}

bool Core::read(std::uint32_t addr, void *out, std::size_t n) const
{
    // Only memory: a peripheral read here would have the peripheral's side effects.
    const std::uint64_t end = std::uint64_t(addr) + n;
    if (end > kPeriphBase && addr < std::uint64_t(kPeriphBase) + kPeriphSize) return false;
    if (end > kPpbBase) return false;
    return uc_mem_read(uc_, addr, out, n) == UC_ERR_OK;
}

sim::Blocked Core::blocked() const
{
    if (!primask_ && execution_priority() > 0) return sim::Blocked::No;
    if (!exc_stack_.empty() && (exc_stack_.back().prio < 0 || sim::is_fault_exception(exc_stack_.back().exc - 16)))
        return sim::Blocked::InFaultHandler;
    return primask_ ? sim::Blocked::Masked : sim::Blocked::TopPriority;
}

std::uint32_t Core::read32(std::uint32_t addr) const
{
    std::uint32_t v = 0;
    return read(addr, &v, 4) ? v : 0;
}

bool Core::write32(std::uint32_t addr, std::uint32_t value)
{
    void *p = ram_pointer(addr, 4);
    if (!p) return false;
    std::memcpy(p, &value, 4);
    return true;
}

// ---------------------------------------------------------------- time
sim::Time Core::now() const { return board_.now() + pending_cycles_ * period_; }

void Core::hand_over()
{
    const std::uint64_t cycles = pending_cycles_;
    pending_cycles_ = 0;
    board_.spend_cycles(cycles); // events due by then fire; the runner's hooks run
    refresh();
}

void Core::refresh()
{
    const std::uint32_t hclk = board_.clocks().hclk ? board_.clocks().hclk : 8'000'000;
    if (hclk != hclk_) {
        hclk_ = hclk;
        period_ = sim::period_of(hclk);
    }
    budget_ = budget_from(board_.now(), board_.events().next_time());
}

// FLASH_ACR: the wait states and the prefetch buffer (after every write to
// the flash interface, and at reset).
void Core::flash_settings()
{
    ws_ = flash_->latency();
    const bool prefetch = (flash_->read(offsetof(FLASH_TypeDef, ACR), 4) & FLASH_ACR_PRFTBE) != 0;
    refill_ = 1 + ws_;
    seq_ws_ = prefetch ? 0 : ws_;
}

const InsnTiming &Core::decode(std::uint32_t addr, std::uint32_t size)
{
    const std::uint32_t off = addr - kFlashBase;
    InsnTiming *slot = off < kFlashSize ? &flash_timing_[off / 2] : &elsewhere_;
    std::uint16_t hw[2] = {0, 0};
    uc_mem_read(uc_, addr, hw, size == 4 ? 4 : 2);
    *slot = thumb_timing(hw[0], hw[1], size);
    return *slot;
}

// Every instruction, before it executes. The common case is a few
// additions; anything else goes through slow_path.
void Core::on_instruction(std::uint32_t addr, std::uint32_t size)
{
    bool skipped = false; // a polling loop ran up to this head: the emulator runs the rest
    for (;;) {
        if (addr != next_pc_) pending_cycles_ += refill_; // non-sequential fetch: pipeline refill
        if (seq_ws_ && (addr >> 3) != fetch_line_) {
            pending_cycles_ += seq_ws_;
            fetch_line_ = addr >> 3;
        }
        if (it_left_) {
            --it_left_; // never stop inside an IT block: its state lives in the translation
        } else if (attention_ || pending_cycles_ >= budget_) {
            if (slow_path(addr)) return; // stopped before this instruction
        }
        // A branch back, or the head of a loop known to poll a free-running counter.
        if (skipped || !(addr < cur_pc_ || loops_.is_head(addr))) break;
        const Skip skip = skip_loop(addr);
        if (skip == Skip::None) break;
        if (skip == Skip::Jumped) return;
        // Arrived at the head again, as from the branch back: its fetch and look once more.
        skipped = true;
    }
    const std::uint32_t off = addr - kFlashBase;
    const InsnTiming &t = off < kFlashSize && flash_timing_[off / 2].cycles ? flash_timing_[off / 2] : decode(addr, size);
    if (t.flags & kSleep) {
        cur_pc_ = addr;
        cur_size_ = size;
        halt_emulation(Stop::Sleep);
        return;
    }
    pending_cycles_ += t.cycles;
    ++stats_.instructions;
    cur_pc_ = addr;
    cur_size_ = size;
    next_pc_ = addr + size;
    if (t.flags) {
        if (t.flags & kLiteralLoad) pending_cycles_ += ws_;
        deferred_ |= t.flags & (kWatchMask | kWatchSp);
        if (deferred_) attention_ = true;
    }
    if (t.it_block) it_left_ = t.it_block;
}

bool Core::slow_path(std::uint32_t addr)
{
    if (stop_ != Stop::None) {
        // Stopped from another hook (an exception return, SVC): the emulator
        // only notices at the end of its block, so stop before this instruction.
        uc_emu_stop(uc_);
        return true;
    }
    attention_ = false;
    settle_deferred();
    if (pending_cycles_ >= budget_) hand_over();
    if (debug_active_ && debug_check(addr)) return true;
    if (stop_requested_) {
        halt_emulation(Stop::Requested);
        return true;
    }
    if (board_.nvic().best_takeable(running_priority()) >= 0) {
        halt_emulation(Stop::Interrupt);
        return true;
    }
    return false;
}

// Looks at what the instructions since the last slow path changed.
void Core::settle_deferred()
{
    if (!deferred_) return;
    if (deferred_ & kWatchSp) stats_.lowest_sp = std::min(stats_.lowest_sp, get_reg(UC_ARM_REG_SP));
    if (deferred_ & kWatchMask) {
        const bool masked = get_reg(UC_ARM_REG_PRIMASK) != 0;
        if (masked != primask_) primask_changed(masked);
        basepri_ = get_reg(UC_ARM_REG_BASEPRI) & 0xF0u;
        faultmask_ = get_reg(UC_ARM_REG_FAULTMASK) != 0;
    }
    deferred_ = 0;
}

// The priority an exception must beat to be taken: the running handler's,
// raised by PRIMASK (to 0), FAULTMASK (to -1) and BASEPRI.
int Core::running_priority() const
{
    int prio = execution_priority();
    if (faultmask_) return std::min(prio, -1);
    if (primask_) prio = std::min(prio, 0);
    if (basepri_) {
        const unsigned shift = std::max<unsigned>(board_.nvic().prigroup() + 1, 4);
        prio = std::min(prio, static_cast<int>(basepri_ >> shift));
    }
    return prio;
}

void Core::primask_changed(bool masked)
{
    const sim::Time t = now();
    primask_ = masked;
    board_.processor_changed();
    if (masked) {
        masked_since_ = t;
        masked_pc_ = cur_pc_;
    } else if (t - masked_since_ > stats_.longest_masked) {
        stats_.longest_masked = t - masked_since_;
        stats_.masked_at = masked_pc_;
        stats_.unmasked_at = cur_pc_;
    }
}

void Core::halt_emulation(Stop why)
{
    stop_ = why;
    attention_ = true;
    uc_emu_stop(uc_);
}

void Core::stop()
{
    stop_requested_ = true;
    attention_ = true;
    board_.wake();
}

// ---------------------------------------------------------------- peripherals
std::uint32_t Core::bus_read(std::uint32_t addr, unsigned size)
{
    board_.spend_cycles(pending_cycles_);
    pending_cycles_ = 0;
    std::uint32_t v;
    if (addr >= kFaultRegsBegin && addr < kFaultRegsEnd) {
        board_.spend_cycles(board_.options().access_cycles);
        v = fault_register(addr, size);
    } else {
        v = board_.bus_read(addr, size);
    }
    if (!watches_.empty()) check_watch(addr, size, false);
    refresh();
    attention_ = true; // the access may have changed what is pending
    return v;
}

void Core::bus_write(std::uint32_t addr, std::uint32_t value, unsigned size)
{
    board_.spend_cycles(pending_cycles_);
    pending_cycles_ = 0;
    if (addr >= kFaultRegsBegin && addr < kFaultRegsEnd) {
        board_.spend_cycles(board_.options().access_cycles);
        write_fault_register(addr, value, size);
    } else {
        board_.bus_write(addr, value, size);
    }
    if (!watches_.empty()) check_watch(addr, size, true);
    if (addr - flash_->base() < flash_->size()) flash_settings();
    refresh();
    attention_ = true;
}

void Core::note_bad_access(int type, std::uint32_t addr, unsigned size, std::uint32_t value)
{
    bad_ = {type, addr, size, value};
    has_bad_ = true;
}

// ---------------------------------------------------------------- running
// Power-on and the board's reset alike. SRAM keeps what it holds, as it
// does over a reset on the chip (its contents are undefined there, and the
// image's start-up zeroes .bss and copies .data anyway); the run's figures
// go on.
void Core::reset()
{
    const std::uint32_t sp = read32(0), pc = read32(4);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_BASEPRI, 0);
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
    set_reg(UC_ARM_REG_XPSR, (pc & 1u) ? kXpsrThumb : 0u);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    pc_ = pc & ~1u;
    thumb_ = (pc & 1u) != 0; // EPSR.T from the vector: clear, the first instruction faults
    if (!thumb_) arm_state_what_ = "reset vector " + hex32(pc) + " without the Thumb bit (the core has no ARM state)";
    next_pc_ = pc_;
    stats_.lowest_sp = sp;
    primask_ = false;
    faultmask_ = false;
    basepri_ = 0;
    exc_stack_.clear();
    cfsr_ = hfsr_ = bfar_ = 0;
    last_fault_.clear();
    stop_ = Stop::None;
    it_left_ = 0;
    deferred_ = 0;
    just_returned_ = false;
    has_bad_ = false;
    attention_ = true;
    board_.processor_changed();
    flash_settings();
    refresh();
}

void Core::run()
{
    stop_requested_ = false;
    for (;;) {
        if (pending_cycles_ >= budget_) hand_over();
        if (stop_requested_) {
            stop_requested_ = false;
            return;
        }
        if (debug_break_) enter_debugger();
        take_interrupt();
        if (!thumb_) {
            arm_state_fault();
            continue;
        }
        stop_ = Stop::None;
        it_left_ = 0;
        has_bad_ = false;
        attention_ = true; // the first instruction looks at what changed meanwhile
        const uc_err err =
            debug_active_ ? static_cast<uc_err>(debug_start()) : uc_emu_start(uc_, pc_ | 1u, kNoEnd, 0, 0);
        pc_ = get_reg(UC_ARM_REG_PC) & ~1u;
        settle_deferred();
        after_stop(err);
        next_pc_ = pc_;
    }
}

void Core::after_stop(int err)
{
    switch (err) {
    case UC_ERR_OK: break;
    case UC_ERR_WRITE_PROT:
        if (has_bad_) return store_into_flash();
        break;
    case UC_ERR_INSN_INVALID:
        // An interworking branch (BX, BLX, a load into PC) to an even
        // address leaves the emulator in ARM state, where it finds no
        // instruction; the chip faults on the state itself.
        if (!(get_reg(UC_ARM_REG_XPSR) & kXpsrThumb))
            return raise_fault(6, SCB_CFSR_INVSTATE,
                               "branch to ARM state at " + hex32(pc_) + " (bit 0 of the target address clear)", pc_,
                               false, 0);
        return raise_fault(6, SCB_CFSR_UNDEFINSTR, "undefined instruction", pc_, false, 0);
    default:
        if (has_bad_) return access_fault(bad_);
        raise_fault(3, 0, std::string("emulator stopped: ") + uc_strerror(static_cast<uc_err>(err)), pc_, false, 0);
        return;
    }
    switch (stop_) {
    case Stop::Sleep:
        pc_ = cur_pc_ + cur_size_;
        set_reg(UC_ARM_REG_PC, pc_ | 1u);
        sleep();
        break;
    case Stop::Svc:
        // SVC is synchronous: if its priority does not beat the running one, it escalates.
        if (board_.nvic().group_priority(11 - 16) >= running_priority())
            raise_fault(3, 0, "SVC at a priority that cannot pre-empt the running code", pc_, false, 0);
        else
            enter_exception(11, pc_);
        break;
    case Stop::Breakpoint: raise_fault(3, 0, "breakpoint instruction with no debugger attached", pc_, false, 0); break;
    case Stop::UsageFault: raise_fault(6, usage_bits_, usage_what_, pc_, false, 0); break;
    default: break; // interrupts are taken at the top of the loop
    }
}

// WFI: the board sleeps to the next event (and paces real time); the core
// wakes when a line is pending and enabled, whether PRIMASK lets it in or not.
void Core::sleep()
{
    hand_over();
    if (!stop_requested_) board_.sleep();
    refresh();
}

// A store into the flash array: on the chip the flash interface takes it.
void Core::store_into_flash()
{
    std::uint32_t addr = bad_.addr;
    if (addr < kFlashSize) addr += kFlashBase; // the boot alias
    if (bad_.size != 2 || addr - kFlashBase >= kFlashSize) { // the flash interface takes half-words only
        BadAccess b = bad_;
        b.type = UC_MEM_WRITE_UNMAPPED;
        return access_fault(b);
    }
    hand_over();
    flash_->store16(addr, static_cast<std::uint16_t>(bad_.value));
    loops_.clear(); // the code they were read from may have changed
    refresh();
    pc_ = cur_pc_ + cur_size_;
    set_reg(UC_ARM_REG_PC, pc_ | 1u);
}

} // namespace vn::cortex
