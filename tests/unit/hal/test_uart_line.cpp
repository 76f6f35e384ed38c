// The USART model's line behaviour (character timing, idle-line detection,
// the SR-then-DR clearing, waveforms) and the endpoints that connect it to
// the outside world (pseudo-terminal, TCP).
#include "test_uart_board.h"
#include "sim/serial/sim_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

using namespace uart_test;
using vn::sim::QueueEndpoint;

namespace {

// ---------------------------------------------------------------- character time
struct FrameCase {
    const char *name;
    bool port1;
    std::uint32_t brr;
    std::uint32_t cr1;      // M, PCE, PS
    std::uint32_t cr2_stop; // STOP field value
    unsigned half_bits;     // length of one character
    std::uint8_t written, on_line;
};

class UsartFrame : public UartBoard, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(UsartFrame, CharacterTimeFollowsFrameSettings)
{
    const FrameCase &c = GetParam();
    USART_TypeDef *u = c.port1 ? USART1 : USART2;
    vn::sim::UsartModel *model = c.port1 ? usart1 : usart2;
    QueueEndpoint line(*model);
    u->BRR = c.brr;
    u->CR2 = c.cr2_stop << USART_CR2_STOP_Pos;
    u->CR1 = USART_CR1_UE | USART_CR1_TE | c.cr1;

    const Time bit = c.brr * vn::sim::period_of(c.port1 ? 72'000'000 : 36'000'000);
    const Time expected = bit * c.half_bits / 2;
    EXPECT_EQ(model->bit_time(), bit);
    EXPECT_EQ(model->char_time(), expected);

    Time t0 = board.now();
    u->DR = c.written; // straight into the shift register
    EXPECT_TRUE(u->SR & USART_SR_TXE);
    u->DR = c.written; // waits behind it
    EXPECT_FALSE(u->SR & USART_SR_TXE);
    run_for(3 * expected);

