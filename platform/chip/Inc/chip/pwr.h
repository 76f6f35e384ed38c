/* Power control (backup-domain write access). Register block, instance and
 * register bits (STM32F1 reference manual, RM0008). */
#ifndef VN_CHIP_PWR_H
#define VN_CHIP_PWR_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    vn_reg32 CR, CSR;
} PWR_TypeDef;

#define PWR    ((PWR_TypeDef *)VN_PERIPH(PWR_BASE))

/* PWR */
#define PWR_CR_DBP     (1U << 8)
#define PWR_CR_LPDS     (1U << 0)
#define PWR_CR_PDDS     (1U << 1)
#define PWR_CR_CWUF     (1U << 2)
#define PWR_CR_CSBF     (1U << 3)
#define PWR_CR_PVDE     (1U << 4)
#define PWR_CR_PLS      (7U << 5)
#define PWR_CSR_WUF     (1U << 0)
#define PWR_CSR_SBF     (1U << 1)
#define PWR_CSR_EWUP    (1U << 8)

#ifdef __cplusplus
}
#endif

#endif
