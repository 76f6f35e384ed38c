/* Cortex-M3 NVIC and system control block, and the core helpers. Register
 * block, instances and register bits (STM32F1 reference manual, RM0008). */
#ifndef VN_CHIP_SCB_H
#define VN_CHIP_SCB_H

#include <stdint.h>
#include "vn_chip_backend.h"
#include "chip/irq.h"
#include "chip/memory_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each bank of eight words is padded to 32 words, so the set, clear and pending banks start 0x80
   bytes apart. The wider gap after IABR puts IP at offset 0x300. Resizing one RESERVED array moves
   every register after it. */
typedef struct {
    vn_reg32 ISER[8];
    vn_reg32 RESERVED0[24];
    vn_reg32 ICER[8];
    vn_reg32 RESERVED1[24];
    vn_reg32 ISPR[8];
    vn_reg32 RESERVED2[24];
    vn_reg32 ICPR[8];
    vn_reg32 RESERVED3[24];
    vn_reg32 IABR[8];
    vn_reg32 RESERVED4[56];
    vn_reg8 IP[240];
} NVIC_Type;

/* Six words come first, so SHP starts at byte offset 0x18 and its 12 bytes end just before SHCSR
   at 0x24. SHP has no entries for exceptions 0 to 3; SHP[0] belongs to exception 4. */
typedef struct {
    vn_reg32 CPUID, ICSR, VTOR, AIRCR, SCR, CCR;
    vn_reg8 SHP[12];
    vn_reg32 SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR;
} SCB_Type;

#define NVIC   ((NVIC_Type *)VN_PPB(NVIC_BASE))
#define SCB    ((SCB_Type *)VN_PPB(SCB_BASE))

/* SCB */
#define SCB_VTOR_TBLOFF_Msk     0xFFFFFF80U
/* The core ignores a write to AIRCR unless the upper half holds this key. */
#define SCB_AIRCR_VECTKEY       (0x05FAU << 16)
#define SCB_AIRCR_VECTKEY_Msk   (0xFFFFU << 16)
#define SCB_AIRCR_VECTKEYSTAT   (0xFA05U << 16) /* what a read shows in the key field */
#define SCB_AIRCR_PRIGROUP_Pos  8u
#define SCB_AIRCR_PRIGROUP_Msk  (7U << 8)
#define SCB_AIRCR_SYSRESETREQ   (1U << 2)
#define SCB_CCR_STKALIGN        (1U << 9)
#define SCB_SHCSR_MEMFAULTENA   (1U << 16)
#define SCB_SHCSR_BUSFAULTENA   (1U << 17)
#define SCB_SHCSR_USGFAULTENA   (1U << 18)
/* CFSR: MemManage (bits 0..7), BusFault (8..15) and UsageFault (16..31) status. */
#define SCB_CFSR_IBUSERR        (1U << 8)
#define SCB_CFSR_PRECISERR      (1U << 9)
#define SCB_CFSR_UNSTKERR       (1U << 11)
#define SCB_CFSR_STKERR         (1U << 12)
#define SCB_CFSR_BFARVALID      (1U << 15)
#define SCB_CFSR_UNDEFINSTR     (1U << 16)
#define SCB_CFSR_INVSTATE       (1U << 17)
#define SCB_CFSR_INVPC          (1U << 18)
#define SCB_CFSR_NOCP           (1U << 19)
#define SCB_CFSR_UNALIGNED      (1U << 24)
#define SCB_CFSR_DIVBYZERO      (1U << 25)
#define SCB_HFSR_VECTTBL        (1U << 1)
#define SCB_HFSR_FORCED         (1U << 30)

/* The key field reads back as a different value, so it is cleared together with the old group
   before the write key is ORed in. The other bits are written back as read. With those at zero,
   group 3 gives 0x05FA0300. */
static inline void NVIC_SetPriorityGrouping(uint32_t group)
{
    uint32_t v = SCB->AIRCR;
    v &= ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    v |= SCB_AIRCR_VECTKEY | ((group & 7u) << SCB_AIRCR_PRIGROUP_Pos);
    SCB->AIRCR = v;
}
static inline uint32_t NVIC_GetPriorityGrouping(void)
{
    return ((uint32_t)SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}
static inline void NVIC_EnableIRQ(IRQn_Type irq)
{
    /* Zeros written to ISER have no effect, so a plain store enables one line and leaves the
       others alone. IRQ 37 becomes word 1, bit 5. Negative numbers are core exceptions without a
       bit here and are ignored. */
    if ((int32_t)irq >= 0) NVIC->ISER[(uint32_t)irq >> 5] = 1U << ((uint32_t)irq & 31u);
}
static inline void NVIC_DisableIRQ(IRQn_Type irq)
{
    /* Disabling has its own bank: writing 0 to an ISER bit would not turn the line off. */
    if ((int32_t)irq >= 0) NVIC->ICER[(uint32_t)irq >> 5] = 1U << ((uint32_t)irq & 31u);
}
static inline void NVIC_SetPendingIRQ(IRQn_Type irq)
{
    if ((int32_t)irq >= 0) NVIC->ISPR[(uint32_t)irq >> 5] = 1U << ((uint32_t)irq & 31u);
}
static inline void NVIC_ClearPendingIRQ(IRQn_Type irq)
{
    if ((int32_t)irq >= 0) NVIC->ICPR[(uint32_t)irq >> 5] = 1U << ((uint32_t)irq & 31u);
}
/* Priority as the 4 implemented bits of the byte (upper nibble). */
static inline void NVIC_SetPriority(IRQn_Type irq, uint32_t prio)
{
    uint8_t v = (uint8_t)((prio << (8u - NVIC_PRIO_BITS)) & 0xFFu);
    /* Negative numbers use the system handler bytes: -1 has low nibble 15 and lands in SHP[11],
       -12 lands in SHP[0]. Numbers below -12 have no entry. */
    if ((int32_t)irq >= 0) NVIC->IP[(uint32_t)irq] = v;
    else SCB->SHP[((uint32_t)irq & 0xFu) - 4u] = v;
}
static inline uint32_t NVIC_GetPriority(IRQn_Type irq)
{
    if ((int32_t)irq >= 0) return (uint32_t)NVIC->IP[(uint32_t)irq] >> (8u - NVIC_PRIO_BITS);
    return (uint32_t)SCB->SHP[((uint32_t)irq & 0xFu) - 4u] >> (8u - NVIC_PRIO_BITS);
}
/* With four priority bits, group 5 leaves two for preemption and two for the subpriority, so pre 1
   and sub 3 give (1 << 2) | 3 = 7. Groups 0 to 3 give all four bits to preemption. Values too
   large for their field lose their upper bits. */
static inline uint32_t NVIC_EncodePriority(uint32_t group, uint32_t pre, uint32_t sub)
{
    uint32_t g = group & 7u;
    uint32_t pre_bits = (7u - g) > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : 7u - g;
    uint32_t sub_bits = (g + NVIC_PRIO_BITS) < 7u ? 0u : g - 7u + NVIC_PRIO_BITS;
    return ((pre & ((1U << pre_bits) - 1u)) << sub_bits) | (sub & ((1U << sub_bits) - 1u));
}

#ifdef __cplusplus
}
#endif

#endif
