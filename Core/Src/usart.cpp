/* Serial ports: USART1 is the Modbus slave port (PB6/PB7, remapped),
 * USART2 the master port (PA2/PA3). 115 200 baud, 8N1. */
#include "main.h"

extern "C" {

// Configures the UARTs for polling-free use by enabling their interrupts at the NVIC, but starts
// no reception or transmission. The MX functions share uart_init, and its HAL_UART_Init call comes
// back into HAL_UART_MspInit, which selects clocks, pins and interrupt by instance.
UART_HandleTypeDef huart1;
#ifndef VALVENODE_LITE
UART_HandleTypeDef huart2;
#endif

static void uart_init(UART_HandleTypeDef *huart, USART_TypeDef *instance)
{
    // Comes first because HAL_UART_MspInit chooses the port by Instance.
    huart->Instance = instance;
    huart->Init.BaudRate = 115200;
    huart->Init.WordLength = UART_WORDLENGTH_8B;
    huart->Init.StopBits = UART_STOPBITS_1;
    huart->Init.Parity = UART_PARITY_NONE;
    huart->Init.Mode = UART_MODE_TX_RX;
    huart->Init.HwFlowCtl = UART_HWCONTROL_NONE;
    // Sixteen samples per bit; the HAL derives the baud divisor from the clock of the port's bus,
    // so a clock change needs a new init.
    huart->Init.OverSampling = UART_OVERSAMPLING_16;
    if (HAL_UART_Init(huart) != HAL_OK) Error_Handler();
}

void MX_USART1_UART_Init(void) { uart_init(&huart1, USART1); }
#ifndef VALVENODE_LITE
void MX_USART2_UART_Init(void) { uart_init(&huart2, USART2); }
#endif

void HAL_UART_MspInit(UART_HandleTypeDef *uartHandle)
{
    GPIO_InitTypeDef pin = {};
    if (uartHandle->Instance == USART1) {
        __HAL_RCC_USART1_CLK_ENABLE();
        __HAL_RCC_GPIOB_CLK_ENABLE();
        pin.Pin = GPIO_PIN_6;
        pin.Mode = GPIO_MODE_AF_PP;
        pin.Speed = GPIO_SPEED_FREQ_HIGH;
        HAL_GPIO_Init(GPIOB, &pin);
        // Receive pin, without an internal pull: the connected driver has to hold the line high
        // when idle.
        pin.Pin = GPIO_PIN_7;
        pin.Mode = GPIO_MODE_INPUT;
        pin.Pull = GPIO_NOPULL;
        HAL_GPIO_Init(GPIOB, &pin);
        // Moves USART1 from its default pins PA9/PA10 to PB6/PB7; USART2 stays on its default
        // pins.
        __HAL_AFIO_REMAP_USART1_ENABLE();
        HAL_NVIC_SetPriority(USART1_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(USART1_IRQn);
    }
#ifndef VALVENODE_LITE
    else if (uartHandle->Instance == USART2) {
        __HAL_RCC_USART2_CLK_ENABLE();
        __HAL_RCC_GPIOA_CLK_ENABLE();
        pin.Pin = GPIO_PIN_2;
        pin.Mode = GPIO_MODE_AF_PP;
        pin.Speed = GPIO_SPEED_FREQ_HIGH;
        HAL_GPIO_Init(GPIOA, &pin);
        pin.Pin = GPIO_PIN_3;
        pin.Mode = GPIO_MODE_INPUT;
        pin.Pull = GPIO_NOPULL;
        HAL_GPIO_Init(GPIOA, &pin);
        HAL_NVIC_SetPriority(USART2_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(USART2_IRQn);
    }
#endif
}

} /* extern "C" */
