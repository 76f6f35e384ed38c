/* The core has no ARM state: a jump whose target address has bit 0 clear
 * leaves EPSR.T clear, and the next instruction is the usage fault INVSTATE
 * (escalated to the hard fault: the configurable faults are off at reset).
 * ARM_STATE_CASE: 1 the reset vector without the Thumb bit (vectors.S),
 * 2 an interworking branch (bx) to an even address. The hard fault handler
 * counts the fault, keeps the stacked PC and spins. */
#include "program.inc"

    .bss
    .global hf_count, stacked_pc
hf_count:   .space 4
stacked_pc: .space 4

    .text
    .thumb_func
    .global Reset_Handler, reset_even, fault_here
Reset_Handler:
#if ARM_STATE_CASE == 1
/* A plain label, not a Thumb function: the vector table's word for it has bit 0 clear. */
reset_even:
fault_here:
    nop
1:  b 1b
#else
    ldr r0, =fault_here  /* a plain label: bit 0 clear */
    bx r0
    nop
fault_here:
    nop
1:  b 1b
#endif

    .thumb_func
    .global HardFault_Handler
HardFault_Handler:
    COUNT_HARD_FAULT
2:  nop
    b 2b
