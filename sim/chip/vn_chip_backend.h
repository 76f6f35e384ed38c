/* Chip backend for the simulated board: every register member is a proxy
 * whose loads and stores go to the board's peripheral models, and every
 * intrinsic drives the simulated core. Host builds only (C++). */
#ifndef VN_CHIP_BACKEND_H
#define VN_CHIP_BACKEND_H

#include <stdint.h>

#include "chip/memory_map.h"

#ifndef __cplusplus
#error "the simulated chip backend is C++"
#endif

extern "C" {
/* Host storage standing in for the peripheral address space (PERIPH_BASE..)
 * and the system control space of the private peripheral bus (SCS_BASE..). */
extern unsigned char vn_sim_periph_space[PERIPH_SIZE];
extern unsigned char vn_sim_ppb_space[SCS_SIZE];

uint32_t vn_sim_bus_read(const void *reg, unsigned size);
void vn_sim_bus_write(void *reg, uint32_t value, unsigned size);
void vn_sim_flash_store16(uint32_t addr, uint16_t value);

void vn_sim_enable_irq(void);
void vn_sim_disable_irq(void);
uint32_t vn_sim_get_primask(void);
void vn_sim_nop(void);
void vn_sim_wfi(void);

/* The host build's vector table (sim_startup.cpp): a handler per IRQ
 * number, the core's exceptions by negative number, ending in a null
 * handler. The board's host core dispatches through it. */
struct vn_sim_vector {
    int irqn;
    void (*handler)(void);
};
extern const vn_sim_vector vn_sim_vectors[];
}

/* One memory-mapped register. Reads and writes are single bus accesses of
 * the register's width; compound assignments are a read then a write, as
 * the instructions on the chip are.
 * A read must use the value: `(void)USART1->DR;` reads the register on the
 * chip but not here (a cast to void converts nothing). Read into a local
 * (`uint32_t dr = USART1->DR; (void)dr;`) where a read has a side effect. */
template <typename T>
struct vn_sim_reg {
    T storage_;

    operator T() const { return static_cast<T>(vn_sim_bus_read(this, sizeof(T))); }
    vn_sim_reg &operator=(T v)
    {
        vn_sim_bus_write(this, v, sizeof(T));
        return *this;
    }
    vn_sim_reg &operator=(const vn_sim_reg &other) { return *this = static_cast<T>(other); }
    vn_sim_reg &operator|=(T v) { return *this = static_cast<T>(static_cast<T>(*this) | v); }
    vn_sim_reg &operator&=(T v) { return *this = static_cast<T>(static_cast<T>(*this) & v); }
    vn_sim_reg &operator^=(T v) { return *this = static_cast<T>(static_cast<T>(*this) ^ v); }
    vn_sim_reg &operator+=(T v) { return *this = static_cast<T>(static_cast<T>(*this) + v); }
    vn_sim_reg &operator-=(T v) { return *this = static_cast<T>(static_cast<T>(*this) - v); }
};

typedef vn_sim_reg<uint32_t> vn_reg32;
typedef vn_sim_reg<uint16_t> vn_reg16;
typedef vn_sim_reg<uint8_t> vn_reg8;

#define VN_PERIPH(addr) ((uintptr_t)(vn_sim_periph_space + ((addr) - PERIPH_BASE)))
#define VN_PPB(addr)    ((uintptr_t)(vn_sim_ppb_space + ((addr) - SCS_BASE)))

/* The simulated flash array is mapped at its chip address, so records are
 * read in place exactly as on the chip. */
#define VN_FLASH_MEM(addr) ((const volatile uint8_t *)(uintptr_t)(addr))
static inline void vn_flash_store16(uint32_t addr, uint16_t value) { vn_sim_flash_store16(addr, value); }

static inline void __enable_irq(void) { vn_sim_enable_irq(); }
static inline void __disable_irq(void) { vn_sim_disable_irq(); }
static inline uint32_t __get_PRIMASK(void) { return vn_sim_get_primask(); }
static inline void __NOP(void) { vn_sim_nop(); }
static inline void __WFI(void) { vn_sim_wfi(); }
static inline void __DSB(void) { vn_sim_nop(); }
static inline void __ISB(void) { vn_sim_nop(); }

#endif
