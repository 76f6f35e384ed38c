// Peripherals the node sets up and leaves idle: ADC1, CAN1, I2C1, SPI1.
// Each records the configuration written to it and shows the few status
// bits the set-up waits for; none converts, transmits or receives.
#include "sim_clock_memory.h"

#include <stdexcept>

namespace vn::sim {

// ---------------------------------------------------------------- register file
RegisterFileModel::RegisterFileModel(Board &board, std::string name, std::uint32_t base, std::vector<Reg> regs)
    : Peripheral(board, std::move(name), base, 0x400), regs_(std::move(regs))
{
    reset_registers();
}

// Restores the named registers only; values stored at other offsets survive a reset.
void RegisterFileModel::reset_registers()
{
    for (const auto &r : regs_) values_[r.offset] = r.reset;
}

// Direct access that bypasses the writable mask, which is how after_write() changes bits the
// firmware cannot. An offset not seen before is created as 0.
std::uint32_t &RegisterFileModel::slot(std::uint32_t offset)
{
    return values_[offset];
}

// Looks up without inserting, so reading an untouched offset gives 0 and leaves the map as it was.
std::uint32_t RegisterFileModel::reg_at(std::uint32_t offset) const
{
    auto it = values_.find(offset);
    return it == values_.end() ? 0u : it->second;
}

// Meant for named registers only: an unknown name throws, while an unknown offset in reg_at()
// reads 0.
std::uint32_t RegisterFileModel::reg(const std::string &name) const
{
    for (const auto &r : regs_)
        if (name == r.name) return reg_at(r.offset);
    throw std::out_of_range(this->name() + " has no register " + name);
}

std::uint32_t RegisterFileModel::read(std::uint32_t offset, unsigned size)
{
    return cm_lane_read(reg_at(offset & ~3u), offset, size);
}

// Merges the written bytes into the old word, lets only the writable bits through, then calls
// after_write() with the old value so a model can react. The hook also runs for a register with no
// writable bits, though its value has not changed.
void RegisterFileModel::write(std::uint32_t offset, std::uint32_t value, unsigned size)
{
    const std::uint32_t off = offset & ~3u;
    const std::uint32_t old = reg_at(off);
    const std::uint32_t merged = cm_lane_merge(old, offset, value, size);
    // Counts writes to unnamed offsets and read-only registers too.
    ++writes_;
    for (const auto &r : regs_) {
        if (r.offset == off) {
            // With the writable mask 0xE7 and an old value of 0, writing 0xFF stores 0xE7.
            values_[off] = (old & ~r.writable) | (merged & r.writable);
            after_write(off, old);
            return;
        }
    }
    values_[off] = merged; // beyond the named registers (mailboxes, filters): plain storage
}

// Covers the named registers only, not the plain storage beyond them.
nlohmann::json RegisterFileModel::snapshot() const
{
    nlohmann::json j = nlohmann::json::object();
    for (const auto &r : regs_) j[r.name] = reg_at(r.offset);
    return j;
}

// ---------------------------------------------------------------- ADC1
AdcModel::AdcModel(Board &board)
    : RegisterFileModel(board, "ADC1", kBase,
                        {{"SR", 0x00, 0, 0x1F},          {"CR1", 0x04, 0, 0x00CFFFFF},
                         {"CR2", 0x08, 0, 0x00FFF90F},   {"SMPR1", 0x0C, 0, 0x00FFFFFF},
                         {"SMPR2", 0x10, 0, 0x3FFFFFFF}, {"JOFR1", 0x14, 0, 0xFFF},
                         {"JOFR2", 0x18, 0, 0xFFF},      {"JOFR3", 0x1C, 0, 0xFFF},
                         {"JOFR4", 0x20, 0, 0xFFF},      {"HTR", 0x24, 0xFFF, 0xFFF},
                         {"LTR", 0x28, 0, 0xFFF},        {"SQR1", 0x2C, 0, 0x00FFFFFF},
                         {"SQR2", 0x30, 0, 0x3FFFFFFF},  {"SQR3", 0x34, 0, 0x3FFFFFFF},
                         {"JSQR", 0x38, 0, 0x003FFFFF},  {"JDR1", 0x3C, 0, 0},
                         {"JDR2", 0x40, 0, 0},           {"JDR3", 0x44, 0, 0},
                         {"JDR4", 0x48, 0, 0},           {"DR", 0x4C, 0, 0}})
{
}

void AdcModel::after_write(std::uint32_t offset, std::uint32_t old_value)
{
    if (offset == 0x00) {
        // The new value is already stored, and the AND with the old one keeps a written 1 from
        // setting a flag. With 0x12 set, writing 0x10 clears 0x02 and keeps 0x10.
        slot(0x00) &= old_value; // status flags clear by writing 0
    } else if (offset == 0x08) {
        // Calibration and its reset finish at once; no conversion is started.
        slot(0x08) &= ~((1u << 2) | (1u << 3) | (1u << 21) | (1u << 22));
    }
}

// ---------------------------------------------------------------- CAN1
namespace {
constexpr std::uint32_t kCanMcr = 0x00, kCanMsr = 0x04, kCanBtr = 0x1C;
constexpr std::uint32_t kInrq = 1u << 0, kSleep = 1u << 1, kMcrReset = 1u << 15;
constexpr std::uint32_t kInak = 1u << 0, kSlak = 1u << 1;
} // namespace

// The reset values agree with each other: MCR has SLEEP set and MSR has SLAK set, so the
// controller starts asleep. MSR has no writable bits and changes only through after_write() or a
// reset.
CanModel::CanModel(Board &board)
    : RegisterFileModel(board, "CAN1", kBase,
                        {{"MCR", kCanMcr, 0x00010002, 0x000180FF},
                         {"MSR", kCanMsr, 0x00000C02, 0},
                         {"TSR", 0x08, 0x1C000000, 0},
                         {"RF0R", 0x0C, 0, 0},
                         {"RF1R", 0x10, 0, 0},
                         {"IER", 0x14, 0, 0x00038F7F},
                         {"ESR", 0x18, 0, 0x70},
                         {"BTR", kCanBtr, 0x01230000, 0xC37F03FF}})
{
}

// The firmware must set INRQ in MCR before it writes the bit timing. A BTR write outside that mode
// returns before the base class sees it, so it is not counted either.
void CanModel::write(std::uint32_t offset, std::uint32_t value, unsigned size)
{
    // The bit timing can only be written in initialisation mode.
    if ((offset & ~3u) == kCanBtr && !in_init_mode()) return;
    RegisterFileModel::write(offset, value, size);
}

void CanModel::after_write(std::uint32_t offset, std::uint32_t old_value)
{
    (void)old_value;
    if (offset != kCanMcr) return;
    // The other bits of this write are lost, since the reset values replace them. The bit timing
    // goes back to its reset value too and has to be set again.
    if (slot(kCanMcr) & kMcrReset) {
        reset_registers(); // master reset, back to sleep mode
        return;
    }
    // Initialisation and sleep are acknowledged at once: the bus is idle
    // (recessive), so nothing delays the change of mode.
    const std::uint32_t mcr = slot(kCanMcr);
    // Both acknowledge bits are cleared first, so at most one is set afterwards and a write with
    // neither request leaves both modes.
    std::uint32_t msr = slot(kCanMsr) & ~(kInak | kSlak);
    // Initialisation takes precedence over sleep: MCR 0x00010003 gives INAK alone, turning the
    // reset MSR 0xC02 into 0xC01.
    if (mcr & kInrq) msr |= kInak;
    else if (mcr & kSleep) msr |= kSlak;
    slot(kCanMsr) = msr;
}

// ---------------------------------------------------------------- I2C1
I2cModel::I2cModel(Board &board)
    : RegisterFileModel(board, "I2C1", kBase,
                        {{"CR1", 0x00, 0, 0xBFFB},
                         {"CR2", 0x04, 0, 0x1F3F},
                         {"OAR1", 0x08, 0, 0xC3FF},
                         {"OAR2", 0x0C, 0, 0xFF},
                         {"DR", 0x10, 0, 0xFF},
                         {"SR1", 0x14, 0, 0},
                         {"SR2", 0x18, 0, 0},
                         {"CCR", 0x1C, 0, 0xCFFF},
                         {"TRISE", 0x20, 0x0002, 0x3F}})
{
}

// Setting SWRST wipes the configuration, so firmware has to program the other registers after it
// has cleared the bit.
void I2cModel::after_write(std::uint32_t offset, std::uint32_t old_value)
{
    (void)old_value;
    constexpr std::uint32_t kSwrst = 1u << 15;
    // Held in reset while SWRST is set.
    if (offset == 0x00 && (slot(0x00) & kSwrst)) {
        // The reset also clears CR1, so SWRST is put back afterwards. Other bits written along
        // with it are dropped: 0x8001 leaves 0x8000, and the bit stays until the firmware clears
        // it.
        reset_registers();
        slot(0x00) = kSwrst;
    }
}

// ---------------------------------------------------------------- SPI1
SpiModel::SpiModel(Board &board)
    : RegisterFileModel(board, "SPI1", kBase,
                        {{"CR1", 0x00, 0, 0xFFFF},
                         {"CR2", 0x04, 0, 0xE7},
                         {"SR", 0x08, 0x0002, 0},
                         {"DR", 0x0C, 0, 0xFFFF},
                         {"CRCPR", 0x10, 0x0007, 0xFFFF},
                         {"RXCRCR", 0x14, 0, 0},
                         {"TXCRCR", 0x18, 0, 0},
                         {"I2SCFGR", 0x1C, 0, 0x0FBF},
                         {"I2SPR", 0x20, 0x0002, 0x03FF}})
{
}

} // namespace vn::sim
