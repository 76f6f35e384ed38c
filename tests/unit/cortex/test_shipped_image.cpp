// The images we ship (build/stm32/valvenode.elf and valvenode_lite.elf, built
// by the stm32 preset) booted on the emulated core through the runner: the
// start-up blink on PC13's latch, the tick, and Modbus requests answered
// through the in-process serial endpoint.
#include <gtest/gtest.h>

#include <vector>

#include "board_harness.h"
#include "frames.h"
#include "image_run.h"
#include "replies.h"
#include "sim/models/sim_gpio.h"
#include "sim/serial/sim_serial.h"
#include "sim/cortex/vn_cortex.h"

using namespace vn;
using test::hex;
using test::image_run;
using test::image_word;
using test::registers;
using test::replies;
using test::rtu;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr sim::Time kReady = 1 * sim::kSecond; // start-up (blink) is over

// Proves the start-up blink from the outside: bit 13 of port C's output latch is sampled while the
// image runs, and the list of level changes is judged when the run ends.
TEST(ShippedImage, LampBlinksTenTimesFiftyMillisecondsApartAndEndsAtItsStartLevel)
{
    test::in_fresh_boot([] {
        runner::Node node(image_run(VN_IMAGE_FULL, 1500 * sim::kMs));
        static std::vector<test::Change> odr;
        sim::GpioModel *gpioc = &node.chip().port('C');
        // Sampling every 100 us places each edge well within the 1 ms tolerance below; the window
        // closes 100 ms before the run does.
        test::watch(node, 0, 1400 * sim::kMs, 100 * sim::kUs, [gpioc] { return (gpioc->odr() >> 13) & 1u; }, odr);
        test::on_end(node, [](int code, const sim::HaltInfo *halt) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(halt, nullptr);
            // A fatal assertion here leaves the lambda, so front() and back() below are not
            // reached with an empty list.
            ASSERT_EQ(odr.size(), 11u) << "initial level plus ten toggles";
            // Starts at 2 because entry 0 is the initial level, not an edge: the first gap between
            // two toggles is odr[2] - odr[1], which leaves nine gaps to check.
            for (std::size_t i = 2; i < odr.size(); ++i) {
                const double gap_ms = sim::to_seconds(odr[i].when - odr[i - 1].when) * 1e3;
                EXPECT_NEAR(gap_ms, 50.0, 1.0) << "toggle " << i;
            }
            // Ten is even, so the last toggle restores the level sampled first.
            EXPECT_EQ(odr.back().value, odr.front().value);
        });
        node.boot();
    });
}

class ShippedImages : public ::testing::TestWithParam<const char *> {};

TEST_P(ShippedImages, TickCountsMillisecondsAt72MHz)
{
    const char *image = GetParam();
    test::in_fresh_boot([image] {
        runner::Node node(image_run(image, 2600 * sim::kMs));
        // Static, so the end callback can read them without a capture.
        static std::uint32_t at_1500 = 0, at_2500 = 0;
        node.at(1500 * sim::kMs, [&node] { at_1500 = image_word(node, "uwTick"); });
        node.at(2500 * sim::kMs, [&node] { at_2500 = image_word(node, "uwTick"); });
        test::on_end(node, [&node](int, const sim::HaltInfo *) {
            EXPECT_EQ(node.board().clocks().hclk, 72'000'000u);
            // Taking the difference of two readings 1000 ms apart cancels whatever time passed
            // before the tick started.
            EXPECT_NEAR(double(at_2500 - at_1500), 1000.0, 1.0);
            EXPECT_GT(image_word(node, "main_loop_passes"), 0u);
            const nlohmann::json r = node.core()->report();
            // The run lasts 2600 ms, so at one interrupt per millisecond this leaves about 100 ms
            // for start-up before the timer runs.
            EXPECT_GE(r["handlers"]["TIM3_IRQHandler"]["runs"].get<std::uint64_t>(), 2500u);
        });
        node.boot();
    });
}

TEST_P(ShippedImages, AnswersAModbusWriteAndReadThroughTheSerialEndpoint)
{
    const char *image = GetParam();
    test::in_fresh_boot([image] {
        runner::Node node(image_run(image, 1500 * sim::kMs));
        auto &q = node.serial();
        q.send(rtu({3, 6, 0, 0, 0, 25}), kReady);                 // holding register 0 := 25
        q.send(rtu({3, 3, 0, 0, 0, 1}), kReady + 50 * sim::kMs); // read it back
        test::on_end(node, [&q, &node](int, const sim::HaltInfo *) {
            auto r = replies(q);
            ASSERT_EQ(r.size(), 2u);
            // A Modbus single-register write is answered by an echo of the request.
            EXPECT_EQ(hex(r[0]), hex(rtu({3, 6, 0, 0, 0, 25})));
            // The read's reply carries a byte count of 2, then the value high byte first: 0, 25.
            EXPECT_EQ(hex(r[1]), hex(rtu({3, 3, 2, 0, 25})));
            const nlohmann::json c = node.core()->report();
            // Two requests of 8 bytes each, 6 listed above plus the 2-byte CRC, make 16.
            EXPECT_GE(c["handlers"]["USART1_IRQHandler"]["runs"].get<std::uint64_t>(), 16u)
                << "one interrupt per received byte at least";
            EXPECT_GT(c["stack"]["bytes_used"].get<std::int64_t>(), 0);
            EXPECT_GT(c["stack"]["bytes_left"].get<std::int64_t>(), 0);
        });
        node.boot();
    });
}

INSTANTIATE_TEST_SUITE_P(Images, ShippedImages, ::testing::Values(VN_IMAGE_FULL, VN_IMAGE_LITE),
                         [](const auto &info) {
                             // Test names within a suite must be unique, so "lite" may occur in
                             // only one of the two paths, folders included.
                             return std::string(std::strstr(info.param, "lite") ? "Lite" : "Full");
                         });

} // namespace
