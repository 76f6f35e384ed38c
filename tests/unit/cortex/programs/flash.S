/* Flash programming through the flash interface: unlock, PG, a half-word
 * store into an erased location, wait for BSY, read it back; then a second
 * store over the programmed half-word, which the chip refuses (PGERR). */
#include "program.inc"

    .equ FLASH_BASE, 0x40022000
    .equ TARGET, 0x0800F000

    .bss
    .global readback, status
readback: .space 4
status:   .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =FLASH_BASE
    ldr r1, =0x45670123
    str r1, [r0, #0x04]     @ KEYR
    ldr r1, =0xCDEF89AB
    str r1, [r0, #0x04]
    movs r1, #1
    str r1, [r0, #0x10]     @ CR.PG
    ldr r2, =TARGET
    movw r3, #0xBEEF
    strh r3, [r2]
1:  ldr r4, [r0, #0x0C]     @ SR.BSY
    tst r4, #1
    bne 1b
    ldrh r5, [r2]
    ldr r6, =readback
    str r5, [r6]
    movw r3, #0x1234
    strh r3, [r2]
2:  ldr r4, [r0, #0x0C]
    tst r4, #1
    bne 2b
    ldr r6, =status
    str r4, [r6]
3:  b 3b
