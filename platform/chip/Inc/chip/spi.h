/* SPI1. Register block, instance and register bits (STM32F1 reference manual,
 * RM0008). */
#ifndef VN_CHIP_SPI_H
#define VN_CHIP_SPI_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every register takes a full 32-bit slot, so DR, the fourth member, sits at offset 0x0C. */
typedef struct {
    vn_reg32 CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR, I2SCFGR, I2SPR;
} SPI_TypeDef;

#define SPI1   ((SPI_TypeDef *)VN_PERIPH(SPI1_BASE))

#define SPI_CR1_CPHA    (1U << 0)
#define SPI_CR1_CPOL    (1U << 1)
#define SPI_CR1_MSTR    (1U << 2)
/* Shift for the three-bit baud rate divider in bits 3 to 5. */
#define SPI_CR1_BR_Pos  3u
#define SPI_CR1_SPE     (1U << 6)
#define SPI_CR1_LSBFIRST (1U << 7)
/* With SSM set, this bit replaces the NSS pin level. A master needs it high, or the low level
   raises a mode fault and drops MSTR. */
#define SPI_CR1_SSI     (1U << 8)
#define SPI_CR1_SSM     (1U << 9)
#define SPI_CR1_RXONLY  (1U << 10)
#define SPI_CR1_DFF     (1U << 11)
#define SPI_CR1_BIDIMODE (1U << 15)
#define SPI_CR2_SSOE    (1U << 2)
#define SPI_CR2_FRF     (1U << 4)
#define SPI_I2SCFGR_I2SMOD (1U << 11)

#ifdef __cplusplus
}
#endif

#endif
