/* STM32F103 chip layer: register block types, peripheral instances, IRQ
 * numbers and the register bits the peripheral layer, the firmware and the
 * simulated board's models use, one header per peripheral under chip/.
 * Addresses and bit positions are those of the STM32F1 reference manual
 * (RM0008). How a register is reached (a volatile word on the chip, a proxy
 * into the simulated board on the host) is the backend's business
 * (vn_chip_backend.h, chosen by include path). */
#ifndef VN_CHIP_H
#define VN_CHIP_H

#include "chip/irq.h"
#include "chip/memory_map.h"
#include "chip/rcc.h"
#include "chip/flash.h"
#include "chip/pwr.h"
#include "chip/bkp.h"
#include "chip/rtc.h"
#include "chip/gpio.h"
#include "chip/tim.h"
#include "chip/usart.h"
#include "chip/adc.h"
#include "chip/can.h"
#include "chip/i2c.h"
#include "chip/spi.h"
#include "chip/scb.h"

#endif
