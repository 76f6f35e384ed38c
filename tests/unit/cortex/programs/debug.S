/* For a debugger's stops: IT blocks with instructions whose condition holds
 * and fails (16- and 32-bit), a RAM word read then written back unchanged,
 * and TIM2 interrupting every 50 us meanwhile. Each pass stores what the
 * blocks computed and counts itself in `passes`. */
#include "program.inc"

    .equ RCC_APB1ENR, 0x4002101C
    .equ TIM2_BASE, 0x40000000

    .bss
    .global watched, sink, passes, it_result, it4_result, ticks
watched:    .space 4
sink:       .space 4
passes:     .space 4
it_result:  .space 4
it4_result: .space 4
ticks:      .space 4

    .text
    .thumb_func
    .global Reset_Handler
    .global it_block, it_false, it_true, after_it, it4_block, it4_first, it4_false, it4_last, after_it4
    .global read_here, after_read, write_here, after_write
Reset_Handler:
    ldr r0, =RCC_APB1ENR
    movs r1, #1
    str r1, [r0]
    ldr r0, =TIM2_BASE
    movs r1, #7
    str r1, [r0, #0x28]     @ PSC: 1 MHz
    movs r1, #49
    str r1, [r0, #0x2C]     @ ARR: every 50 us
    movs r1, #1
    str r1, [r0, #0x14]     @ EGR.UG
    movs r1, #0
    str r1, [r0, #0x10]     @ SR
    movs r1, #1
    str r1, [r0, #0x0C]     @ DIER.UIE
    str r1, [r0, #0x00]     @ CR1.CEN
    ldr r0, =NVIC_ISER0
    ldr r1, =(1 << 28)
    str r1, [r0]
    ldr r4, =watched
    movs r1, #7
    str r1, [r4]
    ldr r5, =passes

loop:
    movs r0, #0
    movs r1, #5
    cmp r1, #5
it_block:
    ite ne
it_false:
    movne r0, #1            @ the condition fails
it_true:
    moveq r0, #2
after_it:
    ldr r2, =it_result
    str r0, [r2]

    movs r3, #0
    cmp r1, #5
it4_block:
    itete eq
it4_first:
    addeq.w r3, r3, #1      @ 32-bit, holds
it4_false:
    addne r3, r3, #100      @ fails
    addeq r3, r3, #2        @ holds
it4_last:
    addne.w r3, r3, #1000   @ 32-bit, fails, the block's last
after_it4:
    ldr r2, =it4_result
    str r3, [r2]

read_here:
    ldr r1, [r4]            @ the watched word read...
after_read:
    adds r2, r1, #1
write_here:
    str r1, [r4]            @ ...and written back unchanged
after_write:
    ldr r0, =sink
    str r2, [r0]
    ldr r0, [r5]
    adds r0, #1
    str r0, [r5]
    b loop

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
    cmp r1, #0              @ flags the interrupted code must not see
    bx lr
