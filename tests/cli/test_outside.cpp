// The runner and the outside world: the Modbus TCP gateway with clients
// that interleave and a unit id that is not the node's, a master whose line
// settings are wrong, a TCP flood, and what the runner says when it starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "runner_process.h"

namespace {

using vn::test::ModbusTcpClient;
using vn::test::RunnerProcess;
using Bytes = std::vector<std::uint8_t>;

std::string tmp(const std::string &name) { return std::string(VN_TEST_TMP) + "/" + name; }

nlohmann::json read_json(const std::string &path) { return nlohmann::json::parse(vn::test::slurp(path)); }

std::size_t count(const std::string &hay, const std::string &needle)
{
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

TEST(Gateway, TwoClientsInterleaveEachGetsItsOwnRepliesAndAForeignUnitIsAnsweredByTheGateway)
{
    const std::string port = std::to_string(vn::test::free_tcp_port()), report = tmp("gateway-report.json");
    RunnerProcess node(VN_SIM_FULL, {"--modbus-tcp", port, "--until", "60s", "--report", report, "--log-frames"},
                       tmp("gateway"));
    ASSERT_TRUE(node.wait_for("ready:")) << node.err();
    ModbusTcpClient a(std::stoul(port)), b(std::stoul(port));
    ASSERT_TRUE(a.connected() && b.connected());

    // Both clients have requests waiting at once; a pipelines a read behind its write.
    a.send(1, 3, {0x06, 0, 10, 0, 111});
    b.send(7, 255, {0x06, 0, 11, 0, 222});
    b.send(8, 9, {0x03, 0, 10, 0, 2});
    a.send(2, 3, {0x03, 0, 10, 0, 1});
    const ModbusTcpClient::Adu a1 = a.receive(), b1 = b.receive(), b2 = b.receive(), a2 = a.receive();
    EXPECT_EQ(a1.transaction, 1u);
    EXPECT_EQ(a1.unit, 3u);
    EXPECT_EQ(a1.pdu, (Bytes{0x06, 0, 10, 0, 111}));
    EXPECT_EQ(b1.transaction, 7u);
    EXPECT_EQ(b1.unit, 255u);
    EXPECT_EQ(b1.pdu, (Bytes{0x06, 0, 11, 0, 222}));
    EXPECT_EQ(b2.transaction, 8u);
    EXPECT_EQ(b2.unit, 9u);
    EXPECT_EQ(b2.pdu, (Bytes{0x83, 0x0B})) << "gateway target device failed to respond";
    EXPECT_EQ(a2.transaction, 2u);
    EXPECT_EQ(a2.pdu, (Bytes{0x03, 2, 0, 111})) << "a's read comes after a's write";
    for (const auto *r : {&a1, &b1, &b2, &a2}) EXPECT_EQ(r->protocol, 0u);

    a.send(3, 3, {0x03, 0, 10, 0, 2});
    EXPECT_EQ(a.receive().pdu, (Bytes{0x03, 4, 0, 111, 0, 222})) << "both writes reached the node";
    b.send(9, 3, {0x03, 0x01, 0x2C, 0, 1}); // holding register 300 lies past the image
    EXPECT_EQ(b.receive().pdu, (Bytes{0x83, 0x02})) << "the node's own exception passes through";

    ASSERT_EQ(node.stop(), 0) << node.err();
    const std::string frames = node.out();
    EXPECT_EQ(count(frames, " request "), 5u) << frames;
    EXPECT_EQ(count(frames, "address "), 0u) << "every request went to address 3\n" << frames;
    for (const char *line : {"request  03 06 00 0A 00 6F E8 06  write holding register 10 = 111",
                             "request  03 03 00 0A 00 02 E5 EB  read holding registers 10..11",
                             "reply    03 03 04 00 6F 00 DE 69 B6  2 registers",
                             "reply    03 83 02 61 31  exception 2: illegal data address"})
        EXPECT_EQ(count(frames, line), 1u) << line << "\n" << frames;
    const nlohmann::json r = read_json(report);
    ASSERT_EQ(r["endpoints"].size(), 1u);
    const nlohmann::json &gw = r["endpoints"][0];
    EXPECT_EQ(gw["kind"], "Modbus TCP");
    EXPECT_EQ(gw["requests"], 5);
    EXPECT_EQ(gw["gateway_answers"], 1);
    EXPECT_EQ(gw["timeouts"], 0);
    EXPECT_EQ(r["slave_port"]["requests_served"], 5);
    EXPECT_EQ(r["slave_port"]["exceptions"], 1);
}

// A master on the pty at 9600 baud: what reaches the node is framing
// errors and garbage, it gets no valid reply, the runner says so once and
// counts the damaged characters; at the right speed the same request works.
// The board's own frame log says when each request has reached the node;
// no wall-clock allowance is needed.
TEST(PtySettings, MasterAtTheWrongBaudGetsNoValidReplyAndTheErrorIsCounted)
{
    const std::string link = tmp("baud-tty"), report = tmp("baud-report.json");
    ::unlink(link.c_str());
    RunnerProcess node(VN_SIM_FULL,
                       {"--pty", link, "--until", "120s", "--report", report, "--log-frames", "--status"},
                       tmp("baud"));
    ASSERT_TRUE(node.wait_for("ready:")) << node.err();
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    auto set_speed = [fd](speed_t s) {
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, s);
        ::cfsetospeed(&t, s);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    };
    // The simulated times of the frame log's request lines: the board's own
    // account of what reached the node, and when.
    auto request_times = [&] {
        std::vector<double> times;
        std::istringstream lines(node.out());
        std::string line;
        while (std::getline(lines, line))
            if (line.find(" request ") != std::string::npos) times.push_back(std::stod(line));
        return times;
    };
    // The last simulated time the status line has shown.
    auto board_time = [&] {
        const std::string err = node.err();
        const std::size_t at = err.rfind("t=");
        return at == std::string::npos ? 0.0 : std::atof(err.c_str() + at + 2);
    };
    // Until `done` holds (the bound only stops a broken run).
    auto until = [](const std::function<bool()> &done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    const Bytes request = {0x03, 0x04, 0x00, 0x00, 0x00, 0x05, 0x31, 0xEB};
    const Bytes valid = {0x03, 0x04, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD6, 0x3F};
    Bytes got;
    auto read_all = [&] {
        std::uint8_t buf[64];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    };

    // At 9600 baud eight characters take 8.3 ms of line: each reaches the
    // node as damaged pieces, logged as they end. One request is through
    // when a piece of its seventh character (6.25 ms after the first) is
    // logged; the wire keeps the next write behind its eighth.
    set_speed(B9600);
    double last = 0;
    for (int i = 0; i < 2; ++i) {
        const std::size_t before = request_times().size();
        EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(until([&] {
            const std::vector<double> t = request_times();
            return t.size() > before && t.back() >= t[before] + 0.006;
        })) << node.out();
        last = request_times().back();
    }
    // Half a second of the board's time for the node to drop what it holds of them.
    ASSERT_TRUE(until([&] { return board_time() > last + 0.5; })) << node.err();
    read_all();
    EXPECT_EQ(std::search(got.begin(), got.end(), valid.begin(), valid.end()), got.end()) << "no valid reply";
    set_speed(B115200);
    const std::size_t before = got.size();
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // The node answers this one: read until its reply is whole.
    ASSERT_TRUE(until([&] {
        read_all();
        return got.size() >= before + valid.size();
    })) << node.out();
    ::close(fd);
    EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()), valid);
    ASSERT_EQ(node.stop(), 0) << node.err();
    const std::string err = node.err(), frames = node.out();
    EXPECT_EQ(count(err, "uses 9600 8N1 but USART1 runs at 115200 8N1"), 1u) << err;
    EXPECT_GE(count(frames, "damaged on the line"), 2u) << frames;
    EXPECT_EQ(count(frames, " reply "), 1u) << frames;
    const nlohmann::json r = read_json(report);
    EXPECT_GT(r["endpoints"][0]["damaged_characters"].get<int>(), 0);
    EXPECT_EQ(r["slave_port"]["requests_served"], 1) << "only the request at the right speed";
}

