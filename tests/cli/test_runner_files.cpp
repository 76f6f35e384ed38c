// The runner's files as a hostile or unlucky user meets them: a state file
// that is not this board's is refused before the run and left as it was; the
// state is replaced whole (a killed run leaves the old file, a stopped run
// saves); outputs that cannot be written are refused at the start; the trace
// is on the disk while the run goes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Result = vn::test::CommandResult;

Result run(const std::string &cmd)
{
    return vn::test::run_command(cmd);
}

// A fresh directory of its own for each test.
std::string workdir(const std::string &name)
{
    const fs::path dir = fs::path(VN_TEST_TMP) / ("files-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

size_t lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Files in `dir` other than those named.
std::vector<std::string> strays(const std::string &dir, const std::vector<std::string> &known)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
}

// The runner as a background process.
struct Child {
    pid_t pid = -1;
    std::string log;

    // `before_exec` runs in the child (a signal mask to inherit, a signal to leave pending).
    Child(const std::vector<std::string> &args, const std::string &log_path, void (*before_exec)() = nullptr)
        : log(log_path)
    {
        pid = fork();
        if (pid == 0) {
            if (before_exec) before_exec();
            const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Exit status, or 128 + the signal that ended it.
    int wait()
    {
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

// Waits up to 20 s of wall time for `ready`.
bool eventually(const std::function<bool()> &ready)
{
    for (int i = 0; i < 400; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// A state file as the runner writes it, after a short run.
json fresh_state(const std::string &dir)
{
    const std::string path = dir + "/fresh.json";
    const Result r = run(std::string(VN_SIM_FULL) + " --until 1200ms --state " + path);
    EXPECT_EQ(r.status, 0) << r.output;
    json j = json::parse(slurp(path));
    fs::remove(path);
    return j;
}

struct BadState {
    const char *name;
    std::function<std::string(json)> text; // from a good state document
    const char *needle;                    // in the one-line message
};

const BadState kBadStates[] = {
    {"EmptyObject", [](json) { return std::string("{}"); }, "no board state"},
    {"Array", [](json) { return std::string("[]"); }, "found array"},
    {"Number", [](json) { return std::string("42"); }, "found number"},
    {"AnotherProgramsJson", [](json) { return std::string(R"({"name": "app", "dependencies": {}})"); }, "unknown key"},
    {"EmptyFile", [](json) { return std::string(); }, "not a JSON document"},
    {"CounterMinusOne", [](json j) { j["backup"]["rtc"]["cnt"] = -1; return j.dump(); }, "backup.rtc.cnt"},
    {"CounterTwoAndAHalf", [](json j) { j["backup"]["rtc"]["cnt"] = 2.5; return j.dump(); }, "backup.rtc.cnt"},
    {"CounterOneE20", [](json j) { j["backup"]["rtc"]["cnt"] = 1e20; return j.dump(); }, "backup.rtc.cnt"},
    {"TrueForARegister", [](json j) { j["backup"]["bdcr"] = true; return j.dump(); }, "backup.bdcr"},
    {"RegisterOverThirtyTwoBits", [](json j) { j["backup"]["bdcr"] = 1ull << 33; return j.dump(); }, "backup.bdcr"},
    {"BackupRegister70000", [](json j) { j["backup"]["bkp"]["dr"][1] = 70000; return j.dump(); }, "backup.bkp.dr[1]"},
    {"FlashPageOfBadHex", [](json j) { j["flash"]["pages"]["3"] = std::string(2048, 'g'); return j.dump(); },
     "flash.pages.3"},
    {"SensorOfNoRomCode", [](json j) { j["sensors"]["28-nothex"] = {{"th", 75}, {"tl", 70}, {"config", 127}}; return j.dump(); },
     "sensors.28-nothex"},
    {"SensorEepromOutOfRange",
     [](json j) { j["sensors"]["28-000000000001"] = {{"th", 300}, {"tl", 70}, {"config", 127}}; return j.dump(); },
     "th must be"},
    {"UnknownNestedKey", [](json j) { j["backup"]["rtc"]["drift"] = 0; return j.dump(); }, "backup.rtc.drift"},
    {"BackupNotAnObject", [](json j) { j["backup"] = 5; return j.dump(); }, "backup: expected an object"},
    {"ForeignFormat", [](json j) { j["format"] = "other-board"; return j.dump(); }, "format"},
    {"NewerVersion", [](json j) { j["version"] = 2; return j.dump(); }, "version: 2"},
    {"TrailingGarbage", [](json j) { return j.dump() + "\n}garbage"; }, "not a JSON document"},
    {"SecondDocument", [](json j) { return j.dump() + "\n" + j.dump(); }, "not a JSON document"},
    {"KeyGivenTwice", [](json j) { return j.dump().insert(1, R"("flash": {}, )"); }, "flash: key given twice"},
    {"TwoOfTheBackupRegisters", [](json j) { j["backup"]["bkp"]["dr"] = {1, 2}; return j.dump(); },
     "backup.bkp.dr: expected 42 entries, found 2"},
    {"BackupRegistersOneTooMany", [](json j) { j["backup"]["bkp"]["dr"].push_back(0); return j.dump(); },
     "backup.bkp.dr: expected 42 entries, found 43"},
    {"BackupRegistersNotAnArray", [](json j) { j["backup"]["bkp"]["dr"] = 7; return j.dump(); },
     "backup.bkp.dr: expected an array"},
    {"OneRomCodeInTwoCases",
     [](json j) {
         j["sensors"]["28-00000a1b2c3d"] = {{"th", 75}, {"tl", 70}, {"config", 127}};
         j["sensors"]["28-00000A1B2C3D"] = {{"th", 80}, {"tl", 70}, {"config", 127}};
         return j.dump();
     },
     "the same ROM code"},
    {"OneRomCodeWithAndWithoutItsCrc",
     [](json j) {
         j["sensors"]["28-00000a1b2c3d"] = {{"th", 75}, {"tl", 70}, {"config", 127}};
         j["sensors"]["28-00000a1b2c3d-a6"] = {{"th", 80}, {"tl", 70}, {"config", 127}};
         return j.dump();
     },
     "the same ROM code"},
};

TEST(RunnerFiles, StateFileThatIsNotThisBoardsIsRefusedBeforeTheRunAndKept)
{
    const std::string dir = workdir("bad-state");
    const json good = fresh_state(dir);
    ASSERT_TRUE(good.contains("backup") && good.contains("flash"));
    int tried = 0;
    for (const BadState &c : kBadStates) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".json";
        const std::string text = c.text(good);
        put(path, text);
        const std::string report = dir + "/" + c.name + "-report.json";
        const Result r = run(std::string(VN_SIM_FULL) + " --until 200ms --state " + path + " --report " + report);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_EQ(lines(r.output), 1u) << r.output;
        EXPECT_NE(r.output.find(c.needle), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(path), std::string::npos) << "the message names the file: " << r.output;
        EXPECT_EQ(slurp(path), text) << "the file is left as it was";
        EXPECT_FALSE(fs::exists(report)) << "the run did not start";
        ++tried;
    }
    EXPECT_EQ(tried, 26);
    EXPECT_EQ(strays(dir, {}).size(), std::size(kBadStates)) << "no temporary file left beside them";
}

TEST(RunnerFiles, StateFilesWithAndWithoutTheFormatMarkerLoad)
{
    const std::string dir = workdir("marker");
    json good = fresh_state(dir);
    EXPECT_EQ(good["format"], "valvenode-state");
    EXPECT_EQ(good["version"], 1);
    // As runners wrote it before the marker: the same keys without it.
    json unmarked = good;
    unmarked.erase("format");
    unmarked.erase("version");
    const std::string path = dir + "/state.json";
    put(path, unmarked.dump());
    const Result r = run(std::string(VN_SIM_FULL) + " --until 1200ms --state " + path);
    ASSERT_EQ(r.status, 0) << r.output;
    const json after = json::parse(slurp(path));
    EXPECT_EQ(after["format"], "valvenode-state") << "rewritten with the marker";
    EXPECT_EQ(after["backup"]["bkp"]["dr"], good["backup"]["bkp"]["dr"]) << "the saved date carried over";
    EXPECT_GT(after["backup"]["rtc"]["cnt"].get<std::uint32_t>(), good["backup"]["rtc"]["cnt"].get<std::uint32_t>())
        << "the RTC ran on from the loaded counter";
    EXPECT_EQ(strays(dir, {"state.json"}), std::vector<std::string>{});
}

TEST(RunnerFiles, OutputsThatCannotBeWrittenAreRefusedAtTheStart)
{
    const std::string dir = workdir("outputs");
    fs::create_directories(dir + "/a-directory");
    struct Place {
        const char *what;
        std::string path;
        const char *needle;
    };
    // /proc takes no new files, even from root.
    const Place places[] = {
        {"missing directory", dir + "/missing/out", "no directory"},
        {"a directory", dir + "/a-directory", "is a directory"},
        {"unwritable directory", "/proc/valvenode-out", "cannot write"},
    };
    int tried = 0;
    for (const char *option : {"--state", "--vcd", "--report"}) {
        for (const Place &p : places) {
            SCOPED_TRACE(std::string(option) + " in a " + p.what);
            const std::string report = dir + "/report.json";
            const std::string other = std::string(option) == "--report" ? "" : " --report " + report;
            const Result r = run(std::string(VN_SIM_FULL) + " --until 10s " + option + " " + p.path + other);
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_EQ(lines(r.output), 1u) << r.output;
            EXPECT_NE(r.output.find(std::string(option) + " " + p.path + ": " + p.needle), std::string::npos)
                << r.output;
            EXPECT_FALSE(fs::exists(report)) << "refused before the run";
            ++tried;
        }
    }
    EXPECT_EQ(tried, 9);
    EXPECT_EQ(strays(dir, {"a-directory"}), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(dir + "/a-directory"));
}

TEST(RunnerFiles, DirectoryGivenAsBoardFileIsRefused)
{
    const std::string dir = workdir("board-dir");
    const Result r = run(std::string(VN_SIM_FULL) + " --until 1s --board " + dir);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(lines(r.output), 1u) << r.output;
    EXPECT_NE(r.output.find("board file " + dir + ": is a directory"), std::string::npos) << r.output;
}

// The simulated time the runner's status lines (one a second, not on a
// terminal) have reached; -1 before the first.
double simulated_seconds(const std::string &log)
{
    double t = -1;
    for (std::size_t at = log.find("] t="); at != std::string::npos; at = log.find("] t=", at + 1))
        t = std::strtod(log.c_str() + at + 4, nullptr);
    return t;
}

// SIGINT (Ctrl-C), SIGTERM (kill, systemd) and SIGHUP (the terminal closed)
// each end the run as --until does.
TEST(RunnerFiles, StopSignalsSaveTheStateAndRemoveThePtyLink)
{
    const std::string dir = workdir("signals");
    const json before = fresh_state(dir);
    int tried = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string state = dir + "/state.json", link = dir + "/tty";
        put(state, before.dump());
        Child node({VN_SIM_FULL, "--realtime", "--status", "--state", state, "--pty", link}, dir + "/log.txt");
        ASSERT_TRUE(eventually([&] { return fs::is_symlink(link); })) << slurp(node.log);
        // The RTC counts simulated seconds: stopped after more than one, the
        // saved counter differs from the loaded one.
        ASSERT_TRUE(eventually([&] { return simulated_seconds(slurp(node.log)) >= 1.5; })) << slurp(node.log);
        kill(node.pid, sig);
        EXPECT_EQ(node.wait(), 0) << slurp(node.log);
        EXPECT_FALSE(fs::is_symlink(link)) << "the pty link is removed";
        const json after = json::parse(slurp(state));
        EXPECT_EQ(after["format"], "valvenode-state");
        EXPECT_GT(after["backup"]["rtc"]["cnt"].get<std::uint32_t>(), before["backup"]["rtc"]["cnt"].get<std::uint32_t>())
            << "the state of this run was saved";
        EXPECT_EQ(strays(dir, {"state.json", "log.txt", "fresh.json"}), std::vector<std::string>{});
        ++tried;
    }
    EXPECT_EQ(tried, 3);
}

// A stop signal that comes before the runner could catch it (here: blocked
// by its parent and pending at the start, as one sent in its first
// milliseconds) still ends the run as a stop: the state is saved, exit 0.
int g_early_signal = 0;
void leave_signal_pending()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, g_early_signal);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    raise(g_early_signal);
}

TEST(RunnerFiles, StopSignalAtTheVeryStartSavesTheState)
{
    const std::string dir = workdir("early-signal");
    const json before = fresh_state(dir);
    int tried = 0;
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string state = dir + "/state.json";
        put(state, before.dump());
        g_early_signal = sig;
        // Without an end of its own: only the signal stops it.
        Child node({VN_SIM_FULL, "--realtime", "--no-status", "--state", state}, dir + "/log.txt", leave_signal_pending);
        int status = -1;
        ASSERT_TRUE(eventually([&] {
            int st = 0;
            if (waitpid(node.pid, &st, WNOHANG) != node.pid) return false;
            node.pid = -1;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        })) << "the runner went on: the signal was never taken";
        EXPECT_EQ(status, 0) << slurp(node.log);
        const json after = json::parse(slurp(state));
        EXPECT_EQ(after["format"], "valvenode-state") << "saved by this run";
        EXPECT_EQ(strays(dir, {"state.json", "log.txt"}), std::vector<std::string>{});
        ++tried;
    }
    EXPECT_EQ(tried, 3);
}

// SIGKILL at the moment the runner starts to write its state, run after run:
// the file is always whole (the previous state or the new one), and what
// the killed save left beside it is gone after the next run.
TEST(RunnerFiles, RunKilledWhileItSavesLeavesAWholeStateFile)
{
    const std::string dir = workdir("kill");
    const std::string logs = workdir("kill-logs");
    const std::string state = dir + "/state.json";
    json j = fresh_state(dir);
    // Programmed flash pages make the file large, and its write long.
    const std::size_t page_hex = 2 * j["flash"]["page_size"].get<std::size_t>();
    for (int page = 8; page < 60; ++page) j["flash"]["pages"][std::to_string(page)] = std::string(page_hex, 'a');
    put(state, j.dump());
    const std::string first = slurp(state);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY | IN_OPEN | IN_MOVED_TO), 0);
    int killed_in_save = 0;
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string before = slurp(state);
        alignas(inotify_event) char buf[4096];
        while (::read(watch, buf, sizeof buf) > 0) {
        } // what the last run and this test did
        Child node({VN_SIM_FULL, "--fast", "--until", "50ms", "--state", state}, logs + "/log.txt");
        // The first touch of the state file or of a temporary beside it
        // after the run has read the file: the save has begun.
        bool loaded = false, saving = false;
        while (!saving) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 20'000) <= 0) break;
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n && !saving;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                const std::string name = e->len ? e->name : "";
                if (name == "state.json" && (e->mask & IN_OPEN)) loaded = true;
                else if (loaded && name != "state.json.lock" && name.rfind("state.json", 0) == 0) saving = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        ASSERT_TRUE(saving) << slurp(node.log);
        kill(node.pid, SIGKILL);
        const int status = node.wait();
        EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << "status " << status << ": " << slurp(node.log);
        const std::string after = slurp(state);
        if (after != before) {
            const json saved = json::parse(after, nullptr, false);
            ASSERT_FALSE(saved.is_discarded()) << "a torn state file of " << after.size() << " bytes";
            EXPECT_EQ(saved["format"], "valvenode-state");
        }
        for (const std::string &f : strays(dir, {"state.json", "state.json.lock"}))
            killed_in_save += f.find(".tmp") != std::string::npos;
    }
    ::close(watch);
    RecordProperty("killed_while_writing_the_temporary", killed_in_save);
    // A run to its end takes the leftovers away.
    const Result r = run(std::string(VN_SIM_FULL) + " --until 50ms --state " + state);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(strays(dir, {"state.json"}), std::vector<std::string>{});
    EXPECT_TRUE(slurp(state) != first) << "a whole run saves";
}

