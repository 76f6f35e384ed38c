/* USART1 and USART2. Register block, instances and register bits (STM32F1
 * reference manual, RM0008). */
#ifndef VN_CHIP_USART_H
#define VN_CHIP_USART_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SR and DR work as a pair: reading SR and then DR clears the receive error flags, so a debugger
   or an extra read of DR can lose a byte or a flag. */
typedef struct {
    vn_reg32 SR, DR, BRR, CR1, CR2, CR3, GTPR;
} USART_TypeDef;

#define USART2 ((USART_TypeDef *)VN_PERIPH(USART2_BASE))
#define USART1 ((USART_TypeDef *)VN_PERIPH(USART1_BASE))

/* USART */
#define USART_SR_PE    (1U << 0)
#define USART_SR_FE    (1U << 1)
#define USART_SR_NE    (1U << 2)
/* Set when a new byte arrives while RXNE is still set; the byte waiting in DR is kept and the
   newer one is lost. */
#define USART_SR_ORE   (1U << 3)
#define USART_SR_IDLE  (1U << 4)
#define USART_SR_RXNE  (1U << 5)
#define USART_SR_TC    (1U << 6)
/* TXE means DR can take the next byte, while TC means the last frame has fully left the pin. Wait
   for TC before turning the transmitter off. */
#define USART_SR_TXE   (1U << 7)
#define USART_CR1_SBK    (1U << 0)
#define USART_CR1_RWU    (1U << 1)
#define USART_CR1_RE     (1U << 2)
#define USART_CR1_TE     (1U << 3)
#define USART_CR1_IDLEIE (1U << 4)
#define USART_CR1_RXNEIE (1U << 5)
#define USART_CR1_TCIE   (1U << 6)
#define USART_CR1_TXEIE  (1U << 7)
#define USART_CR1_PEIE   (1U << 8)
/* Selects odd parity, and matters only while PCE is set. */
#define USART_CR1_PS     (1U << 9)
#define USART_CR1_PCE    (1U << 10)
#define USART_CR1_WAKE   (1U << 11)
#define USART_CR1_M      (1U << 12)
#define USART_CR1_UE     (1U << 13)
#define USART_CR2_STOP   (3U << 12)
#define USART_CR2_STOP_Pos 12u
#define USART_CR2_CLKEN  (1U << 11)
#define USART_CR2_LINEN  (1U << 14)
#define USART_CR3_EIE    (1U << 0)
#define USART_CR3_IREN   (1U << 1)
#define USART_CR3_HDSEL  (1U << 3)
#define USART_CR3_SCEN   (1U << 5)
#define USART_CR3_RTSE   (1U << 8)
#define USART_CR3_CTSE   (1U << 9)

#ifdef __cplusplus
}
#endif

#endif
