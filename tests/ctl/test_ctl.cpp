// valvenode-ctl as an integrator uses it: against the simulated node on a
// pseudo-terminal (and its RTU-over-TCP endpoint), against a port where
// nobody answers, and offline (names, values, plot).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "duration_spellings.h"

extern char **environ;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

std::string tmp(const std::string &name)
{
    return std::string(VN_CTL_TMP) + "/" + std::to_string(getpid()) + "-" + name;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs valvenode-ctl with the given arguments (shell words).
Result ctl(const std::string &args)
{
    const std::string err = tmp("stderr.txt");
    Result r;
    FILE *p = popen((std::string(VN_CTL) + " " + args + " 2>" + err).c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = slurp(err);
    return r;
}

size_t lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

unsigned free_tcp_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// The simulated node in real time, its USART1 on a pseudo-terminal and on
// an RTU-over-TCP port (a free one, or `port` to start again where an
// earlier one served). Stopped with Ctrl-C, as a person stops it.
class SimNode {
public:
    explicit SimNode(const char *sim, std::vector<std::string> extra = {}, unsigned tcp = 0)
        : tty_(tmp("tty")), port_(tcp ? tcp : free_tcp_port())
    {
        unlink(tty_.c_str());
        const std::string until = "120s", tcp_text = std::to_string(port_), log = tmp("node.log");
        std::vector<const char *> argv = {sim,          "--pty",   tty_.c_str(),  "--tcp", tcp_text.c_str(),
                                          "--realtime", "--until", until.c_str()};
        for (const std::string &a : extra) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid_, sim, &fa, nullptr, const_cast<char **>(argv.data()), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 100 && access(tty_.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The slave port answers once the start-up blink is over.
        for (int i = 0; i < 40 && access(tty_.c_str(), F_OK) == 0; ++i)
            if (ctl(port() + " --timeout 250ms get sensor-count").status == 0) break;
    }
    ~SimNode()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGINT);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    bool up() const { return pid_ > 0 && access(tty_.c_str(), F_OK) == 0; }
    std::string port() const { return "-p " + tty_; }
    std::string rtu_tcp() const { return "--rtu-tcp 127.0.0.1:" + std::to_string(port_); }
    unsigned tcp_port() const { return port_; }

private:
    std::string tty_;
    unsigned port_;
    pid_t pid_ = -1;
};

// ---- offline: names and values are judged before any port is opened

TEST(CtlOffline, BadNamesAndValuesGiveOneLineAndTheirStatus)
{
    struct Case {
        const char *args;
        int status;
        const char *needle;
    } cases[] = {
        {"get bogus", 3, "valid names: temperature, rom, sensor-count"},
        {"get temperature 33", 3, "33 is not one"},
        {"get relay-on 17", 3, "1..16"},
        {"set temperature 1 5", 3, "read-only"},
        {"set setpoint 3 200", 4, "from 0 to 125"},
        {"set setpoint 3 warm", 4, "'warm'"},
        {"set relay5v maybe", 4, "on or off"},
        {"clock set '2026-02-30 10:00:00'", 4, "not a time the node keeps: February 2026 has 28 days"},
        {"clock set '2026-13-01 10:00:00'", 4, "there is no month 13"},
        {"clock set '2126-01-01 10:00:00'", 4, "the node keeps years 2000 to 2099"},
        {"clock set '2026-01-01 24:00:00'", 4, "hours run from 0 to 23"},
        {"--timeout soon get sensor-count", 2, "duration"},
        {"--timeout 2 get sensor-count", 2, "'2' is not a duration: it has no unit"},
        {"--timeout 0x10s get sensor-count", 2, "'0x10s' is not a duration: the units are"},
        {"--timeout 0 get sensor-count", 2, "a duration of 0 means nothing here"},
        {"--address 0 get sensor-count", 2, "address"},
        {"--tcp 127.0.0.1:99999 get sensor-count", 2, "--tcp: the port is a number from 1 to 65535, not '99999'"},
        {"--rtu-tcp 127.0.0.1:0 get sensor-count", 2, "--rtu-tcp: the port is a number from 1 to 65535"},
        {"--tcp 127.0.0.1:mbap get sensor-count", 2, "the port is a number"},
        {"--tcp 127.0.0.1 get sensor-count", 2, "is not HOST:PORT"},
        {"--rtu-tcp '' get sensor-count", 2, "--rtu-tcp: give a value (it is empty)"},
        {"--image '' get sensor-count", 2, "--image: give a value"},
        {"--parity '' get sensor-count", 2, "--parity: give a value"},
        {"log -o '' setpoint 1", 2, "--output: give a value"},
        {"watch -i '' ", 2, "--interval: give a value"},
        {"log --give-up-after soon setpoint 1", 2, "'soon' is not a duration"},
        {"rescan --wait 5", 2, "'5' is not a duration: it has no unit"},
        {"set relay5v on --apply", 2, "--apply is for setpoint and hysteresis"},
    };
    for (const Case &c : cases) {
        Result r = ctl(std::string("-p /nonexistent/tty ") + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_EQ(lines(r.err), 1u) << c.args << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.needle)) << c.args << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << c.args << "\n" << r.out;
    }
    Result empty_port = ctl("-p '' get sensor-count");
    EXPECT_EQ(empty_port.status, 2) << empty_port.err;
    EXPECT_EQ(empty_port.err, "valvenode-ctl: --port: give a value (it is empty)\n");
}

// --timeout reads durations as the runner and the board file do (one table
// for all of them): a refused spelling is a usage error naming the grammar's
// reason; an accepted one gets past the command line to the port.
TEST(CtlOffline, TimeoutTakesTheHostToolsDurationGrammar)
{
    for (const vn::test::RefusedDuration &b : vn::test::kRefusedDurations) {
        Result r = ctl(std::string("-p /nonexistent/tty --timeout '") + b.text + "' get sensor-count");
        EXPECT_EQ(r.status, 2) << b.text << "\n" << r.err;
        EXPECT_EQ(lines(r.err), 1u) << b.text << "\n" << r.err;
        EXPECT_TRUE(has(r.err, std::string("'") + b.text + "' is not a duration: " + b.why)) << b.text << "\n" << r.err;
    }
    for (const vn::test::AcceptedDuration &g : vn::test::kAcceptedDurations) {
        if (g.ns == 0) continue; // a time-out of none is refused for its meaning, not its spelling
        Result r = ctl(std::string("-p /nonexistent/tty --timeout '") + g.text + "' get sensor-count");
        EXPECT_EQ(r.status, 1) << g.text << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "/nonexistent/tty")) << g.text << "\n" << r.err;
        EXPECT_FALSE(has(r.err, "duration")) << g.text << "\n" << r.err;
    }
}

