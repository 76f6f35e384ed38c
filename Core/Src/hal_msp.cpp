/* Core set-up called from HAL_Init: AFIO and power-control clocks, and the
 * debug port reduced to serial-wire, which frees PA15, PB3 and PB4. */
#include "main.h"

extern "C" void HAL_MspInit(void)
{
    __HAL_RCC_AFIO_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();
    __HAL_AFIO_REMAP_SWJ_NOJTAG();
}
