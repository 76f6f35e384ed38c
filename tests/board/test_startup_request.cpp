// Requests that arrive during start-up, once the slave port listens and
// before the first pass of the main loop (here: while the bus search and the
// provisioning of thirty sensors run, about two seconds), are answered at
// once from the image as it stands: zeros where start-up has not written
// yet, and a write is carried out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_harness.h"
#include "firmware_access.h"
#include "frames.h"
#include "main.h"
#include "modbus_core.h"
#include "replies.h"
#include "sim/serial/sim_serial.h"

using namespace vn;
using sim::kMs;
using sim::kSecond;
using sim::Time;
using test::hex;
using test::rtu;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr Time kChar = 10 * kSecond / 115'200;

struct Exchange {
    const char *what;
    Time at;
    Bytes request;
    Bytes reply; // the one expected
};

const Exchange kExchanges[] = {
    {"sensor count, not written yet", 520 * kMs, rtu({3, 4, 0x04, 0xB0, 0, 1}), rtu({3, 4, 2, 0, 0})},
    {"first ROM row, not written yet", 560 * kMs, rtu({3, 4, 0x03, 0xE8, 0, 4}), rtu({3, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"a reserved holding register written", 600 * kMs, rtu({3, 6, 0, 40, 0x12, 0x34}), rtu({3, 6, 0, 40, 0x12, 0x34})},
    {"and read back", 640 * kMs, rtu({3, 3, 0, 40, 0, 1}), rtu({3, 3, 2, 0x12, 0x34})},
    {"a general-purpose coil set", 680 * kMs, rtu({3, 5, 0, 3, 0xFF, 0}), rtu({3, 5, 0, 3, 0xFF, 0})},
    {"and read back", 720 * kMs, rtu({3, 1, 0, 0, 0, 8}), rtu({3, 1, 1, 0x08})},
    {"diagnostics echo", 760 * kMs, rtu({3, 8, 0, 0, 0xA5, 0x5A}), rtu({3, 8, 0, 0, 0xA5, 0x5A})},
};

TEST(StartupRequest, AnsweredFromTheImageBeforeTheFirstPass)
{
    test::in_fresh_boot([] {
        runner::RunOptions o = test::fast_run(3500 * kMs);
        o.board.sensors = sim::default_ds18b20_sensors(30);
        runner::Node node(o);
        auto &q = node.serial();
        for (const Exchange &e : kExchanges) q.send(e.request, e.at);
        // What the main loop had done when each reply began.
        static std::vector<std::uint32_t> passes_at_reply;
        static std::vector<Time> reply_at;
        q.on_byte = [&node](std::uint8_t, Time when) {
            if (!reply_at.empty() && when - reply_at.back() < 2 * kMs) return; // the same reply
            reply_at.push_back(when);
            passes_at_reply.push_back(std::uint32_t{FIRMWARE(node, main_loop_passes)});
        };
        static std::uint16_t count_at_end;
        node.at(3500 * kMs - kMs, [&node] { count_at_end = FIRMWARE(node, MB_DATA).InRegs.num_Tsens; });
        test::on_end(node, [&q](int, const sim::HaltInfo *halt) {
            EXPECT_EQ(halt, nullptr);
            EXPECT_EQ(count_at_end, 30u) << "start-up went on to find the sensors";
            const auto r = test::replies(q);
            ASSERT_EQ(r.size(), std::size(kExchanges));
            for (std::size_t i = 0; i < r.size(); ++i) {
                const Exchange &e = kExchanges[i];
                EXPECT_EQ(hex(r[i]), hex(e.reply)) << e.what;
                EXPECT_EQ(passes_at_reply[i], 0u) << e.what << ": answered before the first pass";
                const Time request_end = e.at + Time(e.request.size()) * kChar;
                EXPECT_LT(reply_at[i] - request_end, 2 * kMs) << e.what << ": answered at once";
            }
        });
        node.boot();
    });
}

} // namespace