TEST(CtlOffline, PointsListsEveryNameWithItsAddress)
{
    Result r = ctl("points");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "setpoint")) << r.out;
    EXPECT_TRUE(has(r.out, "holding 0..31")) << r.out;
    EXPECT_TRUE(has(r.out, "rescan")) << r.out;
    EXPECT_TRUE(has(r.out, "coil 385")) << r.out;
}

TEST(CtlOffline, VersionAndHelpNameTheirValues)
{
    Result v = ctl("--version");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out.rfind("valvenode-ctl 0.1.0", 0), 0u) << v.out;
    EXPECT_TRUE(has(v.out, "Modbus RTU address 3, 115200 8N1")) << v.out;
    EXPECT_EQ(lines(v.out), 1u) << v.out;
    for (const char *cmd : {"--help", "get --help", "set --help", "log --help", "watch --help", "rescan --help",
                            "clock set --help", "plot --help"}) {
        Result h = ctl(cmd);
        EXPECT_EQ(h.status, 0) << cmd << "\n" << h.err;
        EXPECT_FALSE(has(h.out, "TEXT")) << cmd << "\n" << h.out;
        EXPECT_TRUE(has(h.out, "DURATION") || has(h.out, "POINT") || has(h.out, "CSV") || has(h.out, "YYYY"))
            << cmd << "\n" << h.out;
    }
}

