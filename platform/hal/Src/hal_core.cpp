/* Core of the peripheral layer: start-up of the platform, the millisecond
 * tick state and delays, and the interrupt controller operations. */
#include "vn_hal.h"

extern "C" {

/* Tick state. The tick itself comes from the firmware's HAL_InitTick; until
 * it has run, the stored priority is 16 (one past the lowest level: none). */
volatile uint32_t uwTick;
uint32_t uwTickPrio = (1U << NVIC_PRIO_BITS);
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

/* Core clock after reset: the 8 MHz internal oscillator. */
uint32_t SystemCoreClock = HSI_VALUE;

HAL_StatusTypeDef HAL_Init(void)
{
    /* Prefetch buffer on (flash reads at more than 24 MHz need it). */
    FLASH->ACR |= FLASH_ACR_PRFTBE;

    /* All four priority bits are pre-emption bits; no sub-priority. */
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);

    /* A failing tick set-up does not stop the start-up. */
    (void)HAL_InitTick(TICK_INT_PRIORITY);

    HAL_MspInit();
    return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

/* Default tick set-up: nothing. The firmware supplies the real one. */
__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority)
{
    (void)TickPriority;
    return HAL_OK;
}

void HAL_IncTick(void)
{
    uwTick = uwTick + (uint32_t)uwTickFreq;
}

uint32_t HAL_GetTick(void)
{
    return uwTick;
}

void HAL_Delay(uint32_t Delay)
{
    const uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;

    /* One extra tick so that the delay is at least the time asked for
     * however far the current millisecond has already run. */
    if (wait < HAL_MAX_DELAY) {
        wait += (uint32_t)uwTickFreq;
    }
    while ((HAL_GetTick() - start) < wait) {
        __WFI(); /* the tick interrupt wakes the core */
    }
}

/* ---- NVIC ---------------------------------------------------------------- */
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
    NVIC_SetPriorityGrouping(PriorityGroup);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority)
{
    NVIC_SetPriority(IRQn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn)
{
    NVIC_EnableIRQ(IRQn);
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn)
{
    NVIC_DisableIRQ(IRQn);
}

} /* extern "C" */
