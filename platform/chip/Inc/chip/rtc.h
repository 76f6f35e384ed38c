/* Real-time clock: 32-bit seconds counter with a 20-bit prescaler. Register
 * block, instance and register bits (STM32F1 reference manual, RM0008). */
#ifndef VN_CHIP_RTC_H
#define VN_CHIP_RTC_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    vn_reg32 CRH, CRL, PRLH, PRLL, DIVH, DIVL, CNTH, CNTL, ALRH, ALRL;
} RTC_TypeDef;

#define RTC    ((RTC_TypeDef *)VN_PERIPH(RTC_BASE))

/* RTC */
#define RTC_CRH_SECIE  (1U << 0)
#define RTC_CRH_ALRIE  (1U << 1)
#define RTC_CRH_OWIE   (1U << 2)
#define RTC_CRL_SECF   (1U << 0)
#define RTC_CRL_ALRF   (1U << 1)
#define RTC_CRL_OWF    (1U << 2)
#define RTC_CRL_RSF    (1U << 3)
#define RTC_CRL_CNF    (1U << 4)
#define RTC_CRL_RTOFF  (1U << 5)

#ifdef __cplusplus
}
#endif

#endif
