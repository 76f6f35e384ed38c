/* Backup registers and the RTC output control. Register block, instance and
 * register bits (STM32F1 reference manual, RM0008). */
#ifndef VN_CHIP_BKP_H
#define VN_CHIP_BKP_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    vn_reg32 RESERVED0;
    vn_reg32 DR1, DR2, DR3, DR4, DR5, DR6, DR7, DR8, DR9, DR10;
    vn_reg32 RTCCR, CR, CSR;
} BKP_TypeDef;

#define BKP    ((BKP_TypeDef *)VN_PERIPH(BKP_BASE))

/* BKP */
#define BKP_RTCCR_CAL  (0x7FU << 0)
#define BKP_RTCCR_CCO  (1U << 7)
#define BKP_RTCCR_ASOE (1U << 8)
#define BKP_RTCCR_ASOS (1U << 9)
#define BKP_CR_TPE     (1U << 0)
#define BKP_CR_TPAL    (1U << 1)
#define BKP_CSR_CTE    (1U << 0)
#define BKP_CSR_CTI    (1U << 1)
#define BKP_CSR_TPIE   (1U << 2)
#define BKP_CSR_TEF    (1U << 8)
#define BKP_CSR_TIF    (1U << 9)

#ifdef __cplusplus
}
#endif

#endif
