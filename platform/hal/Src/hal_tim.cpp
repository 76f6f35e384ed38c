/* Timers as time bases: set-up of the up-counter, start and stop with or
 * without the update interrupt, the update interrupt service, and the
 * clock-source and master-mode settings the board set-up makes. */
#include "vn_hal.h"

extern "C" {

/* Enable bits of the capture/compare outputs: while any is set, a stop of
 * the time base leaves the counter running. */
#define VN_TIM_CCER_CCXE_MASK  0x1111u
#define VN_TIM_CCER_CCXNE_MASK 0x0444u

#define VN_TIM_LOCK(h)                   \
    do {                                 \
        if ((h)->Lock == HAL_LOCKED) {   \
            return HAL_BUSY;             \
        }                                \
        (h)->Lock = HAL_LOCKED;          \
    } while (0)
#define VN_TIM_UNLOCK(h) ((h)->Lock = HAL_UNLOCKED)

__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim)
{
    (void)htim;
}

__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim)
{
    (void)htim;
}

static void tim_disable(TIM_TypeDef *tim)
{
    const uint32_t ccer = tim->CCER;
    if ((ccer & (VN_TIM_CCER_CCXE_MASK | VN_TIM_CCER_CCXNE_MASK)) == 0u) {
        tim->CR1 &= ~TIM_CR1_CEN;
    }
}

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim)
{
    if (htim == NULL || htim->Instance == NULL) {
        return HAL_ERROR;
    }
    if (htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
        HAL_TIM_Base_MspInit(htim);
    }
    htim->State = HAL_TIM_STATE_BUSY;

    TIM_TypeDef *tim = htim->Instance;
    uint32_t cr1 = tim->CR1;
    cr1 &= ~(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD | TIM_CR1_ARPE);
    cr1 |= htim->Init.CounterMode & (TIM_CR1_DIR | TIM_CR1_CMS);
    cr1 |= htim->Init.ClockDivision & TIM_CR1_CKD;
    cr1 |= htim->Init.AutoReloadPreload & TIM_CR1_ARPE;
    tim->CR1 = cr1;

    tim->ARR = htim->Init.Period;
    tim->PSC = htim->Init.Prescaler;
    if (tim == TIM1) { /* only the advanced timer has a repetition counter */
        tim->RCR = htim->Init.RepetitionCounter;
    }

    /* An update event loads the prescaler now rather than at the end of
     * the first period; the flag it raises is not a period that elapsed. */
    tim->EGR = TIM_EGR_UG;
    tim->SR = (uint32_t)~TIM_SR_UIF;

    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef *htim)
{
    if (htim == NULL || htim->Instance == NULL) {
        return HAL_ERROR;
    }
    htim->State = HAL_TIM_STATE_BUSY;
    htim->Instance->CR1 |= TIM_CR1_CEN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef *htim)
{
    if (htim == NULL || htim->Instance == NULL) {
        return HAL_ERROR;
    }
    tim_disable(htim->Instance);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim)
{
    if (htim == NULL || htim->Instance == NULL) {
        return HAL_ERROR;
    }
    htim->State = HAL_TIM_STATE_BUSY;
    htim->Instance->DIER |= TIM_DIER_UIE;
    htim->Instance->CR1 |= TIM_CR1_CEN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim)
{
    if (htim == NULL || htim->Instance == NULL) {
        return HAL_ERROR;
    }
    htim->Instance->DIER &= ~TIM_DIER_UIE;
    tim_disable(htim->Instance);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *sClockSourceConfig)
{
    if (htim == NULL || htim->Instance == NULL || sClockSourceConfig == NULL) {
        return HAL_ERROR;
    }
    VN_TIM_LOCK(htim);
    htim->State = HAL_TIM_STATE_BUSY;

    /* Slave mode off and external clock off: the counter runs from the
     * internal clock. Only that source is offered here. */
    TIM_TypeDef *tim = htim->Instance;
    uint32_t smcr = tim->SMCR;
    smcr &= ~(TIM_SMCR_SMS | TIM_SMCR_TS | TIM_SMCR_ETF | TIM_SMCR_ETPS | TIM_SMCR_ECE | TIM_SMCR_ETP);
    tim->SMCR = smcr;
    HAL_StatusTypeDef status = (sClockSourceConfig->ClockSource == TIM_CLOCKSOURCE_INTERNAL) ? HAL_OK : HAL_ERROR;

    htim->State = HAL_TIM_STATE_READY;
    VN_TIM_UNLOCK(htim);
    return status;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim, TIM_MasterConfigTypeDef *sMasterConfig)
{
    if (htim == NULL || htim->Instance == NULL || sMasterConfig == NULL) {
        return HAL_ERROR;
    }
    VN_TIM_LOCK(htim);
    htim->State = HAL_TIM_STATE_BUSY;

    TIM_TypeDef *tim = htim->Instance;
    uint32_t cr2 = tim->CR2;
    cr2 &= ~TIM_CR2_MMS;
    cr2 |= sMasterConfig->MasterOutputTrigger & TIM_CR2_MMS;
    tim->CR2 = cr2;
    uint32_t smcr = tim->SMCR;
    smcr &= ~TIM_SMCR_MSM;
    smcr |= sMasterConfig->MasterSlaveMode & TIM_SMCR_MSM;
    tim->SMCR = smcr;

    htim->State = HAL_TIM_STATE_READY;
    VN_TIM_UNLOCK(htim);
    return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim)
{
    if (htim == NULL || htim->Instance == NULL) {
        return;
    }
    TIM_TypeDef *tim = htim->Instance;
    const uint32_t sr = tim->SR;
    if ((sr & TIM_SR_UIF) != 0u) {
        const uint32_t dier = tim->DIER;
        if ((dier & TIM_DIER_UIE) != 0u) {
            tim->SR = (uint32_t)~TIM_SR_UIF;
            HAL_TIM_PeriodElapsedCallback(htim);
        }
    }
}

} /* extern "C" */
