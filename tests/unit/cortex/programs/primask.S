/* PRIMASK: IRQ0 is pended while interrupts are masked; it must stay
 * pending through the masked stretch and run right after CPSIE. */
#include "program.inc"

    .bss
    .global flag, seen_masked, seen_after
flag:        .space 4
seen_masked: .space 4
seen_after:  .space 4

    .text
    .thumb_func
    .global Reset_Handler, mask_here, unmask_here
Reset_Handler:
    ldr r0, =NVIC_ISER0
    movs r1, #1
    str r1, [r0]
mask_here:
    cpsid i
    ldr r0, =NVIC_ISPR0
    str r1, [r0]
    nop
    nop
    ldr r4, =flag
    ldr r5, [r4]
    ldr r0, =seen_masked
    str r5, [r0]
unmask_here:
    cpsie i
    ldr r6, [r4]
    ldr r0, =seen_after
    str r6, [r0]
1:  b 1b

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    ldr r0, =flag
    movs r1, #1
    str r1, [r0]
    bx lr
