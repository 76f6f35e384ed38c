/* Reset and clock control. Register block, instance and register bits
 * (STM32F1 reference manual, RM0008). */
#ifndef VN_CHIP_RCC_H
#define VN_CHIP_RCC_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Covers the clock tree, the peripheral clock gates, the backup domain and the reset-cause flags.
   Sources follow a request and acknowledge pattern: an ON bit starts an oscillator or the PLL, and
   the matching RDY bit tells when it may be used. A _Pos macro gives the shift for a field value,
   and the name without it gives the mask to clear first. */
typedef struct {
    vn_reg32 CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
} RCC_TypeDef;

#define RCC    ((RCC_TypeDef *)VN_PERIPH(RCC_BASE))

/* RCC_CR */
#define RCC_CR_HSION    (1U << 0)
#define RCC_CR_HSIRDY   (1U << 1)
#define RCC_CR_HSITRIM  (0x1FU << 3)
#define RCC_CR_HSEON    (1U << 16)
#define RCC_CR_HSERDY   (1U << 17)
#define RCC_CR_HSEBYP   (1U << 18)
#define RCC_CR_CSSON    (1U << 19)
#define RCC_CR_PLLON    (1U << 24)
#define RCC_CR_PLLRDY   (1U << 25)
/* RCC_CFGR */
#define RCC_CFGR_SW_Pos      0u
#define RCC_CFGR_SW          (3U << 0)
#define RCC_CFGR_SWS_Pos     2u
/* Reports the clock actually in use, while SW holds the one requested; a switch is complete when
   the two fields match. */
#define RCC_CFGR_SWS         (3U << 2)
#define RCC_CFGR_HPRE_Pos    4u
#define RCC_CFGR_HPRE        (0xFU << 4)
#define RCC_CFGR_PPRE1_Pos   8u
/* Values below 4 mean no division, and 4 means divide by 2, giving 0x400 in place; APB1 must not
   exceed 36 MHz. */
#define RCC_CFGR_PPRE1       (7U << 8)
#define RCC_CFGR_PPRE2_Pos   11u
#define RCC_CFGR_PPRE2       (7U << 11)
#define RCC_CFGR_ADCPRE_Pos  14u
#define RCC_CFGR_ADCPRE      (3U << 14)
#define RCC_CFGR_PLLSRC      (1U << 16)
#define RCC_CFGR_PLLXTPRE    (1U << 17)
#define RCC_CFGR_PLLMULL_Pos 18u
/* Encodes the multiplier minus two: times 9 is 7 << 18, or 0x1C0000. Change it while the PLL is
   off. */
#define RCC_CFGR_PLLMULL     (0xFU << 18)
#define RCC_CFGR_USBPRE      (1U << 22)
#define RCC_CFGR_MCO         (7U << 24)
/* RCC_APB2ENR */
#define RCC_APB2ENR_AFIOEN   (1U << 0)
#define RCC_APB2ENR_IOPAEN   (1U << 2)
#define RCC_APB2ENR_IOPBEN   (1U << 3)
#define RCC_APB2ENR_IOPCEN   (1U << 4)
#define RCC_APB2ENR_IOPDEN   (1U << 5)
#define RCC_APB2ENR_ADC1EN   (1U << 9)
#define RCC_APB2ENR_TIM1EN   (1U << 11)
#define RCC_APB2ENR_SPI1EN   (1U << 12)
#define RCC_APB2ENR_USART1EN (1U << 14)
/* RCC_APB1ENR */
#define RCC_APB1ENR_TIM2EN   (1U << 0)
#define RCC_APB1ENR_TIM3EN   (1U << 1)
#define RCC_APB1ENR_TIM4EN   (1U << 2)
#define RCC_APB1ENR_USART2EN (1U << 17)
#define RCC_APB1ENR_I2C1EN   (1U << 21)
#define RCC_APB1ENR_CAN1EN   (1U << 25)
#define RCC_APB1ENR_BKPEN    (1U << 27)
/* Needed together with BKPEN before PWR_CR_DBP can open write access to the backup domain. */
#define RCC_APB1ENR_PWREN    (1U << 28)
/* RCC_BDCR */
#define RCC_BDCR_LSEON    (1U << 0)
#define RCC_BDCR_LSERDY   (1U << 1)
#define RCC_BDCR_LSEBYP   (1U << 2)
#define RCC_BDCR_RTCSEL_Pos 8u
/* Once a source is chosen, it stays until the backup domain is reset through BDRST. */
#define RCC_BDCR_RTCSEL   (3U << 8)
#define RCC_BDCR_RTCEN    (1U << 15)
#define RCC_BDCR_BDRST    (1U << 16)
/* RCC_CSR */
#define RCC_CSR_LSION     (1U << 0)
#define RCC_CSR_LSIRDY    (1U << 1)
/* Setting this clears the reset flags below; otherwise they accumulate, and a later start would
   also see the causes of earlier resets. */
#define RCC_CSR_RMVF      (1U << 24)
#define RCC_CSR_PINRSTF   (1U << 26)
#define RCC_CSR_PORRSTF   (1U << 27)
#define RCC_CSR_SFTRSTF   (1U << 28)
#define RCC_CSR_IWDGRSTF  (1U << 29)
#define RCC_CSR_WWDGRSTF  (1U << 30)
#define RCC_CSR_LPWRRSTF  (1U << 31)

#ifdef __cplusplus
}
#endif

#endif
