#include "sim/models/sim_flash.h"

#include <sys/mman.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "chip/flash.h"
#include "sim/core/sim_state.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace vn::sim {

namespace {
constexpr std::uint32_t kACR = offsetof(FLASH_TypeDef, ACR), kKEYR = offsetof(FLASH_TypeDef, KEYR),
                        kSR = offsetof(FLASH_TypeDef, SR), kCR = offsetof(FLASH_TypeDef, CR),
                        kAR = offsetof(FLASH_TypeDef, AR), kOBR = offsetof(FLASH_TypeDef, OBR),
                        kWRPR = offsetof(FLASH_TypeDef, WRPR);
constexpr std::uint32_t kPg = FLASH_CR_PG, kPer = FLASH_CR_PER, kMer = FLASH_CR_MER, kStrt = FLASH_CR_STRT,
                        kLock = FLASH_CR_LOCK;
constexpr std::uint32_t kBsy = FLASH_SR_BSY, kPgerr = FLASH_SR_PGERR, kWrprterr = FLASH_SR_WRPRTERR,
                        kEop = FLASH_SR_EOP;
constexpr std::uint32_t kCrBits = kPg | kPer | kMer | (1u << 4) /* OPTPG */ | (1u << 5) /* OPTER */ | kLock |
                                  (1u << 9) /* OPTWRE */ | (1u << 10) /* ERRIE */ | (1u << 12) /* EOPIE */;
FlashModel *g_flash = nullptr; // the one array mapped at 0x08000000
struct sigaction g_previous_segv;

// A plain store of the firmware into the array (no programming sequence)
// faults, as it does on the chip: the host's memory protection catches it,
// and the board halts naming the fault and the address. Any other fault goes
// on to whoever handled it before.
void on_segv(int sig, siginfo_t *info, void *context)
{
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (g_flash && addr >= FlashModel::kArrayBase && addr < FlashModel::kArrayBase + FlashModel::kArraySize) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "bus fault: store into the flash array at 0x%08lX",
                      static_cast<unsigned long>(addr));
        g_flash->board().halt(reason);
    }
    if (g_previous_segv.sa_flags & SA_SIGINFO) {
        g_previous_segv.sa_sigaction(sig, info, context);
    } else if (g_previous_segv.sa_handler != SIG_IGN && g_previous_segv.sa_handler != SIG_DFL) {
        g_previous_segv.sa_handler(sig);
    } else {
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

void *array_address() { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(FlashModel::kArrayBase)); }

std::string to_hex(const std::uint8_t *p, std::size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = kDigits[p[i] >> 4];
        s[2 * i + 1] = kDigits[p[i] & 0xF];
    }
    return s;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

FlashModel::FlashModel(Board &board)
    : Peripheral(board, "FLASH", FLASH_R_BASE, 0x400), cr_(kLock), op_timer_(board.events(), [this] { finish(); })
{
    void *p = mmap(array_address(), kArraySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
    if (p == MAP_FAILED) {
        const int err = errno;
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      "the simulated flash cannot be mapped at 0x%08X (%s); is another board alive in this process?",
                      kArrayBase, std::strerror(err));
        throw std::runtime_error(msg);
    }
    if (p != array_address()) {
        // A kernel without MAP_FIXED_NOREPLACE took the address as a hint only.
        munmap(p, kArraySize);
        throw std::runtime_error("the simulated flash cannot be mapped at 0x08000000: the address range is in use");
    }
    mem_ = static_cast<std::uint8_t *>(p);
    std::memset(mem_, 0xFF, kArraySize);
    set_writable(false);
    g_flash = this;
    struct sigaction sa {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous_segv);
}

FlashModel::~FlashModel()
{
    if (g_flash == this) {
        g_flash = nullptr;
        sigaction(SIGSEGV, &g_previous_segv, nullptr);
    }
    if (mem_) munmap(mem_, kArraySize);
}

// The firmware sees the array read-only: a plain store into it faults, as it
// does on the chip. The model opens it for its own writes.
void FlashModel::set_writable(bool on) const
{
    mprotect(mem_, kArraySize, on ? (PROT_READ | PROT_WRITE) : PROT_READ);
}

