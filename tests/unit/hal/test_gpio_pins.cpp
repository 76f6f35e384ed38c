// The peripheral layer's GPIO operations on the simulated board: pin set-up,
// levels, toggling. The GPIO and AFIO models themselves are tested in
// tests/unit/sim/test_gpio_model.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/models/sim_gpio.h"
#include "board_rig.h"
#include "vn_hal.h"

namespace {

using vn::sim::AfioModel;
using vn::sim::Board;
using vn::sim::GpioModel;
using vn::sim::Time;

using Rig = vn::test::GpioRig;


// Maps 0 to 3 onto GPIOA to GPIOD, the same numbering as rig.port. The index is not checked, so
// callers must stay within that range.
GPIO_TypeDef *gpio(int port)
{
    GPIO_TypeDef *ports[] = {GPIOA, GPIOB, GPIOC, GPIOD};
    return ports[port];
}

// Each pin has four configuration bits: pins 0 to 7 in CRL, 8 to 15 in CRH. For pin 9, 9 & 7 = 1,
// so CRH is shifted right by 4. The upper two bits of the result are the pin's function, the lower
// two its output speed, 0 meaning input.
std::uint32_t read_field(int port, int pin)
{
    const std::uint32_t cr = pin < 8 ? gpio(port)->CRL : gpio(port)->CRH;
    return (cr >> (static_cast<unsigned>(pin & 7) * 4u)) & 0xFu;
}

TEST(GpioInit, EachModeGivesItsConfigurationField)
{
    struct Case {
        const char *what;
        int port, pin;
        std::uint32_t mode, pull, speed;
        std::uint32_t field;
        int odr; // expected output bit afterwards, -1: untouched
    };
    // Pull-up and pull-down share the field 0x8; only the output bit tells them apart, which is
    // why those two rows alone give an odr value. PB8 shows how a field is made up: function 3 and
    // speed 3 give 0xF.
    const Case cases[] = {
        {"PA0 input, no pull", 0, 0, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x4, -1},
        {"PA1 push-pull, 2 MHz", 0, 1, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x2, -1},
        {"PA9 push-pull, 10 MHz", 0, 9, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_MEDIUM, 0x1, -1},
        {"PC13 open drain, 2 MHz", 2, 13, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x6, -1},
        {"PA2 alternate push-pull, 50 MHz", 0, 2, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0xB, -1},
        {"PB8 alternate open drain, 50 MHz", 1, 8, GPIO_MODE_AF_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0xF, -1},
        {"PB3 input, pull-up", 1, 3, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0x8, 1},
        {"PB12 input, pull-down", 1, 12, GPIO_MODE_INPUT, GPIO_PULLDOWN, GPIO_SPEED_FREQ_LOW, 0x8, 0},
        {"PA5 analog", 0, 5, GPIO_MODE_ANALOG, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new board for each case, so that every other pin can be expected at its reset field
        // 0x4, a floating input.
        Rig rig;
        const auto bit = static_cast<std::uint16_t>(1u << c.pin);
        // Start from the opposite output bit so that the pull selection must write it.
        if (c.odr >= 0) HAL_GPIO_WritePin(gpio(c.port), bit, c.odr ? GPIO_PIN_RESET : GPIO_PIN_SET);
        // Taken after the preset write above, so the comparison below sees only what HAL_GPIO_Init
        // does.
        const std::uint32_t odr_before = rig.port[c.port]->odr();

        GPIO_InitTypeDef init = {bit, c.mode, c.pull, c.speed};
        HAL_GPIO_Init(gpio(c.port), &init);

        EXPECT_EQ(read_field(c.port, c.pin), c.field);
        // A wrong shift or a mask that is too wide would disturb a neighbouring pin's field.
        for (int pin = 0; pin < 16; ++pin) {
            if (pin == c.pin) continue;
            EXPECT_EQ(rig.port[c.port]->config(pin), 0x4u) << "pin " << pin;
        }
        if (c.odr >= 0) {
            EXPECT_EQ((rig.port[c.port]->odr() >> c.pin) & 1u, static_cast<std::uint32_t>(c.odr));
        } else {
            EXPECT_EQ(rig.port[c.port]->odr(), odr_before);
        }
    }
}

TEST(GpioInit, PinMaskSpansBothConfigurationRegistersAndDeInitRestores)
{
    Rig rig;
    // One pin at each end of both registers: digits 0 and 7 become 2 (push-pull, 2 MHz) and the
    // six between stay 4, which gives 0x24444442 twice.
    GPIO_InitTypeDef init = {GPIO_PIN_0 | GPIO_PIN_7 | GPIO_PIN_8 | GPIO_PIN_15, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
                             GPIO_SPEED_FREQ_LOW};
    HAL_GPIO_Init(GPIOB, &init);
    EXPECT_EQ(static_cast<std::uint32_t>(GPIOB->CRL), 0x24444442u);
    EXPECT_EQ(static_cast<std::uint32_t>(GPIOB->CRH), 0x24444442u);

    // Raises both output bits first, so that the zero odr at the end proves that HAL_GPIO_DeInit
    // clears them. Pin 7 is the top digit of CRL and pin 8 the lowest of CRH; only these return to
    // 4.
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_7 | GPIO_PIN_8, GPIO_PIN_SET);
    HAL_GPIO_DeInit(GPIOB, GPIO_PIN_7 | GPIO_PIN_8);
    EXPECT_EQ(static_cast<std::uint32_t>(GPIOB->CRL), 0x44444442u);
    EXPECT_EQ(static_cast<std::uint32_t>(GPIOB->CRH), 0x24444444u);
    EXPECT_EQ(rig.port[1]->odr(), 0u);
}

TEST(GpioOutput, SetResetToggleAndReadBack)
{
    Rig rig;
    GPIO_InitTypeDef init = {GPIO_PIN_All, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
    HAL_GPIO_Init(GPIOA, &init);

    struct Step {
        const char *what;
        void (*op)();
        std::uint32_t odr;
    };
    // The steps build on each other and must keep their order: each odr is the state left by the
    // step before plus this step's change. For example, 0x0005 with bit 1 set and bit 0 reset
    // gives 0x0006, and toggling pins 15 and 0 turns 0x8000 into 0x0001.
    const Step steps[] = {
        {"BSRR set half", [] { GPIOA->BSRR = 0x0005u; }, 0x0005},
        {"BSRR both halves, other bits", [] { GPIOA->BSRR = 0x00010002u; }, 0x0006},
        {"BSRR set and reset of one bit: set wins", [] { GPIOA->BSRR = 0x00040004u; }, 0x0006},
        {"BRR", [] { GPIOA->BRR = 0x0004u; }, 0x0002},
        {"WritePin set", [] { HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_SET); }, 0x8002},
        {"WritePin reset", [] { HAL_GPIO_WritePin(GPIOA, GPIO_PIN_1, GPIO_PIN_RESET); }, 0x8000},
        {"TogglePin of a high and a low pin", [] { HAL_GPIO_TogglePin(GPIOA, GPIO_PIN_15 | GPIO_PIN_0); }, 0x0001},
        {"ODR exclusive-or", [] { GPIOA->ODR ^= 1u << 10; }, 0x0401},
        {"ODR write keeps 16 bits", [] { GPIOA->ODR = 0xFFFF0401u; }, 0x0401},
    };
    // Each result is checked three ways, through ODR, IDR and HAL_GPIO_ReadPin, so the register
    // view and the layer's view must agree for all 16 pins.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.op();
        EXPECT_EQ(static_cast<std::uint32_t>(GPIOA->ODR), s.odr);
        EXPECT_EQ(static_cast<std::uint32_t>(GPIOA->IDR), s.odr); // push-pull outputs show their latch
        for (int pin = 0; pin < 16; ++pin)
            EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, static_cast<std::uint16_t>(1u << pin)),
                      ((s.odr >> pin) & 1u) ? GPIO_PIN_SET : GPIO_PIN_RESET);
    }
}

TEST(GpioOutput, ToggleChangesAllPinsInOneStore)
{
    Rig rig;
    GPIO_InitTypeDef init = {GPIO_PIN_0 | GPIO_PIN_1, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
    HAL_GPIO_Init(GPIOC, &init);
    // Pin 0 starts high and pin 1 low, so one toggle has to move them in opposite directions.
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_0, GPIO_PIN_SET);

    std::vector<std::pair<int, Time>> seen;
    // Attached after the preset, so seen holds only the edges of the toggle. Equal time stamps
    // then show that both pins changed together, with no moment when only one had moved.
    for (int pin : {0, 1}) rig.port[2]->add_listener(pin, [&seen, pin](Time t, int) { seen.emplace_back(pin, t); });
    HAL_GPIO_TogglePin(GPIOC, GPIO_PIN_0 | GPIO_PIN_1);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, seen[1].second);
    EXPECT_EQ(rig.level(2, 0), 0);
    EXPECT_EQ(rig.level(2, 1), 1);
}

} // namespace