// ---- a port where nobody answers

TEST(CtlNoNode, SilentPortTimesOutWithStatusFive)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const auto t0 = std::chrono::steady_clock::now();
    Result r = ctl("-p " + slave + " --timeout 200ms get sensor-count");
    const auto took = std::chrono::steady_clock::now() - t0;
    close(master);
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_TRUE(has(r.err, "no answer from the node at address 3")) << r.err;
    EXPECT_TRUE(has(r.err, "within 200 ms")) << r.err;
    EXPECT_LT(took, std::chrono::seconds(5)) << "the short time-out is used";

    Result raw = ctl("--rtu-tcp 127.0.0.1:1 get sensor-count"); // nothing listens on port 1
    EXPECT_EQ(raw.status, 1) << raw.err;
    EXPECT_TRUE(has(raw.err, "cannot connect to 127.0.0.1:1")) << raw.err;
}

// ---- against the simulated node

TEST(CtlNode, WriteThenReadBackByNameByAddressAndOverTcp)
{
    SimNode node(VN_SIM_FULL);
    ASSERT_TRUE(node.up());
    Result w = ctl(node.port() + " set setpoint 3 24");
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "setpoint 3: 24 °C\n");
    ASSERT_EQ(ctl(node.port() + " set hysteresis 3 2").status, 0);
    ASSERT_EQ(ctl(node.port() + " set relay5v on").status, 0);

    Result r = ctl(node.port() + " get setpoint 2..3 hysteresis 3 relay5v sensor-count");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "setpoint 2:   0 °C\nsetpoint 3:   24 °C\nhysteresis 3: 2 °C\nrelay5v:      1\nsensor-count: 0\n");

    // The same registers by raw address: holding 2 and 102, coil 20.
    Result raw = ctl(node.port() + " get holding:2 holding:102 coil:20");
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, "holding 2:   24\nholding 102: 2\ncoil 20:     1\n");

    Result tcp = ctl(node.rtu_tcp() + " get setpoint 3");
    ASSERT_EQ(tcp.status, 0) << tcp.err;
    EXPECT_EQ(tcp.out, "setpoint 3: 24 °C\n");
}

TEST(CtlNode, ExceptionReplyIsNamed)
{
    SimNode node(VN_SIM_FULL);
    ASSERT_TRUE(node.up());
    Result r = ctl(node.port() + " set holding:209 1"); // one past the holding block
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_TRUE(has(r.err, "illegal data address (exception 2)")) << r.err;
    EXPECT_TRUE(has(r.err, "holding register 209")) << r.err;
}

TEST(CtlNode, DiagnosticsAndIdentification)
{
    SimNode node(VN_SIM_FULL);
    ASSERT_TRUE(node.up());
    Result id = ctl(node.rtu_tcp() + " ident");
    ASSERT_EQ(id.status, 0) << id.err;
    EXPECT_TRUE(has(id.out, "VendorName           VLT-30\n")) << id.out;
    EXPECT_TRUE(has(id.out, "UserApplicationName  (empty)\n")) << id.out;
    EXPECT_TRUE(has(id.out, "conformity           0x82\n")) << id.out;

    Result d = ctl(node.port() + " diag --clear");
    ASSERT_EQ(d.status, 0) << d.err;
    // After the clear, each request is counted as it arrives: the bus message
    // count reads 2, the register read and itself.
    EXPECT_TRUE(has(d.out, "diagnostic register        0x0000\n")) << d.out;
    EXPECT_TRUE(has(d.out, "bus messages               2\n")) << d.out;
    EXPECT_TRUE(has(d.out, "bus exception errors       0\n")) << d.out;
}

