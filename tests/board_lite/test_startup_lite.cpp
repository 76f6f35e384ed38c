// valvenode_lite on the simulated board: no USART2 and no TIM4; PA2 and PA3
// are spare outputs.
#include <gtest/gtest.h>

#include "board_harness.h"
#include "sim/models/sim_gpio.h"
#include "sim/models/sim_usart.h"

using namespace vn;

// Boots the lite image for 700 simulated milliseconds and, when the run ends, asks the port, USART
// and interrupt controller models what the firmware set up and what it left off.
TEST(StartupLite, PinMapAndMissingMasterPort)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(700 * sim::kMs));
        test::on_end(node, [&node](int, const sim::HaltInfo *halt) {
            ASSERT_EQ(halt, nullptr);
            auto *a = &node.chip().port('A');
            for (int pin : {2, 3}) {
                // On the STM32F1, mode 2 with cnf 0 is a push-pull output.
                EXPECT_EQ(a->mode(pin), 2) << "PA" << pin;
                EXPECT_EQ(a->cnf(pin), 0) << "PA" << pin;
            }
            // Mask 0x000C is bits 2 and 3: both spare outputs are driven low.
            EXPECT_EQ(a->odr() & 0x000Cu, 0u);
            EXPECT_EQ(a->mode(10), 2);
            EXPECT_FALSE(node.chip().serial(2).enabled());
            EXPECT_FALSE(node.board().nvic().enabled(38)); // USART2
            EXPECT_FALSE(node.board().nvic().enabled(30)); // TIM4
            EXPECT_TRUE(node.board().nvic().enabled(37));  // USART1
        });
        node.boot();
    });
}
