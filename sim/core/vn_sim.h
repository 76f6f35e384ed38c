// The simulated board's core, in one include: virtual time, events and
// timers, models and register blocks, the NVIC, the processor interface
// with the host build's core, and the Board. The chip's
// peripheral models live in sim/models, devices outside the chip in
// sim/devices, the assembly of a whole board from its description
// in sim/board. Host only.
#pragma once

#include "sim/core/sim_board.h"
#include "sim/core/sim_events.h"
#include "sim/core/sim_host_core.h"
#include "sim/core/sim_model.h"
#include "sim/core/sim_nvic.h"
#include "sim/core/sim_time.h"