bool FlashModel::locked() const { return (cr_ & kLock) != 0; }

std::uint32_t FlashModel::peek_word(std::uint32_t offset) const
{
    switch (offset) {
    case kACR: return (acr_ & ~0x20u) | ((acr_ & 0x10u) << 1); // PRFTBS follows PRFTBE
    case kSR: return sr_ | (busy_ ? kBsy : 0u);
    case kCR: return cr_;
    case kAR: return ar_;
    case kOBR: return obr_;
    case kWRPR: return wrpr_;
    default: return 0; // KEYR, OPTKEYR are write-only
    }
}

void FlashModel::write_word(std::uint32_t offset, std::uint32_t value)
{
    switch (offset) {
    case kACR: acr_ = value & 0x1Fu; break;
    case kKEYR:
        if (!locked() || key_fault_) break;
        if (key_stage_ == 0 && value == FLASH_KEY1) {
            key_stage_ = 1;
        } else if (key_stage_ == 1 && value == FLASH_KEY2) {
            key_stage_ = 0;
            cr_ &= ~kLock;
        } else {
            // A wrong key locks the interface until the next reset.
            key_stage_ = 0;
            key_fault_ = true;
        }
        break;
    case kSR: sr_ &= ~(value & (kPgerr | kWrprterr | kEop)); break; // write 1 to clear
    case kCR: write_cr(value); break;
    case kAR:
        if (!busy_) ar_ = value;
        break;
    default: break;
    }
}

void FlashModel::write_cr(std::uint32_t v)
{
    if (locked()) return; // nothing changes until the keys have been given
    const std::uint32_t old = cr_;
    const bool start = (v & kStrt) && !(old & kStrt);
    // STRT is set only by starting an erase and cleared by the hardware at its end.
    cr_ = (v & kCrBits) | (old & kStrt);
    if (!start || busy_) return;

    if (cr_ & kMer) {
        op_ = kMer;
    } else if (cr_ & kPer) {
        if (ar_ < kArrayBase || ar_ >= kArrayBase + kArraySize) return; // nothing to erase there
        if (page_protected((ar_ - kArrayBase) / kPageSize)) {
            sr_ |= kWrprterr;
            return;
        }
        op_ = kPer;
        op_addr_ = ar_;
    } else {
        return;
    }
    cr_ |= kStrt;
    busy_ = true;
    op_timer_.at(board_.now() + (op_ == kMer ? kMassEraseTime : kPageEraseTime));
}

void FlashModel::finish()
{
    if (op_ == kMer || op_ == kPer) {
        set_writable(true);
        if (op_ == kMer) {
            std::memset(mem_, 0xFF, kArraySize);
        } else {
            const std::uint32_t page = (op_addr_ - kArrayBase) / kPageSize;
            std::memset(mem_ + page * kPageSize, 0xFF, kPageSize);
        }
        set_writable(false);
        cr_ &= ~kStrt;
    }
    op_ = 0;
    busy_ = false;
    sr_ |= kEop;
}

bool FlashModel::page_protected(std::uint32_t page) const
{
    // One WRPR bit guards four 1 KB pages; a cleared bit protects them.
    const std::uint32_t bit = page / 4;
    return bit < 32 && !((wrpr_ >> bit) & 1u);
}

void FlashModel::store16(std::uint32_t addr, std::uint16_t value)
{
    board_.spend_cycles(board_.options().access_cycles);
    // The core stalls on a store while the interface is busy.
    while (busy_) board_.spend_cycles(1);

    if (addr < kArrayBase || addr > kArrayBase + kArraySize - 2 || (addr & 1u)) {
        board_.halt("bus fault: half-word store outside the flash array");
    }
    if (locked() || !(cr_ & kPg)) {
        ++stray_stores_;
        return;
    }
    const std::uint32_t off = addr - kArrayBase;
    ar_ = addr;
    if (page_protected(off / kPageSize)) {
        sr_ |= kWrprterr;
        return;
    }
    std::uint16_t old = 0;
    std::memcpy(&old, mem_ + off, 2);
    // Only an erased location takes a value; 0x0000 may be written over anything.
    if (old != 0xFFFFu && value != 0) {
        sr_ |= kPgerr;
        return;
    }
    set_writable(true);
    std::memcpy(mem_ + off, &value, 2); // little-endian, as on the chip
    set_writable(false);
    busy_ = true;
    op_ = kPg;
    op_timer_.at(board_.now() + kProgramTime);
}

