/* Peripheral layer: HAL_Init, the 1 ms tick and delays. */
#ifndef VN_HAL_CORE_H
#define VN_HAL_CORE_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"
#include "hal/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The values are tick periods in milliseconds, not frequencies: 10 Hz is 100 and 1 kHz is 1. */
typedef enum { HAL_TICK_FREQ_10HZ = 100u, HAL_TICK_FREQ_100HZ = 10u, HAL_TICK_FREQ_1KHZ = 1u,
               HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ } HAL_TickFreqTypeDef;

/* A 32-bit millisecond count wraps after about 49.7 days, so measure elapsed time by unsigned
   subtraction, now - start. */
extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;
extern uint32_t SystemCoreClock;

/* The lowest urgency that four priority bits can express. */
#define TICK_INT_PRIORITY 15u

HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);
void HAL_SuspendTick(void);
void HAL_ResumeTick(void);

#ifdef __cplusplus
}
#endif

#endif
