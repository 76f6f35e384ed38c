// The NVIC and the system control block on the private peripheral bus,
// with the pending, enable, active and priority state the core consults.
// Host only.
#pragma once

#include <cstdint>
#include <vector>

#include "chip/scb.h"
#include "sim/core/sim_model.h"

namespace vn::sim {

// One entry of the vector table: its exception or line number as in
// IRQn_Type (exceptions negative) and its handler's name.
struct VectorName {
    int irqn;
    const char *handler;
};
// Every named entry of the vector table, in table order.
const std::vector<VectorName> &vector_names();

class Nvic : public Peripheral {
public:
    void reset() override;
    // Lines 0..63 (the part has 43); exceptions by negative number as in IRQn_Type.
    static constexpr int kLines = 64;

    explicit Nvic(Board &board);

    void set_pending(int irq);
    void clear_pending(int irq);
    bool pending(int irq) const;
    bool enabled(int irq) const;
    bool active(int irq) const;
    void set_active(int irq, bool on);
    // Exception entry and return as every core does them: the entry clears
    // the pending bit and sets the active one; the return clears the active
    // bit and pends the line again while its request is still high.
    void activate(int irq);
    void deactivate(int irq);
    // Group priority of a line (0 = highest) with the PRIGROUP split applied.
    int group_priority(int irq) const;
    std::uint8_t raw_priority(int irq) const;
    // The highest-priority pending and enabled line whose group priority
    // beats `exec_prio`; -1 if none.
    int best_takeable(int exec_prio) const;
    bool any_pending_enabled() const { return (pending_ & enabled_) != 0; }
    // A peripheral's interrupt request as a level: while high the line is
    // (re)pended, also right after its handler returns, as on the chip.
    void set_irq_level(int irq, bool high);
    bool irq_level(int irq) const;
    std::uint32_t prigroup() const { return (aircr_ & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos; }
    // The system control block's registers a core consults.
    std::uint32_t vtor() const { return vtor_; }
    std::uint32_t ccr() const { return ccr_; }
    std::uint32_t shcsr() const { return shcsr_; }

protected:
    std::uint32_t read_word(std::uint32_t offset) override;
    void write_word(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t peek_word(std::uint32_t offset) const override;

    std::uint32_t debug_word(std::uint32_t offset) const override { return reg(offset); }

private:
    std::uint32_t reg(std::uint32_t offset) const;
    void changed(); // something an interrupt decision depends on

    std::uint64_t enabled_ = 0, pending_ = 0, active_ = 0, level_ = 0;
    std::uint8_t ip_[kLines] = {};
    std::uint8_t shp_[12] = {};
    std::uint32_t aircr_ = SCB_AIRCR_VECTKEYSTAT;
    std::uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0;
};

} // namespace vn::sim