// The calendar handshake: the node takes the calendar the tool writes, sets
// its clock and reports the result. The node's time must lie between the
// host's time before the sync and after the read (and is compared to the
// second, not only by date).
TEST(CtlNode, ClockSyncSetsTheNodesClockFromTheHost)
{
    SimNode node(VN_SIM_FULL);
    ASSERT_TRUE(node.up());
    Result show = ctl(node.port() + " clock show");
    ASSERT_EQ(show.status, 0) << show.err;

    const std::time_t before = std::time(nullptr);
    Result sync = ctl(node.port() + " clock sync --wait 2s");
    ASSERT_EQ(sync.status, 0) << sync.err;
    EXPECT_TRUE(has(sync.out, "clock synchronised to the host's local time")) << sync.out;
    Result after = ctl(node.port() + " clock show");
    const std::time_t later = std::time(nullptr);
    ASSERT_EQ(after.status, 0) << after.err;
    std::tm tm{};
    ASSERT_EQ(std::sscanf(after.out.c_str(), "clock: %d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                          &tm.tm_hour, &tm.tm_min, &tm.tm_sec),
              6)
        << after.out;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t shown = std::mktime(&tm);
    EXPECT_GE(shown, before) << after.out;
    EXPECT_LE(shown, later + 1) << after.out;
    EXPECT_TRUE(has(ctl(node.port() + " get clock-set-status").out, "clock-set-status: 1")) << "status 1: set";
}

// One bad address or a sensor the node has not found costs only itself:
// every good value is printed, each bad one's error said, and the status is
// the first error's.
TEST(CtlNode, GetPrintsEveryGoodValueAndEachBadOnesError)
{
    SimNode node(VN_SIM_FULL);
    ASSERT_TRUE(node.up());
    ASSERT_EQ(ctl(node.port() + " set setpoint 3 24").status, 0);
    Result r = ctl(node.port() + " get setpoint 3 holding:209 temperature 1 sensor-count");
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(r.out, "setpoint 3:   24 °C\nsensor-count: 0\n");
    EXPECT_EQ(lines(r.err), 2u) << r.err;
    EXPECT_TRUE(has(r.err, "reading holding registers 209: illegal data address")) << r.err;
    EXPECT_TRUE(has(r.err, "temperature 1: the node has found 0 sensors, so it has no value")) << r.err;

    Result rom = ctl(node.rtu_tcp() + " get rom 2");
    EXPECT_EQ(rom.status, 3) << rom.err;
    EXPECT_TRUE(rom.out.empty()) << rom.out;
}

TEST(CtlNode, SetOfASetpointSaysApplyTakesItOverOrApplies)
{
    SimNode node(VN_SIM_FULL);
    ASSERT_TRUE(node.up());
    Result w = ctl(node.port() + " set setpoint 3 24");
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "setpoint 3: 24 °C\n");
    EXPECT_TRUE(has(w.err, "once it is applied: valvenode-ctl apply (or set --apply)")) << w.err;
    Result a = ctl(node.port() + " set --apply hysteresis 3 2");
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "hysteresis 3: 2 °C\napplied: the node controls with its setpoint and hysteresis registers\n");
    EXPECT_TRUE(a.err.empty()) << a.err;
    Result r = ctl(node.port() + " set relay5v off");
    EXPECT_FALSE(has(r.err, "apply")) << "a coil needs no apply\n" << r.err;
}