// A temporary file of a save that was killed (its process is gone) is
// removed at the start of the next run; one of a process still running is
// another writer's and stays.
TEST(RunnerFiles, TemporariesOfAKilledSaveAreRemovedAtTheStart)
{
    const std::string dir = workdir("stale");
    const std::string state = dir + "/state.json", report = dir + "/report.json";
    put(state, fresh_state(dir).dump());
    const std::string gone = "99999999"; // above any process id Linux hands out
    const std::string alive = std::to_string(::getpid());
    for (const std::string &f : {state + "." + gone + ".tmp", report + "." + gone + ".tmp", state + "." + alive + ".tmp",
                                 state + ".x.tmp", dir + "/other.json." + gone + ".tmp"})
        put(f, "{\"half\": ");
    const Result r = run(std::string(VN_SIM_FULL) + " --until 50ms --state " + state + " --report " + report);
    ASSERT_EQ(r.status, 0) << r.output;
    auto left = strays(dir, {"state.json", "report.json"});
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"other.json." + gone + ".tmp", "state.json." + alive + ".tmp",
                                              "state.json.x.tmp"}))
        << "only the killed saves' temporaries of these outputs go";
}

// One runner per state file, as per pty link: a second one is refused in
// one line naming the first, and the first saves as usual.
TEST(RunnerFiles, SecondRunnerOnTheSameStateFileIsRefused)
{
    const std::string dir = workdir("state-lock");
    const std::string state = dir + "/state.json";
    put(state, fresh_state(dir).dump());
    Child first({VN_SIM_FULL, "--realtime", "--status", "--state", state}, dir + "/log.txt");
    ASSERT_TRUE(eventually([&] { return simulated_seconds(slurp(first.log)) >= 0; })) << slurp(first.log);
    const std::string before = slurp(state);
    const Result second = run(std::string(VN_SIM_FULL) + " --until 50ms --state " + state);
    EXPECT_EQ(second.status, 2) << second.output;
    EXPECT_EQ(lines(second.output), 1u) << second.output;
    EXPECT_NE(second.output.find("--state " + state + ": in use by another runner (process " + std::to_string(first.pid)),
              std::string::npos)
        << second.output;
    EXPECT_EQ(slurp(state), before) << "the second runner left the file alone";
    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(), 0) << slurp(first.log);
    EXPECT_NE(slurp(state), before) << "the first saved at its end";
    EXPECT_EQ(strays(dir, {"state.json", "log.txt"}), std::vector<std::string>{}) << "the lock goes with its runner";
    const Result third = run(std::string(VN_SIM_FULL) + " --until 50ms --state " + state);
    EXPECT_EQ(third.status, 0) << third.output;
}

