/* Peripheral layer: flash programming and page erase. */
#ifndef VN_HAL_FLASH_H
#define VN_HAL_FLASH_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"
#include "hal/common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH_TYPEERASE_PAGES     0x00u
#define FLASH_TYPEERASE_MASSERASE 0x02u
/* The flash is programmed in half-words, so a word takes two steps and a double word four. */
#define FLASH_TYPEPROGRAM_HALFWORD   0x01u
#define FLASH_TYPEPROGRAM_WORD       0x02u
#define FLASH_TYPEPROGRAM_DOUBLEWORD 0x03u
#define FLASH_BANK_1 0x01u
#define HAL_FLASH_ERROR_NONE 0x00u
/* Error codes are separate bits, so both can be reported in one value. */
#define HAL_FLASH_ERROR_PROG 0x01u
#define HAL_FLASH_ERROR_WRP  0x02u
#define FLASH_TIMEOUT_VALUE 50000u /* ms */

typedef struct {
    uint32_t TypeErase;
    uint32_t Banks;
    uint32_t PageAddress;
    uint32_t NbPages;
} FLASH_EraseInitTypeDef;

/* The flash controller is locked after reset and must be unlocked before a program or erase. */
HAL_StatusTypeDef HAL_FLASH_Unlock(void);
HAL_StatusTypeDef HAL_FLASH_Lock(void);
/* Data is 64 bits wide to fit the double word; TypeProgram tells how much of it counts. */
HAL_StatusTypeDef HAL_FLASH_Program(uint32_t TypeProgram, uint32_t Address, uint64_t Data);
HAL_StatusTypeDef HAL_FLASHEx_Erase(FLASH_EraseInitTypeDef *pEraseInit, uint32_t *PageError);
uint32_t HAL_FLASH_GetError(void);

#ifdef __cplusplus
}
#endif

#endif