// Thirty sensors, five of which leave the bus at 4 s: a rescan after that
// must report the twenty-five the node settles at, with their ROM codes in
// the one notation (the search alone takes longer than a second).
TEST(CtlNode, RescanWaitsUntilTheNodesCountAndRomRowsHaveSettled)
{
    const std::string board = tmp("thirty.toml");
    {
        std::ofstream b(board);
        for (int i = 0; i < 25; ++i) b << "[[sensor]]\n";
        for (int i = 0; i < 5; ++i) b << "[[sensor]]\nplugged = [[\"0s\", \"4s\"]]\n";
    }
    SimNode node(VN_SIM_FULL, {"--board", board});
    ASSERT_TRUE(node.up());
    // Sensors the node marks connected (in the node's order, which is the search's).
    const auto connected = [&] {
        const std::string out = ctl(node.port() + " get connected 1..30").out;
        size_t n = 0;
        for (size_t at = out.find(" 1\n"); at != std::string::npos; at = out.find(" 1\n", at + 1)) ++n;
        return n;
    };
    // The board's own progress: the start-up search finds all thirty, a pass
    // reads them, and the node marks the five lost once they have left.
    bool all = false;
    for (int i = 0; i < 300 && !all; ++i) {
        all = ctl(node.port() + " get sensor-count").out == "sensor-count: 30\n" && connected() == 30;
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(all);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = connected() == 25;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(gone);
    Result r = ctl(node.port() + " rescan");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("rescan done: 25 sensors\n", 0), 0u) << r.out;
    EXPECT_EQ(lines(r.out), 26u) << r.out;
    std::istringstream rows(r.out);
    std::string row;
    std::getline(rows, row);
    while (std::getline(rows, row)) {
        // "rom 1:  28-xxxxxxxxxxxx-xx"
        const std::size_t at = row.find("28-");
        ASSERT_NE(at, std::string::npos) << row;
        const std::string code = row.substr(at);
        EXPECT_EQ(code.size(), 18u) << row;
        EXPECT_EQ(code[15], '-') << row;
        EXPECT_EQ(code.find_first_not_of("0123456789abcdef-"), std::string::npos) << row;
    }
    EXPECT_EQ(ctl(node.port() + " get sensor-count").out, "sensor-count: 25\n");
}

TEST(CtlNode, LogWritesCsvAndWatchPrintsPlainFramesOffATerminal)
{
    SimNode node(VN_SIM_FULL);
    ASSERT_TRUE(node.up());
    ASSERT_EQ(ctl(node.port() + " set setpoint 1 23").status, 0);
    const std::string csv = tmp("log.csv");
    Result log = ctl(node.port() + " log -n 3 -i 100ms -o " + csv + " setpoint 1 relay5v");
    ASSERT_EQ(log.status, 0) << log.err;
    std::istringstream in(slurp(csv));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time,elapsed_s,setpoint_1,relay5v");
    int rows = 0;
    while (std::getline(in, line)) {
        ++rows;
        EXPECT_TRUE(line.size() > 12 && line.substr(line.size() - 5) == ",23,0") << line;
    }
    EXPECT_EQ(rows, 3);

    Result watch = ctl(node.port() + " watch -n 2 -i 100ms");
    ASSERT_EQ(watch.status, 0) << watch.err;
    EXPECT_EQ(watch.out.find('\x1b'), std::string::npos) << "no escape codes off a terminal";
    EXPECT_TRUE(has(watch.out, "0 sensors | relay 5 V off")) << watch.out;
    EXPECT_TRUE(has(watch.out, "sensor  temperature  setpoint")) << watch.out;
}