// 64 MB offered to the RTU-over-TCP port in two seconds: the runner reads
// no faster than the line carries, the sender is made to wait, the runner's
// memory stays flat, and what the client had queued when it leaves is
// dropped and counted. (The client leaves with a reset: a graceful close
// would reach the runner only behind the data its kernel still holds.)
TEST(TcpInput, AFloodStaysInTheSendersBuffersAndWhatIsLeftIsDroppedAndCounted)
{
    const unsigned port = vn::test::free_tcp_port();
    const std::string report = tmp("flood-report.json");
    RunnerProcess node(VN_SIM_FULL, {"--tcp", std::to_string(port), "--until", "120s", "--report", report},
                       tmp("flood"));
    ASSERT_TRUE(node.wait_for("ready:")) << node.err();
    const long rss_before = node.memory_kb("VmRSS");
    ASSERT_GT(rss_before, 0);

    const int fd = vn::test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::vector<char> chunk(64 * 1024, 0x41);
    const std::size_t offered = 64u << 20;
    std::size_t accepted = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (accepted < offered && std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) accepted += static_cast<std::size_t>(n);
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long peak = node.memory_kb("VmHWM");
    EXPECT_LT(accepted, offered / 2) << "the sender's writes were made to wait";
    EXPECT_LT(peak - rss_before, 16 * 1024) << "kB grown while " << accepted << " bytes were offered";
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    ASSERT_TRUE(node.wait_for("were dropped", std::chrono::seconds(5))) << node.err();
    ASSERT_EQ(node.stop(), 0) << node.err();
    const nlohmann::json r = read_json(report);
    EXPECT_GT(r["endpoints"][0]["bytes_dropped"].get<long>(), 0);
    EXPECT_EQ(r["bytes_dropped"], r["endpoints"][0]["bytes_dropped"]);
    EXPECT_LE(r["endpoints"][0]["bytes_in"].get<std::size_t>(), accepted);
}

