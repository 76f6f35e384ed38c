// One power-up of the node: the simulated board with its models, the
// unmodified firmware started on it, and what the runner attaches to it
// (serial endpoints, traces, persistent state, the report).
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/runner/options.h"
#include "sim/board/sim_node_board.h"
#include "tools/runner/vcd.h"

namespace vn::sim {
class SerialEndpoint;
class QueueEndpoint;
class LineTurn;
} // namespace vn::sim
namespace vn::cortex {
class Core;
}

namespace vn::runner {

class FrameLog;

class Node {
public:
    explicit Node(RunOptions opts);
    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    sim::Board &board() { return board_->core(); }
    sim::Chip &chip() { return board_->chip(); }
    sim::NodeBoard &node_board() { return *board_; }
    const RunOptions &options() const { return opts_; }
    // The emulated core running the image of --firmware; null when the
    // host-built firmware runs.
    cortex::Core *core() { return core_.get(); }

    // Host code run at a simulated time (tests: checks and stimuli).
    void at(sim::Time when, std::function<void()> fn);
    // In-process serial endpoint on USART1 (tests); created on first use.
    sim::QueueEndpoint &serial();

    // Called once when the run ends (time limit, halt, interrupt), before the
    // outputs are written. `halt` is null unless the node halted.
    std::function<void(int code, const sim::HaltInfo *halt)> on_finish;

    // Starts the firmware. Never returns: the run ends the process.
    [[noreturn]] void boot();
    [[noreturn]] void finish(int code, const sim::HaltInfo *halt = nullptr);

    nlohmann::json report() const;

private:
    void build_board();
    void attach_endpoints();
    void load_state();
    bool save_state(std::string &error);
    void on_heartbeat();
    void on_sleep(sim::Time next);
    void pace(sim::Time next, bool sleeping);
    void service_endpoints(std::int64_t timeout_ns);
    // The simulated time that matches the wall clock now (real time).
    sim::Time arrival_time() const;
    // The slave port listens: the "ready" line and lines to paste.
    void check_ready();
    std::string status_text() const;
    void print_status(bool final_line);
    // A message line on stderr, clear of the status line.
    void say(const std::string &line);
    // A line on stdout (the frame log), clear of the status line.
    void print_out(const std::string &line);
    void report_outside(nlohmann::json &r) const;
    static bool interrupted(); // SIGINT, SIGTERM or SIGHUP came
    std::uint32_t firmware_word(const char *name, std::uint32_t host_value) const;
    // The firmware's variable `name` of `size` bytes: the image's when the
    // emulated core runs it (null when the image has no such variable), else `host`.
    const void *firmware_data(const char *name, const void *host, std::size_t size) const;
    // A copy of it (zeros when the image has no such variable).
    template <typename T>
    T firmware_copy(const char *name, const T &host) const
    {
        T v{};
        if (const void *p = firmware_data(name, &host, sizeof host)) std::memcpy(&v, p, sizeof v);
        return v;
    }

    RunOptions opts_;
    std::unique_ptr<sim::NodeBoard> board_;
    std::unique_ptr<cortex::Core> core_;
    std::unique_ptr<sim::Timer> heartbeat_; // Ctrl-C and real-time pacing while the core runs
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<sim::LineTurn> turn_; // before the endpoints: they let go of it when they go
    std::vector<std::unique_ptr<sim::SerialEndpoint>> endpoints_;
    sim::QueueEndpoint *queue_ = nullptr;
    FrameLog *frame_log_ = nullptr; // one of endpoints_
    bool halted_ = false;
    bool finishing_ = false;
    bool ready_ = false;
    // real-time pacing and the status line
    std::int64_t wall_start_ns_ = 0;
    std::int64_t next_status_ns_ = 0;
    std::int64_t next_service_ns_ = 0;
    bool status_showing_ = false; // a status line without its newline is on the terminal
};

// The runner's main: parse options, build the node, boot. Returns only on a usage error (2).
int run_main(int argc, char **argv, const std::string &program);

} // namespace vn::runner
