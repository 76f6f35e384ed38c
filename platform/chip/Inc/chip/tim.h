/* Timers TIM1 to TIM4 (the time-base part the firmware uses). Register block,
 * instances and register bits (STM32F1 reference manual, RM0008). */
#ifndef VN_CHIP_TIM_H
#define VN_CHIP_TIM_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One layout serves all four timers. RCR and BDTR have a function only on TIM1, the advanced
   timer; TIM2 to TIM4 keep the slots so that later offsets match. */
typedef struct {
    vn_reg32 CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR;
    vn_reg32 CCR1, CCR2, CCR3, CCR4, BDTR, DCR, DMAR;
} TIM_TypeDef;

#define TIM2   ((TIM_TypeDef *)VN_PERIPH(TIM2_BASE))
#define TIM3   ((TIM_TypeDef *)VN_PERIPH(TIM3_BASE))
#define TIM4   ((TIM_TypeDef *)VN_PERIPH(TIM4_BASE))
#define TIM1   ((TIM_TypeDef *)VN_PERIPH(TIM1_BASE))

/* TIM */
#define TIM_CR1_CEN   (1U << 0)
#define TIM_CR1_UDIS  (1U << 1)
/* With URS set, only a counter overflow or underflow raises the update flag, not a software UG. */
#define TIM_CR1_URS   (1U << 2)
#define TIM_CR1_OPM   (1U << 3)
#define TIM_CR1_DIR   (1U << 4)
#define TIM_CR1_CMS   (3U << 5)
#define TIM_CR1_ARPE  (1U << 7)
#define TIM_CR1_CKD   (3U << 8)
#define TIM_CR2_MMS   (7U << 4)
#define TIM_SMCR_SMS  (7U << 0)
#define TIM_SMCR_TS   (7U << 4)
#define TIM_SMCR_MSM  (1U << 7)
#define TIM_SMCR_ETF  (0xFU << 8)
#define TIM_SMCR_ETPS (3U << 12)
#define TIM_SMCR_ECE  (1U << 14)
#define TIM_SMCR_ETP  (1U << 15)
#define TIM_DIER_UIE  (1U << 0)
/* Cleared by writing 0 to it; writing 1 leaves it unchanged. */
#define TIM_SR_UIF    (1U << 0)
/* Forces an update, which loads the buffered prescaler at once and restarts the counter. Without
   URS or UDIS it also sets UIF. */
#define TIM_EGR_UG    (1U << 0)

#ifdef __cplusplus
}
#endif

#endif