    ASSERT_EQ(line.transmitted().size(), 2u);
    EXPECT_EQ(line.transmitted()[0].value, c.on_line);
    EXPECT_GE(line.transmitted()[0].when, t0 + expected);
    EXPECT_LT(line.transmitted()[0].when, t0 + expected + 2 * kUs);
    EXPECT_EQ(line.transmitted()[1].when - line.transmitted()[0].when, expected);
    EXPECT_EQ(u->SR & (USART_SR_TXE | USART_SR_TC), USART_SR_TXE | USART_SR_TC);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, UsartFrame,
    ::testing::Values(FrameCase{"usart1_8n1", true, 625, 0, 0, 20, 0xC5, 0xC5},
                      FrameCase{"usart1_9bit", true, 625, USART_CR1_M, 0, 22, 0xC5, 0xC5},
                      FrameCase{"usart1_8n2", true, 625, 0, 2, 22, 0xC5, 0xC5},
                      FrameCase{"usart1_half_stop", true, 625, 0, 1, 19, 0xC5, 0xC5},
                      FrameCase{"usart1_one_and_half_stop", true, 625, 0, 3, 21, 0xC5, 0xC5},
                      // 7 data bits and parity in an 8-bit frame: the top bit is not data
                      FrameCase{"usart1_7e1", true, 625, USART_CR1_PCE, 0, 20, 0xC5, 0x45},
                      FrameCase{"usart1_8o2", true, 7500, USART_CR1_M | USART_CR1_PCE | USART_CR1_PS, 2, 24, 0xC5, 0xC5},
                      FrameCase{"usart2_8n1", false, 313, 0, 0, 20, 0x3C, 0x3C}),
    [](const ::testing::TestParamInfo<FrameCase> &i) { return std::string(i.param.name); });

TEST_F(UartBoard, NothingLeavesWhileTheTransmitterIsOff)
{
    QueueEndpoint line(*usart1);
    USART1->BRR = 625;
    USART1->CR1 = USART_CR1_UE; // TE off
    USART1->DR = 0x42;
    run_for(3 * kChar115k);
    EXPECT_TRUE(line.transmitted().empty());
    EXPECT_FALSE(USART1->SR & USART_SR_TXE);
    USART1->CR1 = USART_CR1_UE | USART_CR1_TE;
    run_for(2 * kChar115k);
    EXPECT_EQ(line.transmitted_bytes(), std::vector<std::uint8_t>{0x42});
}

// ---------------------------------------------------------------- receiver
std::vector<Time> g_rx_times;
std::vector<std::uint8_t> g_rx_bytes;
void record_rx()
{
    g_rx_times.push_back(Board::current()->now());
    g_rx_bytes.push_back(static_cast<std::uint8_t>(USART1->DR));
}

TEST_F(UartBoard, OfferedBytesArePacedOneCharacterTimeApart)
{
    g_rx_times.clear();
    g_rx_bytes.clear();
    board.host_core().set_vector(USART1_IRQn, record_rx);
    NVIC_EnableIRQ(USART1_IRQn);
    QueueEndpoint line(*usart1);
    USART1->BRR = 625;
    USART1->CR1 = USART_CR1_UE | USART_CR1_RE | USART_CR1_RXNEIE;

    // A second burst offered while the first is still on the line queues behind it.
    Time t0 = board.now() + 10 * kUs;
    line.send({1, 2, 3}, t0);
    line.send({4, 5}, t0 + kChar115k * 3 / 2);
    run_until(t0 + 7 * kChar115k);

    ASSERT_EQ(g_rx_bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    for (std::size_t i = 0; i < g_rx_times.size(); ++i) {
        Time complete = t0 + (i + 1) * kChar115k;
        EXPECT_GE(g_rx_times[i], complete) << i;
        EXPECT_LT(g_rx_times[i], complete + 2 * kUs) << i;
    }
    EXPECT_EQ(usart1->bytes_received(), 5u);
    EXPECT_EQ(usart1->overruns(), 0u);
}

TEST_F(UartBoard, IdleComesOnceAfterABurstAndClearsBySrThenDr)
{
    QueueEndpoint line(*usart1);
    USART1->BRR = 625;
    USART1->CR1 = USART_CR1_UE | USART_CR1_RE | USART_CR1_IDLEIE;
    const int irq = USART1_IRQn;

    Time t0 = board.now() + 10 * kUs;
    line.send({0x31, 0x32, 0x33}, t0);
    const Time last = t0 + 3 * kChar115k; // end of the last stop bit

    run_until(last + kChar115k - kUs);
    std::uint32_t sr = USART1->SR;
    EXPECT_EQ(sr & (USART_SR_RXNE | USART_SR_ORE | USART_SR_IDLE), USART_SR_RXNE | USART_SR_ORE);
    EXPECT_EQ(usart1->overruns(), 2u); // nobody read DR
    EXPECT_FALSE(board.nvic().irq_level(irq));

    run_until(last + kChar115k + kUs);
    EXPECT_TRUE(board.nvic().irq_level(irq));
    // This DR read follows an SR read that did not show IDLE: it clears
    // RXNE and ORE, which that read showed, and leaves IDLE.
    EXPECT_EQ(USART1->DR, 0x31u);
    sr = USART1->SR;
    EXPECT_EQ(sr & (USART_SR_RXNE | USART_SR_ORE | USART_SR_IDLE), USART_SR_IDLE);
    EXPECT_TRUE(board.nvic().irq_level(irq));
    std::uint32_t discard = USART1->DR; // a read; a (void) cast of the proxy would not read
    (void)discard;
    EXPECT_EQ(USART1->SR & USART_SR_IDLE, 0u);
    EXPECT_FALSE(board.nvic().irq_level(irq));

    // Once per idle period: the line stays quiet, IDLE stays clear.
    run_for(20 * kChar115k);
    EXPECT_EQ(USART1->SR & USART_SR_IDLE, 0u);

    // A gap shorter than a character is no idle line; the one after the
    // second byte is.
    Time t1 = board.now();
    line.send({0x41}, t1);
    line.send({0x42}, t1 + kChar115k * 3 / 2);
    run_until(t1 + kChar115k * 23 / 10);
    EXPECT_EQ(USART1->SR & USART_SR_IDLE, 0u);
    run_until(t1 + kChar115k * 35 / 10 - kUs);
    EXPECT_EQ(USART1->SR & USART_SR_IDLE, 0u);
    run_until(t1 + kChar115k * 35 / 10 + kUs);
    EXPECT_TRUE(USART1->SR & USART_SR_IDLE);
    EXPECT_EQ(USART1->DR, 0x41u); // 0x42 was an overrun: RXNE was still set
}

TEST_F(UartBoard, ReceiverOffLosesBytesAndRaisesNoFlags)
{
    QueueEndpoint line(*usart1);
    USART1->BRR = 625;
    USART1->CR1 = USART_CR1_UE; // RE off
    line.send({1, 2});
    run_for(4 * kChar115k);
    EXPECT_EQ(USART1->SR & (USART_SR_RXNE | USART_SR_ORE | USART_SR_IDLE), 0u);
    EXPECT_EQ(usart1->bytes_lost(), 2u);
    EXPECT_EQ(usart1->bytes_received(), 0u);
}

// ---------------------------------------------------------------- waveforms
struct Edge {
    Time when;
    int level;
};

// Reads one 8N1 character off a traced line: the first falling edge at or
// after `from` is the start bit; every bit is sampled in its middle.
int decode_char(const std::vector<Edge> &edges, Time from, Time bit, Time *start_out)
{
    auto level_at = [&](Time t) {
        int level = 1;
        for (const Edge &e : edges)
            if (e.when <= t) level = e.level;
        return level;
    };
    Time start = vn::sim::kNever;
    for (const Edge &e : edges)
        if (e.when >= from && e.level == 0) {
            start = e.when;
            break;
        }
    if (start == vn::sim::kNever) return -1;
    *start_out = start;
    if (level_at(start + bit / 2) != 0) return -2;            // start bit
    if (level_at(start + 9 * bit + bit / 2) != 1) return -3;  // stop bit
    int v = 0;
    for (int i = 0; i < 8; ++i) v |= level_at(start + (1 + i) * bit + bit / 2) << i;
    return v;
}

TEST_F(UartBoard, TracesBothLinesAsBitLevelWaveforms)
{
    // A character's levels are reported when it starts, each at its time on the
    // wire: per line, in time order, never twice the same level in a row.
    struct Sink : vn::sim::TraceSink {
        std::map<int, std::string> names;
        std::map<std::string, std::vector<Edge>> traces;
        bool ordered = true;
        void declare(int id, const std::string &name, int) override { names[id] = name; }
        void change(int id, Time when, int level) override
        {
            auto &v = traces[names[id]];
            if (!v.empty() && (when <= v.back().when || level == v.back().level)) ordered = false;
            v.push_back({when, level});
        }
    } sink;
    board.add_trace_sink(&sink);
    auto &traces = sink.traces;
    const bool &ordered = sink.ordered;
    QueueEndpoint line(*usart1);
    USART1->BRR = 625;
    USART1->CR1 = USART_CR1_UE | USART_CR1_TE | USART_CR1_RE;

    Time tx_write = board.now();
    USART1->DR = 0xA3;
    USART1->DR = 0x0F;
    Time rx_at = board.now() + 30 * kUs;
    line.send({0x3C, 0xFF, 0x00}, rx_at);
    run_for(6 * kChar115k);

    EXPECT_TRUE(ordered);
    const auto &tx = traces["USART1_TX"];
    const auto &rx = traces["USART1_RX"];
    ASSERT_FALSE(tx.empty());
    ASSERT_FALSE(rx.empty());
    EXPECT_EQ(tx.back().level, 1); // the lines end idle (high)
    EXPECT_EQ(rx.back().level, 1);

    Time start = 0;
    EXPECT_EQ(decode_char(tx, 0, kBit115k, &start), 0xA3);
    EXPECT_GE(start, tx_write);
    EXPECT_LT(start, tx_write + 2 * kUs);
    EXPECT_EQ(decode_char(tx, start + kChar115k, kBit115k, &start), 0x0F);

    EXPECT_EQ(decode_char(rx, 0, kBit115k, &start), 0x3C);
    EXPECT_EQ(start, rx_at);
    EXPECT_EQ(decode_char(rx, start + kChar115k, kBit115k, &start), 0xFF);
    EXPECT_EQ(start, rx_at + kChar115k);
    EXPECT_EQ(decode_char(rx, start + kChar115k, kBit115k, &start), 0x00);
    EXPECT_EQ(start, rx_at + 2 * kChar115k);
}

// ---------------------------------------------------------------- outside world
// The firmware side of the round trips: receive four bytes, answer with each
// byte plus one, re-arm.
std::uint8_t g_echo_buf[4];
void arm_echo(UART_HandleTypeDef *h)
{
    callbacks.on_rx = [](UART_HandleTypeDef *hu) {
        for (std::uint8_t &b : g_echo_buf) b = static_cast<std::uint8_t>(b + 1);
        HAL_UART_Transmit_IT(hu, g_echo_buf, sizeof g_echo_buf);
    };
    callbacks.on_tx = [](UART_HandleTypeDef *hu) { HAL_UART_Receive_IT(hu, g_echo_buf, sizeof g_echo_buf); };
    ASSERT_EQ(HAL_UART_Receive_IT(h, g_echo_buf, sizeof g_echo_buf), HAL_OK);
}

// Runs the board a millisecond at a time, servicing `ep` (as the runner's
// poll loop does), until `done` says so or `tries` run out.
template <typename Done>
bool run_serviced(Board &board, vn::sim::SerialEndpoint &ep, Done done, int tries = 400)
{
    for (int i = 0; i < tries; ++i) {
        std::vector<pollfd> fds = ep.poll_set();
        ::poll(fds.data(), fds.size(), 5);
        ep.service();
        board.advance_to(board.now());
        board.advance_to(board.now() + vn::sim::kMs);
        ep.service();
        if (done()) return true;
    }
    return false;
}

std::vector<std::uint8_t> read_some(int fd)
{
    std::uint8_t buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::vector<std::uint8_t>(buf, buf + n) : std::vector<std::uint8_t>{};
}

TEST_F(UartBoard, PtyCarriesBytesToTheFirmwareAndItsReplyBack)
{
    ASSERT_EQ(init(huart_a, USART1), HAL_OK);
    vn::sim::PtyEndpoint pty(*usart1);
    ASSERT_EQ(pty.device_path().rfind("/dev/pts/", 0), 0u) << pty.device_path();
    arm_echo(&huart_a);

    int fd = ::open(pty.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 2; ++round) {
        const std::uint8_t req[4] = {0x10, 0x20, 0x30, static_cast<std::uint8_t>(0x40 + round)};
        ASSERT_EQ(::write(fd, req, sizeof req), 4);
        std::vector<std::uint8_t> got;
        bool ok = run_serviced(board, pty, [&] {
            auto more = read_some(fd);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= 4;
        });
        ASSERT_TRUE(ok) << "no reply in round " << round;
        EXPECT_EQ(got, (std::vector<std::uint8_t>{0x11, 0x21, 0x31, static_cast<std::uint8_t>(0x41 + round)}));
    }
    ::close(fd);
    EXPECT_EQ(usart1->bytes_received(), 8u);
    EXPECT_EQ(usart1->bytes_sent(), 8u);

    // With the client gone the node goes on; servicing is harmless.
    pty.service();
    run_for(vn::sim::kMs);
}

std::string temp_dir()
{
    std::string pattern = ::testing::TempDir() + "uartXXXXXX";
    char *d = ::mkdtemp(pattern.data());
    return d ? std::string(d) : std::string();
}

TEST_F(UartBoard, PtyLinkReplacesAnOldSymlinkButNeverAFile)
{
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string link = dir + "/node-tty";
    ASSERT_EQ(::symlink("/dev/pts/no-such-pty", link.c_str()), 0); // left by an earlier run
    {
        vn::sim::PtyEndpoint pty(*usart1, link);
        char target[256] = {};
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), pty.device_path());
        EXPECT_EQ(pty.link(), link);
    }
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0); // removed with the endpoint

    const std::string file = dir + "/precious";
    std::ofstream(file) << "keep me";
    EXPECT_THROW((vn::sim::PtyEndpoint{*usart1, file}), std::runtime_error);
    std::string content;
    std::getline(std::ifstream(file), content);
    EXPECT_EQ(content, "keep me");
    EXPECT_TRUE(usart1->links().empty());
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
}

int connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

TEST_F(UartBoard, TcpServesClientsInTurnEachItsOwnReplyAndDropsTheIdleAndTheSurplus)
{
    ASSERT_EQ(init(huart_a, USART1), HAL_OK);
    vn::sim::GatewayOptions opts;
    opts.idle_timeout = 20 * vn::sim::kMs;
    vn::sim::TcpEndpoint tcp(*usart1, opts);
    std::vector<std::string> said;
    tcp.log = [&](const std::string &line) { said.push_back(line); };
    arm_echo(&huart_a);

    int idle = connect_to(tcp.port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(run_serviced(board, tcp, [&] { return tcp.clients() == 1; }));
    run_for(3 * vn::sim::kMs);
    int c1 = connect_to(tcp.port()), c2 = connect_to(tcp.port());
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    ASSERT_TRUE(run_serviced(board, tcp, [&] { return tcp.clients() == 3; }));

    // Both at once; function 07 has no data: four bytes, as the echo takes them.
    const std::uint8_t r1[4] = {3, 7, 0x10, 0x20}, r2[4] = {3, 7, 0x30, 0x40};
    ASSERT_EQ(::send(c1, r1, 4, 0), 4);
    ASSERT_EQ(::send(c2, r2, 4, 0), 4);
    std::vector<std::uint8_t> got1, got2;
    ASSERT_TRUE(run_serviced(board, tcp, [&] {
        auto a = read_some(c1), b = read_some(c2);
        got1.insert(got1.end(), a.begin(), a.end());
        got2.insert(got2.end(), b.begin(), b.end());
        return got1.size() >= 4 && got2.size() >= 4;
    }));
    EXPECT_EQ(got1, (std::vector<std::uint8_t>{4, 8, 0x11, 0x21}));
    EXPECT_EQ(got2, (std::vector<std::uint8_t>{4, 8, 0x31, 0x41}));
    EXPECT_EQ(tcp.requests(), 2u);
    EXPECT_EQ(usart1->bytes_received(), 8u) << "one request on the line at a time, neither lost";

    // Past kMaxClients a connection is refused, said in one line.
    std::vector<int> more;
    for (std::size_t i = tcp.clients(); i <= vn::sim::GatewayEndpoint::kMaxClients; ++i)
        more.push_back(connect_to(tcp.port()));
    ASSERT_TRUE(run_serviced(board, tcp, [&] { return tcp.clients_refused() == 1; }));
    EXPECT_EQ(tcp.clients(), vn::sim::GatewayEndpoint::kMaxClients);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("refused a connection from 127.0.0.1:"), std::string::npos) << said[0];
    for (int fd : more) ::close(fd);
    ASSERT_TRUE(run_serviced(board, tcp, [&] { return tcp.clients() == 3; }));

    // The client that never spoke goes first, at its idle time-out, with a line said.
    ASSERT_TRUE(run_serviced(board, tcp, [&] { return tcp.clients() < 3; }));
    EXPECT_EQ(tcp.clients(), 2u);
    EXPECT_EQ(tcp.clients_idle_dropped(), 1u);
    std::uint8_t b;
    EXPECT_EQ(::read(idle, &b, 1), 0) << "closed by the endpoint";
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[1].find("dropped client 127.0.0.1:"), std::string::npos) << said[1];
    EXPECT_NE(said[1].find("nothing heard for"), std::string::npos) << said[1];
    ::close(idle);
    ::close(c1);
    ::close(c2);
    ASSERT_TRUE(run_serviced(board, tcp, [&] { return tcp.clients() == 0; }));
}

} // namespace
