// The front panel's API as a page, a script or valvenode-ctl uses it, on a
// runner started as a person starts it: each action changes what the node
// reports over Modbus; a bad request is refused in one line and changes
// nothing; reset and power cycles keep the pseudo-terminal and TCP clients
// connected; off loopback every request needs the token. The waits are for
// the simulation to get there (generous limits, polled), never measured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "runner_process.h"

namespace {

using nlohmann::json;
using vn::test::ModbusTcpClient;
using vn::test::RunnerProcess;
using Bytes = std::vector<std::uint8_t>;

// Starts the full runner as a child process with its front panel on, acts on it by HTTP or through
// the control program, and looks for the effect in the state document, in Modbus replies and in
// the runner's error output. The PanelApi fixture starts a node for each of its tests, waits until
// the node has numbered its sensors and expects exit status 0 when it is stopped; the suites for
// bad requests, restarts and plant commands build on it. File names are fixed, so a new run
// overwrites the output of the one before.
std::string tmp(const std::string &name) { return std::string(VN_TEST_TMP) + "/" + name; }

// A status of 0 means that the connection failed or that no complete HTTP/1.1 head came back, so
// comparing it with an expected code fails without a separate check.
struct HttpReply {
    int status = 0;
    std::string headers, body;
};

// One request on its own connection (Connection: close), read to the end.
HttpReply http(unsigned port, const std::string &method, const std::string &target, const std::string &body = "",
               const std::string &extra_headers = "")
{
    HttpReply r;
    const int fd = vn::test::connect_loopback(port, std::chrono::seconds(10));
    if (fd < 0) return r;
    // Each extra header has to bring its own line end, because the blank line that closes the head
    // is appended straight after them.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
    if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[4096];
    for (;;) {
        // Zero is the server's close and a negative value an error or ten seconds of silence; both
        // end the loop, and what has arrived by then is still parsed.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return r;
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset 9.
    r.status = std::stoi(all.substr(9, 3));
    r.headers = all.substr(0, head_end);
    r.body = all.substr(head_end + 4);
    return r;
}

// Polls `check` until it holds (false after the limit).
bool eventually(const std::function<bool()> &check, std::chrono::seconds limit = std::chrono::seconds(30))
{
    // The limit is looked at only between calls, so a slow check may run past it, and a check that
    // first holds during the last pause is not seen.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

unsigned panel_port(const RunnerProcess &node)
{
    std::smatch m;
    // The match keeps iterators into the searched string, so the text needs a name and must
    // outlive m.
    const std::string err = node.err();
    if (!std::regex_search(err, m, std::regex("front panel on http://[0-9.]+:([0-9]+)/"))) return 0;
    return static_cast<unsigned>(std::stoul(m[1]));
}

// Gives a null value when the status is not 200 and a discarded one when the body is not JSON;
// is_object() is false for both, which is how the waiting callers tell them from a document.
json state(unsigned port, const std::string &auth = "")
{
    const HttpReply r = http(port, "GET", "/api/state", "", auth);
    if (r.status != 200) return json();
    return json::parse(r.body, nullptr, false);
}

// A sensor's entry of the state document by its board entry.
json sensor(const json &st, int entry)
{
    // value() throws on anything but an object, so callers that may hold a failed reply test
    // is_object() first. The default of -1 keeps an element without an entry from matching.
    for (const json &s : st.value("sensors", json::array()))
        if (s.value("entry", -1) == entry) return s;
    return json();
}

// What an action may change, from the state document: the plant and the run.
json plant_part(const json &st)
{
    // Simulated time and the sensors' readings move by themselves and are left out; with them, two
    // snapshots would differ although no action got through.
    json p = {{"speed", st["speed"]}, {"paused", st["paused"]}, {"restarts", st["restarts"]},
              {"line_fault_left", st["modbus"]["counters"]["line_fault_left"]}};
    for (const json &s : st["sensors"])
        p["sensors"].push_back({{"plugged", s["plugged"]}, {"fault", s["fault"]}, {"held", s["plant_c"]}});
    return p;
}

// Input register (function 04) `reg` over Modbus TCP; -1 when no good reply.
int read_input(ModbusTcpClient &c, unsigned reg)
{
    // The counter is static, so successive reads carry new transaction numbers whichever client
    // sends them.
    static unsigned transaction = 1;
    c.send(++transaction, 3, {0x04, std::uint8_t(reg >> 8), std::uint8_t(reg), 0, 1});
    const auto a = c.receive();
    // A good reply has four bytes: function, byte count and two of data. An exception has two and
    // a missed reply none, so the size sorts out both.
    if (a.pdu.size() != 4 || a.pdu[0] != 0x04) return -1;
    // The cast restores the sign: -7 °C arrives as 0xFFBA, which has to read as -70 and not as
    // 65466.
    return static_cast<std::int16_t>(a.pdu[2] << 8 | a.pdu[3]);
}

int read_coil(ModbusTcpClient &c, unsigned coil)
{
    static unsigned transaction = 1000;
    c.send(++transaction, 3, {0x01, std::uint8_t(coil >> 8), std::uint8_t(coil), 0, 1});
    const auto a = c.receive();
    // One coil comes back as function, byte count and a single data byte, with the requested coil
    // in the lowest bit. Since a failed read gives -1, a test for 0 holds only on a real answer.
    if (a.pdu.size() != 3 || a.pdu[0] != 0x01) return -1;
    return a.pdu[2] & 1;
}

class PanelApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The gateway's port is picked here because the tests connect to it by number; the panel
        // is given 0 instead, and its port is read from the runner's output.
        tcp_ = vn::test::free_tcp_port();
        node_ = std::make_unique<RunnerProcess>(
            VN_SIM_FULL,
            std::vector<std::string>{"--sensors", "3", "--panel", "0", "--modbus-tcp", std::to_string(tcp_), "--pty",
                                     tmp("panel-tty"), "--no-status"},
            tmp("panel"));
        ASSERT_TRUE(node_->wait_for("ready:")) << node_->err();
        // Looked up once, after the ready line, so the panel's address must have been printed by
        // then.
        port_ = panel_port(*node_);
        ASSERT_NE(port_, 0u) << node_->err();
        // The node has listed its sensors.
        ASSERT_TRUE(eventually([&] {
            const json st = state(port_);
            // The order of the conditions matters: sensor() throws on a non-object. Waiting for a
            // number matters as well, because index_of() converts the index to int and would throw
            // on null.
            return st.is_object() && !sensor(st, 2).is_null() && sensor(st, 2)["index"].is_number();
        })) << node_->err();
    }
    void TearDown() override
    {
        // The pointer is still null if SetUp ended before the runner was created. Otherwise stop()
        // sends SIGINT and waits, so an orderly exit is checked after each fixture test.
        if (node_) {
            EXPECT_EQ(node_->stop(), 0) << node_->err();
        }
    }
    HttpReply post(const std::string &path, const std::string &body) { return http(port_, "POST", path, body); }
    // Indexes count from 1, while the input registers and coils of the sensors count from 0; the
    // tests take one off the result.
    int index_of(int entry) { return sensor(state(port_), entry)["index"].get<int>(); }

    unsigned tcp_ = 0, port_ = 0;
    std::unique_ptr<RunnerProcess> node_;
};

TEST_F(PanelApi, StateDocumentHasEveryPartOfTheContract)
{
    const json st = state(port_);
    for (const char *k : {"time_s", "speed", "paused", "behind_s", "image", "pins", "sensors", "calendar", "modbus"})
        EXPECT_TRUE(st.contains(k)) << k;
    EXPECT_EQ(st["image"], "host");
    EXPECT_EQ(st["speed"], 1.0);
    for (const char *k : {"led_pc13", "relay_pa10", "line_activity"}) EXPECT_TRUE(st["pins"].contains(k)) << k;
    ASSERT_EQ(st["sensors"].size(), 3u);
    for (const json &s : st["sensors"]) {
        for (const char *k : {"index", "entry", "rom", "plant_c", "reading_c", "connected", "plugged", "relay",
                              "setpoint_c", "hysteresis_c", "fault"})
            EXPECT_TRUE(s.contains(k)) << k << " in " << s.dump();
        EXPECT_TRUE(std::regex_match(s["rom"].get<std::string>(), std::regex("28-[0-9a-f]{12}-[0-9a-f]{2}"))) << s;
    }
    for (const char *k : {"requests", "replies", "crc_errors", "exceptions"})
        EXPECT_TRUE(st["modbus"]["counters"].contains(k)) << k;

    // The event stream sends the same document.
    const int fd = vn::test::connect_loopback(port_, std::chrono::seconds(10));
    ASSERT_GE(fd, 0);
    // Here no Connection: close is sent, since the stream stays open after its first event; the
    // test leaves by closing the socket.
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    // Until the event's start has arrived the inner find gives npos, and a search from npos finds
    // nothing, so the loop reads on. After that it waits for the blank line that ends the event,
    // which keeps an earlier blank line, such as one after another event, from stopping it.
    while (got.find("\n\n", got.find("event: state\ndata: {")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got.substr(0, 300);
    const auto at = got.find("event: state\ndata: {");
    ASSERT_NE(at, std::string::npos) << got.substr(0, 300);
    // "event: state", its newline and "data: " are 12 + 1 + 6 = 19 characters, so the document
    // starts at the brace at offset 19 and runs to the end of that line.
    const std::string data = got.substr(at + 19, got.find('\n', at + 19) - at - 19);
    const json ev = json::parse(data, nullptr, false);
    ASSERT_TRUE(ev.is_object()) << data.substr(0, 200);
    EXPECT_EQ(ev["sensors"].size(), 3u);
}

TEST_F(PanelApi, SetTemperatureReachesTheSensorsInputRegister)
{
    const HttpReply r = post("/api/sensors/1/temperature", R"({"celsius": 23.5})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), json({{"ok", true}}));
    // The plant's value is expected as soon as the action is answered. The register and reading_c
    // are polled instead, because they follow only when the firmware has measured again.
    EXPECT_EQ(sensor(state(port_), 1)["plant_c"], 23.5);
    ModbusTcpClient c(tcp_);
    const unsigned reg = static_cast<unsigned>(index_of(1) - 1);
    // The register holds tenths of a degree: 23.5 °C reads as 235.
    EXPECT_TRUE(eventually([&] { return read_input(c, reg) == 235; })) << "register " << reg;
    EXPECT_TRUE(eventually([&] { return sensor(state(port_), 1)["reading_c"] == 23.5; }));
    ASSERT_EQ(post("/api/sensors/1/temperature", R"({"celsius": -7})").status, 200);
    EXPECT_TRUE(eventually([&] { return read_input(c, reg) == -70; }));
}

TEST_F(PanelApi, UnplugShowsTheSensorLostOverModbusAndPlugBringsItBack)
{
    ModbusTcpClient c(tcp_);
    const unsigned i = static_cast<unsigned>(index_of(2) - 1);
    // Coil 128 + i tells whether the node has the sensor. It must be 1 beforehand, or the 0
    // awaited below would prove nothing.
    ASSERT_EQ(read_coil(c, 128 + i), 1);
    ASSERT_EQ(post("/api/sensors/2/plug", R"({"plugged": false})").status, 200);
    EXPECT_TRUE(eventually([&] { return read_coil(c, 128 + i) == 0 && read_input(c, i) == 0; }));
    // The document keeps two facts apart: plugged is the wiring that the action changes, connected
    // is what the node has found out, and so it may lag behind.
    EXPECT_TRUE(eventually([&] {
        const json s = sensor(state(port_), 2);
        return s["plugged"] == false && s["connected"] == false && s["reading_c"].is_null();
    }));
    ASSERT_EQ(post("/api/sensors/2/plug", R"({"plugged": true})").status, 200);
    EXPECT_TRUE(eventually([&] { return read_coil(c, 128 + i) == 1; }));
}

TEST_F(PanelApi, SensorFaultMakesTheSensorLostAndNoneEndsIt)
{
    ModbusTcpClient c(tcp_);
    const unsigned i = static_cast<unsigned>(index_of(0) - 1);
    ASSERT_EQ(post("/api/sensors/0/fault", R"({"kind": "crc"})").status, 200);
    EXPECT_EQ(sensor(state(port_), 0)["fault"], "crc");
    EXPECT_TRUE(eventually([&] { return read_coil(c, 128 + i) == 0; }));
    // No reset comes between the end of the fault and the next wait, so the running firmware has
    // to pick the sensor up again by itself.
    ASSERT_EQ(post("/api/sensors/0/fault", R"({"kind": "none"})").status, 200);
    EXPECT_TRUE(eventually([&] { return read_coil(c, 128 + i) == 1; }));
}

// The name becomes part of the gtest test name, so it must be unique in the table and made of
// letters, digits and underscores.
struct BadRequest {
    const char *name;
    const char *method, *path, *body;
    int status;
    const char *says; // in the one-line error
};
void PrintTo(const BadRequest &b, std::ostream *os) { *os << b.name; }

// The fixture starts three sensors, entries 0 to 2, which makes 3 the first unknown one. The rows
// expect 404 for an entry, action or path that does not exist, 400 for a body that is refused and
// 405 for the wrong method.
const BadRequest kBadRequests[] = {
    {"UnknownEntry", "POST", "/api/sensors/3/temperature", R"({"celsius": 20})", 404, "no sensor entry '3'"},
    {"EntryNotANumber", "POST", "/api/sensors/x/plug", R"({"plugged": true})", 404, "no sensor entry 'x'"},
    {"TooHot", "POST", "/api/sensors/0/temperature", R"({"celsius": 125.5})", 400, "outside -55..125"},
    {"TooCold", "POST", "/api/sensors/0/temperature", R"({"celsius": -56})", 400, "outside -55..125"},
    {"CelsiusAsText", "POST", "/api/sensors/0/temperature", R"({"celsius": "20"})", 400, "must be a number"},
    {"NotJson", "POST", "/api/sensors/0/temperature", "{celsius: 20", 400, "not JSON"},
    {"MissingKey", "POST", "/api/sensors/0/plug", "{}", 400, "missing key 'plugged'"},
    {"ExtraKey", "POST", "/api/sensors/0/plug", R"({"plugged": false, "now": 1})", 400, "unknown key 'now'"},
    {"UnknownFault", "POST", "/api/sensors/0/fault", R"({"kind": "fire"})", 400, "not a sensor fault"},
    {"UnknownLineFault", "POST", "/api/line/fault", R"({"kind": "crc", "count": 2})", 400, "not a line fault"},
    {"LineFaultOfNothing", "POST", "/api/line/fault", R"({"kind": "noise", "count": 0})", 400, "count 0"},
    {"BatteryAsNumber", "POST", "/api/power", R"({"battery": 1})", 400, "battery must be true or false"},
    {"NegativeSpeed", "POST", "/api/speed", R"({"factor": -1})", 400, "factor -1"},
    {"ResetWithABody", "POST", "/api/reset", R"({"hard": true})", 400, "takes no body keys"},
    {"UnknownAction", "POST", "/api/explode", "{}", 404, "no action /api/explode"},
    {"ActionByGet", "GET", "/api/reset", "", 405, "takes POST"},
    {"UnknownEndpoint", "GET", "/api/nothing", "", 404, "no such endpoint: /api/nothing"},
    {"UnknownFile", "GET", "/assets/secret.txt", "", 404, "no file /assets/secret.txt"},
};

// PanelApi already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PanelBadRequest : public PanelApi, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(PanelBadRequest, RefusedInOneLineAndNothingChanges)
{
    const BadRequest &b = GetParam();
    // Taken before the request and compared at the end, so an action that was carried out in spite
    // of its error reply shows up.
    const json before = plant_part(state(port_));
    const HttpReply r = http(port_, b.method, b.path, b.body);
    EXPECT_EQ(r.status, b.status) << r.body;
    // Parsed without exceptions: a body that is not JSON then fails the assertion below, which
    // prints it.
    const json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["error"].is_string()) << r.body;
    const std::string error = j["error"];
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(plant_part(state(port_)), before);
}

INSTANTIATE_TEST_SUITE_P(Cli, PanelBadRequest, ::testing::ValuesIn(kBadRequests),
                         [](const auto &info) { return std::string(info.param.name); });

// A master on the pseudo-terminal: raw 115200 8N1, one request, its reply.
class PtyMaster {
public:
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. Raw mode
    // is needed because a terminal's default settings echo input, hold it back until a line ends
    // and translate some bytes, all of which would spoil binary frames.
    explicit PtyMaster(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY))
    {
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~PtyMaster()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    // Registers of a read of input registers 1200.. (sensor count): its reply's byte count, 0 when none.
    Bytes ask(const Bytes &request, std::size_t reply_size)
    {
        ::tcflush(fd_, TCIFLUSH);
        if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
        Bytes got;
        // The three seconds start afresh with each piece that arrives. On silence the bytes so far
        // are returned, so callers compare the size; a last read may also bring more than was
        // asked for.
        while (got.size() < reply_size) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) break;
            std::uint8_t buf[64];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

private:
    // Held for the object's whole life, so one PtyMaster is one session on the terminal.
    int fd_;
};

// Read input register 1200 (sensor count) of node 3, with its CRC.
const Bytes kReadCount = {0x03, 0x04, 0x04, 0xB0, 0x00, 0x01, 0x30, 0xFF};

// calendar_kept selects which way the times before and after the restart must compare.
struct RestartCase {
    const char *name;
    const char *path, *body;
    bool calendar_kept;
};
void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

const RestartCase kRestarts[] = {
    {"Reset", "/api/reset", "{}", true},
    {"PowerWithBattery", "/api/power", R"({"battery": true})", true},
    {"PowerWithoutBattery", "/api/power", R"({"battery": false})", false},
};

class PanelRestart : public PanelApi, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(PanelRestart, PtyAndTcpSessionsKeepWorkingAndTheNodeBootsAgain)
{
    const RestartCase &c = GetParam();
    // Both connections are opened before the restart and used again after it; opening new ones
    // later would hide a session that was dropped.
    PtyMaster pty(tmp("panel-tty"));
    ASSERT_TRUE(pty.open());
    ModbusTcpClient tcp(tcp_);
    ASSERT_TRUE(tcp.connected());
    // Address 3, function 4, two data bytes, value 3 for the three sensors. The reply's two CRC
    // bytes make it seven long and are not compared.
    const Bytes count_reply = {0x03, 0x04, 0x02, 0x00, 0x03};
    Bytes got = pty.ask(kReadCount, 7);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), count_reply);
    // Let the calendar run a few seconds, so that losing it shows.
    ASSERT_TRUE(eventually([&] { return state(port_)["calendar"]["time"] >= "00:00:04"; }));
    // Times are compared as text, which gives their true order because hours, minutes and seconds
    // have fixed widths.
    const std::string before = state(port_)["calendar"]["time"];

    const HttpReply r = post(c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(state(port_)["restarts"], 1);
    EXPECT_TRUE(node_->wait_for("the firmware starts again")) << node_->err();
    // The same pty session and the same TCP client are answered by the node booted again.
    ASSERT_TRUE(eventually([&] { return pty.ask(kReadCount, 7).size() == 7; })) << node_->err();
    // The wait above only counts bytes and drops them, so the node is asked once more for a reply
    // whose content can be compared.
    got = pty.ask(kReadCount, 7);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), count_reply);
    EXPECT_TRUE(eventually([&] { return read_input(tcp, 1200) == 3; }));
    // A calendar that was lost stays below the earlier time only while less time than that has
    // passed since the restart. The four seconds waited for above leave this room, and further
    // waits before this line use it up.
    const std::string after = state(port_)["calendar"]["time"];
    if (c.calendar_kept) {
        EXPECT_GE(after, before) << "the backup domain kept the calendar";
    } else {
        EXPECT_LT(after, before) << "without the battery the calendar starts again";
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, PanelRestart, ::testing::ValuesIn(kRestarts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PanelApi, PauseHoldsSimulatedTimeAndResumeAndSpeedMoveIt)
{
    ASSERT_EQ(post("/api/pause", "{}").status, 200);
    // Read after the pause has been answered, so it is the value that must stay put. In the half
    // second below, a clock running at speed 1 would move on by about 0.5 s.
    const double t0 = state(port_)["time_s"];
    EXPECT_EQ(state(port_)["paused"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(state(port_)["time_s"], t0) << "paused";
    ASSERT_EQ(post("/api/speed", R"({"factor": 4})").status, 200);
    EXPECT_EQ(state(port_)["time_s"], t0) << "a speed leaves the pause as it is";
    ASSERT_EQ(post("/api/resume", "{}").status, 200);
    // At factor 4 two simulated seconds take about half a second, so this also shows that a speed
    // set during the pause takes effect on resume.
    EXPECT_TRUE(eventually([&] { return state(port_)["time_s"].get<double>() > t0 + 2; }));
    EXPECT_EQ(state(port_)["speed"], 4.0);
}

TEST(PanelToken, OffLoopbackEveryRequestNeedsTheToken)
{
    RunnerProcess node(VN_SIM_FULL, {"--sensors", "1", "--panel", "0", "--panel-bind", "0.0.0.0", "--no-status"},
                       tmp("panel-token"));
    ASSERT_TRUE(node.wait_for("ready:")) << node.err();
    std::smatch m;
    const std::string err = node.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(":([0-9]+)/\\?token=([0-9a-f]{32})"))) << err;
    const unsigned port = static_cast<unsigned>(std::stoul(m[1]));
    const std::string token = m[2];
    // Refusals are tried without a token, with a wrong one in the header and with a wrong one in
    // the query, because the accepted requests further down use both places.
    EXPECT_EQ(http(port, "GET", "/api/state").status, 401);
    EXPECT_EQ(http(port, "GET", "/api/state", "", "Authorization: Bearer " + std::string(32, '0') + "\r\n").status, 401);
    EXPECT_EQ(http(port, "GET", "/?token=nope").status, 401);
    const HttpReply refused = http(port, "POST", "/api/sensors/0/temperature", R"({"celsius": 30})");
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.body.find("token"), std::string::npos) << refused.body;
    const json st = state(port, "Authorization: Bearer " + token + "\r\n");
    ASSERT_TRUE(st.is_object());
    // The same value is set with the token below and then read back as 30, so its absence here
    // shows that the refused request had no effect.
    EXPECT_NE(st["sensors"][0]["plant_c"], 30.0) << "the refused action changed nothing";
    EXPECT_EQ(http(port, "GET", "/api/state?token=" + token).status, 200);
    EXPECT_EQ(http(port, "POST", "/api/sensors/0/temperature?token=" + token, R"({"celsius": 30})").status, 200);
    EXPECT_EQ(state(port, "Authorization: Bearer " + token + "\r\n")["sensors"][0]["plant_c"], 30.0);
    EXPECT_EQ(node.stop(), 0);
}

TEST(PanelToken, LoopbackNeedsNone)
{
    // Without --panel-bind the panel keeps its default address; the runner then prints no token,
    // and a plain request is answered.
    RunnerProcess node(VN_SIM_FULL, {"--sensors", "1", "--panel", "0", "--no-status"}, tmp("panel-loopback"));
    ASSERT_TRUE(node.wait_for("ready:")) << node.err();
    EXPECT_EQ(node.err().find("token"), std::string::npos) << node.err();
    EXPECT_EQ(http(panel_port(node), "GET", "/api/state").status, 200);
    EXPECT_EQ(node.stop(), 0);
}

TEST(PanelFiles, ChartJsIsServedFromDebiansPackage)
{
    // The expected body is read from the installed package, so without it there is nothing to
    // compare and the test is skipped, not failed.
    if (::access("/usr/share/javascript/chart.js/chart.min.js", R_OK) != 0)
        GTEST_SKIP() << "libjs-chart.js is not installed (scripts/setup.sh installs it)";
    RunnerProcess node(VN_SIM_FULL, {"--panel", "0", "--no-status"}, tmp("panel-files"));
    ASSERT_TRUE(node.wait_for("ready:")) << node.err();
    const HttpReply r = http(panel_port(node), "GET", "/assets/chart.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("text/javascript"), std::string::npos) << r.headers;
    EXPECT_EQ(r.body, vn::test::slurp("/usr/share/javascript/chart.js/chart.min.js"));
    EXPECT_EQ(node.stop(), 0);
}

TEST(PanelOptions, BadPanelOptionsAreRefusedInOneLine)
{
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    // 70000 lies above 65535, the highest TCP port. The last address belongs to a range reserved
    // for documentation, so no interface should have it and listening there fails.
    const Case cases[] = {
        {{"--panel", "http"}, "--panel: bad port 'http'"},
        {{"--panel", "70000"}, "--panel: bad port '70000'"},
        {{"--panel-bind", "0.0.0.0"}, "--panel-bind: says where the panel listens; give --panel with it"},
        {{"--panel", "0", "--panel-bind", "192.0.2.1"}, "--panel: cannot listen on 192.0.2.1"},
    };
    int n = 0;
    for (const Case &c : cases) {
        RunnerProcess node(VN_SIM_FULL, c.args, tmp("panel-options-" + std::to_string(n++)));
        // Signal 0 delivers nothing, so stop() only waits for the runner to exit by itself. A case
        // must therefore be one the runner refuses; one it accepted would keep running and hold up
        // the wait.
        EXPECT_EQ(node.stop(0) /* waits */, 2) << c.says;
        const std::string err = node.err();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

} // namespace

namespace {

// status stays negative when the command did not exit normally, which no expected status matches.
struct CtlRun {
    int status = -1;
    std::string out, err;
};

CtlRun ctl(const std::string &args)
{
    const std::string o = tmp("plant-ctl.out"), e = tmp("plant-ctl.err");
    // The arguments pass through the shell, so anything special to it needs quoting. system()
    // returns a wait status, which is decoded below before it is compared.
    const int st = std::system((std::string(VN_CTL) + " " + args + " >" + o + " 2>" + e).c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, vn::test::slurp(o), vn::test::slurp(e)};
}

struct PlantCommand {
    const char *name;
    const char *args;  // after `plant --panel ADDR`
    int status;
    const char *says;  // in its one line (stdout when 0, stderr otherwise)
    const char *check; // a JSON pointer into the state document afterwards ("" for none)
    const char *value; // what it holds there, as JSON
};
void PrintTo(const PlantCommand &c, std::ostream *os) { *os << c.name; }

// Expected statuses: 0 when done, 2 when the command line itself is wrong, 3 for an unknown entry
// and 4 for a value that is refused. The refused rows that name a pointer also check that the
// value there has not moved.
const PlantCommand kPlantCommands[] = {
    {"Temperature", "temperature 1 -3.5", 0, "sensor entry 1 held at -3.5 °C", "/sensors/1/plant_c", "-3.5"},
    {"Unplug", "unplug 0", 0, "sensor entry 0 unplugged", "/sensors/0/plugged", "false"},
    {"Fault", "fault 1 endless_conversion", 0, "fault endless_conversion", "/sensors/1/fault", "\"endless_conversion\""},
    {"LineFault", "line-fault lost_bytes 7", 0, "the next 7 characters", "/modbus/counters/line_fault_left", "7"},
    {"Speed", "speed 3", 0, "running at 3 x real time", "/speed", "3.0"},
    {"Pause", "pause", 0, "paused", "/paused", "true"},
    {"PowerWithoutBattery", "power --no-battery", 0, "without the backup battery", "/restarts", "1"},
    {"UnknownEntry", "temperature 5 20", 3, "no sensor entry '5'", "", ""},
    {"TooHot", "temperature 0 200", 4, "is outside -55..125", "/sensors/0/plant_c", "null"},
    {"UnknownFault", "fault 0 smoke", 4, "not a sensor fault", "/sensors/0/fault", "\"none\""},
    {"UnknownAction", "explode", 2, "plant has no action 'explode'", "", ""},
    {"MissingValue", "temperature 0", 2, "plant takes ENTRY CELSIUS", "", ""},
    {"NoBatteryWithoutPower", "--no-battery reset", 2, "--no-battery goes with power", "/restarts", "0"},
};

class PlantCtl : public PanelApi, public ::testing::WithParamInterface<PlantCommand> {};

TEST_P(PlantCtl, DoesWhatItSaysOrRefusesInOneLine)
{
    const PlantCommand &c = GetParam();
    const json before = state(port_);
    // The panel's address goes ahead of the row's arguments, so a row may begin with an option, as
    // the one with --no-battery before reset does.
    const CtlRun r = ctl("plant --panel 127.0.0.1:" + std::to_string(port_) + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string &line = c.status == 0 ? r.out : r.err;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    if (*c.check) {
        const json after = state(port_);
        // A number in the pointer is a position in the sensors array, not an entry; the table
        // relies on the two being equal.
        const json::json_pointer at(c.check);
        // "null": the value the node had before (a refusal changes nothing).
        const json want = std::string(c.value) == "null" ? before[at] : json::parse(c.value);
        EXPECT_EQ(after[at], want) << c.check;
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, PlantCtl, ::testing::ValuesIn(kPlantCommands),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PlantCtlReach, NoPanelThereIsOneLineAndStatusOne)
{
    // The port was bound and released a moment ago, so nothing is expected to listen there. Status
    // 1 keeps an unreachable panel apart from the refusals 2, 3 and 4.
    const unsigned port = vn::test::free_tcp_port();
    const CtlRun r = ctl("plant --panel 127.0.0.1:" + std::to_string(port) + " reset");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot reach the front panel at 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
