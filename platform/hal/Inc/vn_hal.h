/* The node's peripheral layer: the platform operations the firmware relies
 * on, implemented once at register level over the chip layer (vn_chip.h)
 * and shared by the chip build and the simulated board. One header per
 * peripheral under hal/; this one gathers them all. */
#ifndef VN_HAL_H
#define VN_HAL_H

#include "hal/common.h"
#include "hal/core.h"
#include "hal/nvic.h"
#include "hal/rcc.h"
#include "hal/gpio.h"
#include "hal/tim.h"
#include "hal/uart.h"
#include "hal/rtc.h"
#include "hal/flash.h"
#include "hal/unused_periph.h"

#endif
