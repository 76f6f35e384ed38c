/* Flash memory interface (FPEC). Register block, instance and register bits
 * (STM32F1 reference manual, RM0008). */
#ifndef VN_CHIP_FLASH_H
#define VN_CHIP_FLASH_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes the flash controller's registers and the bits for unlocking, erasing and programming.
   RESERVED fills the gap between AR and OBR; without it OBR and WRPR would be read four bytes too
   low. */
typedef struct {
    vn_reg32 ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED, OBR, WRPR;
} FLASH_TypeDef;

#define FLASH  ((FLASH_TypeDef *)VN_PERIPH(FLASH_R_BASE))

/* FLASH */
#define FLASH_ACR_LATENCY      (7U << 0)
#define FLASH_ACR_HLFCYA       (1U << 3)
#define FLASH_ACR_PRFTBE       (1U << 4)
#define FLASH_ACR_PRFTBS       (1U << 5)
#define FLASH_SR_BSY           (1U << 0)
/* The error flags and EOP are cleared by writing 1, so OR-ing one flag into SR also clears the
   others that are set. */
#define FLASH_SR_PGERR         (1U << 2)
#define FLASH_SR_WRPRTERR      (1U << 4)
#define FLASH_SR_EOP           (1U << 5)
#define FLASH_CR_PG            (1U << 0)
#define FLASH_CR_PER           (1U << 1)
#define FLASH_CR_MER           (1U << 2)
#define FLASH_CR_STRT          (1U << 6)
#define FLASH_CR_LOCK          (1U << 7)
/* Goes to KEYR first, then FLASH_KEY2; a wrong value or order keeps CR locked until the next
   reset. */
#define FLASH_KEY1             0x45670123UL
#define FLASH_KEY2             0xCDEF89ABUL

#ifdef __cplusplus
}
#endif

#endif
