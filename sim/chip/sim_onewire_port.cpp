// The host build's microsecond wait of the 1-Wire port: the firmware's own
// loop on TIM1's counter, with its back-to-back reads settled in one step.
//
// On the simulated board only register accesses take time, one access
// each, so the firmware's loop is a string of counter reads one access
// apart whose only state is the counts summed since it started. While the
// counter is published to the board's fast path (it counts towards its next
// update) and nothing needs the core, those reads are a plain function of
// time: the board applies them up to the read that ends the loop, or up to
// the last one before its next point of attention or the counter's update.
// The read that meets the event, the interrupt or the update is made
// through the register like the firmware's, so its handlers run at the
// same read, and the loop then goes on from the value it got. Every read
// keeps its time and value (a tracer sees each one), the wait ends at the
// same time with the same counter value, and wraps and interruptions longer
// than a wrap are summed as the firmware's modulo-65536 differences sum them.
//
// The firmware's own function is linked beside this one under another name
// (the build renames it in its object): with fast-forward off the board
// runs it, read by read.
#include "onewire_port.h"

#include "vn_chip.h"

extern "C" {
void vn_firmware_OneWire_Delay_us(uint32_t us);
uint64_t vn_sim_run_polled(const void *reg, uint32_t prev, uint32_t mask, uint64_t need, uint64_t *sum,
                           uint32_t *last);
int vn_sim_wait_polled(const void *reg, uint32_t mask, uint32_t need);
int vn_sim_fast_forward(void);

void OneWire_Delay_us(uint32_t us)
{
    const uint32_t ticks = us * tim_1us_period;
    // Near the top of the range the firmware's sum wraps around: its own loop then.
    if (!vn_sim_fast_forward() || ticks > 0xFFFF0000u) {
        vn_firmware_OneWire_Delay_us(us);
        return;
    }
    // Nothing due before it ends, as is usual: the whole wait, its first read included.
    if (vn_sim_wait_polled(&TIM1->CNT, 0xFFFFu, ticks) != 0) return;
    const uint32_t start = TIM1->CNT & 0xFFFFu;
    uint32_t elapsed = 0;
    uint32_t prev = start;
    while (elapsed < ticks) {
        uint64_t sum = 0;
        uint32_t last = 0;
        if (vn_sim_run_polled(&TIM1->CNT, prev, 0xFFFFu, ticks - elapsed, &sum, &last) != 0) {
            elapsed += static_cast<uint32_t>(sum);
            prev = last;
            continue;
        }
        const uint32_t curr = TIM1->CNT & 0xFFFFu;
        const uint32_t delta = (curr - prev) & 0xFFFFu;
        elapsed += delta;
        prev = curr;
    }
}

} /* extern "C" */
