// The slave port end to end on the simulated board: bytes enter USART1 at the
// line rate through an in-process endpoint, and the firmware's own interrupt
// handlers frame, dispatch and answer them.
#include <gtest/gtest.h>

#include "board_harness.h"
#include "firmware_access.h"
#include "frames.h"
#include "replies.h"
#include "modbus.h"
#include "modbus_diag.h"
#include "sim/serial/sim_serial.h"
#include "sim/models/sim_tim.h"
#include "board.h"

extern "C" volatile uint32_t uwTick;

using namespace vn;
using test::hex;
using test::registers;
using test::replies;
using test::rtu;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr sim::Time kReady = 1 * sim::kSecond; // start-up (blink) is over

const Bytes kReadHold0 = rtu({3, 3, 0, 0, 0, 1});

// Holding register 0 set in the firmware's data image once start-up is over
// (an image clears its RAM when it starts).
void set_register_0(runner::Node &node, uint16_t value)
{
    node.at(kReady - sim::kMs, [&node, value] { FIRMWARE(node, MB_DATA).HoldRegs.set_Temp[0] = value; });
}

// Sends frames one after another, 50 ms apart, from the end of start-up on.
struct FrameSequence {
    sim::QueueEndpoint &q;
    sim::Time next = kReady;
    void operator()(const Bytes &frame)
    {
        q.send(frame, next);
        next += 50 * sim::kMs;
    }
};

TEST(ModbusPort, FrameInTwoPiecesWithinTheWatchdogIsDecodedOnce)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(2 * sim::kSecond));
        set_register_0(node, 20);
        auto &q = node.serial();
        q.send(Bytes(kReadHold0.begin(), kReadHold0.begin() + 5), kReady);
        q.send(Bytes(kReadHold0.begin() + 5, kReadHold0.end()), kReady + 200 * sim::kMs);
        test::on_end(node, [&q, &node](int, const sim::HaltInfo *) {
            auto r = replies(q);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(hex(r[0]), hex(rtu({3, 3, 2, 0, 20})));
            EXPECT_EQ(FIRMWARE(node, MB_DIAG).Counters.BusMessage, 1u);
        });
        node.boot();
    });
}

TEST(ModbusPort, StalledFrameIsDroppedAfterTheWatchdogPeriod)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(3 * sim::kSecond));
        auto &q = node.serial();
        q.send({3, 3, 0}, kReady);
        static bool kept_at_400ms, zeroed_at_600ms, armed_at_600ms;
        uint8_t *buffer = FIRMWARE(node, RS_Buffer);
        node.at(kReady + 400 * sim::kMs, [buffer] { kept_at_400ms = buffer[0] == 3 && buffer[1] == 3; });
        node.at(kReady + 600 * sim::kMs, [buffer, &node] {
            zeroed_at_600ms = buffer[0] == 0 && buffer[1] == 0;
            const RS_HandleTypeDef port = FIRMWARE_COPY(node, hmodbus1);
            armed_at_600ms = port.f.RX_Busy && port.RS_STATUS == RS_OK;
        });
        q.send(kReadHold0, kReady + 700 * sim::kMs);
        test::on_end(node, [&q](int, const sim::HaltInfo *) {
            EXPECT_TRUE(kept_at_400ms);
            EXPECT_TRUE(zeroed_at_600ms);
            EXPECT_TRUE(armed_at_600ms);
            auto r = replies(q);
            ASSERT_EQ(r.size(), 1u) << "the fresh frame after the drop is answered";
            EXPECT_EQ(hex(r[0]), hex(rtu({3, 3, 2, 0, 0})));
        });
        node.boot();
    });
}

TEST(ModbusPort, OverrunIsCountedAndReceptionRestarts)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(2 * sim::kSecond));
        auto &q = node.serial();
        sim::Nvic &nvic = node.board().nvic();
        // Keep the serial interrupt from running while three characters arrive.
        node.at(kReady, [&nvic] { nvic.write(0x180 + 4, 1u << (37 - 32), 4); });
        q.send({3, 3, 0}, kReady);
        // Back before the line falls idle: the handler then meets the overrun, not the idle line.
        node.at(kReady + 300 * sim::kUs, [&nvic] { nvic.write(0x100 + 4, 1u << (37 - 32), 4); });
        q.send(kReadHold0, kReady + 100 * sim::kMs);
        test::on_end(node, [&q, &node](int, const sim::HaltInfo *) {
            const MB_DiagnosticsInfoTypeDef &diag = FIRMWARE(node, MB_DIAG);
            EXPECT_EQ(diag.Counters.BusCharacterOverrun, 1u);
            EXPECT_EQ(diag.DiagnosticRegister & 1u, 1u);
            auto r = replies(q);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(hex(r[0]), hex(rtu({3, 3, 2, 0, 0})));
        });
        node.boot();
    });
}

