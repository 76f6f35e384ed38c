/* General-purpose I/O: pin configuration through CRL/CRH, levels through
 * IDR, ODR and BSRR. Each pin has a 4-bit field, MODE in bits 1:0 (00 input,
 * 01 10 MHz, 10 2 MHz, 11 50 MHz output) and CNF in bits 3:2 (input: 00
 * analog, 01 floating, 10 pull-up/down chosen by the ODR bit; output: 00
 * push-pull, 01 open drain, 10 alternate push-pull, 11 alternate open drain). */
#include "vn_hal.h"

extern "C" {

#define VN_GPIO_CNF_ANALOG   0x0u
#define VN_GPIO_CNF_FLOATING 0x1u
#define VN_GPIO_CNF_PULL     0x2u
#define VN_GPIO_FIELD_RESET  ((VN_GPIO_CNF_FLOATING << 2) | 0x0u)

/* The output MODE bits follow from the speed; an out-of-range speed gives
 * the slowest driver rather than turning the output into an input. */
static uint32_t gpio_mode_bits(uint32_t speed)
{
    uint32_t mode = speed & 0x3u;
    return (mode == 0u) ? GPIO_SPEED_FREQ_LOW : mode;
}

/* Writes the 4-bit field of pin `pos` in CRL (pins 0..7) or CRH (8..15). */
static void gpio_set_field(GPIO_TypeDef *GPIOx, uint32_t pos, uint32_t field)
{
    vn_reg32 *cr = (pos < 8u) ? &GPIOx->CRL : &GPIOx->CRH;
    const uint32_t shift = (pos & 7u) * 4u;
    uint32_t v = *cr;
    v &= ~(0xFu << shift);
    v |= (field & 0xFu) << shift;
    *cr = v;
}

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init)
{
    if (GPIOx == NULL || GPIO_Init == NULL) {
        return;
    }
    for (uint32_t pos = 0u; pos < 16u; ++pos) {
        const uint32_t bit = 1UL << pos;
        if ((GPIO_Init->Pin & bit) == 0u) {
            continue;
        }
        const uint32_t open_drain = ((GPIO_Init->Mode & 0x10u) != 0u) ? 1u : 0u;
        uint32_t field;
        switch (GPIO_Init->Mode & 0x0Fu) {
        case GPIO_MODE_OUTPUT_PP: /* general-purpose output, push-pull or open drain */
            field = gpio_mode_bits(GPIO_Init->Speed) | (open_drain << 2);
            break;
        case GPIO_MODE_AF_PP: /* alternate-function output */
            field = gpio_mode_bits(GPIO_Init->Speed) | ((0x2u | open_drain) << 2);
            break;
        case GPIO_MODE_ANALOG:
            field = VN_GPIO_CNF_ANALOG << 2;
            break;
        default: /* input */
            field = ((GPIO_Init->Pull == GPIO_NOPULL) ? VN_GPIO_CNF_FLOATING : VN_GPIO_CNF_PULL) << 2;
            break;
        }
        gpio_set_field(GPIOx, pos, field);

        /* For an input with pull the output bit selects the resistor. */
        if ((GPIO_Init->Mode & 0x0Fu) == GPIO_MODE_INPUT) {
            if (GPIO_Init->Pull == GPIO_PULLUP) {
                GPIOx->BSRR = bit;
            } else if (GPIO_Init->Pull == GPIO_PULLDOWN) {
                GPIOx->BRR = bit;
            }
        }
    }
}

void HAL_GPIO_DeInit(GPIO_TypeDef *GPIOx, uint32_t GPIO_Pin)
{
    if (GPIOx == NULL) {
        return;
    }
    for (uint32_t pos = 0u; pos < 16u; ++pos) {
        const uint32_t bit = 1UL << pos;
        if ((GPIO_Pin & bit) == 0u) {
            continue;
        }
        gpio_set_field(GPIOx, pos, VN_GPIO_FIELD_RESET);
        GPIOx->BRR = bit;
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin)
{
    const uint32_t idr = GPIOx->IDR;
    return ((idr & (uint32_t)GPIO_Pin) != 0u) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState)
{
    if (PinState != GPIO_PIN_RESET) {
        GPIOx->BSRR = (uint32_t)GPIO_Pin;
    } else {
        GPIOx->BSRR = (uint32_t)GPIO_Pin << 16u;
    }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin)
{
    const uint32_t odr = GPIOx->ODR;
    const uint32_t pins = (uint32_t)GPIO_Pin;
    /* Pins that are high are reset, the others set, in one store. */
    GPIOx->BSRR = ((odr & pins) << 16u) | (~odr & pins);
}

} /* extern "C" */
