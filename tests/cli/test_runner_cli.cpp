// The runner binaries: options, exit statuses, the report and the trace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "command.h"
#include "duration_spellings.h"
#include "runner_process.h"

namespace {

using Result = vn::test::CommandResult;

Result run(const std::string &cmd)
{
    return vn::test::run_command(cmd);
}

// Names are fixed, so a file left by an earlier run of the tests is still there; a test that needs
// a fresh start removes its state file or link first, and two tests must not share a name if they
// may run side by side.
std::string tmp(const std::string &name) { return std::string(VN_TEST_TMP) + "/" + name; }

// Needs a file that holds one complete JSON value. If the runner wrote no report, the stream
// yields no input and nlohmann::json throws a parse error, which GoogleTest reports as a failure
// of the calling test.
nlohmann::json read_json(const std::string &path)
{
    std::ifstream in(path);
    nlohmann::json j;
    in >> j;
    return j;
}

// Counts newline characters, not pieces of text: "a\n" gives 1 but "a" gives 0. A check for one
// line therefore also requires that the message ends with a newline.
size_t lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(RunnerCli, RunsUntilTheGivenTimeAndReports)
{
    const std::string report = tmp("full-report.json");
    Result r = run(std::string(VN_SIM_FULL) + " --until 1500ms --report " + report);
    ASSERT_EQ(r.status, 0) << r.output;
    // Not const on purpose of the lookups below: on a non-const value operator[] adds a null for a
    // name the report lacks, so the comparison fails, or get<>() throws a type error, and the test
    // fails either way.
    nlohmann::json j = read_json(report);
    // Simulated time is compared exactly, 1500 ms being 1,500,000,000 ns, while the firmware's own
    // tick gets a margin of 5 round 1500.
    EXPECT_EQ(j["time_ns"].get<uint64_t>(), 1'500'000'000u);
    EXPECT_FALSE(j["halted"].get<bool>());
    EXPECT_NEAR(j["tick"].get<double>(), 1500.0, 5.0);
    EXPECT_EQ(j["clocks"]["sysclk"], 72'000'000);
    EXPECT_EQ(j["clocks"]["pclk1"], 36'000'000);
    EXPECT_EQ(j["pins"]["PC13"]["mode"], 2);
    EXPECT_EQ(j["pins"]["PB6"]["cnf"], 2);
    // An STM32 prescaler divides by its value plus one. From a 72 MHz timer clock, 7199 divides by
    // 7200 and gives 10 kHz, and 71 divides by 72 and gives 1 MHz.
    EXPECT_EQ(j["timers"]["TIM2"]["psc"], 7199);
    EXPECT_EQ(j["timers"]["TIM3"]["psc"], 71);
    EXPECT_TRUE(j["timers"]["TIM3"]["enabled"].get<bool>());
    EXPECT_EQ(j["usarts"]["USART1"]["baud"], 115200);
    EXPECT_TRUE(j["usarts"]["USART2"]["enabled"].get<bool>());
    EXPECT_TRUE(j["nvic"]["USART1"]["enabled"].get<bool>());
    // A lower number is more urgent on a Cortex-M, so USART1 at 0 ranks above TIM3 at 15.
    EXPECT_EQ(j["nvic"]["USART1"]["priority"], 0);
    EXPECT_EQ(j["nvic"]["TIM3"]["priority"], 15);
    EXPECT_TRUE(j["nvic"]["TIM1_UP"]["enabled"].get<bool>());
    EXPECT_TRUE(j["remap"]["USART1"].get<bool>());
    EXPECT_TRUE(j["remap"]["I2C1"].get<bool>());
    EXPECT_TRUE(j["remap"]["SPI1"].get<bool>());
    EXPECT_EQ(j["remap"]["SWJ_CFG"], 2) << "serial-wire only: PA15, PB3, PB4 are free";
    // The data image by the register map's names: the full image keeps a calendar.
    EXPECT_EQ(j["data"]["input"]["temperature"].size(), 32u);
    EXPECT_EQ(j["data"]["input"]["clock-year"], 2000);
    EXPECT_EQ(j["data"]["input"]["clock-seconds"], 1) << "1.5 s after a start at 00:00:00";
    EXPECT_EQ(j["data"]["holding"]["setpoint"].size(), 32u);
    EXPECT_EQ(j["data"]["coil"]["coil"].size(), 47u) << "the general-purpose coils round the relay coil";
    // The coils are keyed by their number as a string, so the one taken by the relay shows as an
    // absent key; it is reported under its own name, relay5v.
    EXPECT_EQ(j["data"]["coil"]["coil"].count("20"), 0u) << "coil 20 is the relay coil";
    EXPECT_EQ(j["data"]["coil"]["relay5v"], 0);
}

TEST(RunnerCli, LiteImageReportsItsShorterImageAndNoMasterPort)
{
    const std::string report = tmp("lite-report.json");
    Result r = run(std::string(VN_SIM_LITE) + " --until 1s --report " + report);
    ASSERT_EQ(r.status, 0) << r.output;
    nlohmann::json j = read_json(report);
    EXPECT_EQ(j["data"]["input"]["temperature"].size(), 32u);
    EXPECT_FALSE(j["data"]["input"].contains("clock-year")) << "the lite image keeps no calendar";
    // The full image's report has USART2 enabled; the disabled port here is how the report shows
    // that the lite image has no master port.
    EXPECT_FALSE(j["usarts"]["USART2"]["enabled"].get<bool>());
    EXPECT_FALSE(j["nvic"]["TIM4"]["enabled"].get<bool>());
    EXPECT_EQ(j["pins"]["PA2"]["mode"], 2);
}

TEST(RunnerCli, HaltIsReportedWithStatusThreeAndTheTime)
{
    const std::string report = tmp("halt-report.json");
    // The limit of 10 s is just an upper bound: the run is expected to halt before it. The report
    // is still written on a halt, so a status of 3 does not mean that the file is missing.
    Result r = run(std::string(VN_SIM_FULL) + " --no-crystal --until 10s --report " + report);
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_EQ(lines(r.output), 1u) << r.output;
    EXPECT_NE(r.output.find("halted"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" s of simulated time"), std::string::npos) << r.output;
    EXPECT_TRUE(read_json(report)["halted"].get<bool>());
}

TEST(RunnerCli, BadInputGivesOneLineAndStatusTwo)
{
    {
        // Each stream is a temporary, destroyed at its semicolon, so the file is flushed and
        // closed before a runner opens it.
        std::ofstream(tmp("bad-board.toml")) << "crystal = \"yes\"\n";
        std::ofstream(tmp("unknown-board.toml")) << "crystals = true\n";
        std::ofstream(tmp("broken-board.toml")) << "# a board\ncrystal = \n";
        // 40000.0 is a whole number but a float in TOML, so this checks the type of the value and
        // not its size.
        std::ofstream(tmp("float-board.toml")) << "lsi_hz = 40000.0\n";
        std::ofstream(tmp("bad-state.json")) << "this is not a saved board\n";
    }
    // A runner that serves a pty link, for the second one to be refused.
    const std::string held = tmp("held-tty");
    std::remove(held.c_str());
    vn::test::RunnerProcess holder(VN_SIM_FULL, {"--pty", held, "--until", "60s"}, tmp("holder"));
    // The wait matters: without it the last case below could start first and take the link itself
    // instead of being refused. The holder must also outlast the whole loop, hence its much longer
    // --until.
    ASSERT_TRUE(holder.wait_for("linked at")) << holder.err();

    const std::string sim = VN_SIM_FULL;
    // Each pair is a shell command and a piece of text that its message must contain. The piece
    // names the option, key, file or line at fault, so a refusal for some other reason does not
    // pass.
    const std::pair<std::string, std::string> cases[] = {
        {sim + " --until soon", "--until: bad duration 'soon'"},
        {sim + " --until ''", "--until: empty value"},
        {sim + " --frobnicate", "frobnicate"},
        {sim + " --fast --realtime --until 1s", "excludes"},
        {sim + " --board " + tmp("missing.toml"), "missing.toml: no such file"},
        {sim + " --board " + std::string(VN_TEST_TMP), "is a directory"},
        {sim + " --board " + tmp("bad-board.toml"), "crystal must be true or false"},
        {sim + " --board " + tmp("unknown-board.toml"), "unknown key 'crystals'"},
        {sim + " --board " + tmp("broken-board.toml"), "broken-board.toml, line 2"},
        {sim + " --board " + tmp("float-board.toml"), "lsi_hz must be an integer"},
        {sim + " --state " + tmp("bad-state.json") + " --until 1s", "bad-state.json"},
        {sim + " --tcp 70000", "--tcp: bad port '70000'"},
        {sim + " --modbus-tcp 0", "--modbus-tcp: bad port '0'"},
        {sim + " --tcp 15020 --modbus-tcp 15020", "both on port 15020"},
        {sim + " --bind 0.0.0.0 --until 1s", "--bind"},
        {sim + " --modbus-tcp 15020 --response-timeout 0", "--response-timeout"},
        {sim + " --pty " + held + " --until 1s", "served by another runner (process " + std::to_string(holder.pid())},
    };
    for (const auto &[cmd, needle] : cases) {
        Result r = run(cmd);
        EXPECT_EQ(r.status, 2) << cmd << "\n" << r.output;
        EXPECT_EQ(lines(r.output), 1u) << cmd << "\n" << r.output;
        // The full command and output go into the failure message, because the loop gives no other
        // hint as to which case failed.
        EXPECT_NE(r.output.find(needle), std::string::npos) << cmd << "\n" << r.output;
    }
    // Stopping must come before the two checks below, since the link and the lock exist for as
    // long as the holder serves them.
    EXPECT_EQ(holder.stop(), 0);
    struct stat st {};
    // lstat looks at the link itself. stat would follow it, and a link left behind with its pty
    // already gone would then look as if it had been removed.
    EXPECT_NE(::lstat(held.c_str(), &st), 0) << "the link goes with its runner";
    EXPECT_NE(::lstat((held + ".lock").c_str(), &st), 0) << "and its lock";
}

// --until reads durations as valvenode-ctl and the board file do (one table
// for all of them): every refused spelling is refused in one line with the
// grammar's reason, and the short accepted ones end the run at that time.
TEST(RunnerCli, UntilTakesTheHostToolsDurationGrammar)
{
    const std::string sim = VN_SIM_FULL;
    for (const vn::test::RefusedDuration &b : vn::test::kRefusedDurations) {
        // The single quotes hand the spelling to the runner as one argument, even if it is empty
        // or has spaces in it. A spelling in the table must not contain a single quote itself.
        Result r = run(sim + " --until '" + b.text + "'");
        EXPECT_EQ(r.status, 2) << b.text << "\n" << r.output;
        EXPECT_EQ(lines(r.output), 1u) << b.text << "\n" << r.output;
        EXPECT_NE(r.output.find(std::string("--until: bad duration '") + b.text + "': " + b.why), std::string::npos)
            << b.text << "\n" << r.output;
    }
    int runs = 0;
    for (const vn::test::AcceptedDuration &g : vn::test::kAcceptedDurations) {
        // Keeps the spellings from 100 us to 10 ms, both ends included; for instance 1 ms
        // (1,000,000 ns) is run and 1 s is skipped.
        if (g.ns < 100'000 || g.ns > 10'000'000) continue; // a whole run each: the short ones
        const std::string report = tmp("until-report.json");
        Result r = run(sim + " --until '" + g.text + "' --report " + report);
        ASSERT_EQ(r.status, 0) << g.text << "\n" << r.output;
        // The match is exact to the nanosecond, so a unit read wrongly or a fraction rounded away
        // is caught.
        EXPECT_EQ(read_json(report)["time_ns"].get<std::int64_t>(), g.ns) << g.text;
        ++runs;
    }
    // Guards against a loop that checks nothing: if the shared table changed so that few spellings
    // fell into the range above, the test would otherwise pass without running them.
    EXPECT_GE(runs, 4);
}

// Every option with a value refuses an empty or malformed one in one line
// (exit 2): an empty value is a mistake (an unset shell variable), never
// the option left out.
TEST(RunnerCli, EmptyOrMalformedValuesAreRefused)
{
    // The result of mkdir is ignored because the directory may remain from an earlier run. It
    // serves as the directory given where a file is due, and as the place where none.elf is not
    // found.
    const std::string dir = tmp("values-dir");
    ::mkdir(dir.c_str(), 0755);
    struct Case {
        const char *name;
        std::string args;
        std::string needle;
    };
    // --bind, --idle-timeout and --response-timeout come with a --modbus-tcp port, so that the
    // empty value is the one mistake in the command. The odd ports are spellings that a lenient
    // number parser would take as 1502: a leading space, a plus sign, leading zeros. /dev/zero
    // never ends, so a runner that read it before checking the file type would not finish.
    const Case cases[] = {
        {"EmptyState", "--state ''", "--state: empty value (expected FILE)"},
        {"EmptyVcd", "--vcd ''", "--vcd: empty value"},
        {"EmptyReport", "--report ''", "--report: empty value"},
        {"EmptyBoard", "--board ''", "--board: empty value"},
        {"EmptyFirmware", "--firmware ''", "--firmware: empty value (expected ELF)"},
        {"EmptySensors", "--sensors ''", "--sensors: empty value"},
        {"EmptyPty", "--pty ''", "--pty: empty value"},
        {"EmptyBind", "--modbus-tcp 15020 --bind ''", "--bind: empty value"},
        {"EmptyTcp", "--tcp ''", "--tcp: empty value"},
        {"EmptyIdleTimeout", "--modbus-tcp 15020 --idle-timeout ''", "--idle-timeout: empty value"},
        {"EmptyResponseTimeout", "--modbus-tcp 15020 --response-timeout ''", "--response-timeout: empty value"},
        {"PortWithASpace", "--tcp ' 1502'", "--tcp: bad port ' 1502'"},
        {"PortWithAPlus", "--modbus-tcp +1502", "--modbus-tcp: bad port '+1502'"},
        {"PortAboveTheRange", "--modbus-tcp 65536", "--modbus-tcp: bad port '65536'"},
        {"PortOfManyDigits", "--tcp 000000001502", "--tcp: bad port '000000001502'"},
        {"SensorsWithAUnit", "--sensors 3x", "--sensors: '3x' is not a count"},
        {"SensorsWithAPlus", "--sensors +3", "--sensors: '+3' is not a count"},
        {"BoardThatIsADevice", "--board /dev/zero", "board file /dev/zero: not a regular file"},
        {"FirmwareThatIsADirectory", "--firmware " + dir, "--firmware " + dir + ": is a directory"},
        {"FirmwareThatIsADevice", "--firmware /dev/zero", "--firmware /dev/zero: not a regular file"},
        {"FirmwareMissing", "--firmware " + dir + "/none.elf", "--firmware " + dir + "/none.elf: no such file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // --until 10ms comes first so that a case which is accepted by mistake ends quickly with
        // another status, instead of running on and blocking the tests.
        const Result r = run(std::string(VN_SIM_FULL) + " --until 10ms " + c.args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_EQ(lines(r.output), 1u) << r.output;
        EXPECT_NE(r.output.find(c.needle), std::string::npos) << r.output;
    }
}

// A host too slow for real time: the status line says how far behind the
// run is. The runner stopped for two seconds of wall time is at least that
// far behind, however loaded the machine.
TEST(RunnerCli, StatusLineSaysWhenTheRunFallsBehindRealTime)
{
    vn::test::RunnerProcess node(VN_SIM_FULL, {"--realtime", "--status", "--until", "10min"}, tmp("behind"));
    // Waits for a first status line, so that the stop below hits a run already under way and not a
    // process still starting up.
    ASSERT_TRUE(node.wait_for("] t=")) << node.err();
    ::kill(node.pid(), SIGSTOP);
    // The sleep is wall time in the test process. The runner is frozen meanwhile, so its simulated
    // time stands still while real time goes on.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::kill(node.pid(), SIGCONT);
    ASSERT_TRUE(node.wait_for("behind real time by ")) << node.err();
    const std::string err = node.err();
    // 20 is the length of "behind real time by ", so the pointer lands on the number; strtod stops
    // at the first character that is not part of it. The wait above has already found the text, so
    // find() cannot return npos here.
    const double behind = std::strtod(err.c_str() + err.find("behind real time by ") + 20, nullptr);
    // Two seconds were lost; the bound of 1.9 leaves a tenth for rounding and for what the runner
    // may have caught up.
    EXPECT_GE(behind, 1.9) << err;
    EXPECT_EQ(node.stop(), 0);
}

TEST(RunnerCli, BoardFileCanRemoveTheCrystal)
{
    // The file gives the same board as --no-crystal does on the command line, so the run must end
    // with the same status 3.
    std::ofstream(tmp("nocrystal.toml")) << "# a board without its 8 MHz crystal\ncrystal = false\naccess_cycles = 12\n";
    Result r = run(std::string(VN_SIM_FULL) + " --board " + tmp("nocrystal.toml") + " --until 5s");
    EXPECT_EQ(r.status, 3) << r.output;
}

TEST(RunnerCli, VcdShowsThePinsAsAProbeSeesThem)
{
    const std::string vcd = tmp("pins.vcd");
    Result r = run(std::string(VN_SIM_FULL) + " --until 2500ms --vcd " + vcd);
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(vcd);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (const char *name : {"PC13", "PA10", "PA15", "USART1_TX", "USART1_RX"})
        EXPECT_NE(text.find(std::string(" ") + name + " $end"), std::string::npos) << name;
    EXPECT_NE(text.find("$timescale 100 ns $end"), std::string::npos);

    // PC13 carries the RTC's second pulse once it is routed there, whatever
    // the lamp's output latch holds: one RTC clock period (25 us), once a second.
    std::vector<std::pair<long, int>> pc13;
    // A second pass over the same text, line by line. The header gives the short code that stands
    // for PC13, a line such as "#250" sets the current time in ticks, and "1" or "0" followed by
    // the code is a change of the pin at that time.
    std::istringstream lines_in(text);
    std::string line, code;
    long t = 0;
    while (std::getline(lines_in, line)) {
        std::istringstream words(line);
        std::string var, wire, width, id, name;
        // A declaration has the form "$var wire 1 CODE NAME $end"; the fourth word is the code and
        // the fifth the name. Declarations precede the value changes, so the code is known before
        // the first change is read.
        if (words >> var >> wire >> width >> id >> name && var == "$var" && name == "PC13") code = id;
        if (!line.empty() && line[0] == '#') t = std::stol(line.substr(1));
        if (!code.empty() && (line == "0" + code || line == "1" + code)) pc13.emplace_back(t, line[0] - '0');
    }
    std::vector<long> rises;
    // Starts at 1 because a rise needs the value before it: the first entry is the starting level
    // and not an edge.
    for (size_t i = 1; i < pc13.size(); ++i) {
        if (pc13[i].second == 1 && pc13[i - 1].second == 0) {
            rises.push_back(pc13[i].first);
            // The next entry is the end of the pulse. Without one, as when the run ends while the
            // pin is high, the width cannot be measured and the access below would be out of
            // range.
            ASSERT_LT(i + 1, pc13.size());
            // 250 ticks of 100 ns are 25,000 ns, which is 25 us.
            EXPECT_EQ(pc13[i + 1].first - pc13[i].first, 250) << "pulse width in 100 ns ticks";
        }
    }
    // Must be an ASSERT, as the next line reads both entries. It also shows that 2.5 s of
    // simulated time holds two pulses.
    ASSERT_EQ(rises.size(), 2u);
    EXPECT_EQ(rises[1] - rises[0], 10'000'000) << "one pulse a second";
}

TEST(RunnerCli, StateFileKeepsTheBackupDomainAcrossRuns)
{
    const std::string state = tmp("state.json");
    // Removing the file makes the first run start with none, which must be accepted and must
    // create it; the second run then loads what the first one saved.
    std::remove(state.c_str());
    ASSERT_EQ(run(std::string(VN_SIM_FULL) + " --until 2s --state " + state).status, 0);
    std::ifstream in(state);
    ASSERT_TRUE(in.good()) << "state file written";
    nlohmann::json j;
    in >> j;
    EXPECT_FALSE(j.empty());
    Result again = run(std::string(VN_SIM_FULL) + " --until 1s --state " + state);
    EXPECT_EQ(again.status, 0) << again.output;
}

} // namespace

namespace {

// The input calendar block (registers 1201..1209) of a report, in register order.
std::vector<int> input_calendar(const nlohmann::json &report)
{
    // The result is indexed by position: 0 hours, 1 minutes, 2 seconds, 3 date, 4 month, 5 year, 6
    // weekday, 7 apply, 8 status. All nine names must be in the report, so this suits the full
    // image and not the lite one.
    std::vector<int> regs;
    for (const char *name : {"clock-hours", "clock-minutes", "clock-seconds", "clock-date", "clock-month", "clock-year",
                             "clock-weekday", "clock-apply", "clock-status"})
        regs.push_back(report["data"]["input"][name].get<int>());
    return regs;
}

TEST(RunnerCli, StateFileCarriesTheCalendarDateAndTimeOfDayAcrossRuns)
{
    const std::string state = tmp("calendar-state.json");
    const std::string report = tmp("calendar-report.json");
    std::remove(state.c_str());

    // First power-up: no saved date, the calendar starts at 1 January 2000 and saves it.
    Result first = run(std::string(VN_SIM_FULL) + " --until 3s --state " + state + " --report " + report);
    ASSERT_EQ(first.status, 0) << first.output;
    std::vector<int> cal = input_calendar(read_json(report));
    // Index 2, the seconds, is left out here and checked by range further down, since it depends
    // on how long the node has run. Weekday 6 is right for 1 January 2000, a Saturday.
    EXPECT_EQ((std::vector<int>{cal[0], cal[1], cal[3], cal[4], cal[5], cal[6], cal[7], cal[8]}),
              (std::vector<int>{0, 0, 1, 1, 2000, 6, 0, 0}));
    nlohmann::json saved = read_json(state);
    // A reference into saved, so the assignments below change the document that is written back to
    // the state file.
    auto &dr = saved["backup"]["bkp"]["dr"];
    EXPECT_EQ(dr[0], 0x32A5);
    // Each register packs two bytes: dr[1] holds the year since 2000 and the month, dr[2] the day
    // and the weekday. 0x0001 and 0x0106 are thus year 0, month 1, day 1, weekday 6.
    EXPECT_EQ(dr[1], 0x0001);
    EXPECT_EQ(dr[2], 0x0106);

    // Meanwhile the date became 31 December 2024 (a Tuesday).
    dr[1] = 0x180C;
    // 0x180C is year 24 and month 12; 0x1F02 is day 31 and weekday 2. dr[0] is left as saved, so
    // the date is the one thing that differs from what the first run stored.
    dr[2] = 0x1F02;
    {
        // The block closes the stream, so the file is complete before the second run reads it.
        std::ofstream out(state);
        out << saved.dump();
    }
    Result second = run(std::string(VN_SIM_FULL) + " --until 2s --state " + state + " --report " + report);
    ASSERT_EQ(second.status, 0) << second.output;
    cal = input_calendar(read_json(report));
    EXPECT_EQ((std::vector<int>{cal[0], cal[1], cal[3], cal[4], cal[5], cal[6], cal[7], cal[8]}),
              (std::vector<int>{0, 0, 31, 12, 2024, 2, 0, 0}))
        << "date restored";
    // The first run lasted 3 s and this one 2 s, so the seconds lie between 3 and 5. A clock that
    // started again could reach 2 at most.
    EXPECT_GE(cal[2], 3) << "the time of day ran on from the first run";
    EXPECT_LE(cal[2], 5);
    const nlohmann::json after = read_json(state)["backup"]["bkp"]["dr"];
    EXPECT_EQ(after[0], 0x32A5);
    EXPECT_EQ(after[1], 0x180C);
    EXPECT_EQ(after[2], 0x1F02);

    // A board without its backup battery loses the backup domain while off:
    // the same state file, and the calendar starts again from its default.
    std::ofstream(tmp("no-battery.toml")) << "backup_battery = false\n";
    Result third = run(std::string(VN_SIM_FULL) + " --until 2s --board " + tmp("no-battery.toml") + " --state " +
                       state + " --report " + report);
    ASSERT_EQ(third.status, 0) << third.output;
    cal = input_calendar(read_json(report));
    EXPECT_EQ((std::vector<int>{cal[0], cal[1], cal[3], cal[4], cal[5], cal[6]}), (std::vector<int>{0, 0, 1, 1, 2000, 6}))
        << "default calendar without the battery";
    // The run lasts 2 s; a time of day carried over from the runs before would already be beyond
    // that.
    EXPECT_LE(cal[2], 2) << "the time of day started again";
}

} // namespace

// ---------------------------------------------------------------- thermometers on the 1-Wire line

namespace {

// The node's index of a sensor (0 first): its row of ROM codes in the
// report's data image (-1: not there).
int sensor_index(const nlohmann::json &report, const std::string &rom)
{
    const nlohmann::json &rows = report["data"]["input"]["rom"];
    for (std::size_t row = 0; row < rows.size(); ++row)
        if (rows[row] == rom) return static_cast<int>(row);
    return -1;
}

// Item i (0 first) of a point of the report's data image.
int point(const nlohmann::json &report, const char *table, const char *name, int i)
{
    return report["data"][table][name][static_cast<std::size_t>(i)].get<int>();
}

TEST(RunnerCli, SensorsFromTheCommandLineReachTheNodeAndTheReport)
{
    const std::string report = tmp("sensors-report.json");
    Result r = run(std::string(VN_SIM_FULL) + " --sensors 3 --until 1500ms --report " + report);
    ASSERT_EQ(r.status, 0) << r.output;
    const nlohmann::json j = read_json(report);
    EXPECT_EQ(j["data"]["input"]["sensor-count"], 3);
    EXPECT_EQ(j["onewire"]["pin"], "PA15");
    EXPECT_EQ(j["onewire"]["bus_conflicts"], 0);
    ASSERT_EQ(j["sensors"].size(), 3u);
    for (const auto &s : j["sensors"]) {
        // The board's list and the node's table may be in a different order, so sensors are
        // matched by ROM code and not by position.
        const int i = sensor_index(j, s["rom"]);
        ASSERT_GE(i, 0) << s.dump();
        // The report counts from 1 and sensor_index from 0: the sensor in row 0 has node_index 1.
        EXPECT_EQ(s["node_index"], i + 1) << "the report gives the node's index";
        EXPECT_EQ(s["resolution"], 9) << "the node set 9 bits";
        EXPECT_EQ(s["rom"].get<std::string>().substr(0, 3), "28-");
        // The default temperatures drift slowly: the register is within a degree of the sensor now.
        EXPECT_NEAR(point(j, "input", "temperature", i) / 10.0, s["temperature"].get<double>(), 1.0);
        EXPECT_EQ(point(j, "coil", "connected", i), 1);
    }
}

TEST(RunnerCli, BoardFileRampAndUnplugWindowMoveTheRelayAndConnectionBits)
{
    // The ramp climbs 10 degrees in 2 s, or 5 per second: 15 + 0.5 x 5 = 17.5 at 1.5 s, and 25
    // from 3 s on. The second sensor is plugged in for the first two seconds, so the runs to 1.5 s
    // and 4 s fall on either side of its removal.
    std::ofstream(tmp("ramp-board.toml")) << R"([[sensor]]
rom = "28-00000a1b2c3d"
temperature = { ramp = { from = 15.0, to = 25.0, start = "1s", end = "3s" } }

[[sensor]]
seed = 7
temperature = 21.5
plugged = [["0s", "2s"]]
)";
    const std::string report = tmp("ramp-report.json");
    const std::string cmd = std::string(VN_SIM_FULL) + " --board " + tmp("ramp-board.toml") + " --report " + report;
    // No state file is given, so the two runs are independent and each starts from power-up; the
    // later one is not a continuation of the earlier.
    ASSERT_EQ(run(cmd + " --until 1500ms").status, 0);
    const nlohmann::json early = read_json(report);
    ASSERT_EQ(run(cmd + " --until 4s").status, 0);
    const nlohmann::json late = read_json(report);

    // board_entry counts from 1 in the order of the file. An entry that is not found gives a null,
    // whose conversion to a string below throws and fails the test.
    auto by_entry = [](const nlohmann::json &report, int entry) {
        for (const auto &s : report["sensors"])
            if (s["board_entry"] == entry) return s;
        return nlohmann::json();
    };
    const std::string ramp = by_entry(early, 1)["rom"], steady = by_entry(early, 2)["rom"];
    // The board file gives the family and serial number; the report adds the checksum byte that
    // ends a 1-Wire ROM code.
    EXPECT_EQ(ramp, "28-00000a1b2c3d-a6");
    // The rows come from the early report but are used for the late one too. That holds as long as
    // both runs list the sensors in the same order and a lost sensor keeps its row.
    const int r = sensor_index(early, ramp), s = sensor_index(early, steady);
    ASSERT_TRUE(r >= 0 && s >= 0);
    // 1.5 s: the ramp near 17.5 C is below 20 - 1 (off), the other at 21.5 C above 20 + 1 (on).
    EXPECT_EQ(point(early, "coil", "relay-off", r), 1);
    EXPECT_EQ(point(early, "coil", "relay-on", s), 1);
    EXPECT_EQ(point(early, "coil", "connected", r), 1);
    EXPECT_EQ(point(early, "coil", "connected", s), 1);
    // 4 s: the ramp at 25 C is on; the unplugged one is lost, reads 0.0 and so is off.
    EXPECT_EQ(point(late, "coil", "relay-on", r), 1);
    EXPECT_EQ(point(late, "coil", "relay-off", r), 0);
    EXPECT_EQ(point(late, "input", "temperature", r), 250);
    EXPECT_EQ(point(late, "coil", "connected", s), 0);
    EXPECT_EQ(point(late, "input", "temperature", s), 0);
    EXPECT_EQ(point(late, "coil", "relay-off", s), 1);
    EXPECT_EQ(by_entry(late, 2)["plugged"], false);
}

TEST(RunnerCli, SensorsEepromIsKeptInTheStateFileAlsoForASensorLeftOut)
{
    const std::string state = tmp("sensor-state.json");
    std::remove(state.c_str());
    ASSERT_EQ(run(std::string(VN_SIM_FULL) + " --sensors 2 --until 1500ms --state " + state).status, 0);
    nlohmann::json saved = read_json(state);
    ASSERT_EQ(saved["sensors"].size(), 2u);
    for (const auto &[rom, eeprom] : saved["sensors"].items()) {
        EXPECT_EQ(rom.substr(0, 3), "28-");
        // 31 is 0x1F: the two resolution bits, 5 and 6, are clear, which means 9 bits on this
        // family of sensors.
        EXPECT_EQ(eeprom, (nlohmann::json{{"th", 75}, {"tl", 70}, {"config", 31}})) << "9 bits copied to the EEPROM";
    }
    // One sensor on the next run: the other's EEPROM stays in the file.
    ASSERT_EQ(run(std::string(VN_SIM_FULL) + " --sensors 1 --until 500ms --state " + state).status, 0);
    // Compares the whole object, so it fails if the absent sensor's entry is dropped and also if
    // the present one's values change.
    EXPECT_EQ(read_json(state)["sensors"], saved["sensors"]);

    // This is valid JSON with a number where an object is due, so it gets past the parser and
    // tests the check on the content.
    std::ofstream(state) << R"({"sensors": 5})";
    Result bad = run(std::string(VN_SIM_FULL) + " --sensors 1 --until 500ms --state " + state);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(lines(bad.output), 1u) << bad.output;
    EXPECT_NE(bad.output.find("sensors"), std::string::npos) << bad.output;
}

TEST(RunnerCli, BadSensorOptionsGiveOneLineAndStatusTwo)
{
    std::ofstream(tmp("hot-board.toml")) << "[[sensor]]\ntemperature = 200\n";
    std::ofstream(tmp("odd-board.toml")) << "[[sensor]]\nseed = 3\ncolour = \"red\"\n";
    std::ofstream(tmp("one-board.toml")) << "[[sensor]]\nseed = 3\n";
    const std::string sim = VN_SIM_FULL;
    // The message for a bad sensor table counts from 1, so the first entry is "sensor 1". The case
    // with --sensors 2 has a valid board file: the refusal is for giving sensors in both places.
    const std::pair<std::string, std::string> cases[] = {
        {sim + " --sensors 65", "--sensors"},
        {sim + " --sensors -1", "--sensors"},
        {sim + " --sensors four", "--sensors"},
        {sim + " --board " + tmp("one-board.toml") + " --sensors 2", "already"},
        {sim + " --board " + tmp("hot-board.toml"), "sensor 1: temperature"},
        {sim + " --board " + tmp("odd-board.toml"), "colour"},
    };
    for (const auto &[cmd, needle] : cases) {
        Result r = run(cmd + " --until 1ms");
        EXPECT_EQ(r.status, 2) << cmd << "\n" << r.output;
        EXPECT_EQ(lines(r.output), 1u) << cmd << "\n" << r.output;
        EXPECT_NE(r.output.find(needle), std::string::npos) << cmd << "\n" << r.output;
    }
}

} // namespace