// A ROM code in the state file is one code however its hex digits are written.
TEST(RunnerFiles, SensorEepromUnderAnUpperCaseRomCodeReachesItsSensor)
{
    const std::string dir = workdir("rom-case");
    const std::string state = dir + "/state.json", board = dir + "/board.toml", report = dir + "/report.json";
    put(board, "[[sensor]]\nrom = \"28-00000a1b2c3d\"\n");
    json j = fresh_state(dir);
    j["sensors"] = {{"28-00000A1B2C3D-A6", {{"th", 90}, {"tl", 10}, {"config", 127}}}};
    put(state, j.dump());
    // Before the node touches the sensor: its EEPROM is what the file holds.
    const Result r = run(std::string(VN_SIM_FULL) + " --until 1ms --board " + board + " --state " + state + " --report " +
                         report);
    ASSERT_EQ(r.status, 0) << r.output;
    const json rep = json::parse(slurp(report));
    ASSERT_EQ(rep["sensors"].size(), 1u);
    EXPECT_EQ(rep["sensors"][0]["eeprom"]["th"], 90);
    EXPECT_EQ(rep["sensors"][0]["eeprom"]["tl"], 10);
    const json saved = json::parse(slurp(state));
    EXPECT_EQ(saved["sensors"].size(), 1u) << saved["sensors"].dump();
    EXPECT_TRUE(saved["sensors"].contains("28-00000a1b2c3d-a6")) << "kept in the spelling the board writes";
}

