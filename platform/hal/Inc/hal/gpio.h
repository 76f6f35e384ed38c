/* Peripheral layer: pin configuration and levels. */
#ifndef VN_HAL_GPIO_H
#define VN_HAL_GPIO_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"
#include "hal/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pins are one-bit masks, not numbers, so several can be ORed together: pins 0 and 3 give 0x0009. */
#define GPIO_PIN_0   ((uint16_t)0x0001)
#define GPIO_PIN_1   ((uint16_t)0x0002)
#define GPIO_PIN_2   ((uint16_t)0x0004)
#define GPIO_PIN_3   ((uint16_t)0x0008)
#define GPIO_PIN_4   ((uint16_t)0x0010)
#define GPIO_PIN_5   ((uint16_t)0x0020)
#define GPIO_PIN_6   ((uint16_t)0x0040)
#define GPIO_PIN_7   ((uint16_t)0x0080)
#define GPIO_PIN_8   ((uint16_t)0x0100)
#define GPIO_PIN_9   ((uint16_t)0x0200)
#define GPIO_PIN_10  ((uint16_t)0x0400)
#define GPIO_PIN_11  ((uint16_t)0x0800)
#define GPIO_PIN_12  ((uint16_t)0x1000)
#define GPIO_PIN_13  ((uint16_t)0x2000)
#define GPIO_PIN_14  ((uint16_t)0x4000)
#define GPIO_PIN_15  ((uint16_t)0x8000)
#define GPIO_PIN_All ((uint16_t)0xFFFF)

typedef enum { GPIO_PIN_RESET = 0u, GPIO_PIN_SET } GPIO_PinState;

/* Modes, encoded by this layer: low nibble = kind, bit 4 = alternate. */
#define GPIO_MODE_INPUT     0x00u
/* In the values below, the low nibble is 1 for an output, 2 for an alternate function and 3 for
   analog. Bit 4 is set in the two open-drain modes: 0x01 becomes 0x11, and 0x02 becomes 0x12. */
#define GPIO_MODE_OUTPUT_PP 0x01u
#define GPIO_MODE_OUTPUT_OD 0x11u
#define GPIO_MODE_AF_PP     0x02u
#define GPIO_MODE_AF_OD     0x12u
/* On this chip a peripheral input pin is configured as a plain input, so both names share one
   value. */
#define GPIO_MODE_AF_INPUT  GPIO_MODE_INPUT
#define GPIO_MODE_ANALOG    0x03u
#define GPIO_NOPULL   0x0u
#define GPIO_PULLUP   0x1u
#define GPIO_PULLDOWN 0x2u
/* These are register codes, so their numeric order is not the order of speed: LOW is 2 and MEDIUM
   is 1. */
#define GPIO_SPEED_FREQ_LOW    0x2u /* 2 MHz: MODE bits 10 */
#define GPIO_SPEED_FREQ_MEDIUM 0x1u /* 10 MHz: MODE bits 01 */
#define GPIO_SPEED_FREQ_HIGH   0x3u /* 50 MHz: MODE bits 11 */

typedef struct {
    /* Mask of GPIO_PIN_x bits. */
    uint32_t Pin;
    uint32_t Mode;
    uint32_t Pull;
    uint32_t Speed;
} GPIO_InitTypeDef;

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
void HAL_GPIO_DeInit(GPIO_TypeDef *GPIOx, uint32_t GPIO_Pin);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);

#ifdef __cplusplus
}
#endif

#endif
