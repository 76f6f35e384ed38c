// The board's reset button on the shipped images: pressed while a master
// polls over the in-process serial endpoint, the firmware starts again from
// its reset vector with the peripherals at their reset values, the backup
// domain and the flash keep what they hold, and the node answers again on
// the same link.
#include <gtest/gtest.h>

#include <vector>

#include "board_harness.h"
#include "frames.h"
#include "image_run.h"
#include "replies.h"
#include "sim/cortex/vn_cortex.h"
#include "sim/models/sim_bkp.h"
#include "sim/models/sim_flash.h"
#include "sim/models/sim_gpio.h"
#include "sim/models/sim_rcc.h"
#include "sim/models/sim_rtc.h"
#include "sim/models/sim_usart.h"
#include "sim/serial/sim_serial.h"

using namespace vn;
using test::hex;
using test::image_run;
using test::image_word;
using test::replies;
using test::rtu;

namespace {

constexpr sim::Time kReset = 1200 * sim::kMs;
constexpr sim::Time kAfter = kReset + 10 * sim::kUs; // the reset handler has barely begun
constexpr std::uint32_t kRccCsr = 0x24;
constexpr std::uint16_t kKept = 0xBEEF;             // a backup register the firmware does not use

struct Seen {
    std::uint32_t tick_before = 0, tick_after = 0, tick_end = 0;
    std::uint32_t rtc_before = 0, rtc_after = 0;
    std::uint32_t hclk_before = 0, hclk_after = 0;
    bool listening_before = false, listening_after = false;
    std::uint32_t lamp_crh_after = 0;
    std::uint32_t pc_after = 0, reset_vector = 0;
    bool reset_taken = false;
    std::uint32_t pin_flag_before = 1;
    std::vector<std::uint8_t> flash_before, flash_after;
};

class BoardReset : public ::testing::TestWithParam<const char *> {};

TEST_P(BoardReset, FirmwareStartsAgainKeepingBackupDomainFlashAndTheLink)
{
    const char *image = GetParam();
    test::in_fresh_boot([image] {
        runner::Node node(image_run(image, 2900 * sim::kMs));
        static Seen seen;
        auto &q = node.serial();
        q.send(rtu({3, 6, 0, 0, 0, 25}), 1000 * sim::kMs); // before the reset
        q.send(rtu({3, 3, 0, 0, 0, 1}), 2600 * sim::kMs);  // after it, on the same link
        sim::FlashModel &flash = *node.chip().flash;
        node.at(kReset, [&node, &flash] {
            seen.tick_before = image_word(node, "uwTick");
            seen.rtc_before = node.chip().rtc->counter();
            seen.hclk_before = node.board().clocks().hclk;
            seen.listening_before = node.chip().serial(1).listening();
            node.chip().bkp->set_dr(42, kKept);
            seen.flash_before.assign(flash.data(), flash.data() + sim::FlashModel::kArraySize);
            seen.reset_vector = node.core()->read32(4) & ~1u;
            // The reset flags cleared (RMVF, the LSI left as it is): the reset sets the pin's again.
            sim::RccModel &rcc = *node.chip().rcc;
            rcc.write(kRccCsr, (rcc.read(kRccCsr, 4) & 1u) | (1u << 24), 4);
            seen.pin_flag_before = (rcc.read(kRccCsr, 4) >> 26) & 1u;
            seen.reset_taken = node.request_reset();
        });
        node.at(kAfter, [&node, &flash] {
            seen.rtc_after = node.chip().rtc->counter();
            seen.hclk_after = node.board().clocks().hclk;
            seen.listening_after = node.chip().serial(1).listening();
            seen.lamp_crh_after = node.chip().port('C').read(4, 4); // GPIOC CRH
            seen.pc_after = node.core()->reg(15);
            seen.flash_after.assign(flash.data(), flash.data() + sim::FlashModel::kArraySize);
        });
        node.at(kReset + 50 * sim::kMs, [&node] { seen.tick_after = image_word(node, "uwTick"); });
        node.at(2800 * sim::kMs, [&node] { seen.tick_end = image_word(node, "uwTick"); });
        test::on_end(node, [&q, &node](int code, const sim::HaltInfo *halt) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(halt, nullptr);
            ASSERT_TRUE(seen.reset_taken);
            // Before: the node ran at 72 MHz with its slave port listening.
            EXPECT_NEAR(double(seen.tick_before), 1200.0, 2.0);
            EXPECT_EQ(seen.hclk_before, 72'000'000u);
            EXPECT_TRUE(seen.listening_before);
            // Just after: the HSI again, USART1 off, the lamp's pin a floating input, the core
            // running the reset handler.
            EXPECT_EQ(seen.hclk_after, 8'000'000u);
            EXPECT_FALSE(seen.listening_after);
            EXPECT_EQ(seen.lamp_crh_after, 0x44444444u);
            EXPECT_LT(seen.pc_after - seen.reset_vector, 0x400u) << "PC " << std::hex << seen.pc_after;
            // SRAM keeps its contents over the reset; the start-up zeroes the tick, which counts afresh.
            EXPECT_LT(seen.tick_after, 55u);
            // Kept: the backup domain (the counter runs on), the flash array.
            EXPECT_EQ(node.chip().bkp->dr(42), kKept);
            EXPECT_GE(seen.rtc_after, seen.rtc_before);
            EXPECT_GE(node.chip().rtc->counter(), seen.rtc_before + 1);
            EXPECT_TRUE(seen.flash_before == seen.flash_after) << "the flash array changed over the reset";
            // The firmware counted again from zero at the reset, and answers on the same link.
            EXPECT_NEAR(double(seen.tick_end), 1600.0, 5.0);
            const auto r = replies(q);
            ASSERT_EQ(r.size(), 2u);
            EXPECT_EQ(hex(r[0]), hex(rtu({3, 6, 0, 0, 0, 25})));
            ASSERT_GE(r[1].size(), 5u);
            EXPECT_EQ(r[1][1], 3u) << hex(r[1]);
            EXPECT_EQ(r[1][2], 2u) << hex(r[1]);
            EXPECT_EQ(seen.pin_flag_before, 0u);
            EXPECT_EQ(node.chip().rcc->read(kRccCsr, 4) & (1u << 26), 1u << 26) << "RCC_CSR PINRSTF";
        });
        node.boot();
    });
}

INSTANTIATE_TEST_SUITE_P(Images, BoardReset, ::testing::Values(VN_IMAGE_FULL, VN_IMAGE_LITE),
                         [](const auto &info) {
                             return std::string(std::strstr(info.param, "lite") ? "Lite" : "Full");
                         });

} // namespace
