// The serial line as the outside world reaches it: a wire between UARTs
// that disagree about the settings, outside input stamped at its arrival,
// a pseudo-terminal read no faster than the line drains.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "chip/usart.h"
#include "sim/board/sim_node_board.h"
#include "sim/serial/sim_serial.h"
#include "sim/models/sim_usart.h"
#include "sim/serial/sim_wire.h"

using namespace vn::sim;

namespace {

// ---------------------------------------------------------------- the wire
struct WireCase {
    const char *name;
    LineFormat tx, rx;
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> received; // values the receiver finds
    std::vector<std::uint32_t> errors;  // their error flags
};

const std::vector<std::uint8_t> kRequest = {0x03, 0x04, 0x00, 0x00, 0x00, 0x05, 0x31, 0xEB};
const std::vector<std::uint32_t> kClean(8, 0);

const LineFormat k8N1 = LineFormat::of(115200, 8, 'N', 2);

std::vector<WireCase> wire_cases()
{
    const std::uint32_t FE = kFramingError, PE = kParityError;
    return {
        {"same settings", k8N1, k8N1, kRequest, kRequest, kClean},
        {"two stop bits into one", LineFormat::of(115200, 8, 'N', 4), k8N1, kRequest, kRequest, kClean},
        {"two percent slow", LineFormat::of(112896, 8, 'N', 2), k8N1, kRequest, kRequest, kClean},
        // 0x01 and 0x07 have odd weight: their even parity bit (1) stands
        // where the stop bit is sampled; 0x00's (0) makes a framing error.
        {"even parity into none", LineFormat::of(115200, 8, 'E', 2), k8N1, {0x01, 0x00, 0x07}, {0x01, 0x00, 0x07},
         {0, FE, 0}},
        {"odd parity into even", LineFormat::of(115200, 8, 'O', 2), LineFormat::of(115200, 8, 'E', 2), {0x03, 0x01},
         {0x03, 0x01}, {PE, PE}},
        // One 9600-baud character lasts twelve of the receiver's bits: its
        // start bit alone is a whole character of zeros with a low stop bit.
        {"9600 into 115200", LineFormat::of(9600, 8, 'N', 2), k8N1, {0x03}, {0x00, 0x00}, {FE, FE}},
    };
}

class WireTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireTest, ReceiverFindsWhatTheLevelsSay)
{
    const WireCase &c = GetParam();
    Wire w;
    const Time t0 = 7 * kUs;
    for (std::uint8_t b : c.sent) w.send(c.tx, b, t0);
    // Nothing is decided before the line is known far enough.
    EXPECT_TRUE(w.receive(c.rx, t0 + c.rx.bit).empty());
    std::vector<std::uint8_t> got;
    std::vector<std::uint32_t> errors;
    for (const Wire::Char &ch : w.receive(c.rx, w.idle_from() + c.rx.frame_time())) {
        got.push_back(static_cast<std::uint8_t>(ch.value));
        errors.push_back(ch.errors);
        EXPECT_GE(ch.start, t0);
    }
    EXPECT_EQ(got, c.received);
    EXPECT_EQ(errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Settings, WireTest, ::testing::ValuesIn(wire_cases()),
                         [](const ::testing::TestParamInfo<WireCase> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(Wire, ACharacterSplitAcrossTwoLooksIsDecodedOnce)
{
    Wire w;
    w.send(k8N1, 0xA5, 0);
    w.send(k8N1, 0x5A, 0);
    const Time half = k8N1.frame_time() + k8N1.frame_time() / 2;
    std::vector<Wire::Char> first = w.receive(k8N1, half);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].value, 0xA5);
    std::vector<Wire::Char> rest = w.receive(k8N1, w.idle_from());
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].value, 0x5A);
    EXPECT_EQ(rest[0].start, k8N1.frame_time());
    EXPECT_TRUE(w.receive(k8N1, w.idle_from() + 10 * k8N1.frame_time()).empty());
}

