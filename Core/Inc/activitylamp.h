/* Receive-activity lamp: every trigger starts a short blink sequence on one
 * pin, advanced from the millisecond tick without blocking and without a
 * timer of its own. A sequence is 2 x blink_count toggles, one every
 * blink_period ticks, the first one period after the trigger; then the pin
 * is driven high. A trigger during a sequence starts the count again.
 *
 * An application calls LED_BlinkRx_Init once, LED_BlinkRx_OnRx for every
 * received frame (from an interrupt if it likes) and LED_BlinkRx_Process on
 * every pass of its main loop. */
#ifndef ACTIVITYLAMP_H
#define ACTIVITYLAMP_H

#include <stdint.h>
#include "vn_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    GPIO_TypeDef *port;    /* port of the lamp */
    uint16_t pin;          /* pin mask within the port (GPIO_PIN_x) */
    uint32_t blink_period; /* ticks (ms) between two toggles */
    uint8_t blink_count;   /* on/off cycles per trigger */
} LED_BlinkRx_Config_t;

void LED_BlinkRx_Init(LED_BlinkRx_Config_t *cfg);
void LED_BlinkRx_OnRx(void);
void LED_BlinkRx_Process(void);

#ifdef __cplusplus
}
#endif

#endif