TEST(RunnerStart, WithoutOptionsItRunsInRealTimeWithAStatusLine)
{
    const auto t0 = std::chrono::steady_clock::now();
    RunnerProcess node(VN_SIM_FULL, {}, tmp("plain"));
    ASSERT_TRUE(node.wait_for("ready:", std::chrono::seconds(20))) << node.err();
    ASSERT_TRUE(node.wait_for("] t=1.", std::chrono::seconds(20))) << node.err();
    ASSERT_EQ(node.stop(), 0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string err = node.err();
    // The simulated time of the last status line ("t=1.234 s  served ...").
    std::string last;
    for (std::size_t at = err.find("t="); at != std::string::npos; at = err.find("t=", at + 2)) {
        const std::size_t end = err.find(" s  served", at);
        if (end == std::string::npos) break;
        const std::string number = err.substr(at + 2, end - at - 2);
        if (!number.empty() && number.find_first_not_of("0123456789.") == std::string::npos) last = number;
    }
    ASSERT_FALSE(last.empty()) << err;
    EXPECT_LE(std::stod(last), wall + 0.1) << "simulated time never runs ahead of the wall clock";
    EXPECT_NE(err.find("sensors 0"), std::string::npos) << err;
}

TEST(RunnerStart, VersionAndHelpSayWhatTheRunnerIs)
{
    const struct {
        std::string cmd, needle;
    } cases[] = {
        {std::string(VN_SIM_FULL) + " --version", "valvenode-sim 0.1.0 (image valvenode (STM32F103C8"},
        {std::string(VN_SIM_LITE) + " --version", "valvenode_lite-sim 0.1.0 (image valvenode_lite (STM32F103C6"},
    };
    for (const auto &c : cases) {
        const std::string out = tmp("version.out");
        ASSERT_EQ(std::system((c.cmd + " >" + out + " 2>&1").c_str()), 0) << c.cmd;
        const std::string text = vn::test::slurp(out);
        EXPECT_EQ(count(text, "\n"), 1u) << text;
        EXPECT_EQ(text.rfind(c.needle, 0), 0u) << text;
    }
    const std::string help = tmp("help.out");
    ASSERT_EQ(std::system((std::string(VN_SIM_FULL) + " --help >" + help + " 2>&1").c_str()), 0);
    const std::string text = vn::test::slurp(help);
    for (const char *needle : {"--modbus-tcp", "--log-frames", "Units:", "Exit status:", "lsi_hz = 40000",
                               "backup_battery", "Examples:", "mbpoll -m tcp -a 3 -p 1502"})
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
}

} // namespace
