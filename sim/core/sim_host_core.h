// The host build's processor: the firmware compiled for this machine runs
// as ordinary code, and the core stands in for what the chip's core does
// around it. It keeps PRIMASK, the stack of active exceptions (with their
// group priorities) and the vector table, and at a delivery point takes the
// interrupts the NVIC model offers by calling the handler from the table,
// nesting by priority as the chip does. The firmware's intrinsics
// (__disable_irq, __WFI, ...) land here. Host only.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/core/sim_processor.h"
#include "vn_chip_backend.h"

namespace vn::sim {

class Board;

class HostCore final : public Processor {
public:
    using Handler = void (*)();
    using Entry = int (*)();

    explicit HostCore(Board &board);

    // ---- the vectors ----
    // Handler per IRQ number (0..), the core's exceptions by negative number.
    void set_vector(int irqn, Handler h);
    // Every entry of a table ending in a null handler (the firmware's own).
    void set_vectors(const vn_sim_vector *table);
    // What run() calls: the firmware's main, as the reset handler reaches it.
    void set_entry(Entry main) { entry_ = main; }

    // ---- the firmware's intrinsics ----
    void set_primask(bool masked); // CPSID / CPSIE: one cycle; unmasked, what is pending is taken
    std::uint32_t read_primask();  // one cycle
    void nop();                    // one cycle
    void wfi();                    // sleeps on the board until a line is pending

    // ---- Processor ----
    void reset() override;
    void run() override;
    void stop() override {} // the firmware's own code runs: nothing to stop it at
    bool primask() const override { return primask_; }
    int execution_priority() const override { return prio_stack_.empty() ? 256 : prio_stack_.back(); }
    bool in_handler() const override { return !exc_stack_.empty(); }
    void take_interrupts() override;
    bool interrupt_due() const override;
    Blocked blocked() const override;

private:
    void enter(int irqn);
    Handler vector(int irqn) const;

    Board &board_;
    bool primask_ = false;
    std::vector<int> exc_stack_;  // active exceptions by IRQ number, innermost last
    std::vector<int> prio_stack_; // their group priorities
    std::vector<Handler> vectors_; // index irqn + 16
    Entry entry_ = nullptr;
};

} // namespace vn::sim
