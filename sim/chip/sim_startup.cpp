// How the firmware is reached on the simulated board: the vector table the
// board's core dispatches through. Handlers the firmware does not define
// fall to Default_Handler, an endless loop, as on the chip.
#include "vn_chip.h"

extern "C" {
void Default_Handler(void);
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

#define VN_VECTOR(n, name) {n, name},
#define VN_RESERVED()
const vn_sim_vector vn_sim_vectors[] = {
#include "vn_vectors.def"
    {0, nullptr}};
#undef VN_VECTOR
#undef VN_RESERVED
}
