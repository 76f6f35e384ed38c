// One rig for the tests that build a board without booting the firmware:
// the node's board with every model of the chip, as its description makes
// it, helpers that name interrupt lines by their IRQ number (reaching the
// NVIC through the chip layer, as the firmware does), time control, and a
// millisecond tick for the peripheral layer's time-outs.
#pragma once

#include <cstdint>

#include "sim/models/sim_adc.h"
#include "sim/models/sim_afio.h"
#include "sim/models/sim_bkp.h"
#include "sim/models/sim_can.h"
#include "sim/models/sim_flash.h"
#include "sim/models/sim_gpio.h"
#include "sim/models/sim_i2c.h"
#include "sim/board/sim_node_board.h"
#include "sim/models/sim_pwr.h"
#include "sim/models/sim_rcc.h"
#include "sim/models/sim_rtc.h"
#include "sim/models/sim_spi.h"
#include "sim/models/sim_tim.h"
#include "sim/models/sim_usart.h"
#include "vn_chip.h"

extern "C" void HAL_IncTick(void);

namespace vn::test {

using sim::Time;

class BoardRig {
public:
    explicit BoardRig(const sim::BoardDescription &description = {})
        : node(description), board(node.core()), chip(node.chip()),
          tick_(board.events(), [this] {
              board.nvic().set_pending(kTickLine);
              tick_.at(board.now() + sim::kMs);
          })
    {
        NVIC_SetPriorityGrouping(3); // four pre-emption bits, as HAL_Init sets them
    }
    BoardRig(const BoardRig &) = delete;
    BoardRig &operator=(const BoardRig &) = delete;

    sim::NodeBoard node;
    sim::Board &board;
    sim::Chip &chip;

    // ---- interrupt lines ----
    void enable_irq(IRQn_Type irq, std::uint32_t priority = 0)
    {
        NVIC_SetPriority(irq, priority);
        NVIC_EnableIRQ(irq);
    }
    void disable_irq(IRQn_Type irq) { NVIC_DisableIRQ(irq); }
    void pend_irq(IRQn_Type irq) { NVIC_SetPendingIRQ(irq); }
    bool irq_pending(IRQn_Type irq) const { return board.nvic().pending(irq); }
    bool irq_enabled(IRQn_Type irq) const { return board.nvic().enabled(irq); }
    bool irq_requested(IRQn_Type irq) const { return board.nvic().irq_level(irq); }
    int irq_priority(IRQn_Type irq) const { return board.nvic().group_priority(irq); }

    // ---- time ----
    // The core idles until then; interrupts are taken as they come.
    void run_until(Time t)
    {
        board.advance_to(board.now());
        board.advance_to(t);
    }
    void run_for(Time dt) { run_until(board.now() + dt); }

    // ---- the millisecond tick ----
    // An interrupt every millisecond whose handler calls HAL_IncTick, as the
    // firmware's TIM3 tick does, on a line of its own, so that the core wakes
    // from __WFI for it and tests are free to use the real lines.
    static constexpr IRQn_Type kTickLine = static_cast<IRQn_Type>(60);
    void start_tick()
    {
        board.host_core().set_vector(kTickLine, [] { HAL_IncTick(); });
        NVIC_EnableIRQ(kTickLine);
        if (!tick_.armed()) tick_.at(board.now() + sim::kMs);
    }
    void stop_tick() { tick_.cancel(); }

private:
    sim::Timer tick_;
};

// The rig with the GPIO ports (0..3 = A..D) and AFIO at hand.
struct GpioRig : BoardRig {
    sim::GpioModel *port[4] = {};
    sim::AfioModel *afio = nullptr;

    GpioRig()
    {
        for (int i = 0; i < 4; ++i) port[i] = chip.gpio[static_cast<std::size_t>(i)];
        afio = chip.afio;
    }
    int level(int p, int pin) const { return port[p]->shown_level(pin); }
};

} // namespace vn::test
