// The calendar on the booted node: set through the slave port with one write
// of the holding block, read back from the input block while it runs, and
// carried over midnight into the backup registers.
#include <gtest/gtest.h>

#include "board_harness.h"
#include "firmware_access.h"
#include "frames.h"
#include "replies.h"
#include "main.h"
#include "rtc.h"
#include "sim/models/sim_bkp.h"
#include "sim/models/sim_rtc.h"
#include "sim/serial/sim_serial.h"

using namespace vn;
using test::registers;
using test::replies;
using test::rtu;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Exercises the node's calendar from outside, through Modbus requests on the slave port, and from
// inside, through the firmware's data block and the backup registers. Each test queues its
// requests, probes and final checks before boot(), and the checks run from the on_end callback on
// what was collected. One test sets the clock and reads it back; the other starts from a saved
// backup domain shortly before midnight and follows the change of date.
constexpr sim::Time kReady = 1 * sim::kSecond; // start-up (blink) is over

Bytes read_request(uint8_t function, uint16_t address)
{
    // The address goes high byte first, 1201 as 0x04 0xB1. The count is fixed at 9 because the
    // holding and the input block are both nine registers long.
    return rtu({3, function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), 0, 9});
}

TEST(Calendar, OneWriteOfTheHoldingBlockSetsTheClockAndTheInputBlockRunsOn)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(6 * sim::kSecond));
        auto &q = node.serial();
        // 15 June 2025 (a Sunday) 12:30:00, weekday written as 5, apply 1, status 0.
        const uint16_t block[9] = {12, 30, 0, 15, 6, 2025, 5, 1, 0};
        // The byte count 18 is nine registers of two bytes; it must change together with the size
        // of `block`.
        Bytes write = {3, 16, 0, 200, 0, 9, 18};
        for (uint16_t v : block) {
            write.push_back(static_cast<uint8_t>(v >> 8));
            write.push_back(static_cast<uint8_t>(v));
        }
        q.send(rtu(write), kReady);
        q.send(read_request(3, 200), kReady + 1000 * sim::kMs);
        q.send(read_request(4, 1201), kReady + 2500 * sim::kMs);
        q.send(read_request(4, 1201), kReady + 3500 * sim::kMs);
        test::on_end(node, [&q](int, const sim::HaltInfo *) {
            const auto r = replies(q);
            // The ASSERT leaves the callback on a mismatch, so the indexing of `r` below never
            // runs past a missing reply.
            ASSERT_EQ(r.size(), 4u);
            EXPECT_EQ(test::hex(r[0]), test::hex(rtu({3, 16, 0, 200, 0, 9})));

            const auto hold = registers(r[1]);
            ASSERT_EQ(hold.size(), 9u);
            EXPECT_EQ(hold[7], 0) << "apply taken";
            EXPECT_EQ(hold[8], 1) << "status: set";
            // The weekday was written as 5 but must read back as 0, Sunday, so it follows from the
            // date and not from the master. hold[2] is compared with itself here, as the seconds
            // may have moved on; the next check bounds them.
            EXPECT_EQ((std::vector<uint16_t>(hold.begin(), hold.begin() + 7)),
                      (std::vector<uint16_t>{12, 30, hold[2], 15, 6, 2025, 0}));
            EXPECT_LE(hold[2], 1);

            const auto in1 = registers(r[2]), in2 = registers(r[3]);
            ASSERT_EQ(in1.size(), 9u);
            ASSERT_EQ(in2.size(), 9u);
            // The seconds, in1[2], are left out of this comparison and given a range of their own.
            EXPECT_EQ((std::vector<uint16_t>{in1[0], in1[1], in1[3], in1[4], in1[5], in1[6], in1[7], in1[8]}),
                      (std::vector<uint16_t>{12, 30, 15, 6, 2025, 0, 0, 0}));
            // The block is as fresh as the last pass of the main loop.
            EXPECT_GE(in1[2], 1);
            EXPECT_LE(in1[2], 3);
            EXPECT_GT(in2[2], in1[2]) << "a second later, the clock has run on";
            // The reads are one second apart, but each may lag by a main loop pass, so a step of 1
            // or 2 is accepted: after 2 the second read may show 3 or 4.
            EXPECT_LE(in2[2], in1[2] + 2);
        });
        node.boot();
    });
}

TEST(Calendar, MidnightMovesTheDateOnAndTheBackupRegistersFollowOnce)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(15 * sim::kSecond));
        node.node_board().load(test::saved_backup_domain());
        auto *bkp = node.chip().bkp;

        // Static, so that the captures of the end callback need not carry it; the first value seen
        // is an entry too, hence two entries for one change.
        static std::vector<test::Change> saved;
        test::watch(node, kReady, 15 * sim::kSecond - sim::kMs, sim::kMs,
                    [bkp] { return (std::uint32_t{bkp->dr(2)} << 16) | bkp->dr(3); }, saved);
        static MB_RtcCalendarRegsTypeDef before_midnight;
        MB_DataStructureTypeDef &data = FIRMWARE(node, MB_DATA);
        // A copy is taken at 5 s because the firmware goes on updating the block, and by the end
        // of the run it shows the new day.
        node.at(5 * sim::kSecond, [&data] { before_midnight = data.InRegs.rtc; });

        test::on_end(node, [bkp, &data](int, const sim::HaltInfo *) {
            EXPECT_EQ(before_midnight.year, 2024);
            EXPECT_EQ(before_midnight.month, 12);
            EXPECT_EQ(before_midnight.date, 31);
            EXPECT_EQ(before_midnight.weekday, 2);
            EXPECT_EQ(before_midnight.hours, 23);
            EXPECT_EQ(before_midnight.minutes, 59);
            // Midnight is expected between 9 and 11 s, so 4 to 6 s remain here and the clock
            // stands near 54 to 56; 53 leaves a second for a block not yet refreshed.
            EXPECT_GE(before_midnight.seconds, 53);

            const MB_RtcCalendarRegsTypeDef &now = data.InRegs.rtc;
            EXPECT_EQ(now.year, 2025);
            EXPECT_EQ(now.month, 1);
            EXPECT_EQ(now.date, 1);
            EXPECT_EQ(now.weekday, 3);
            EXPECT_EQ(now.hours, 0);
            EXPECT_EQ(now.minutes, 0);
            EXPECT_GE(now.seconds, 3);
            EXPECT_EQ(now.status, 0);

            // The registers changed once, at the first read after midnight, and stayed.
            ASSERT_EQ(saved.size(), 2u);
            // One byte each for year, month, date and weekday: 0x18, 0x0C, 0x1F, 0x02 is 24, 12,
            // 31, 2, matching the snapshot above. The next value is 25, 1, 1, 3. Register 2 holds
            // the upper half, register 3 the lower.
            EXPECT_EQ(saved[0].value, 0x180C1F02u);
            EXPECT_EQ(saved[1].value, 0x19010103u);
            EXPECT_GT(saved[1].when, 9 * sim::kSecond);
            EXPECT_LT(saved[1].when, 11 * sim::kSecond);
            EXPECT_EQ(bkp->dr(1), 0x32A5);
        });
        node.boot();
    });
}

} // namespace
