#include "sim/core/sim_nvic.h"

#include <algorithm>
#include <iterator>
#include <cstddef>

#include "sim/core/sim_board.h"

namespace vn::sim {

namespace {
// Register offsets within the system control space, from the chip layer's layouts.
constexpr std::uint32_t kNvic = NVIC_BASE - SCS_BASE;
constexpr std::uint32_t kScb = SCB_BASE - SCS_BASE;
constexpr std::uint32_t kIser = kNvic + offsetof(NVIC_Type, ISER);
constexpr std::uint32_t kIcer = kNvic + offsetof(NVIC_Type, ICER);
constexpr std::uint32_t kIspr = kNvic + offsetof(NVIC_Type, ISPR);
constexpr std::uint32_t kIcpr = kNvic + offsetof(NVIC_Type, ICPR);
constexpr std::uint32_t kIabr = kNvic + offsetof(NVIC_Type, IABR);
constexpr std::uint32_t kIp = kNvic + offsetof(NVIC_Type, IP);
constexpr std::uint32_t kCpuid = kScb + offsetof(SCB_Type, CPUID);
constexpr std::uint32_t kIcsr = kScb + offsetof(SCB_Type, ICSR);
constexpr std::uint32_t kVtor = kScb + offsetof(SCB_Type, VTOR);
constexpr std::uint32_t kAircr = kScb + offsetof(SCB_Type, AIRCR);
constexpr std::uint32_t kScr = kScb + offsetof(SCB_Type, SCR);
constexpr std::uint32_t kCcr = kScb + offsetof(SCB_Type, CCR);
constexpr std::uint32_t kShp = kScb + offsetof(SCB_Type, SHP);
constexpr std::uint32_t kShcsr = kScb + offsetof(SCB_Type, SHCSR);
constexpr std::uint32_t kCpuidCortexM3r1p1 = 0x411FC231u;

std::uint32_t half(std::uint64_t v, std::uint32_t index) { return index < 2 ? static_cast<std::uint32_t>(v >> (32 * index)) : 0u; }
std::uint64_t widen(std::uint32_t v, std::uint32_t index) { return index < 2 ? std::uint64_t{v} << (32 * index) : 0u; }
bool in(std::uint32_t off, std::uint32_t base, std::uint32_t bytes) { return off >= base && off < base + bytes; }
} // namespace

Nvic::Nvic(Board &board) : Peripheral(board, "NVIC", SCS_BASE, SCS_SIZE) {}

void Nvic::changed() { board_.interrupts_changed(); }

std::uint32_t Nvic::reg(std::uint32_t off) const
{
    // Offsets arrive word-aligned, so the four bytes from i stay inside the array; the lowest line
    // number lands in the lowest byte.
    if (in(off, kIp, kLines)) {
        const std::size_t i = off - kIp;
        return std::uint32_t(ip_[i]) | std::uint32_t(ip_[i + 1]) << 8 | std::uint32_t(ip_[i + 2]) << 16 |
               std::uint32_t(ip_[i + 3]) << 24;
    }
    if (in(off, kShp, sizeof shp_)) {
        const std::size_t i = off - kShp;
        return std::uint32_t(shp_[i]) | std::uint32_t(shp_[i + 1]) << 8 | std::uint32_t(shp_[i + 2]) << 16 |
               std::uint32_t(shp_[i + 3]) << 24;
    }
    if (in(off, kIser, 32) || in(off, kIcer, 32)) return half(enabled_, (off & 0x1Fu) / 4);
    if (in(off, kIspr, 32) || in(off, kIcpr, 32)) return half(pending_, (off & 0x1Fu) / 4);
    if (in(off, kIabr, 32)) return half(active_, (off & 0x1Fu) / 4);
    switch (off) {
    case kCpuid: return kCpuidCortexM3r1p1;
    case kIcsr: return 0;
    case kVtor: return vtor_;
    case kAircr: return SCB_AIRCR_VECTKEYSTAT | (aircr_ & SCB_AIRCR_PRIGROUP_Msk);
    case kScr: return scr_;
    case kCcr: return ccr_;
    case kShcsr: return shcsr_;
    default: return 0;
    }
}

std::uint32_t Nvic::read_word(std::uint32_t off) { return reg(off); }

// Without the 0, a byte store to ICER would merge with the enabled lines read back and disable
// those in the other three lanes too.
std::uint32_t Nvic::peek_word(std::uint32_t off) const
{
    // The set/clear registers act on the ones written: a narrow store leaves the other lanes 0.
    if (in(off, kIser, 32) || in(off, kIcer, 32) || in(off, kIspr, 32) || in(off, kIcpr, 32)) return 0;
    return reg(off);
}

void Nvic::write_word(std::uint32_t off, std::uint32_t value)
{
    if (in(off, kIp, kLines)) {
        // Only the upper four bits of a priority byte are kept, so writing 0xFF reads back as
        // 0xF0.
        for (std::size_t i = 0; i < 4; ++i) ip_[off - kIp + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xF0u);
        changed();
        return;
    }
    if (in(off, kShp, sizeof shp_)) {
        for (std::size_t i = 0; i < 4; ++i) shp_[off - kShp + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xF0u);
        changed();
        return;
    }
    const std::uint64_t bits = widen(value, (off & 0x1Fu) / 4);
    if (in(off, kIser, 32)) enabled_ |= bits;
    else if (in(off, kIcer, 32)) enabled_ &= ~bits;
    else if (in(off, kIspr, 32)) pending_ |= bits;
    else if (in(off, kIcpr, 32)) pending_ &= ~bits | level_; // a line still requested stays pending
    else if (off == kVtor) vtor_ = value & SCB_VTOR_TBLOFF_Msk;
    else if (off == kAircr) {
        // Without the key in the upper half-word the write leaves the priority grouping as it was.
        if ((value & SCB_AIRCR_VECTKEY_Msk) == SCB_AIRCR_VECTKEY)
            aircr_ = (aircr_ & ~SCB_AIRCR_PRIGROUP_Msk) | (value & SCB_AIRCR_PRIGROUP_Msk);
    } else if (off == kScr) scr_ = value;
    else if (off == kCcr) ccr_ = value;
    else if (off == kShcsr) shcsr_ = value;
    else return;
    changed();
}

void Nvic::set_pending(int irq)
{
    if (irq < 0 || irq >= kLines) return;
    pending_ |= std::uint64_t{1} << irq;
    changed();
}
void Nvic::clear_pending(int irq)
{
    if (irq >= 0 && irq < kLines) pending_ &= ~(std::uint64_t{1} << irq);
}
bool Nvic::pending(int irq) const { return irq >= 0 && irq < kLines && ((pending_ >> irq) & 1u); }
bool Nvic::enabled(int irq) const { return irq >= 0 && irq < kLines && ((enabled_ >> irq) & 1u); }
bool Nvic::active(int irq) const { return irq >= 0 && irq < kLines && ((active_ >> irq) & 1u); }
void Nvic::set_active(int irq, bool on)
{
    if (irq < 0 || irq >= kLines) return;
    if (on) active_ |= std::uint64_t{1} << irq;
    else active_ &= ~(std::uint64_t{1} << irq);
}
// Clearing the pending bit at entry lets a set_pending() made while the handler runs count as a
// new request.
void Nvic::activate(int irq)
{
    clear_pending(irq);
    set_active(irq, true);
}
void Nvic::deactivate(int irq)
{
    set_active(irq, false);
    if (irq_level(irq)) set_pending(irq);
}
std::uint8_t Nvic::raw_priority(int irq) const
{
    if (irq >= 0 && irq < kLines) return ip_[irq];
    // Exceptions -12 to -1 map to bytes 0 to 11, so -5 reads shp_[7].
    if (irq >= -12 && irq <= -1) return shp_[irq + 12];
    return 0;
}
int Nvic::group_priority(int irq) const
{
    if (irq == NonMaskableInt_IRQn) return -2;
    if (irq == HardFault_IRQn) return -1;
    // The shift drops the subpriority and the unimplemented low bits. With four priority bits,
    // PRIGROUP 3 shifts by 4 and 0xA0 becomes 10; PRIGROUP 5 shifts by 6 and it becomes 2.
    const unsigned shift = std::max<unsigned>(prigroup() + 1, 8 - NVIC_PRIO_BITS);
    return raw_priority(irq) >> shift;
}
int Nvic::best_takeable(int exec_prio) const
{
    std::uint64_t ready = pending_ & enabled_;
    int best = -100, best_prio = exec_prio;
    for (int irq = 0; ready; ++irq, ready >>= 1) {
        if (!(ready & 1u)) continue;
        const int p = group_priority(irq);
        if (p < best_prio) {
            best_prio = p;
            best = irq;
        }
    }
    return best;
}
void Nvic::set_irq_level(int irq, bool high)
{
    if (irq < 0 || irq >= kLines) return;
    const std::uint64_t bit = std::uint64_t{1} << irq;
    if (high) {
        // Repeating a high level that is already pending changes nothing, so the board is not
        // notified again.
        if ((level_ & bit) && (pending_ & bit)) return;
        level_ |= bit;
        // While the handler is active the request is only remembered in level_; deactivate() pends
        // it if it is still high at the return.
        if (!(active_ & bit)) {
            pending_ |= bit;
            changed();
        }
    } else {
        // Lowering the request leaves a pending bit already latched, so that interrupt can still
        // be taken.
        level_ &= ~bit;
    }
}
bool Nvic::irq_level(int irq) const { return irq >= 0 && irq < kLines && ((level_ >> irq) & 1u); }

const std::vector<VectorName> &vector_names()
{
#define VN_VECTOR(n, name) {n, #name},
#define VN_RESERVED()
    // Reserved slots expand to nothing, so a position in this list is not a vector index; use irqn
    // instead.
    static const std::vector<VectorName> names = {
#include "vn_vectors.def"
    };
#undef VN_VECTOR
#undef VN_RESERVED
    return names;
}

void Nvic::reset()
{
    // The request lines (level_) belong to the peripherals, which lower them in their own reset.
    enabled_ = pending_ = active_ = 0;
    std::fill(std::begin(ip_), std::end(ip_), std::uint8_t{0});
    std::fill(std::begin(shp_), std::end(shp_), std::uint8_t{0});
    aircr_ = SCB_AIRCR_VECTKEYSTAT;
    vtor_ = scr_ = ccr_ = shcsr_ = 0;
    changed();
}

} // namespace vn::sim
