// Start-up of the STM32F103: the vector table and the reset handler.
//
// The table holds the initial stack pointer, Reset_Handler and then every
// exception and interrupt line of vn_vectors.def. Each handler is a weak
// alias of Default_Handler; the firmware's own handlers (Core/Src) are
// strong definitions and take their slots at link time. This only works when
// the firmware's objects are linked directly, not pulled from an archive.
#include <stdint.h>

#include "vn_chip.h"

extern "C" {

// Symbols of the linker script.
extern uint32_t _estack[];
extern uint32_t _sidata[];
extern uint32_t _sdata[];
extern uint32_t _edata[];
extern uint32_t _sbss[];
extern uint32_t _ebss[];

int main(void);
void __libc_init_array(void);

void SystemInit(void);
void Reset_Handler(void);
void Default_Handler(void);

// Every line nobody routes: the node stops here.
void Default_Handler(void)
{
    for (;;) {
        __NOP();
    }
}

#define VN_VECTOR(n, name) void name(void) __attribute__((weak, alias("Default_Handler")));
#define VN_RESERVED()
#include "vn_vectors.def"
#undef VN_VECTOR
#undef VN_RESERVED

// Clock set-up before the constructors. The reset clock (HSI, 8 MHz) is kept
// here: the firmware switches to 72 MHz itself. A firmware SystemInit
// replaces this one.
__attribute__((weak)) void SystemInit(void) {}

typedef void (*vn_handler_t)(void);

#define VN_VECTOR(n, name) +1
#define VN_RESERVED() +1
constexpr unsigned vn_vector_entries = 0
#include "vn_vectors.def"
    ;
#undef VN_VECTOR
#undef VN_RESERVED

struct vn_vector_table_t {
    uint32_t *initial_sp;
    vn_handler_t reset;
    vn_handler_t lines[vn_vector_entries];
};

// Medium density: 14 core exception slots (with the reserved ones) after the
// reset vector, then 43 interrupt lines.
static_assert(sizeof(vn_vector_table_t) == (2u + 14u + VN_IRQ_LINES) * 4u,
              "vector table size does not match the STM32F103 medium-density layout");

#define VN_VECTOR(n, name) name,
#define VN_RESERVED() nullptr,
extern const vn_vector_table_t vn_vector_table;
__attribute__((section(".isr_vector"), used)) const vn_vector_table_t vn_vector_table = {
    _estack,
    Reset_Handler,
    {
#include "vn_vectors.def"
    }};
#undef VN_VECTOR
#undef VN_RESERVED

void Reset_Handler(void)
{
    // Initial values of the initialised variables, from flash.
    const uint32_t *src = _sidata;
    for (uint32_t *dst = _sdata; dst < _edata; ++dst, ++src) {
        *dst = *src;
    }
    // Zero-initialised variables.
    for (uint32_t *dst = _sbss; dst < _ebss; ++dst) {
        *dst = 0u;
    }

    SystemInit();
    __libc_init_array();

    (void)main();

    // main does not return; if it does, the node stops here.
    for (;;) {
        __NOP();
    }
}

}  // extern "C"