std::uint16_t FlashModel::half_word(std::uint32_t addr) const
{
    if (addr < kArrayBase || addr + 2 > kArrayBase + kArraySize) return 0;
    std::uint16_t v = 0;
    std::memcpy(&v, mem_ + (addr - kArrayBase), 2);
    return v;
}

std::vector<std::uint8_t> FlashModel::image() const
{
    return std::vector<std::uint8_t>(mem_, mem_ + kArraySize);
}

void FlashModel::load_image(const std::vector<std::uint8_t> &bytes)
{
    set_writable(true);
    std::memset(mem_, 0xFF, kArraySize);
    std::memcpy(mem_, bytes.data(), std::min<std::size_t>(bytes.size(), kArraySize));
    set_writable(false);
}

void FlashModel::save(nlohmann::json &state) const
{
    nlohmann::json pages = nlohmann::json::object();
    for (std::uint32_t p = 0; p < kPages; ++p) {
        const std::uint8_t *page = mem_ + p * kPageSize;
        bool erased = true;
        for (std::uint32_t i = 0; i < kPageSize && erased; ++i) erased = page[i] == 0xFF;
        if (!erased) pages[std::to_string(p)] = to_hex(page, kPageSize);
    }
    state["flash"] = nlohmann::json{{"size", kArraySize}, {"page_size", kPageSize}, {"pages", pages}};
}

void FlashModel::load(const nlohmann::json &state)
{
    if (!state.contains("flash")) return;
    const auto &f = state::object(state, "flash", "");
    if (state::u32(f, "size", "flash") != kArraySize || state::u32(f, "page_size", "flash") != kPageSize)
        state::fail("flash", "size or page size does not match the 64 KB array of 1 KB pages");
    const auto &pages = state::object(f, "pages", "flash");
    std::vector<std::uint8_t> bytes(kArraySize, 0xFF);
    for (const auto &[key, value] : pages.items()) {
        const std::string name = "flash.pages." + key;
        std::size_t used = 0;
        unsigned long page = kPages;
        try {
            page = std::stoul(key, &used);
        } catch (const std::exception &) {
            used = 0;
        }
        if (used == 0 || used != key.size() || page >= kPages)
            state::fail(name, "expected a page number from 0 to " + std::to_string(kPages - 1));
        if (!value.is_string() || value.get<std::string>().size() != 2 * kPageSize)
            state::fail(name, "expected " + std::to_string(2 * kPageSize) + " hex digits");
        const std::string &hex = value.get_ref<const std::string &>();
        for (std::uint32_t i = 0; i < kPageSize; ++i) {
            const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) state::fail(name, "bad hex digit");
            bytes[page * kPageSize + i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
    }
    load_image(bytes);
}

void FlashModel::reset()
{
    // The array keeps what it holds; an erase or programming under way is
    // cut short (the words it had not reached keep their old contents).
    op_timer_.cancel();
    op_ = 0;
    busy_ = false;
    acr_ = 0x30u;
    sr_ = 0;
    cr_ = kLock;
    ar_ = 0;
    key_stage_ = 0;
    key_fault_ = false;
}

} // namespace vn::sim

// The core's half-word store into the flash array (chip backend).
extern "C" void vn_sim_flash_store16(uint32_t addr, uint16_t value)
{
    using vn::sim::Board;
    Board *board = Board::current();
    if (!board || !vn::sim::g_flash) {
        std::fprintf(stderr, "valvenode-sim: firmware stored into flash with no board attached\n");
        std::_Exit(4);
    }
    vn::sim::g_flash->store16(addr, value);
}
