/* Peripheral layer: asynchronous serial ports: set-up and interrupt-driven transfers. */
#ifndef VN_HAL_UART_H
#define VN_HAL_UART_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"
#include "hal/common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UART_WORDLENGTH_8B 0x0u
/* The length includes the parity bit: eight data bits with parity need 9B, while 8B with parity
   leaves seven data bits. */
#define UART_WORDLENGTH_9B USART_CR1_M
#define UART_STOPBITS_1 0x0u
/* Code 2 in the two-bit STOP field, not a count of stop bits. */
#define UART_STOPBITS_2 (0x2U << 12)
#define UART_PARITY_NONE 0x0u
#define UART_PARITY_EVEN USART_CR1_PCE
/* PS alone has no effect, so odd parity sets PCE too. */
#define UART_PARITY_ODD  (USART_CR1_PCE | USART_CR1_PS)
#define UART_MODE_RX    USART_CR1_RE
#define UART_MODE_TX    USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define UART_HWCONTROL_NONE 0x0u
#define UART_OVERSAMPLING_16 0x0u

/* Each error has its own bit, so one ErrorCode can hold several: parity and overrun together give
   0x09. */
#define HAL_UART_ERROR_NONE 0x00u
#define HAL_UART_ERROR_PE   0x01u
#define HAL_UART_ERROR_NE   0x02u
#define HAL_UART_ERROR_FE   0x04u
#define HAL_UART_ERROR_ORE  0x08u
#define HAL_UART_ERROR_DMA  0x10u

/* In the BUSY_TX and BUSY_RX values, bit 0 stands for sending and bit 1 for receiving on top of
   READY, so 0x21 and 0x22 combine to 0x23. */
typedef enum {
    HAL_UART_STATE_RESET = 0x00u,
    HAL_UART_STATE_READY = 0x20u,
    HAL_UART_STATE_BUSY = 0x24u,
    HAL_UART_STATE_BUSY_TX = 0x21u,
    HAL_UART_STATE_BUSY_RX = 0x22u,
    HAL_UART_STATE_BUSY_TX_RX = 0x23u,
    HAL_UART_STATE_TIMEOUT = 0xA0u,
    HAL_UART_STATE_ERROR = 0xE0u
} HAL_UART_StateTypeDef;

typedef struct {
    uint32_t BaudRate;
    uint32_t WordLength;
    uint32_t StopBits;
    uint32_t Parity;
    uint32_t Mode;
    uint32_t HwFlowCtl;
    uint32_t OverSampling;
} UART_InitTypeDef;

/* Sending and receiving have their own buffer, count and state, so both can be in progress on one
   port at the same time. */
typedef struct UART_HandleTypeDef {
    USART_TypeDef *Instance;
    UART_InitTypeDef Init;
    /* A pointer to the caller's buffer, not storage of its own. */
    uint8_t *pTxBuffPtr;
    uint16_t TxXferSize;
    /* Volatile because the count changes during an interrupt-driven transfer; being 16 bits, it
       limits one transfer to 65535 units. */
    volatile uint16_t TxXferCount;
    uint8_t *pRxBuffPtr;
    uint16_t RxXferSize;
    volatile uint16_t RxXferCount;
    HAL_LockTypeDef Lock;
    volatile HAL_UART_StateTypeDef gState;
    volatile HAL_UART_StateTypeDef RxState;
    volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart);
/* The transfer goes on after the call returns, so the buffer must stay valid and unchanged until
   it completes or is aborted. A local array in a function that returns early would break this. */
HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size);
/* Size is the number of units to wait for; with a protocol of unknown length, asking for one byte
   at a time avoids waiting for a full buffer. */
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size);
HAL_StatusTypeDef HAL_UART_Abort(UART_HandleTypeDef *huart);
HAL_StatusTypeDef HAL_UART_AbortTransmit(UART_HandleTypeDef *huart);
/* Separate from AbortTransmit, so one direction can be stopped without naming the other. */
HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart);
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif

#endif
