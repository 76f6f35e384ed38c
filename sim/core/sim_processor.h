// The processor of the simulated board, as the board sees it. Two cores
// implement it: the host build's (sim_host_core.h: the firmware compiled for
// this machine, its handlers called directly) and the emulated Cortex-M3
// running the shipped image (sim/cortex). Each owns what a core owns:
// PRIMASK, the stack of active exceptions and the vector table. The board
// owns time, events, the bus, the clocks and the traces; it asks its
// processor at a delivery point to take what interrupts it takes there, and
// watches it for a halt. Host only.
#pragma once

#include <string>

#include "chip/irq.h"

namespace vn::sim {

// Why a core can be interrupted by nothing at all: the state the board's
// halt watch looks for (held for the halt window, it ends the run).
enum class Blocked {
    No,
    Masked,          // PRIMASK set
    TopPriority,     // in a handler of the highest configurable priority
    InFaultHandler,  // in a fault handler (or above: NMI, a locked-up core)
};

class Processor {
public:
    virtual ~Processor() = default;

    // ---- run control ----
    // Power-on reset: PRIMASK clear, no exception active, the start from the
    // reset vector. Called before run(), with the board at its reset values.
    virtual void reset() = 0;
    // Runs the firmware from where it stands. Returns when stop() was asked
    // for (where the core can stop) or the firmware's main returns; otherwise
    // the run ends where the board ends it (the runner's finish or a halt).
    virtual void run() = 0;
    // Asks run() to return at the next point where the core can stop: an
    // instruction boundary on the emulated core. The host build's core runs
    // the firmware's own code and cannot stop in the middle of it.
    virtual void stop() = 0;

    // ---- state ----
    virtual bool primask() const = 0;
    // Group priority of the running code (256 in thread mode), PRIMASK aside.
    virtual int execution_priority() const = 0;
    virtual bool in_handler() const = 0;

    // ---- who takes interrupts ----
    // At a delivery point, after the board ran the events due: take what
    // can be taken now. The host core calls the handlers here; an emulated
    // core takes them at its own instruction boundaries and does nothing.
    virtual void take_interrupts() = 0;
    // Whether the next delivery point must take the slow path for this core
    // (an interrupt it takes there has become takeable).
    virtual bool interrupt_due() const = 0;

    // ---- the halt watch ----
    virtual Blocked blocked() const = 0;
    // What the halt line names when the core stops in a fault handler (the
    // fault and its address); empty for the plain wording.
    virtual std::string fault_description() const { return {}; }
};

// A configurable fault or the hard fault, by IRQ number (negative for the
// core's own exceptions, as in IRQn_Type).
inline bool is_fault_exception(int irqn) { return irqn >= HardFault_IRQn && irqn <= UsageFault_IRQn; }

} // namespace vn::sim
