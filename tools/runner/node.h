// One power-up of the node: the simulated board with its models, the
// unmodified firmware started on it, and what the runner attaches to it
// (serial endpoints, traces, persistent state, the report).
#pragma once

#include <csetjmp>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/board/sim_node_board.h"
#include "sim/core/sim_file_lock.h"
#include "tools/runner/firmware_ram.h"
#include "tools/runner/firmware_view.h"
#include "tools/runner/options.h"
#include "tools/runner/plant.h"
#include "tools/runner/vcd.h"

namespace vn::sim {
class SerialEndpoint;
class QueueEndpoint;
class PtyEndpoint;
class LineTurn;
} // namespace vn::sim
namespace vn::cortex {
class Core;
class GdbStub;
}

namespace vn::runner {

class FrameLog;
class PanelServer;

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
    // The running firmware, whichever core runs it: what the status line,
    // the report and the board tests read.
    const FirmwareView &firmware() const { return firmware_; }

    // Host code run at a simulated time (tests: checks and stimuli).
    void at(sim::Time when, std::function<void()> fn);
    // In-process serial endpoint on USART1 (tests); created on first use.
    sim::QueueEndpoint &serial();

    // Called once when the run ends (time limit, halt, interrupt), before the
    // outputs are written. `halt` is null unless the node halted.
    std::function<void(int code, const sim::HaltInfo *halt)> on_finish;

    // The board's reset button (NRST, sim::Board::reset) at the core's next
    // instruction boundary: the firmware starts again from its reset vector,
    // the backup domain, the flash and the thermometers keep their state, and
    // the links (pty, TCP clients) stay open. False, changing nothing, where
    // the running core cannot stop for it (the host build's core: apply a
    // PlantAction reset there, which leaves the firmware's code at once).
    bool request_reset();

    // Starts the firmware. Never returns: the run ends the process.
    [[noreturn]] void boot();
    [[noreturn]] void finish(int code, const sim::HaltInfo *halt = nullptr);

    nlohmann::json report() const;

    // ---- the plant while it runs (the front panel's actions, tests) ----
    // Applies one action now, between events. A reset or a power cycle is
    // done at once: the call does not return (the firmware starts again).
    void apply(const PlantAction &a);
    // The state document the panel shows (docs/integrating.md).
    nlohmann::json state_document() const;
    // The panel's server; null without --panel.
    const PanelServer *panel() const { return panel_.get(); }
    double speed() const { return speed_; }
    bool paused() const { return paused_; }
    // Times the node was reset or power-cycled since the run began.
    unsigned restarts() const { return restarts_; }

private:
    enum class Restart { None, Reset, PowerKeepBackup, PowerLoseBackup };
    void start_panel();
    void apply_one(const PlantAction &a); // a restart only noted
    // The panel's actions and the state it shows: between events, from the pacing.
    void attend_panel();
    void publish_state();
    void wait_while_paused();
    // Pacing anew from the present simulated time (speed changed, resumed).
    void rebase_pacing();
    bool paced() const { return speed_ > 0; }
    // The simulated time the wall clock stands for now, in ns.
    std::int64_t paced_sim_ns(std::int64_t wall) const;
    // The firmware is left where it stands and started again by boot's
    // loop: at once on the host build (no return), at the emulated core's
    // next instruction boundary for an image.
    void restart_now();
    void restart_board();

    void build_board();
    void attach_gdb();
    void attach_endpoints();
    void load_state();
    bool save_state(std::string &error);
    void on_heartbeat();
    void on_sleep(sim::Time next);
    void pace(sim::Time next, bool sleeping);
    // A debugger holds the core (simulated time stands still) or lets it go:
    // real-time pacing takes up again from the stopped instant.
    void hold_time(bool hold);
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
    static std::int64_t wall_ns(); // the wall clock (steady), in ns
    // The board's sensors in the node's order, each with its node index and
    // its entry of the board description; those the node has not listed after.
    nlohmann::json report_sensors(const nlohmann::json &board_order, const DataImage &data) const;
    // How far simulated time is behind where the speed puts it, counted
    // from the last rebase of the pacing, in ns at the wall clock `wall`.
    std::int64_t lag_ns(std::int64_t wall) const;
    // The status line and the state document say the run is behind once it
    // is this far behind.
    static constexpr std::int64_t kShowLagNs = 100'000'000;
    // How far the run is behind the wall clock, for the status line ("" when it keeps up).
    std::string lag_text();

    RunOptions opts_;
    std::unique_ptr<sim::NodeBoard> board_;
    std::unique_ptr<cortex::Core> core_;
    std::unique_ptr<cortex::GdbStub> gdb_; // --gdb: a debugger's stub on the emulated core
    FirmwareView firmware_;
    sim::FileLock state_lock_;
    std::unique_ptr<sim::Timer> heartbeat_; // Ctrl-C and real-time pacing while the core runs
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<sim::LineTurn> turn_; // before the endpoints: they let go of it when they go
    std::vector<std::unique_ptr<sim::SerialEndpoint>> endpoints_;
    sim::QueueEndpoint *queue_ = nullptr;
    FrameLog *frame_log_ = nullptr; // one of endpoints_
    sim::PtyEndpoint *pty_ = nullptr; // one of endpoints_
    bool halted_ = false;
    bool finishing_ = false;
    bool ready_ = false;
    // real-time pacing and the status line
    std::int64_t wall_start_ns_ = 0;  // moved on when the host falls behind, so pacing lets the lag go
    std::int64_t lag_seen_ns_ = 0, lag_seen_sim_ns_ = 0; // wall and simulated time at the last status line
    std::int64_t next_status_ns_ = 0;
    std::int64_t next_service_ns_ = 0;
    std::int64_t held_since_ns_ = -1; // the wall clock when a debugger stopped the core
    bool status_showing_ = false; // a status line without its newline is on the terminal
    // the front panel
    double speed_ = 1.0;  // simulated time per wall time; 0: as fast as it goes
    bool paused_ = false;
    bool pause_waiting_ = false; // inside wait_while_paused
    std::int64_t lag_base_wall_ns_ = 0, lag_base_sim_ns_ = 0; // where the lag is counted from
    std::unique_ptr<PlantDesk> desk_;
    std::unique_ptr<PanelServer> panel_;
    std::int64_t next_publish_ns_ = 0;
    std::deque<nlohmann::json> frames_; // the last frames, oldest first
    std::uint64_t frames_in_ = 0, frames_out_ = 0;
    // reset and power cycle
    FirmwareRam firmware_ram_;
    Restart restart_ = Restart::None;
    unsigned restarts_ = 0;
    std::jmp_buf restart_point_;
};

// The runner's main: parse options, build the node, boot. Returns only on a usage error (2).
int run_main(int argc, char **argv, const std::string &program);

} // namespace vn::runner
