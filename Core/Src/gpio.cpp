/* Pin map: every pin without a peripheral of its own. */
#include "main.h"

// Brings up the plain GPIO pins in a fixed order: port clocks, output levels, then pin modes. It
// runs after HAL_Init, whose HAL_MspInit hook takes PA15 away from JTAG.
extern "C" void MX_GPIO_Init(void)
{
    GPIO_InitTypeDef pin = {};

    // Port registers ignore writes while their clock is off, so this comes before any pin access.
    __HAL_RCC_GPIOC_CLK_ENABLE();
    __HAL_RCC_GPIOD_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();

#ifdef VALVENODE_LITE
    const uint16_t porta_outputs = GPIO_PIN_1 | GPIO_PIN_2 | GPIO_PIN_3 | GPIO_PIN_4 | GPIO_PIN_5 | GPIO_PIN_6 |
                                   GPIO_PIN_7 | GPIO_PIN_8 | GPIO_PIN_9 | GPIO_PIN_10 | GPIO_PIN_15;
#else
    // PA2 and PA3 are left out here because they carry USART2, which this build starts.
    const uint16_t porta_outputs = GPIO_PIN_1 | GPIO_PIN_4 | GPIO_PIN_5 | GPIO_PIN_6 | GPIO_PIN_7 | GPIO_PIN_8 |
                                   GPIO_PIN_9 | GPIO_PIN_10 | GPIO_PIN_15;
#endif
    const uint16_t portb_outputs = GPIO_PIN_0 | GPIO_PIN_1 | GPIO_PIN_2 | GPIO_PIN_10 | GPIO_PIN_11 | GPIO_PIN_12 |
                                   GPIO_PIN_13 | GPIO_PIN_14 | GPIO_PIN_15;

    /* Output levels first, so that no pin glitches high when it becomes an output. */
    HAL_GPIO_WritePin(GPIOC, LAMP_Pin, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOA, porta_outputs, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOB, portb_outputs, GPIO_PIN_RESET);

    pin.Pin = LAMP_Pin;
    pin.Mode = GPIO_MODE_OUTPUT_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOC, &pin);

    pin.Pin = GPIO_PIN_0;
    pin.Mode = GPIO_MODE_INPUT;
    pin.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOA, &pin);

    pin.Pin = porta_outputs;
    pin.Mode = GPIO_MODE_OUTPUT_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_LOW;
    // From here PA15, the 1-Wire bus, is held low until the bus code switches it to input.
    HAL_GPIO_Init(GPIOA, &pin);

    // Mode, pull and speed carry over from the port A outputs, so changing them there changes port
    // B too.
    pin.Pin = portb_outputs;
    HAL_GPIO_Init(GPIOB, &pin);
}
