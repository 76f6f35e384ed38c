/* bxCAN. Register block, instances and register bits (STM32F1 reference
 * manual, RM0008). */
#ifndef VN_CHIP_CAN_H
#define VN_CHIP_CAN_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Maps the bxCAN control and status registers, from MCR up to BTR; the struct ends there, so
   mailboxes and filter banks cannot be reached through it. */
typedef struct {
    vn_reg32 MCR, MSR, TSR, RF0R, RF1R, IER, ESR, BTR;
} CAN_TypeDef;

#define CAN1   ((CAN_TypeDef *)VN_PERIPH(CAN1_BASE))
#define CAN    CAN1

#define CAN_MCR_INRQ    (1U << 0)
#define CAN_MCR_SLEEP   (1U << 1)
#define CAN_MCR_TXFP    (1U << 2)
#define CAN_MCR_RFLM    (1U << 3)
#define CAN_MCR_NART    (1U << 4)
#define CAN_MCR_AWUM    (1U << 5)
#define CAN_MCR_ABOM    (1U << 6)
#define CAN_MCR_TTCM    (1U << 7)
#define CAN_MCR_RESET   (1U << 15)
/* Hardware's answer to INRQ; BTR may be written only once this bit reads as set. */
#define CAN_MSR_INAK    (1U << 0)
#define CAN_MSR_SLAK    (1U << 1)
#define CAN_BTR_BRP     0x3FFU

#ifdef __cplusplus
}
#endif

#endif
