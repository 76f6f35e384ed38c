#include "tools/runner/node.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "sim/cortex/gdb_stub.h"
#include "sim/cortex/vn_cortex.h"
#include "sim/devices/ds18b20.h"
#include "sim/devices/sim_onewire_line.h"
#include "sim/serial/sim_serial.h"
#include "sim/serial/sim_tcp.h"
#include "sim/core/sim_host_core.h"
#include "tools/runner/files.h"
#include "tools/runner/frame_log.h"
#include "tools/runner/panel_server.h"
#include "tools/runner/stop_signals.h"

extern "C" {
int vn_firmware_main(void);
}

namespace vn::runner {

namespace {

// SIGINT, SIGTERM and SIGHUP end the run as --until does: the state and the
// outputs are written and the pty link removed. The handler only notes the
// signal; the run ends at the next millisecond of simulated time or the next
// sleep of the core, whichever comes first. The handlers are the runner's
// first act, so a signal that comes while it reads its files or loads an
// image still ends the run with the state saved; one that came before, while
// the signal was blocked by whoever started the runner, is taken as it is
// unblocked.
volatile std::sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

} // namespace

void catch_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a wait for outside input returns at once
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
        sigaddset(&stop, sig);
    }
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
}

namespace {

// A message is one line, whatever text a library gave it.
std::string one_line(std::string s)
{
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string line_name(const char *handler)
{
    std::string s(handler);
    const std::string suffix = "_IRQHandler";
    if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        return s.substr(0, s.size() - suffix.size());
    return {};
}

} // namespace

Node::Node(RunOptions opts) : opts_(std::move(opts)) { build_board(); }

Node::~Node() = default;

bool stop_requested() { return g_interrupted != 0; }

bool Node::interrupted() { return stop_requested(); }

void Node::build_board()
{
    board_ = std::make_unique<sim::NodeBoard>(opts_.board);
    sim::Board &b = board_->core();
    b.set_fast_forward(opts_.fast_forward);
    b.host_core().set_vectors(vn_sim_vectors);
    b.host_core().set_entry(vn_firmware_main);
    b.on_notice = [this](const std::string &line) { say(line); };
    // Every output is known writable before the run, and the state file
    // known good: a refusal leaves everything as it was.
    check_output_path(opts_.state_file, "--state", OutputKind::Replaced);
    check_output_path(opts_.report_file, "--report", OutputKind::Replaced);
    check_output_path(opts_.vcd_file, "--vcd", OutputKind::Streamed);
    // One runner per state file, or the last to stop would win; what a
    // killed save left beside it goes.
    if (!opts_.state_file.empty()) lock_state_file(state_lock_, opts_.state_file);
    remove_stale_temporaries(opts_.state_file);
    remove_stale_temporaries(opts_.report_file);
    load_state();
    if (!opts_.vcd_file.empty()) {
        vcd_ = std::make_unique<VcdWriter>(b);
        std::string error;
        if (!vcd_->open(opts_.vcd_file, error)) throw UsageError{error};
        b.add_trace_sink(vcd_.get());
        if (!vcd_->begin(error)) throw UsageError{error};
    }
    if (!opts_.firmware.empty())
        core_ = std::make_unique<cortex::Core>(b, *chip().flash, cortex::ElfImage::load(opts_.firmware));
    firmware_ = FirmwareView(core_.get());
    if (core_ && opts_.gdb_port) attach_gdb();
    heartbeat_ = std::make_unique<sim::Timer>(b.events(), [this] { on_heartbeat(); });
    heartbeat_->at(sim::kMs);
    b.on_sleep = [this](sim::Time next) { on_sleep(next); };
    b.on_halt = [this](const sim::HaltInfo &h) { finish(3, &h); };
    if (opts_.until) at(*opts_.until, [this] { finish(0); });
}

void Node::attach_gdb()
{
    cortex::GdbOptions g;
    g.address = opts_.bind_addr;
    g.port = *opts_.gdb_port;
    try {
        gdb_ = std::make_unique<cortex::GdbStub>(*core_, board(), g);
    } catch (const std::runtime_error &e) {
        throw UsageError{std::string("--gdb: ") + e.what()};
    }
    gdb_->say = [this](const std::string &line) { say(line); };
    gdb_->on_reset = [this] { board_->reset(); };
    gdb_->on_report = [this] { return report().dump(2); };
    gdb_->on_kill = [this] { finish(0); };
    gdb_->on_hold = [this] { hold_time(true); };
    gdb_->on_release = [this] { hold_time(false); };
    const std::string host = opts_.bind_addr == "0.0.0.0" ? std::string("127.0.0.1") : opts_.bind_addr;
    const std::string where = host + ":" + std::to_string(gdb_->port());
    say("GDB remote stub on " + where + " (gdb-multiarch " + opts_.firmware + " -ex 'target remote " + where + "')");
}

void Node::at(sim::Time when, std::function<void()> fn) { board().events().post(when, std::move(fn)); }

void Node::boot()
{
    start_panel(); // a port that cannot be had is refused before anything else is said
    attach_endpoints();
    // What a reset puts back: the firmware's variables as they are before its main runs.
    if (!core_) firmware_ram_.save();
    sim::Processor &cpu = board().cpu(); // the emulated core when it runs the image
    cpu.reset();
    if (gdb_ && opts_.gdb_wait) {
        hold_time(true);
        gdb_->wait_for_debugger();
        hold_time(false);
    }
    // A reset of the host-built firmware comes back here from wherever its
    // code stood (restart_now), with restart_ set; the emulated core's run
    // returns at an instruction boundary.
    (void)setjmp(restart_point_);
    for (;;) {
        if (restart_ != Restart::None) restart_board();
        cpu.run();
        if (restart_ == Restart::None) break;
    }
    // The firmware's main never returns on the chip; if it does here, end the run.
    finish(0);
}

bool Node::request_reset()
{
    if (!core_) return false;
    if (restart_ == Restart::None) ++restarts_;
    restart_ = Restart::Reset;
    core_->stop();
    return true;
}

void Node::finish(int code, const sim::HaltInfo *halt)
{
    if (finishing_) std::_Exit(code);
    finishing_ = true;
    halted_ = halt != nullptr;
    if (on_finish) on_finish(code, halt);
    if (desk_) desk_->close();
    if (opts_.status) print_status(true);
    if (halt)
        std::fprintf(stderr, "%s: the node halted (%s) at %.6f s of simulated time\n", opts_.program.c_str(),
                     halt->reason.c_str(), sim::to_seconds(halt->when));
    std::string error;
    if (vcd_ && !vcd_->close(board().now(), error)) {
        std::fprintf(stderr, "%s: %s\n", opts_.program.c_str(), error.c_str());
        if (!code) code = 1;
    }
    if (!opts_.report_file.empty() && !replace_file(opts_.report_file, report().dump(2) + '\n', error)) {
        std::fprintf(stderr, "%s: report: %s\n", opts_.program.c_str(), error.c_str());
        if (!code) code = 1;
    }
    if (!opts_.state_file.empty() && !save_state(error)) {
        std::fprintf(stderr, "%s: %s\n", opts_.program.c_str(), error.c_str());
        if (!code) code = 1;
    }
    state_lock_.release();
    endpoints_.clear(); // closes the pty and removes its link
    std::fflush(nullptr);
    std::_Exit(code);
}

nlohmann::json Node::report() const
{
    using nlohmann::json;
    json r;
    const sim::Board &b = board_->core();
    r["time_ns"] = sim::to_ns(b.now());
    r["tick"] = firmware_.tick();
    r["main_loop_passes"] = firmware_.main_loop_passes();
    r["restarts"] = restarts_;
    r["halted"] = halted_;
    const sim::Clocks &c = b.clocks();
    r["clocks"] = {{"sysclk", c.sysclk}, {"hclk", c.hclk}, {"pclk1", c.pclk1}, {"pclk2", c.pclk2}};
    board_->report(r);

    json nvic = json::object();
    for (const sim::VectorName &l : sim::vector_names()) {
        std::string name = line_name(l.handler);
        if (name.empty() || l.irqn < 0) continue;
        nvic[name] = {{"enabled", b.nvic().enabled(l.irqn)}, {"priority", b.nvic().group_priority(l.irqn)}};
    }
    r["nvic"] = nvic;

    const DataImage data = firmware_.data();
    r["data"] = data.named();
    r["sensors"] = report_sensors(r.value("sensors", json::array()), data);
    report_outside(r);
    if (core_) r["core"] = core_->report();
    return r;
}

nlohmann::json Node::report_sensors(const nlohmann::json &board_order, const DataImage &data) const
{
    using nlohmann::json;
    const std::vector<std::array<std::uint8_t, 8>> listed = data.sensor_codes();
    const auto &devices = board_->sensors();
    std::vector<bool> placed(devices.size(), false);
    json out = json::array();
    auto entry = [&](std::size_t k, json node_index) {
        json s = k < board_order.size() ? board_order[k] : json::object();
        s["node_index"] = std::move(node_index);
        s["board_entry"] = k + 1;
        placed[k] = true;
        out.push_back(std::move(s));
    };
    for (std::size_t i = 0; i < listed.size(); ++i) {
        for (std::size_t k = 0; k < devices.size(); ++k) {
            if (placed[k] || devices[k]->device().setup().rom != listed[i]) continue;
            entry(k, i + 1);
            break;
        }
    }
    for (std::size_t k = 0; k < devices.size(); ++k)
        if (!placed[k]) entry(k, nullptr);
    return out;
}

// The state file is taken whole or refused whole, before the run: a file
// that is not this board's state is never run with nor overwritten.
void Node::load_state()
{
    if (opts_.state_file.empty()) return;
    const std::optional<nlohmann::json> state = read_state_file(opts_.state_file);
    if (!state) return; // first run: the file is written at the end
    try {
        nlohmann::json written;
        board_->save(written); // what this board keeps, as it is before the load
        check_state_document(*state, written);
        board_->load(*state);
    } catch (const std::exception &e) {
        throw UsageError{"state file " + opts_.state_file + ": " + e.what()};
    }
}

bool Node::save_state(std::string &error)
{
    nlohmann::json j;
    board_->save(j);
    mark_state_document(j);
    if (replace_file(opts_.state_file, j.dump() + '\n', error)) return true;
    error = "state file: " + error;
    return false;
}

int run_main(int argc, char **argv, const std::string &program)
{
    catch_stop_signals();
    try {
        RunOptions opts = parse_command_line(argc, argv, program);
        Node node(opts);
        node.boot();
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), one_line(e.message).c_str());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), one_line(e.what()).c_str());
        return 2;
    }
}

} // namespace vn::runner