// A valvenode-ctl in the background, its output in files, stopped with Ctrl-C.
class Background {
public:
    explicit Background(const std::string &args, const std::string &name) : out_(tmp(name + ".out")), err_(tmp(name + ".err"))
    {
        const std::string cmd = "exec " + std::string(VN_CTL) + " " + args + " >" + out_ + " 2>" + err_;
        const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
    }
    ~Background() { stop(); }
    // Its exit status once it has ended by itself (-1: still running after `limit`).
    int wait_exit(std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    int stop()
    {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGINT);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string err() const { return slurp(err_); }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
};

// Until `file` holds `needle` (then at least `rows` more CSV rows after its
// first occurrence); the bound only stops a broken run.
bool file_shows(const std::string &file, const std::string &needle, size_t rows = 0)
{
    for (int i = 0; i < 600; ++i) {
        const std::string text = slurp(file);
        const size_t at = text.find(needle);
        if (at != std::string::npos) {
            size_t found = 0;
            std::istringstream rest(text.substr(at));
            std::string line;
            std::getline(rest, line);
            while (std::getline(rest, line))
                if (!line.empty() && line[0] != '#' && line.back() != ',') ++found;
            if (found >= rows) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The runner restarted under a running log (over its pty link and over
// RTU over TCP) and watch: each marks the gap, makes its connection again
// and goes on; a log told to give up after a second ends with status 1.
TEST(CtlNode, LogSurvivesARestartOfTheRunnerAndGivesUpOnlyWhenTold)
{
    const std::string over_pty = tmp("restart-pty.csv"), over_tcp = tmp("restart-tcp.csv");
    auto node = std::make_unique<SimNode>(VN_SIM_FULL);
    ASSERT_TRUE(node->up());
    const unsigned port = node->tcp_port();
    // The pty's master first: the gateway's clients take turns with each
    // other, not with a master on the pty, so a request of each at once may
    // collide on the line (the log's first sample must go through).
    Background a(node->port() + " log -i 200ms -o " + over_pty + " setpoint 1", "log-pty");
    ASSERT_TRUE(file_shows(over_pty, "time,elapsed_s,setpoint_1", 2)) << slurp(over_pty);
    Background b(node->rtu_tcp() + " log -i 200ms -o " + over_tcp + " setpoint 1", "log-tcp");
    Background quitter(node->rtu_tcp() + " log -i 200ms --give-up-after 1s -o " + tmp("quitter.csv") + " setpoint 1",
                       "log-quitter");
    Background watch(node->rtu_tcp() + " watch -i 200ms", "watch-tcp");
    ASSERT_TRUE(file_shows(over_tcp, "time,elapsed_s,setpoint_1", 2)) << slurp(over_tcp);
    ASSERT_TRUE(file_shows(tmp("quitter.csv"), "time,elapsed_s,setpoint_1", 1));

    node.reset(); // the runner stops
    ASSERT_TRUE(file_shows(over_pty, "connection lost")) << slurp(over_pty);
    ASSERT_TRUE(file_shows(over_tcp, "connection lost")) << slurp(over_tcp);
    EXPECT_EQ(quitter.wait_exit(std::chrono::seconds(30)), 1) << quitter.err();
    EXPECT_TRUE(has(quitter.err(), "gave up after 1 s without the node at address 3")) << quitter.err();

    node = std::make_unique<SimNode>(VN_SIM_FULL, std::vector<std::string>{}, port); // and starts again
    ASSERT_TRUE(node->up());
    EXPECT_TRUE(file_shows(over_pty, "reconnected after", 2)) << slurp(over_pty);
    EXPECT_TRUE(file_shows(over_tcp, "reconnected after", 2)) << slurp(over_tcp);
    EXPECT_TRUE(file_shows(tmp("watch-tcp.out"), "reconnected after")) << slurp(tmp("watch-tcp.out"));
    EXPECT_EQ(a.stop(), 0) << a.err();
    EXPECT_EQ(b.stop(), 0) << b.err();
    EXPECT_EQ(watch.stop(), 0) << watch.err();
}

TEST(CtlNode, LiteNodeHasNoCalendar)
{
    SimNode node(VN_SIM_LITE);
    ASSERT_TRUE(node.up());
    Result show = ctl(node.port() + " clock show");
    EXPECT_EQ(show.status, 3) << show.err;
    EXPECT_TRUE(has(show.err, "runs valvenode_lite, which has no point 'clock-hours'")) << show.err;
    Result raw = ctl(node.port() + " get holding:200");
    EXPECT_EQ(raw.status, 6) << raw.err;
    EXPECT_TRUE(has(raw.err, "illegal data address")) << raw.err;
    Result ok = ctl(node.port() + " get hysteresis 32");
    EXPECT_EQ(ok.status, 0) << ok.err;
}

// ---- Modbus TCP, as through a gateway: a libmodbus server stands in for
// the gateway, holding 24 in register 2 (setpoint 3) and knowing no 43/14.

TEST(CtlTcp, ReadsThroughModbusTcpAndNamesTheGatewaysExceptions)
{
    const unsigned port = free_tcp_port();
    modbus_t *srv = modbus_new_tcp("127.0.0.1", static_cast<int>(port));
    ASSERT_NE(srv, nullptr);
    modbus_set_slave(srv, 3);
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 210, 0);
    map->tab_registers[2] = 24;
    int listener = modbus_tcp_listen(srv, 1);
    ASSERT_GE(listener, 0);
    std::thread gateway([&] {
        for (int conn = 0; conn < 2; ++conn) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return;
            const int s = modbus_tcp_accept(srv, &listener);
            if (s < 0) return;
            std::uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
            int n;
            while ((n = modbus_receive(srv, req)) > 0)
                modbus_reply(srv, req, n, map);
            close(s);
        }
    });
    const std::string where = "--tcp 127.0.0.1:" + std::to_string(port);
    Result r = ctl(where + " get setpoint 3");
    Result id = ctl(where + " ident");
    gateway.join();
    close(listener);
    modbus_mapping_free(map);
    modbus_free(srv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "setpoint 3: 24 °C\n");
    EXPECT_EQ(id.status, 6) << id.err;
    EXPECT_TRUE(has(id.err, "device identification, basic objects: illegal function (exception 1)")) << id.err;
}

// ---- plot

TEST(CtlPlot, MakesAPngFromALogAndRefusesOtherFiles)
{
    const std::string csv = tmp("plot.csv"), png = tmp("plot.png");
    std::ofstream(csv) << "time,elapsed_s,temperature_1,setpoint_1,relay-on_1,relay-off_1\n"
                          "2026-12-17T10:00:00.000,0.000,18.5,20,0,1\n"
                          "2026-12-17T10:00:01.000,1.000,20.0,20,0,0\n"
                          "2026-12-17T10:00:02.000,2.000,21.5,20,1,0\n";
    unlink(png.c_str());
    Result r = ctl("plot " + csv + " -o " + png);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "3 samples, 2 °C and 2 bit columns")) << r.out;
    EXPECT_EQ(slurp(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // The default log of two sensors: bands from setpoint and hysteresis, a
    // gap marked by comment lines, a lost sample with empty cells.
    const std::string full = tmp("plot-full.csv"), full_png = tmp("plot-full.png");
    std::ofstream(full) << "time,elapsed_s,temperature_1,temperature_2,setpoint_1,setpoint_2,hysteresis_1,"
                           "hysteresis_2,relay-on_1,relay-on_2,relay-off_1,relay-off_2\n"
                           "2026-12-17T10:00:00.000,0.000,18.5,25.0,20,24,1,2,0,1,1,0\n"
                           "# 2026-12-17T10:00:01.000 connection lost: the connection closed\n"
                           "2026-12-17T10:00:01.000,1.000,,,,,,,,,,\n"
                           "# 2026-12-17T10:00:02.000 reconnected after 1.0 s (1 sample lost)\n"
                           "2026-12-17T10:00:02.000,2.000,21.5,23.0,20,24,1,2,1,0,0,1\n";
    Result f = ctl("plot " + full + " -o " + full_png);
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(has(f.out, "3 samples, 4 °C and 4 bit columns")) << f.out;
    EXPECT_EQ(slurp(full_png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    const std::string other = tmp("other.csv");
    std::ofstream(other) << "a,b\n1,2\n";
    Result bad = ctl("plot " + other + " -o " + png);
    EXPECT_EQ(bad.status, 4) << bad.err;
    EXPECT_TRUE(has(bad.err, "no elapsed_s column")) << bad.err;
}

} // namespace
