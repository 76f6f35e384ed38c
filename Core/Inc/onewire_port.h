/* 1-Wire pin and microsecond port: the only code that touches the bus pin.
 * It switches the pin between driving (push-pull output, 2 MHz) and
 * listening (input with the pull-up), sets and reads its level, and waits
 * microseconds on the free-running TIM1 counter. Registers are used
 * directly: these operations run inside the timed bit slots.
 *
 * As built the bus is PA15: pin_pos (the pin's field in CRH), the pull-up
 * bit (ODR bit 15) and OneWire_t.DataPin (0x8000) all name pin 15 and must
 * be changed together.
 *
 * Delivered on its own as the object module pintiming. */
#ifndef ONEWIRE_PORT_H
#define ONEWIRE_PORT_H

#include <stdint.h>
#include "onewire.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { Input = 0, Output = 1 } PinMode;

/* Bit position of the bus pin's 4-bit field in the port's CRH. */
extern uint32_t pin_pos;
/* TIM1 counts per microsecond (72 MHz). */
extern uint32_t tim_1us_period;

void OneWire_Pin_Mode(OneWire_t *OW, PinMode Mode);
void OneWire_Pin_Level(OneWire_t *OW, uint8_t Level);
uint8_t OneWire_Pin_Read(OneWire_t *OW);
/* Returns after at least `us` microseconds; TIM1 must be running. */
void OneWire_Delay_us(uint32_t us);

#ifdef __cplusplus
}
#endif

#endif