// A character arrives while the reply goes out, and the handler meets its
// idle line and the reply's end together (the serial interrupt was held off,
// as a longer interrupt would): the reply must still complete and reception
// be armed again, or the port stays deaf.
TEST(ModbusPort, ReplyEndingTogetherWithAnIdleLineRearmsReception)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(2 * sim::kSecond));
        set_register_0(node, 7);
        auto &q = node.serial();
        sim::Nvic &nvic = node.board().nvic();
        sim::UsartModel &usart = node.chip().serial(1);
        static constexpr std::uint32_t kIrqBit = 1u << (USART1_IRQn - 32);
        constexpr sim::Time kChar = 10 * sim::kSecond / 115'200;
        q.send(kReadHold0, kReady);
        // Watch the reply: once its last character is in the shift register
        // (transmit-empty interrupt off, transmission-complete on), hold the
        // serial interrupt off while a character comes in and the line falls idle.
        bool held = false;
        std::function<void()> look;
        sim::Timer watch(node.board().events(), [&look] { look(); });
        look = [&] {
            const std::uint32_t cr1 = usart.read(offsetof(USART_TypeDef, CR1), 4); // no side effect
            if (!held && (cr1 & USART_CR1_TCIE) && !(cr1 & USART_CR1_TXEIE)) {
                held = true;
                const sim::Time now = node.board().now();
                nvic.write(0x180 + 4, kIrqBit, 4); // ICER1
                q.send({0x00}, now);
                node.at(now + 4 * kChar, [&nvic] { nvic.write(0x100 + 4, kIrqBit, 4); }); // ISER1
                return;
            }
            if (!held) watch.at(node.board().now() + 2 * sim::kUs);
        };
        watch.at(kReady + 8 * kChar);
        q.send(kReadHold0, kReady + 100 * sim::kMs);
        test::on_end(node, [&q, &held](int, const sim::HaltInfo *) {
            EXPECT_TRUE(held) << "the reply's last character was never seen in flight";
            auto r = replies(q);
            ASSERT_EQ(r.size(), 2u);
            EXPECT_EQ(hex(r[1]), hex(rtu({3, 3, 2, 0, 7})));
        });
        node.boot();
    });
}

TEST(ModbusPort, TooLongFrameIsRefusedAndTheWatchdogRearmsReception)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(3 * sim::kSecond));
        auto &q = node.serial();
        Bytes nine = kReadHold0;
        nine.push_back(0x55);
        q.send(nine, kReady);
        static bool restarted_at_start, zeroed_after_expiry;
        auto *tim2 = &node.chip().timer(2);
        node.at(kReady + 100 * sim::kMs, [tim2, &node] {
            const RS_HandleTypeDef port = FIRMWARE_COPY(node, hmodbus1);
            restarted_at_start = port.RS_Message_Size == 0 && port.f.RX_Busy && tim2->enabled();
        });
        node.at(kReady + 700 * sim::kMs, [&node] {
            const uint8_t *buffer = FIRMWARE(node, RS_Buffer);
            const RS_HandleTypeDef port = FIRMWARE_COPY(node, hmodbus1);
            zeroed_after_expiry = buffer[0] == 0 && buffer[8] == 0 && port.f.RX_Busy && !port.f.RX_Ongoing;
        });
        q.send(kReadHold0, kReady + 800 * sim::kMs);
        test::on_end(node, [&q, &node](int, const sim::HaltInfo *) {
            EXPECT_EQ(FIRMWARE(node, MB_DIAG).Counters.BusCommunicationErr, 1u);
            EXPECT_TRUE(restarted_at_start);
            EXPECT_TRUE(zeroed_after_expiry);
            auto r = replies(q);
            ASSERT_EQ(r.size(), 1u) << "only the good frame is answered";
            EXPECT_EQ(hex(r[0]), hex(rtu({3, 3, 2, 0, 0})));
        });
        node.boot();
    });
}

