/* Receive-activity lamp (see activitylamp.h). The state is three variables,
 * each written by one store; a trigger from an interrupt that lands inside
 * LED_BlinkRx_Process between its read and write of the toggle count may
 * have its restart of the count overwritten, and that sequence ends early.
 * The count is 16 bits wide, so every blink_count (up to 255) ends. */
#include "activitylamp.h"

namespace {

LED_BlinkRx_Config_t led_cfg;
volatile uint8_t blinking;
volatile uint16_t toggle_counter;
volatile uint32_t last_tick;

} /* namespace */

extern "C" {

void LED_BlinkRx_Init(LED_BlinkRx_Config_t *cfg)
{
    if (cfg == NULL) return;
    led_cfg = *cfg;
}

void LED_BlinkRx_OnRx(void)
{
    blinking = 1u;
    toggle_counter = 0u;
    last_tick = HAL_GetTick();
}

void LED_BlinkRx_Process(void)
{
    if (blinking == 0u || led_cfg.port == NULL) return;
    if (HAL_GetTick() - last_tick < led_cfg.blink_period) return;

    last_tick = HAL_GetTick();
    HAL_GPIO_TogglePin(led_cfg.port, led_cfg.pin);
    const uint16_t done = static_cast<uint16_t>(toggle_counter + 1u);
    toggle_counter = done;
    if (done >= 2u * static_cast<uint16_t>(led_cfg.blink_count)) {
        HAL_GPIO_WritePin(led_cfg.port, led_cfg.pin, GPIO_PIN_SET);
        blinking = 0u;
    }
}

} /* extern "C" */
