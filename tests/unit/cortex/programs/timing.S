/* Time from instructions: PC13 goes high, a loop of 1000 SUBS/BNE runs, PC13
 * goes low. FLASH_ACR holds WAIT_STATES wait states, prefetch on. */
#include "program.inc"

    .equ FLASH_ACR, 0x40022000
    .equ RCC_APB2ENR, 0x40021018
    .equ GPIOC_CRH, 0x40011004
    .equ GPIOC_BSRR, 0x40011010
    .equ GPIOC_BRR, 0x40011014

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =FLASH_ACR
    movs r1, #(0x10 | WAIT_STATES)
    str r1, [r0]
    ldr r0, =RCC_APB2ENR
    movs r1, #(1 << 4)
    str r1, [r0]
    ldr r0, =GPIOC_CRH
    ldr r1, =0x44244444     @ PC13 push-pull output, 2 MHz
    str r1, [r0]
    ldr r1, =GPIOC_BSRR
    ldr r2, =GPIOC_BRR
    mov.w r3, #0x2000
    ldr r0, =1000
    str r3, [r1]            @ PC13 high
1:  subs r0, #1
    bne 1b
    str r3, [r2]            @ PC13 low
2:  b 2b
