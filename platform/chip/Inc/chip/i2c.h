/* I2C1. Register block, instance and register bits (STM32F1 reference manual,
 * RM0008). */
#ifndef VN_CHIP_I2C_H
#define VN_CHIP_I2C_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Maps the I2C1 registers in address order and names the bits that configure the peripheral and
   its bus clock. */
typedef struct {
    vn_reg32 CR1, CR2, OAR1, OAR2, DR, SR1, SR2, CCR, TRISE;
} I2C_TypeDef;

#define I2C1   ((I2C_TypeDef *)VN_PERIPH(I2C1_BASE))

#define I2C_CR1_PE      (1U << 0)
#define I2C_CR1_ENGC    (1U << 6)
#define I2C_CR1_NOSTRETCH (1U << 7)
#define I2C_CR1_SWRST   (1U << 15)
/* Takes the APB1 clock in whole MHz, not a divider: 36 MHz is stored as 36. */
#define I2C_CR2_FREQ    0x3FU
#define I2C_CCR_CCR     0xFFFU
#define I2C_CCR_FS      (1U << 15)
#define I2C_CCR_DUTY    (1U << 14)

#ifdef __cplusplus
}
#endif

#endif
