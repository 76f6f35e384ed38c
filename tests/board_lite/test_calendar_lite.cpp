// valvenode_lite keeps no calendar: every reset starts the RTC at 00:00:00,
// 1 January 2000, whatever the backup registers hold, and writes none of them.
#include <gtest/gtest.h>

#include "board.h"
#include "board_harness.h"
#include "firmware_access.h"
#include "sim/models/sim_bkp.h"
#include "sim/models/sim_rtc.h"

using namespace vn;

// Boots the lite image for three simulated seconds on a board whose backup domain was filled
// beforehand, then checks when the run ends that the date is the default one and the backup
// registers still hold what was loaded.
TEST(CalendarLite, ASavedDateIsIgnoredAndLeftAlone)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(3 * sim::kSecond));
        // Loaded before boot(), so that the firmware finds the registers already filled when it
        // starts.
        node.node_board().load(test::saved_backup_domain());
        auto *bkp = node.chip().bkp;
        auto *rtc = node.chip().rtc;
        test::on_end(node, [bkp, rtc, &node](int, const sim::HaltInfo *halt) {
            ASSERT_EQ(halt, nullptr);
            const RTC_DateTypeDef date = FIRMWARE_COPY(node, hrtc).DateToUpdate;
            EXPECT_EQ(date.Year, 0u);
            EXPECT_EQ(date.Month, 1u);
            EXPECT_EQ(date.Date, 1u);
            // Counting from zero, three seconds of run bring the counter to 3 at most.
            EXPECT_LE(rtc->counter(), 3u) << "the time of day started again from 00:00:00";
            EXPECT_EQ(bkp->dr(1), 0x32A5);
            EXPECT_EQ(bkp->dr(2), 0x180C);
            EXPECT_EQ(bkp->dr(3), 0x1F02);
        });
        node.boot();
    });
}
