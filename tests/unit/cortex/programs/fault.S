/* A fault taken through the program's own hard fault handler, which counts
 * it, keeps the stacked PC and spins. FAULT_CASE: 1 a read of an address
 * where nothing is, 2 an undefined instruction, 3 a push below RAM, 4 the
 * read of case 1 with a handler that faults the same way (lockup). */
#include "program.inc"

    .bss
    .global hf_count, stacked_pc
hf_count:   .space 4
stacked_pc: .space 4

    .text
    .thumb_func
    .global Reset_Handler, fault_here
Reset_Handler:
#if FAULT_CASE == 1 || FAULT_CASE == 4
    ldr r0, =0x60000000
fault_here:
    ldr r1, [r0]
#elif FAULT_CASE == 2
fault_here:
    udf #0
#else
    ldr r0, =0x20000010
    mov sp, r0
fault_here:
    push {r0-r7}
#endif
1:  b 1b

    .thumb_func
    .global HardFault_Handler
HardFault_Handler:
    COUNT_HARD_FAULT
#if FAULT_CASE == 4
    ldr r0, =0x60000000
    ldr r1, [r0]
#endif
2:  nop
    b 2b