// A disk that fills up during the save (here a file-size limit of 1 KB, with
// the limit's signal ignored so that the write fails as on a full disk).
TEST(RunnerFiles, SaveThatCannotCompleteLeavesThePreviousStateFileIntact)
{
    const std::string dir = workdir("full");
    const std::string state = dir + "/state.json";
    json j = fresh_state(dir);
    j["flash"]["pages"]["40"] = std::string(2048, 'a'); // a programmed page: the file is over 2 KB
    put(state, j.dump());
    const std::string before = slurp(state);
    ASSERT_GT(before.size(), 2048u);
    const Result r = run("bash -c \"ulimit -f 1; trap '' XFSZ; exec " + std::string(VN_SIM_FULL) +
                         " --until 500ms --state " + state + "\"");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(lines(r.output), 1u) << r.output;
    EXPECT_NE(r.output.find("state file: cannot write " + state), std::string::npos) << r.output;
    EXPECT_EQ(slurp(state), before);
    EXPECT_EQ(strays(dir, {"state.json"}), std::vector<std::string>{});
}

// Checks a dump as sigrok reads it: the header, values at #0 for every
// signal, rising timestamps, one value per signal per timestamp. Returns the
// last timestamp (in 100 ns ticks).
long check_vcd(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> codes;
    bool defs_done = false;
    long t = -1;
    std::vector<std::string> seen; // codes under the present timestamp
    std::size_t initial = 0;
    while (std::getline(in, line)) {
        if (!defs_done) {
            std::istringstream words(line);
            std::string var, wire, width, code;
            if (words >> var >> wire >> width >> code && var == "$var") codes.push_back(code);
            defs_done = line == "$enddefinitions $end";
            continue;
        }
        if (line.empty() || line == "$dumpvars" || line == "$end") continue;
        if (line[0] == '#') {
            const long next = std::stol(line.substr(1));
            EXPECT_GT(next, t) << "timestamps rise";
            if (t < 0) {
                EXPECT_EQ(next, 0) << "the first timestamp is #0";
            }
            t = next;
            seen.clear();
            continue;
        }
        EXPECT_TRUE(line[0] == '0' || line[0] == '1') << line;
        const std::string code = line.substr(1);
        EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << "declared: " << line;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), code), seen.end()) << "twice at #" << t << ": " << line;
        seen.push_back(code);
        if (t == 0) ++initial;
    }
    EXPECT_EQ(codes.size(), 5u);
    EXPECT_EQ(initial, codes.size()) << "every signal's value at #0";
    return t;
}

TEST(RunnerFiles, TraceIsOnTheDiskWhileTheRunGoes)
{
    const std::string dir = workdir("vcd");
    const std::string vcd = dir + "/node.vcd";
    Child node({VN_SIM_FULL, "--fast", "--until", "60min", "--vcd", vcd}, dir + "/log.txt");
    // The lamp's second pulses on PC13 reach the file a simulated second
    // after another while the run goes on; killed, the run leaves them.
    ASSERT_TRUE(eventually([&] { return fs::exists(vcd) && fs::file_size(vcd) > 1'000'000; })) << slurp(node.log);
    kill(node.pid, SIGKILL);
    node.wait();
    const std::string text = slurp(vcd);
    // Cut at the last whole line, as a crash may leave a half-written one.
    const long last = check_vcd(text.substr(0, text.rfind('\n') + 1));
    EXPECT_GT(last, 2 * 10'000'000L) << "more than two simulated seconds on the disk";
}

} // namespace