TEST(LineFormat, TextAndLikeness)
{
    EXPECT_EQ(k8N1.text(), "115200 8N1");
    EXPECT_EQ(LineFormat::of(9600, 7, 'E', 4).text(), "9600 7E2");
    EXPECT_EQ(LineFormat::of(115200, 8, 'N', 3).text(), "115200 8N1.5");
    EXPECT_TRUE(k8N1.same_as(LineFormat::of(115300, 8, 'N', 2)));
    EXPECT_FALSE(k8N1.same_as(LineFormat::of(9600, 8, 'N', 2)));
    EXPECT_FALSE(k8N1.same_as(LineFormat::of(115200, 8, 'E', 2)));
}

// ---------------------------------------------------------------- outside input
// USART1 of a bare board with its receiver on (8 MHz bus, BRR 69: about 115 900 baud).
class OutsideInput : public ::testing::Test {
protected:
    OutsideInput() : node({}), usart(node.chip().serial(1))
    {
        usart.write(offsetof(USART_TypeDef, BRR), 69, 4);
        usart.write(offsetof(USART_TypeDef, CR1), USART_CR1_UE | USART_CR1_RE, 4);
    }
    NodeBoard node;
    UsartModel &usart;
};

// What an outside endpoint does with bytes it has read.
class Outside : public SerialEndpoint {
public:
    explicit Outside(UsartModel &u) { u.attach(this); }
    void on_tx_byte(std::uint8_t, Time) override {}
    using SerialEndpoint::offer;
};

TEST_F(OutsideInput, BytesEnterTheLineAtTheirArrivalNeverEarlierAndInOrder)
{
    Outside ep(usart);
    Time arrival = 5 * kMs;
    ep.arrival_clock = [&] { return arrival; };
    std::vector<std::pair<Time, std::uint8_t>> entered;
    ep.on_line_input = [&](std::uint8_t v, std::uint32_t) { entered.emplace_back(node.core().now(), v); };

    const std::uint8_t burst[3] = {0x11, 0x22, 0x33};
    ep.offer(burst, 3); // read at simulated time 0, arrived at 5 ms
    node.core().advance_to(arrival - 1);
    EXPECT_TRUE(entered.empty()) << "nothing before its arrival";
    node.core().advance_to(arrival);
    ASSERT_EQ(entered.size(), 3u);
    for (const auto &e : entered) EXPECT_EQ(e.first, arrival);
    EXPECT_EQ(entered[2].second, 0x33);

    // The receiver takes them one character time apart from there.
    const Time ch = usart.char_time();
    node.core().advance_to(arrival + ch - 1);
    EXPECT_EQ(usart.bytes_received(), 0u);
    node.core().advance_to(arrival + ch);
    EXPECT_EQ(usart.bytes_received(), 1u);

    // An arrival time the board has passed is stamped now, not in the past.
    entered.clear();
    arrival = kMs;
    const std::uint8_t late = 0x44;
    ep.offer(&late, 1);
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].first, node.core().now());
}

TEST_F(OutsideInput, PtyIsReadNoFasterThanTheLineDrains)
{
    PtyEndpoint pty(usart);
    const int fd = ::open(pty.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> flood(3000, 0x55);
    std::size_t written = 0;
    std::size_t most_waiting = 0;
    for (int step = 0; step < 2000 && pty.bytes_in() < flood.size(); ++step) {
        if (written < flood.size()) {
            const ssize_t n = ::write(fd, flood.data() + written, flood.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        pty.service();
        most_waiting = std::max(most_waiting, usart.rx_backlog());
        EXPECT_LE(pty.bytes_in(), SerialEndpoint::kLineAhead + usart.bytes_received() + usart.bytes_lost() + 1);
        node.core().advance_to(node.core().now() + 2 * kMs);
    }
    EXPECT_EQ(pty.bytes_in(), flood.size()) << "all of it, at the line's pace";
    EXPECT_LE(most_waiting, SerialEndpoint::kLineAhead);
    EXPECT_GT(most_waiting, 0u);
    ::close(fd);
}

} // namespace
