// The main loop booted on the simulated board with nothing on the 1-Wire
// line: every pass converts on the bus (one reset each), no temperature
// register is written, coil 20 does not reach PA10, and a rescan command is
// taken once.
#include <gtest/gtest.h>

#include "board_harness.h"
#include "firmware_access.h"
#include "main.h"
#include "modbus_core.h"
#include "sim/models/sim_gpio.h"

using namespace vn;

namespace {

TEST(SensorLoop, EmptyBusPassesConvertAndPublishNothing)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(2 * sim::kSecond));
        static std::uint32_t passes_at_1s, passes_at_2s;
        static unsigned resets;
        static sim::Time fell;
        node.chip().port('A').add_listener(15, [](sim::Time t, int level) {
            if (level == 0) fell = t;
            else if (t - fell >= 480 * sim::kUs && t >= sim::kSecond && t < 2 * sim::kSecond) ++resets;
        });
        volatile uint32_t &passes = FIRMWARE(node, main_loop_passes);
        MB_DataStructureTypeDef &data = FIRMWARE(node, MB_DATA);
        node.at(1 * sim::kSecond, [&passes, &data] {
            passes_at_1s = passes;
            data.InRegs.sens_Temp[0] = 0x1234;
            data.Coils.coils[1].all = 0x0010; // coil 20: 5 V relay on
            data.Coils.init_Tsens = 1;        // rescan
        });
        node.at(2 * sim::kSecond - 1, [&passes] { passes_at_2s = passes; });
        test::on_end(node, [&node, &data](int code, const sim::HaltInfo *halt) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(halt, nullptr);
            EXPECT_GT(passes_at_2s, passes_at_1s + 10u);
            // One conversion reset per pass, and the rescan's search reset once.
            EXPECT_NEAR(double(resets), double(passes_at_2s - passes_at_1s + 1u), 2.0);
            EXPECT_EQ(data.InRegs.num_Tsens, 0u);
            EXPECT_EQ(data.InRegs.sens_Temp[0], 0x1234u) << "no sensor, no temperature written";
            EXPECT_EQ(data.Coils.init_Tsens, 0u) << "the rescan was taken";
            auto *porta = &node.chip().port('A');
            EXPECT_EQ((porta->odr() >> 10) & 1u, 0u) << "PA10 follows coil 20 only per sensor read";
        });
        node.boot();
    });
}

} // namespace