TEST(ModbusPort, ListenOnlyModeSilencesEverythingButRestart)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(2 * sim::kSecond));
        auto &q = node.serial();
        FrameSequence send{q};
        send(rtu({3, 8, 0, 4, 0, 0}));     // force listen-only: no reply
        send(rtu({3, 6, 0, 7, 0, 9}));     // carried out, not answered
        send(kReadHold0);                  // not answered
        send(rtu({3, 8, 0, 1, 0, 0}));     // restart communications: answered
        send(rtu({3, 8, 0, 11, 0, 0}));    // bus message count since the restart
        test::on_end(node, [&q, &node](int, const sim::HaltInfo *) {
            auto r = replies(q);
            ASSERT_EQ(r.size(), 2u);
            EXPECT_EQ(hex(r[0]), hex(rtu({3, 8, 0, 1, 0, 0})));
            EXPECT_EQ(hex(r[1]), hex(rtu({3, 8, 0, 11, 0, 1})));
            EXPECT_EQ(FIRMWARE(node, MB_DATA).HoldRegs.set_Temp[7], 9u);
        });
        node.boot();
    });
}

TEST(ModbusPort, CountersForeignBroadcastAndDamagedFrames)
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(2 * sim::kSecond));
        auto &q = node.serial();
        FrameSequence send{q};
        send(rtu({3, 8, 0, 10, 0, 0}));     // clear counters: answered with 0
        send(rtu({5, 6, 0, 1, 0, 5}));      // another slave: silent, not carried out
        send(rtu({0, 6, 0, 1, 0, 6}));      // broadcast: silent, not carried out
        Bytes damaged = kReadHold0;
        damaged.back() ^= 0x01;
        send(damaged);                      // CRC mismatch: exception reply
        send(rtu({3, 2, 0, 0, 0, 1}));      // no handler: exception 1
        send(rtu({3, 8, 0, 11, 0, 0}));     // bus messages since the clear: 5 including this one
        send(rtu({3, 8, 0, 12, 0, 0}));     // communication errors: 1
        send(rtu({3, 8, 0, 13, 0, 0}));     // exception errors: 1
        send(rtu({3, 8, 0, 15, 0, 0}));     // slave no-response: 2
        test::on_end(node, [&q, &node](int, const sim::HaltInfo *) {
            auto r = replies(q);
            ASSERT_EQ(r.size(), 7u);
            EXPECT_EQ(hex(r[0]), hex(rtu({3, 8, 0, 10, 0, 0})));
            ASSERT_EQ(r[1].size(), 5u) << hex(r[1]);
            EXPECT_EQ(r[1][0], 3);
            EXPECT_EQ(r[1][1], 0x83);
            EXPECT_EQ(hex(r[2]), hex(rtu({3, 0x82, 1})));
            EXPECT_EQ(hex(r[3]), hex(rtu({3, 8, 0, 11, 0, 5})));
            EXPECT_EQ(hex(r[4]), hex(rtu({3, 8, 0, 12, 0, 1})));
            EXPECT_EQ(hex(r[5]), hex(rtu({3, 8, 0, 13, 0, 1})));
            EXPECT_EQ(hex(r[6]), hex(rtu({3, 8, 0, 15, 0, 2})));
            EXPECT_EQ(FIRMWARE(node, MB_DATA).HoldRegs.set_Temp[1], 0u)
                << "foreign and broadcast writes are not carried out";
        });
        node.boot();
    });
}

NATIVE_ONLY_TEST(ModbusPort, WatchdogUpdatesDoNotMoveTheTick, "puts a host function in TIM2's vector")
{
    test::in_fresh_boot([] {
        runner::Node node(test::fast_run(3 * sim::kSecond));
        auto *tim2 = &node.chip().timer(2);
        static uint32_t tick_before, tick_after;
        static uint64_t updates;
        // The slave port's watchdog timer raising its update every millisecond,
        // serviced as its interrupt handler services it.
        node.at(kReady, [tim2] {
            tim2->write(0x2C, 9, 4);
            tim2->write(0x24, 0, 4);
            tim2->write(0x0C, 1, 4);
            tim2->write(0x00, 1, 4);
            tick_before = uwTick;
        });
        node.board().host_core().set_vector(28, [] {
            ++updates;
            HAL_TIM_IRQHandler(&htim2);
        });
        node.at(kReady + sim::kSecond, [] { tick_after = uwTick; });
        test::on_end(node, [](int, const sim::HaltInfo *) {
            EXPECT_GE(updates, 900u) << "the watchdog timer really interrupted";
            EXPECT_EQ(tick_after - tick_before, 1000u);
        });
        node.boot();
    });
}

