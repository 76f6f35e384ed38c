/* The 1 ms tick on TIM3 (the core's system timer is not used). */
#include "main.h"

extern "C" {

// Drives the HAL millisecond tick from TIM3: HAL_InitTick works out the prescaler from the current
// clock tree, starts the timer and enables its interrupt, while the suspend and resume functions
// gate only the update interrupt.
TIM_HandleTypeDef htim3;

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority)
{
    RCC_ClkInitTypeDef clkconfig;
    uint32_t uwTimclock;
    uint32_t uwAPB1Prescaler;
    uint32_t uwPrescalerValue;
    uint32_t pFLatency;
    HAL_StatusTypeDef status;

    // Enabled here because HAL_TIM_Base_MspInit has no branch for TIM3.
    __HAL_RCC_TIM3_CLK_ENABLE();

    HAL_RCC_GetClockConfig(&clkconfig, &pFLatency);
    uwAPB1Prescaler = clkconfig.APB1CLKDivider;
    // With an APB1 divider above 1, the timers on that bus are clocked at twice PCLK1.
    if (uwAPB1Prescaler == RCC_HCLK_DIV1)
        uwTimclock = HAL_RCC_GetPCLK1Freq();
    else
        uwTimclock = 2u * HAL_RCC_GetPCLK1Freq();

    // A 72 MHz timer clock gives 71: the counter steps at 1 MHz and 1000 steps last 1 ms.
    uwPrescalerValue = uwTimclock / 1000000u - 1u;

    htim3.Instance = TIM3;
    htim3.Init.Period = 1000u - 1u;
    htim3.Init.Prescaler = uwPrescalerValue;
    htim3.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim3.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim3.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;

    status = HAL_TIM_Base_Init(&htim3);
    if (status != HAL_OK) return status;
    status = HAL_TIM_Base_Start_IT(&htim3);
    if (status != HAL_OK) return status;

    HAL_NVIC_EnableIRQ(TIM3_IRQn);
    if (TickPriority < (1U << NVIC_PRIO_BITS)) {
        HAL_NVIC_SetPriority(TIM3_IRQn, TickPriority, 0);
        uwTickPrio = TickPriority;
        return HAL_OK;
    }
    return HAL_ERROR;
}

void HAL_SuspendTick(void)
{
    // The counter itself keeps running.
    TIM3->DIER &= ~TIM_DIER_UIE;
}

void HAL_ResumeTick(void)
{
    TIM3->DIER |= TIM_DIER_UIE;
}

} /* extern "C" */
