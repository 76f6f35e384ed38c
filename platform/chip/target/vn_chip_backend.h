/* Chip backend for the STM32F103 itself: registers are volatile words at
 * their reference-manual addresses, intrinsics are Cortex-M3 instructions. */
#ifndef VN_CHIP_BACKEND_H
#define VN_CHIP_BACKEND_H

#include <stdint.h>

typedef volatile uint32_t vn_reg32;
typedef volatile uint16_t vn_reg16;
typedef volatile uint8_t vn_reg8;

/* Address of a peripheral register block / a private-peripheral block. */
#define VN_PERIPH(addr) ((uintptr_t)(addr))
#define VN_PPB(addr)    ((uintptr_t)(addr))

/* Memory-mapped flash is read in place. Programming goes through the FLASH
 * interface with PG set: a half-word store at the target address. */
#define VN_FLASH_MEM(addr) ((const volatile uint8_t *)(uintptr_t)(addr))
static inline void vn_flash_store16(uint32_t addr, uint16_t value)
{
    *(volatile uint16_t *)(uintptr_t)addr = value;
}

static inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
static inline uint32_t __get_PRIMASK(void)
{
    uint32_t r;
    __asm volatile("mrs %0, primask" : "=r"(r)::"memory");
    return r;
}
static inline void __NOP(void) { __asm volatile("nop"); }
static inline void __WFI(void) { __asm volatile("wfi" ::: "memory"); }
static inline void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
static inline void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }

#endif