// A fragment left on the line (its header promising more bytes than ever
// come) must not swallow the valid polls that follow it faster than the
// watchdog period; a frame that really arrives in two pieces is still joined.
struct FragmentCase {
    const char *name;
    std::vector<std::pair<sim::Time, Bytes>> lead; // pieces, by offset from the end of start-up
    std::vector<Bytes> lead_replies;               // what the node answers to them
    std::uint16_t comm_errors;                     // counted while the polls are answered
};
void PrintTo(const FragmentCase &c, std::ostream *os) { *os << c.name; }

Bytes head(const Bytes &frame, std::size_t n) { return Bytes(frame.begin(), frame.begin() + static_cast<long>(n)); }
Bytes tail(const Bytes &frame, std::size_t n) { return Bytes(frame.begin() + static_cast<long>(n), frame.end()); }

// Writes of `n` registers from 100 (values 1..n) and of `n` coils from 0 (all on).
Bytes write_regs(std::uint8_t addr, unsigned n)
{
    Bytes f{addr, 16, 0, 100, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(2 * n)};
    for (unsigned i = 1; i <= n; ++i) {
        f.push_back(0);
        f.push_back(static_cast<std::uint8_t>(i));
    }
    return rtu(f);
}
Bytes write_coils(std::uint8_t addr, unsigned n)
{
    Bytes f{addr, 15, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), static_cast<std::uint8_t>((n + 7) / 8)};
    f.insert(f.end(), (n + 7) / 8, 0xFF);
    return rtu(f);
}

const FragmentCase kFragmentCases[] = {
    {"NoiseClaimingALongBody", {{0, {0xE7, 0x10, 0x5A, 0x00, 0x00, 0x64, 0xC8}}}, {}, 1},
    {"FragmentOfAWriteOf125Registers", {{0, {3, 16, 0, 0, 0, 125, 250}}}, {}, 1},
    {"TruncatedWriteOf100Registers", {{0, head(write_regs(3, 100), 20)}}, {}, 1},
    {"AnotherSlavesReplyCutShort", {{0, {5, 3, 0xFA, 0x00, 0x01}}}, {}, 1},
    {"FourByteRequestOfAnUnservedFunction", {{0, rtu({3, 0x11})}}, {}, 1},
    {"TcpClientGoneMidFrame", {{0, head(write_coils(3, 2000), 9)}}, {}, 1},
    {"SplitFrameIsStillJoined",
     {{0, head(write_regs(3, 10), 12)}, {20 * sim::kMs, tail(write_regs(3, 10), 12)}},
     {rtu({3, 16, 0, 100, 0, 10})},
     0},
};

class StaleFragment : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(StaleFragment, ValidPollsEvery50msAreAllAnswered)
{
    static const FragmentCase *c;
    c = &GetParam();
    test::in_fresh_boot([] {
        constexpr int kPolls = 40; // 2 s of polling: well past the 31 polls one fragment used to swallow
        runner::Node node(test::fast_run(kReady + 2500 * sim::kMs));
        set_register_0(node, 20);
        auto &q = node.serial();
        for (const auto &piece : c->lead) q.send(piece.second, kReady + piece.first);
        FrameSequence send{q, kReady + 100 * sim::kMs};
        for (int i = 0; i < kPolls; ++i) send(kReadHold0);
        test::on_end(node, [&q, &node](int, const sim::HaltInfo *) {
            auto r = replies(q);
            ASSERT_EQ(r.size(), c->lead_replies.size() + kPolls);
            for (std::size_t i = 0; i < r.size(); ++i) {
                const Bytes want = i < c->lead_replies.size() ? c->lead_replies[i] : rtu({3, 3, 2, 0, 20});
                EXPECT_EQ(hex(r[i]), hex(want)) << "reply " << i;
            }
            const MB_DiagnosticsInfoTypeDef &diag = FIRMWARE(node, MB_DIAG);
            EXPECT_EQ(diag.Counters.BusCommunicationErr, c->comm_errors);
            EXPECT_EQ(diag.Counters.SlaveMessage, c->lead_replies.size() + kPolls);
        });
        node.boot();
    });
}

INSTANTIATE_TEST_SUITE_P(ModbusPort, StaleFragment, ::testing::ValuesIn(kFragmentCases),
                         [](const ::testing::TestParamInfo<FragmentCase> &i) { return std::string(i.param.name); });

} // namespace
