/* Timers: TIM1 is the 1-Wire microsecond clock, TIM2 and TIM4 the
 * time-outs of the two Modbus ports (10 kHz). */
#include "main.h"

extern "C" {

// Sets up free-running 16-bit up-counters that differ only in instance and prescaler. Each MX
// function passes its handle to base_timer_init, whose HAL_TIM_Base_Init call comes back into
// HAL_TIM_Base_MspInit for the bus clock and interrupts. The counters are configured here but not
// started.
TIM_HandleTypeDef htim1;
TIM_HandleTypeDef htim2;
#ifndef VALVENODE_LITE
TIM_HandleTypeDef htim4;
#endif

static void base_timer_init(TIM_HandleTypeDef *htim, TIM_TypeDef *instance, uint32_t prescaler)
{
    TIM_ClockConfigTypeDef clock = {};
    TIM_MasterConfigTypeDef master = {};

    // Must be set before HAL_TIM_Base_Init, since the MspInit callback picks its branch by
    // Instance.
    htim->Instance = instance;
    htim->Init.Prescaler = prescaler;
    htim->Init.CounterMode = TIM_COUNTERMODE_UP;
    // The full 16-bit range, so the count wraps from 65535 to 0.
    htim->Init.Period = 0xFFFFu;
    htim->Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim->Init.RepetitionCounter = 0;
    htim->Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    if (HAL_TIM_Base_Init(htim) != HAL_OK) Error_Handler();

    clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    if (HAL_TIM_ConfigClockSource(htim, &clock) != HAL_OK) Error_Handler();

    master.MasterOutputTrigger = TIM_TRGO_RESET;
    master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    if (HAL_TIMEx_MasterConfigSynchronization(htim, &master) != HAL_OK) Error_Handler();
}

void MX_TIM1_Init(void) { base_timer_init(&htim1, TIM1, 0); }
// The divisor is prescaler + 1: 72 MHz / 7200 gives 10 kHz, or 0.1 ms a step.
void MX_TIM2_Init(void) { base_timer_init(&htim2, TIM2, 7199); }
#ifndef VALVENODE_LITE
void MX_TIM4_Init(void) { base_timer_init(&htim4, TIM4, 7199); }
#endif

// Priority 0 is the most urgent, and handlers sharing it do not preempt one another.
static void irq_on(IRQn_Type irq)
{
    HAL_NVIC_SetPriority(irq, 0, 0);
    HAL_NVIC_EnableIRQ(irq);
}

void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *tim_baseHandle)
{
    if (tim_baseHandle->Instance == TIM1) {
        __HAL_RCC_TIM1_CLK_ENABLE();
        irq_on(TIM1_BRK_IRQn);
        irq_on(TIM1_UP_IRQn);
        irq_on(TIM1_TRG_COM_IRQn);
        irq_on(TIM1_CC_IRQn);
    } else if (tim_baseHandle->Instance == TIM2) {
        __HAL_RCC_TIM2_CLK_ENABLE();
        irq_on(TIM2_IRQn);
    }
#ifndef VALVENODE_LITE
    else if (tim_baseHandle->Instance == TIM4) {
        __HAL_RCC_TIM4_CLK_ENABLE();
        irq_on(TIM4_IRQn);
    }
#endif
}

} /* extern "C" */
