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

#ifdef __cplusplus
}
#endif

#endif
