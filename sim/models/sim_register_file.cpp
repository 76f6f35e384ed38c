/*
 * Keeps a peripheral's register values in a map keyed by offset, seeded from a table of named
 * registers. Reads return the stored word, or 0 where nothing was stored. Bus writes to a table
 * register pass through its writable mask, after which a derived model can react in after_write().
 */
#include "sim/models/sim_register_file.h"

#include <stdexcept>

namespace vn::sim {

RegisterFileModel::RegisterFileModel(Board &board, std::string name, std::uint32_t base, std::vector<Reg> regs)
    : Peripheral(board, std::move(name), base, 0x400), regs_(std::move(regs))
{
    reset_registers();
}

void RegisterFileModel::reset_registers()
{
    for (const auto &r : regs_) values_[r.offset] = r.reset;
}

std::uint32_t &RegisterFileModel::slot(std::uint32_t offset) { return values_[offset]; }

std::uint32_t RegisterFileModel::reg_at(std::uint32_t offset) const
{
    auto it = values_.find(offset);
    return it == values_.end() ? 0u : it->second;
}

std::uint32_t RegisterFileModel::reg(const std::string &name) const
{
    for (const auto &r : regs_)
        if (name == r.name) return reg_at(r.offset);
    throw std::out_of_range(this->name() + " has no register " + name);
}

void RegisterFileModel::write_word(std::uint32_t offset, std::uint32_t value)
{
    const std::uint32_t old = reg_at(offset);
    ++writes_;
    for (const auto &r : regs_) {
        if (r.offset == offset) {
            // Bits outside the mask keep their old value: with writable 0xE7, writing 0xFF over 0
            // stores 0xE7.
            values_[offset] = (old & ~r.writable) | (value & r.writable);
            after_write(offset, old);
            return;
        }
    }
    values_[offset] = value; // beyond the named registers (mailboxes, filters): plain storage
}

nlohmann::json RegisterFileModel::snapshot() const
{
    nlohmann::json j = nlohmann::json::object();
    for (const auto &r : regs_) j[r.name] = reg_at(r.offset);
    return j;
}

void RegisterFileModel::report(nlohmann::json &report) const { report["unused_peripherals"][name()] = snapshot(); }

void RegisterFileModel::reset()
{
    // Clearing first also drops words stored outside the table, which reset_registers() would
    // leave behind. The write count carries on.
    values_.clear();
    reset_registers();
}

} // namespace vn::sim
