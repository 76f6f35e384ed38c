/* Peripheral layer: results, lock and flag types shared by every peripheral operation. */
#ifndef VN_HAL_COMMON_H
#define VN_HAL_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { HAL_OK = 0x00u, HAL_ERROR = 0x01u, HAL_BUSY = 0x02u, HAL_TIMEOUT = 0x03u } HAL_StatusTypeDef;
typedef enum { HAL_UNLOCKED = 0x00u, HAL_LOCKED = 0x01u } HAL_LockTypeDef;
typedef enum { DISABLE = 0u, ENABLE = 1u } FunctionalState;
typedef enum { RESET = 0u, SET = 1u } FlagStatus;

#define HAL_MAX_DELAY 0xFFFFFFFFu
#define UNUSED(x) ((void)(x))

#ifdef __cplusplus
}
#endif

#endif
