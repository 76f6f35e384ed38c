/* Vector table of the test programs: the initial stack pointer, the reset
 * handler, the core's exceptions and 43 interrupt lines. Linked with every
 * program (and assembled with its definition); the handlers a program does
 * not define spin in Default_Handler. */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .isr_vector, "a"
#if defined(ARM_STATE_CASE) && ARM_STATE_CASE == 1
    .word _estack, reset_even /* the reset vector without the Thumb bit (arm_state.S) */
#else
    .word _estack, Reset_Handler
#endif
    .word NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler, UsageFault_Handler
    .word 0, 0, 0, 0, SVC_Handler, 0, 0, PendSV_Handler, SysTick_Handler
    .word IRQ0_Handler, IRQ1_Handler, IRQ2_Handler
    .rept 25
    .word Default_Handler
    .endr
    .word TIM2_IRQHandler
    .rept 14
    .word Default_Handler
    .endr

    .text
    .macro weak_handler name
    .weak \name
    .thumb_set \name, Default_Handler
    .endm
    weak_handler NMI_Handler
    weak_handler HardFault_Handler
    weak_handler MemManage_Handler
    weak_handler BusFault_Handler
    weak_handler UsageFault_Handler
    weak_handler SVC_Handler
    weak_handler PendSV_Handler
    weak_handler SysTick_Handler
    weak_handler IRQ0_Handler
    weak_handler IRQ1_Handler
    weak_handler IRQ2_Handler
    weak_handler TIM2_IRQHandler

    .thumb_func
    .global Default_Handler
Default_Handler:
    nop
    b Default_Handler

