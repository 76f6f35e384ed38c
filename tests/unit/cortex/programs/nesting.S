/* Exception entry and return, nesting by priority. IRQ0 (priority 0x80) is
 * pended from thread mode; its handler pends IRQ1 (0x40, pre-empts it at
 * once) and IRQ2 (0x80, equal: waits until IRQ0 returns). Each step appends
 * a number to `events`; thread mode checks that the frame gave r0-r3 and r12
 * back untouched. */
#include "program.inc"

    .bss
    .global events, nevents, frame_ok, lr_irq0, lr_irq1, ipsr_irq1
events:    .space 16
nevents:   .space 4
frame_ok:  .space 4
lr_irq0:   .space 4
lr_irq1:   .space 4
ipsr_irq1: .space 4

    .text
    .thumb_func
log:                        @ r0: event number; clobbers r1-r3
    ldr r1, =nevents
    ldr r2, [r1]
    ldr r3, =events
    strb r0, [r3, r2]
    adds r2, #1
    str r2, [r1]
    bx lr

    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =NVIC_IPR0
    ldr r1, =0x00804080     @ IRQ0 0x80, IRQ1 0x40, IRQ2 0x80
    str r1, [r0]
    ldr r0, =NVIC_ISER0
    movs r1, #7
    str r1, [r0]
    movs r0, #1
    bl log
    ldr r0, =0x11111111
    ldr r1, =0x22222222
    ldr r2, =0x33333333
    ldr r3, =0x44444444
    ldr r4, =0x0CCCCCCC
    mov r12, r4
    ldr r4, =NVIC_ISPR0
    movs r5, #1
    str r5, [r4]            @ IRQ0 pending: taken after this store
    ldr r4, =0x11111111
    cmp r0, r4
    bne 1f
    ldr r4, =0x22222222
    cmp r1, r4
    bne 1f
    ldr r4, =0x33333333
    cmp r2, r4
    bne 1f
    ldr r4, =0x44444444
    cmp r3, r4
    bne 1f
    ldr r4, =0x0CCCCCCC
    cmp r12, r4
    bne 1f
    ldr r4, =frame_ok
    movs r5, #1
    str r5, [r4]
1:  movs r0, #6
    bl log
2:  b 2b

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    push {r4, lr}
    ldr r0, =lr_irq0
    str lr, [r0]
    movs r0, #2
    bl log
    ldr r0, =NVIC_ISPR0
    movs r1, #6             @ IRQ1 and IRQ2
    str r1, [r0]
    movs r0, #4
    bl log
    pop {r4, pc}

    .thumb_func
    .global IRQ1_Handler
IRQ1_Handler:
    ldr r0, =lr_irq1
    str lr, [r0]
    mrs r1, ipsr
    ldr r0, =ipsr_irq1
    str r1, [r0]
    push {lr}
    movs r0, #3
    bl log
    pop {pc}

    .thumb_func
    .global IRQ2_Handler
IRQ2_Handler:
    push {lr}
    movs r0, #5
    bl log
    pop {pc}
