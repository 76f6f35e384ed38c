/* Bit-band aliases: bit 3 of `word` set through the SRAM alias and read back
 * through it; PC13 driven high through the alias of GPIOC_ODR bit 13. */
#include "program.inc"

    .equ RCC_APB2ENR, 0x40021018
    .equ GPIOC_CRH, 0x40011004
    .equ GPIOC_ODR_BIT13, (0x42000000 + (0x1100C * 32) + (13 * 4))

    .bss
    .global word, bit_read
word:     .space 4
bit_read: .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =RCC_APB2ENR
    movs r1, #(1 << 4)
    str r1, [r0]
    ldr r0, =GPIOC_CRH
    ldr r1, =0x44244444
    str r1, [r0]
    ldr r0, =word
    sub r0, r0, #0x20000000
    lsls r0, r0, #5
    add r0, r0, #0x22000000
    movs r1, #1
    str r1, [r0, #12]       @ bit 3 of word
    ldr r2, [r0, #12]
    ldr r3, =bit_read
    str r2, [r3]
    ldr r0, =GPIOC_ODR_BIT13
    str r1, [r0]
1:  b 1b
