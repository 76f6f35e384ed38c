// A register block that accepts and records the configuration written to
// it, with per-register reset values and writable bits: the base of the
// models of peripherals the node sets up and never uses (ADC1, CAN1, I2C1,
// SPI1). Host only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/core/sim_board.h"

namespace vn::sim {

class RegisterFileModel : public Peripheral {
public:
    struct Reg {
        const char *name;
        std::uint32_t offset;
        std::uint32_t reset;
        std::uint32_t writable; // bits software may change
    };
    RegisterFileModel(Board &board, std::string name, std::uint32_t base, std::vector<Reg> regs);

    // Current value of a named register (throws std::out_of_range for unknown names).
    std::uint32_t reg(const std::string &name) const;
    std::uint32_t reg_at(std::uint32_t offset) const;
    std::uint32_t write_count() const { return writes_; }
    // Every named register and its value.
    nlohmann::json snapshot() const;
    void report(nlohmann::json &report) const override;
    void reset() override;

protected:
    std::uint32_t read_word(std::uint32_t offset) override { return reg_at(offset); }
    std::uint32_t peek_word(std::uint32_t offset) const override { return reg_at(offset); }
    void write_word(std::uint32_t offset, std::uint32_t value) override;
    // Hook after a write of a known register has been stored.
    virtual void after_write(std::uint32_t offset, std::uint32_t old_value) { (void)offset, (void)old_value; }
    std::uint32_t &slot(std::uint32_t offset);
    void reset_registers();

private:
    std::vector<Reg> regs_;
    std::map<std::uint32_t, std::uint32_t> values_; // known registers and anything else written
    std::uint32_t writes_ = 0;
};

// The register table of a chip-layer block type: name and offset from its layout.
#define VN_SIM_REG(type, reg, reset, writable) {#reg, static_cast<std::uint32_t>(offsetof(type, reg)), reset, writable}

} // namespace vn::sim
