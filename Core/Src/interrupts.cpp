/* Exception and interrupt handlers: each passes its line to the code that
 * owns the peripheral. Faults stop the node in an endless loop. */
#include "main.h"
#include "modbus.h"

extern "C" {

void NMI_Handler(void)
{
    for (;;) {
        __NOP();
    }
}

void HardFault_Handler(void)
{
    for (;;) {
        __NOP();
    }
}

void MemManage_Handler(void)
{
    for (;;) {
        __NOP();
    }
}

void BusFault_Handler(void)
{
    for (;;) {
        __NOP();
    }
}

void UsageFault_Handler(void)
{
    for (;;) {
        __NOP();
    }
}

void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}
void SysTick_Handler(void) {}

void TIM1_BRK_IRQHandler(void) { HAL_TIM_IRQHandler(&htim1); }
void TIM1_UP_IRQHandler(void) { HAL_TIM_IRQHandler(&htim1); }
void TIM1_TRG_COM_IRQHandler(void) { HAL_TIM_IRQHandler(&htim1); }
void TIM1_CC_IRQHandler(void) { HAL_TIM_IRQHandler(&htim1); }
void USART1_IRQHandler(void) { RS_UART_Handler(&hmodbus1); }
void TIM2_IRQHandler(void) { RS_TIM_Handler(&hmodbus1); }
#ifndef VALVENODE_LITE
void USART2_IRQHandler(void) { RS_UART_Handler(&hmodbus_master); }
void TIM4_IRQHandler(void) { RS_TIM_Handler(&hmodbus_master); }
#endif
void TIM3_IRQHandler(void) { HAL_TIM_IRQHandler(&htim3); }
void RTC_IRQHandler(void) { HAL_RTCEx_RTCIRQHandler(&hrtc); }

} /* extern "C" */
