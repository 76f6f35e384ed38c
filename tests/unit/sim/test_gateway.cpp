// The TCP endpoints in front of the node's line, with real sockets on the
// loopback and arrival times the test chooses (no wall clock): a master's
// pause kept between a piece and the next request, every Modbus TCP request
// answered within its time-out counted from its arrival even behind a busy
// line, a request left unfinished closing its client, and slow clients that
// cannot hold the client cap.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chip/usart.h"
#include "sim/board/sim_node_board.h"
#include "sim/models/sim_usart.h"
#include "sim/serial/sim_serial.h"
#include "sim/serial/sim_tcp.h"
#include "tools/modbus/mbap.h"
#include "tools/modbus/rtu.h"

using namespace vn::sim;
namespace rtu = vn::modbus::rtu;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A TCP client of the gateway on the loopback.
class Client {
public:
    explicit Client(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        int one = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool ok() const { return fd_ >= 0; }
    void send(const Bytes &b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    // What has come so far, without waiting.
    Bytes take()
    {
        Bytes out;
        std::uint8_t buf[512];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.insert(out.end(), buf, buf + n);
        closed_ = closed_ || n == 0;
        return out;
    }
    // True once the gateway has closed the connection.
    bool closed()
    {
        take();
        return closed_;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

// Stands in for the node: answers a read of one input register of address
// 3 with 42, two milliseconds after the request's last character.
class Responder {
public:
    Responder(UsartModel &u, Board &b) : u_(u), b_(b), timer_(b.events(), [this] { next(); }) {}
    void heard(std::uint8_t v)
    {
        const Time now = b_.now();
        if (!in_.empty() && now > last_ + 2 * u_.char_time()) in_.clear(); // a pause ends a frame
        last_ = now;
        in_.push_back(v);
        if (in_.size() == 8 && rtu::crc_ok(in_) && in_[0] == 3 && in_[1] == 0x04 && in_[5] == 1) {
            out_ = rtu::frame(3, {0x04, 2, 0, 42});
            pos_ = 0;
            timer_.at(now + u_.char_time() + 2 * kMs);
        }
    }
    std::size_t heard_count() const { return in_.size(); }

private:
    void next()
    {
        if (pos_ >= out_.size()) return;
        u_.write(offsetof(USART_TypeDef, DR), out_[pos_++], 4);
        timer_.at(b_.now() + u_.char_time() + 1);
    }
    UsartModel &u_;
    Board &b_;
    Timer timer_;
    Bytes in_, out_;
    std::size_t pos_ = 0;
    Time last_ = 0;
};

// USART1 of a bare board, transmitter and receiver on (8 MHz bus, BRR 69:
// about 115 900 baud), outside input stamped at `arrival`, which the test
// moves together with the board's time.
class Gateways : public ::testing::Test {
protected:
    Gateways() : node({}), usart(node.chip().serial(1))
    {
        usart.write(offsetof(USART_TypeDef, BRR), 69, 4);
        usart.write(offsetof(USART_TypeDef, CR1), USART_CR1_UE | USART_CR1_RE | USART_CR1_TE, 4);
    }
    template <typename G> std::unique_ptr<G> open(GatewayOptions o = {})
    {
        auto g = std::make_unique<G>(usart, o);
        g->arrival_clock = [this] { return arrival; };
        g->on_line_input = [this](std::uint8_t v, std::uint32_t) {
            entered.push_back({node.core().now(), v});
            if (responder) responder->heard(v);
        };
        return g;
    }
    // Arrival and board time move to `t`; the endpoint is serviced.
    void at(SerialEndpoint &ep, Time t)
    {
        arrival = t;
        if (t > node.core().now()) node.core().advance_to(t);
        ep.service();
    }
    // Services the endpoint until `done` holds: the loopback delivers at once,
    // the bound only stops a broken run.
    static bool until(SerialEndpoint &ep, const std::function<bool()> &done)
    {
        for (int i = 0; i < 2000 && !done(); ++i) {
            std::vector<pollfd> fds = ep.poll_set();
            ::poll(fds.data(), fds.size(), 5);
            ep.service();
        }
        return done();
    }

    struct Entered {
        Time when;
        std::uint8_t value;
    };
    NodeBoard node;
    UsartModel &usart;
    Time arrival = 0;
    std::vector<Entered> entered;
    std::unique_ptr<Responder> responder;
};

const Bytes kPoll = {0x03, 0x04, 0x00, 0x00, 0x00, 0x01, 0x30, 0x28};

// ---------------------------------------------------------------- the master's pause
TEST_F(Gateways, RtuOverTcpKeepsAPieceApartFromTheRequestAfterAPause)
{
    auto tcp = open<TcpEndpoint>();
    Client master(tcp->port());
    ASSERT_TRUE(master.ok());
    ASSERT_TRUE(until(*tcp, [&] { return tcp->clients() == 1; }));

    at(*tcp, 10 * kMs);
    master.send({0x03, 0x04, 0x00});
    ASSERT_TRUE(until(*tcp, [&] { return tcp->bytes_in() == 3; }));
    at(*tcp, 30 * kMs); // the master's pause: 20 ms
    master.send(kPoll);
    ASSERT_TRUE(until(*tcp, [&] { return tcp->bytes_in() == 11; }));
    at(*tcp, 100 * kMs);

    ASSERT_EQ(entered.size(), 11u);
    const Bytes piece = {entered[0].value, entered[1].value, entered[2].value};
    EXPECT_EQ(piece, (Bytes{0x03, 0x04, 0x00}));
    Bytes poll;
    for (std::size_t i = 3; i < 11; ++i) poll.push_back(entered[i].value);
    EXPECT_EQ(poll, kPoll) << "the poll reaches the line whole, not joined to the piece";
    // Characters enter the receiver one after another; across the pause the
    // line stays silent for at least 3.5 characters.
    const Time ch = usart.char_time();
    const Time piece_end = std::max(entered[2].when, entered[0].when + 2 * ch) + ch;
    EXPECT_GE(entered[3].when, piece_end + rtu::frame_end_silence(ch)) << "the pause is kept on the line";
    EXPECT_EQ(usart.bytes_received() + usart.bytes_lost(), 11u);
}

TEST_F(Gateways, PtyKeepsAPieceApartFromTheRequestAfterAPause)
{
    PtyEndpoint pty(usart);
    pty.arrival_clock = [this] { return arrival; };
    pty.on_line_input = [this](std::uint8_t v, std::uint32_t) { entered.push_back({node.core().now(), v}); };
    const int fd = ::open(pty.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    at(pty, 10 * kMs);
    const Bytes piece = {0x03, 0x04, 0x00};
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), 3);
    ASSERT_TRUE(until(pty, [&] { return pty.bytes_in() == 3; }));
    at(pty, 30 * kMs);
    ASSERT_EQ(::write(fd, kPoll.data(), kPoll.size()), 8);
    ASSERT_TRUE(until(pty, [&] { return pty.bytes_in() == 11; }));
    at(pty, 100 * kMs);
    ::close(fd);

    ASSERT_EQ(entered.size(), 11u);
    EXPECT_GE(entered[3].when, 30 * kMs) << "the poll enters at its own arrival";
    EXPECT_LE(entered[2].when, 10 * kMs + 3 * usart.char_time());
}

// ---------------------------------------------------------------- answered in time
struct TimeoutCase {
    const char *name;
    bool busy; // a pty master floods the line meanwhile
};

class GatewayTimeout : public Gateways, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(GatewayTimeout, EveryRequestIsAnsweredWithinItsTimeoutFromArrival)
{
    GatewayOptions o;
    o.response_timeout = 250 * kMs;
    auto gw = open<ModbusTcpGateway>(o);
    QueueEndpoint flood(usart);
    if (GetParam().busy) flood.send(Bytes(30000, 0x55), 0); // 2.6 s of line
    Client client(gw->port());
    ASSERT_TRUE(until(*gw, [&] { return gw->clients() == 1; }));

    at(*gw, 10 * kMs);
    // unit 3, read holding register 0: nothing here answers it
    client.send(vn::modbus::mbap::adu(7, 3, {0x03, 0, 0, 0, 1}));
    ASSERT_TRUE(until(*gw, [&] { return gw->bytes_in() == 12; }));
    const Time deadline = 10 * kMs + 8 * usart.char_time() + o.response_timeout;
    at(*gw, deadline - 1);
    EXPECT_TRUE(client.take().empty()) << "nothing before the time-out";
    at(*gw, deadline);
    EXPECT_EQ(client.take(), vn::modbus::mbap::adu(7, 3, {0x83, 0x0B})) << "gateway target failed to respond";
    EXPECT_EQ(gw->timeouts(), 1u);
    EXPECT_EQ(gw->requests(), GetParam().busy ? 0u : 1u) << "behind the flood it never reached the line";
}

INSTANTIATE_TEST_SUITE_P(Line, GatewayTimeout,
                         ::testing::Values(TimeoutCase{"Quiet", false}, TimeoutCase{"FloodedByAnotherMaster", true}),
                         [](const ::testing::TestParamInfo<TimeoutCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- slow clients
TEST_F(Gateways, ARequestLeftUnfinishedClosesItsClient)
{
    GatewayOptions o;
    o.incomplete_timeout = 2 * kSecond;
    auto gw = open<ModbusTcpGateway>(o);
    Client client(gw->port());
    ASSERT_TRUE(until(*gw, [&] { return gw->clients() == 1; }));
    at(*gw, 100 * kMs);
    client.send({0, 1, 0, 0, 0}); // five bytes of a header
    ASSERT_TRUE(until(*gw, [&] { return gw->bytes_in() == 5; }));
    at(*gw, 100 * kMs + o.incomplete_timeout - 1);
    EXPECT_EQ(gw->clients(), 1u);
    EXPECT_FALSE(client.closed());
    at(*gw, 100 * kMs + o.incomplete_timeout);
    EXPECT_EQ(gw->clients(), 0u);
    EXPECT_EQ(gw->clients_incomplete_dropped(), 1u);
    EXPECT_TRUE(until(*gw, [&] { return client.closed(); }));
}

// Sixteen clients trickling one byte a second hold every place; a normal
// client is refused at most for the bound on unfinished requests: Modbus TCP
// clients are closed then, RTU-over-TCP ones (whose pieces go on the line as
// they come) give up their place to it.
struct SlowCase {
    const char *name;
    bool modbus_tcp;
};

class SlowClients : public Gateways, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowClients, SixteenClientsTricklingBytesCannotLockANormalClientOut)
{
    const bool mbap = GetParam().modbus_tcp;
    GatewayOptions o;
    o.incomplete_timeout = 2 * kSecond;
    std::unique_ptr<GatewayEndpoint> gw;
    if (mbap) gw = open<ModbusTcpGateway>(o);
    else gw = open<TcpEndpoint>(o);
    responder = std::make_unique<Responder>(usart, node.core());
    std::vector<std::unique_ptr<Client>> slow;
    for (std::size_t i = 0; i < GatewayEndpoint::kMaxClients; ++i) slow.push_back(std::make_unique<Client>(gw->port()));
    ASSERT_TRUE(until(*gw, [&] { return gw->clients() == GatewayEndpoint::kMaxClients; }));
    std::size_t sent = 0;
    auto trickle = [&](Time t) {
        at(*gw, t);
        for (auto &c : slow) c->send({0x03});
        sent += slow.size();
        ASSERT_TRUE(until(*gw, [&] { return gw->bytes_in() == sent; }));
    };
    trickle(0);
    trickle(kSecond);

    // Within the bound the places are theirs.
    at(*gw, 1500 * kMs);
    {
        Client early(gw->port());
        ASSERT_TRUE(until(*gw, [&] { return gw->clients_refused() == 1; }));
    }
    EXPECT_EQ(gw->clients(), GatewayEndpoint::kMaxClients);

    if (mbap) at(*gw, 2 * kSecond); // their requests unfinished for the bound: closed
    else trickle(2 * kSecond);      // their pieces go on the line: no request is held
    at(*gw, 2500 * kMs);
    Client normal(gw->port());
    ASSERT_TRUE(until(*gw, [&] { return gw->clients_served() == slow.size() + 1; }));
    EXPECT_EQ(gw->clients_refused(), 1u) << "let in this time";
    if (mbap) {
        EXPECT_EQ(gw->clients_incomplete_dropped(), slow.size()) << "closed when their requests stayed unfinished";
        EXPECT_EQ(gw->clients(), 1u);
    } else {
        EXPECT_EQ(gw->clients_evicted(), 1u) << "in place of one that has sent no whole request";
        EXPECT_EQ(gw->clients(), GatewayEndpoint::kMaxClients);
    }
    const Bytes request = mbap ? vn::modbus::mbap::adu(1, 3, {0x04, 0, 0, 0, 1}) : kPoll;
    const Bytes reply = mbap ? vn::modbus::mbap::adu(1, 3, {0x04, 2, 0, 42}) : rtu::frame(3, {0x04, 2, 0, 42});
    normal.send(request);
    ASSERT_TRUE(until(*gw, [&] { return gw->bytes_in() == sent + request.size(); }));
    at(*gw, 2600 * kMs);
    EXPECT_EQ(normal.take(), reply) << "and served";
}

INSTANTIATE_TEST_SUITE_P(Gateway, SlowClients,
                         ::testing::Values(SlowCase{"ModbusTcp", true}, SlowCase{"RtuOverTcp", false}),
                         [](const ::testing::TestParamInfo<SlowCase> &i) { return std::string(i.param.name); });

} // namespace
