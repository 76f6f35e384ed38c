/* ADC1. Register block, instance and register bits (STM32F1 reference manual,
 * RM0008). */
#ifndef VN_CHIP_ADC_H
#define VN_CHIP_ADC_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives typed access to the ADC1 registers, with masks for the bits used in set-up. Member order
   is the hardware's address order, so inserting or swapping one shifts every later register; with
   four-byte members DR, the twentieth, sits at 0x4C. */
typedef struct {
    vn_reg32 SR, CR1, CR2, SMPR1, SMPR2, JOFR1, JOFR2, JOFR3, JOFR4, HTR, LTR;
    vn_reg32 SQR1, SQR2, SQR3, JSQR, JDR1, JDR2, JDR3, JDR4, DR;
} ADC_TypeDef;

#define ADC1   ((ADC_TypeDef *)VN_PERIPH(ADC1_BASE))

/* ADC, I2C, SPI, CAN bits used by the set-up */
#define ADC_CR2_ADON    (1U << 0)
#define ADC_CR2_CONT    (1U << 1)
#define ADC_CR2_CAL     (1U << 2)
#define ADC_CR2_RSTCAL  (1U << 3)
#define ADC_CR2_ALIGN   (1U << 11)
#define ADC_CR2_EXTSEL  (7U << 17)
#define ADC_CR2_EXTTRIG (1U << 20)
#define ADC_CR2_JSWSTART (1U << 21)
#define ADC_CR2_SWSTART (1U << 22)
#define ADC_CR2_TSVREFE (1U << 23)
#define ADC_CR1_SCAN    (1U << 8)
#define ADC_CR1_DISCEN  (1U << 11)
#define ADC_CR1_DISCNUM_Pos 13u
#define ADC_CR1_DISCNUM (7U << 13)
#define ADC_SQR1_L_Pos  20u
/* The field holds the number of regular conversions minus one: a sequence of four channels is 3 <<
   ADC_SQR1_L_Pos, or 0x300000. */
#define ADC_SQR1_L      (0xFU << 20)

#ifdef __cplusplus
}
#endif

#endif
