/* 1-Wire pin and microsecond port (object module pintiming). */
#include "onewire_port.h"

extern "C" {

uint32_t pin_pos = 28u;        /* PA15: (15 - 8) * 4 in CRH */
uint32_t tim_1us_period = 72u; /* TIM1 at 72 MHz */

/* Configuration fields of the bus pin (MODE | CNF << 2). */
static const uint32_t kFieldMask = 0xFu;
static const uint32_t kFieldOutputPushPull2MHz = 0x2u; /* 0b0010 */
static const uint32_t kFieldInputPull = 0x8u;          /* 0b1000 */
/* In input-with-pull mode the output bit of the pin selects the pull-up. */
static const uint32_t kPullUpBit = 1UL << 15;

void OneWire_Pin_Mode(OneWire_t *OW, PinMode Mode)
{
    vn_reg32 &crh = OW->DataPort->CRH;
    /* Between these two writes the pin is briefly an analog input. */
    crh &= ~(kFieldMask << pin_pos);
    if (Mode == Output) {
        crh |= kFieldOutputPushPull2MHz << pin_pos;
    } else {
        crh |= kFieldInputPull << pin_pos;
        OW->DataPort->ODR |= kPullUpBit;
    }
}

void OneWire_Pin_Level(OneWire_t *OW, uint8_t Level)
{
    if (Level != 0u)
        OW->DataPort->BSRR = OW->DataPin;
    else
        OW->DataPort->BSRR = static_cast<uint32_t>(OW->DataPin) << 16;
}

uint8_t OneWire_Pin_Read(OneWire_t *OW)
{
    const uint32_t idr = OW->DataPort->IDR;
    return (idr & OW->DataPin) != 0u ? 1u : 0u;
}

/* Busy-waits on TIM1's counter. Modulo-65536 differences between two reads
 * keep the count right across the counter's wrap, as long as two reads lie
 * less than one wrap (about 910 us) apart. */
void OneWire_Delay_us(uint32_t us)
{
    const uint32_t ticks = us * tim_1us_period;
    const uint32_t start = TIM1->CNT & 0xFFFFu;
    uint32_t elapsed = 0;
    uint32_t prev = start;
    while (elapsed < ticks) {
        const uint32_t curr = TIM1->CNT & 0xFFFFu;
        const uint32_t delta = (curr - prev) & 0xFFFFu;
        elapsed += delta;
        prev = curr;
    }
}

} /* extern "C" */
