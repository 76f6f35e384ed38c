/* Peripheral layer: timer time base: set-up, start and stop, the update interrupt. */
#ifndef VN_HAL_TIM_H
#define VN_HAL_TIM_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"
#include "hal/common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIM_COUNTERMODE_UP 0x0u
#define TIM_CLOCKDIVISION_DIV1 0x0u
/* Divides the clock used for dead time and input filters, not the counting rate. The code goes
   into bits 8 and 9, the field TIM_CR1_CKD covers. */
#define TIM_CLOCKDIVISION_DIV2 (0x1U << 8)
#define TIM_CLOCKDIVISION_DIV4 (0x2U << 8)
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x0u
/* With preload on, a new period takes effect at the next update instead of in the middle of a
   count. */
#define TIM_AUTORELOAD_PRELOAD_ENABLE  TIM_CR1_ARPE
#define TIM_CLOCKSOURCE_INTERNAL 0x1000u
#define TIM_TRGO_RESET  0x0u
#define TIM_TRGO_ENABLE (0x1U << 4)
/* Code 2 in the MMS field, 0x20, sends a trigger to other peripherals on each update event. */
#define TIM_TRGO_UPDATE (0x2U << 4)
#define TIM_MASTERSLAVEMODE_DISABLE 0x0u
#define TIM_MASTERSLAVEMODE_ENABLE  TIM_SMCR_MSM
/* Same bit position in two registers: TIM_IT_UPDATE enables the interrupt in DIER, TIM_FLAG_UPDATE
   reports the event in SR. */
#define TIM_IT_UPDATE TIM_DIER_UIE
#define TIM_FLAG_UPDATE TIM_SR_UIF

typedef enum {
    HAL_TIM_STATE_RESET = 0x00u,
    HAL_TIM_STATE_READY = 0x01u,
    HAL_TIM_STATE_BUSY = 0x02u,
    HAL_TIM_STATE_TIMEOUT = 0x03u,
    HAL_TIM_STATE_ERROR = 0x04u
} HAL_TIM_StateTypeDef;

/* Prescaler and Period are register values, one less than the factors they stand for. From 72 MHz,
   Prescaler 71 gives 1 MHz and Period 999 then gives 1000 updates a second. Both registers are 16
   bits wide, so neither value may exceed 65535. */
typedef struct {
    uint32_t Prescaler;
    uint32_t CounterMode;
    uint32_t Period;
    uint32_t ClockDivision;
    /* Has a use only on TIM1, the one timer here with a repetition counter. */
    uint32_t RepetitionCounter;
    uint32_t AutoReloadPreload;
} TIM_Base_InitTypeDef;

typedef struct {
    uint32_t ClockSource;
    uint32_t ClockPolarity;
    uint32_t ClockPrescaler;
    uint32_t ClockFilter;
} TIM_ClockConfigTypeDef;

typedef struct {
    uint32_t MasterOutputTrigger;
    uint32_t MasterSlaveMode;
} TIM_MasterConfigTypeDef;

/* Ties a timer's registers to its settings and state. Callbacks receive this pointer, so code
   serving several timers compares Instance to tell them apart. */
typedef struct TIM_HandleTypeDef {
    TIM_TypeDef *Instance;
    TIM_Base_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_TIM_StateTypeDef State;
} TIM_HandleTypeDef;

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef *htim);
/* Unlike the plain start, this variant is for use with the update interrupt; the timer's NVIC line
   must be enabled as well. */
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *sClockSourceConfig);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim, TIM_MasterConfigTypeDef *sMasterConfig);
void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim);
/* Belongs to the interrupt path, so keep the work short. */
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim);

#ifdef __cplusplus
}
#endif

#endif
