/* GPIO ports and the alternate-function block (AFIO: remaps, debug-port
 * configuration). Register block, instances and register bits (STM32F1
 * reference manual, RM0008). */
#ifndef VN_CHIP_GPIO_H
#define VN_CHIP_GPIO_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Overlays the port and alternate-function registers with structs, so one GPIO_TypeDef layout
   serves ports A to D and differs only in base address. */
typedef struct {
    vn_reg32 CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
} GPIO_TypeDef;

typedef struct {
    vn_reg32 EVCR, MAPR;
    vn_reg32 EXTICR[4];
    vn_reg32 RESERVED0;
    vn_reg32 MAPR2;
} AFIO_TypeDef;

#define AFIO   ((AFIO_TypeDef *)VN_PERIPH(AFIO_BASE))
#define GPIOA  ((GPIO_TypeDef *)VN_PERIPH(GPIOA_BASE))
#define GPIOB  ((GPIO_TypeDef *)VN_PERIPH(GPIOB_BASE))
#define GPIOC  ((GPIO_TypeDef *)VN_PERIPH(GPIOC_BASE))
#define GPIOD  ((GPIO_TypeDef *)VN_PERIPH(GPIOD_BASE))

/* AFIO_MAPR */
#define AFIO_MAPR_SPI1_REMAP   (1U << 0)
#define AFIO_MAPR_I2C1_REMAP   (1U << 1)
#define AFIO_MAPR_USART1_REMAP (1U << 2)
#define AFIO_MAPR_USART2_REMAP (1U << 3)
#define AFIO_MAPR_CAN_REMAP    (3U << 13)
#define AFIO_MAPR_SWJ_CFG_Pos  24u
/* These bits are write-only and read back undefined, so a read-modify-write of MAPR for another
   remap must clear the field and set the wanted value again. */
#define AFIO_MAPR_SWJ_CFG      (7U << 24)
#define AFIO_MAPR_SWJ_CFG_JTAGDISABLE (2U << 24)

#ifdef __cplusplus
}
#endif

#endif
