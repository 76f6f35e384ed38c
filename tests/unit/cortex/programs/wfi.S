/* WFI woken by a timer: TIM2 at 1 MHz (HSI 8 MHz / 8) updates every 1 ms;
 * the core sleeps between updates and counts them in `ticks`. */
#include "program.inc"

    .equ RCC_APB1ENR, 0x4002101C
    .equ TIM2_BASE, 0x40000000

    .bss
    .global ticks
ticks: .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB1ENR
    movs r1, #1
    str r1, [r0]
    ldr r0, =TIM2_BASE
    movs r1, #7
    str r1, [r0, #0x28]     @ PSC
    ldr r1, =999
    str r1, [r0, #0x2C]     @ ARR
    movs r1, #1
    str r1, [r0, #0x14]     @ EGR.UG: load the prescaler
    movs r1, #0
    str r1, [r0, #0x10]     @ SR: clear UIF
    movs r1, #1
    str r1, [r0, #0x0C]     @ DIER.UIE
    str r1, [r0, #0x00]     @ CR1.CEN
    ldr r0, =NVIC_ISER0
    ldr r1, =(1 << 28)
    str r1, [r0]
1:  wfi
    b 1b

    .thumb_func
    .global TIM2_IRQHandler
TIM2_IRQHandler:
    ldr r0, =TIM2_BASE
    movs r1, #0
    str r1, [r0, #0x10]     @ clear UIF
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr
