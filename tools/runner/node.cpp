#include "node.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "files.h"
#include "modbus_core.h"
#include "sim_serial.h"
#include "sim_usart.h"

extern "C" {
int vn_firmware_main(void);
extern volatile uint32_t uwTick;
extern volatile uint32_t main_loop_passes;
struct vn_sim_vector {
    int irqn;
    void (*handler)(void);
};
extern const vn_sim_vector vn_sim_vectors[];
}

namespace vn::runner {

namespace {

// SIGINT, SIGTERM and SIGHUP end the run as --until does: the state and the
// outputs are written and the pty link removed. The handler only notes the
// signal; the run ends at the next millisecond of simulated time or the next
// sleep of the core, whichever comes first.
volatile std::sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

void catch_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a wait for outside input returns at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

std::int64_t wall_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct LineName {
    int irqn;
    const char *name;
};
#define VN_VECTOR(n, handler) {n, #handler},
#define VN_RESERVED()
const LineName kLines[] = {
#include "vn_vectors.def"
};
#undef VN_VECTOR
#undef VN_RESERVED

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

void Node::build_board()
{
    board_ = std::make_unique<sim::NodeBoard>(opts_.board);
    sim::Board &b = board_->core();
    for (const vn_sim_vector *v = vn_sim_vectors; v->handler; ++v) b.set_vector(v->irqn, v->handler);
    // Every output is known writable before the run, and the state file
    // known good: a refusal leaves everything as it was.
    check_output_path(opts_.state_file, "--state", OutputKind::Replaced);
    check_output_path(opts_.report_file, "--report", OutputKind::Replaced);
    check_output_path(opts_.vcd_file, "--vcd", OutputKind::Streamed);
    load_state();
    if (!opts_.vcd_file.empty()) {
        vcd_ = std::make_unique<VcdWriter>(b);
        std::string error;
        if (!vcd_->open(opts_.vcd_file, error)) throw UsageError{error};
        b.add_trace_sink(vcd_.get());
        if (!vcd_->begin(error)) throw UsageError{error};
    }
    heartbeat_ = std::make_unique<sim::Timer>(b.events(), [this] { on_heartbeat(); });
    heartbeat_->at(sim::kMs);
    b.on_sleep = [this](sim::Time next) { on_sleep(next); };
    b.on_halt = [this](const sim::HaltInfo &h) { finish(3, &h); };
    if (opts_.until) at(*opts_.until, [this] { finish(0); });
}

void Node::at(sim::Time when, std::function<void()> fn) { board().events().post(when, std::move(fn)); }

sim::QueueEndpoint &Node::serial()
{
    if (!queue_) {
        auto q = std::make_unique<sim::QueueEndpoint>(chip().serial(1));
        queue_ = q.get();
        endpoints_.push_back(std::move(q));
    }
    return *queue_;
}

void Node::attach_endpoints()
{
    sim::UsartModel &usart1 = chip().serial(1);
    if (!opts_.pty_link.empty()) {
        auto pty = std::make_unique<sim::PtyEndpoint>(usart1, opts_.pty_link);
        std::fprintf(stderr, "%s: USART1 on %s (linked at %s)\n", opts_.program.c_str(), pty->device_path().c_str(),
                     opts_.pty_link.c_str());
        endpoints_.push_back(std::move(pty));
    }
    if (opts_.tcp_port) {
        auto tcp = std::make_unique<sim::TcpEndpoint>(usart1, opts_.bind_addr, *opts_.tcp_port);
        std::fprintf(stderr, "%s: USART1 as Modbus RTU over TCP on %s:%u\n", opts_.program.c_str(),
                     opts_.bind_addr.c_str(), unsigned(*opts_.tcp_port));
        endpoints_.push_back(std::move(tcp));
    }
}

void Node::boot()
{
    catch_stop_signals();
    attach_endpoints();
    wall_start_ns_ = wall_ns();
    next_status_ns_ = wall_start_ns_;
    if (opts_.status) print_status(false);
    vn_firmware_main();
    // The firmware's main never returns on the chip; if it does here, end the run.
    finish(0);
}

// Once per simulated millisecond, whatever the core is doing.
void Node::on_heartbeat()
{
    if (g_interrupted) finish(0);
    if (vcd_) vcd_->advance();
    if (opts_.is_realtime() || !endpoints_.empty()) pace(board().now(), false);
    heartbeat_->at(board().now() + sim::kMs);
}

void Node::on_sleep(sim::Time next)
{
    if (g_interrupted) finish(0);
    if (opts_.is_realtime()) pace(next, true);
    else service_endpoints(0);
}

// Keeps simulated time from running ahead of the wall clock. While the core
// sleeps, waits for the next event or for outside input, whichever comes first.
void Node::pace(sim::Time next, bool sleeping)
{
    if (!opts_.is_realtime()) {
        service_endpoints(0);
        return;
    }
    for (;;) {
        std::int64_t now_wall = wall_ns() - wall_start_ns_;
        auto sim_ns = static_cast<std::int64_t>(sim::to_ns(sleeping ? next : board().now()));
        if (opts_.status && wall_ns() >= next_status_ns_) print_status(false);
        std::int64_t ahead = sim_ns - now_wall;
        if (ahead <= 0) {
            service_endpoints(0);
            return;
        }
        int timeout_ms = static_cast<int>(std::min<std::int64_t>(ahead / 1'000'000 + 1, 100));
        const sim::Time first = board().events().next_time();
        service_endpoints(timeout_ms);
        if (g_interrupted) finish(0);
        // Outside input scheduled something earlier: let the board run it.
        if (sleeping && board().events().next_time() < first) return;
    }
}

void Node::service_endpoints(int timeout_ms)
{
    std::vector<pollfd> fds;
    for (auto &e : endpoints_)
        for (const pollfd &p : e->poll_set()) fds.push_back(p);
    if (fds.empty()) {
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    // Woken by input or by the time-out alike; either way every endpoint takes
    // what it has, which enters the receiver at the board's present time.
    (void)::poll(fds.data(), fds.size(), timeout_ms);
    for (auto &e : endpoints_) e->service();
}

void Node::print_status(bool final_line)
{
    next_status_ns_ = wall_ns() + 1'000'000'000;
    std::string attached;
    for (auto &e : endpoints_)
        if (!e->describe().empty()) attached += (attached.empty() ? "" : ", ") + e->describe();
    std::fprintf(stderr, "%s[%s] t=%.3f s  passes=%u  tick=%u  %s%s", isatty(2) ? "\r" : "", opts_.program.c_str(),
                 sim::to_seconds(board().now()), unsigned(main_loop_passes), unsigned(uwTick),
                 attached.empty() ? "nothing attached" : ("USART1: " + attached).c_str(),
                 (final_line || !isatty(2)) ? "\n" : "   ");
    std::fflush(stderr);
}

void Node::finish(int code, const sim::HaltInfo *halt)
{
    if (finishing_) std::_Exit(code);
    finishing_ = true;
    halted_ = halt != nullptr;
    if (on_finish) on_finish(code, halt);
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
    r["tick"] = static_cast<std::uint32_t>(uwTick);
    r["main_loop_passes"] = static_cast<std::uint32_t>(main_loop_passes);
    r["halted"] = halted_;
    const sim::Clocks &c = b.clocks();
    r["clocks"] = {{"sysclk", c.sysclk}, {"hclk", c.hclk}, {"pclk1", c.pclk1}, {"pclk2", c.pclk2}};
    board_->report(r);

    json nvic = json::object();
    for (const LineName &l : kLines) {
        std::string name = line_name(l.name);
        if (name.empty() || l.irqn < 0) continue;
        nvic[name] = {{"enabled", b.nvic().enabled(l.irqn)}, {"priority", b.nvic().group_priority(l.irqn)}};
    }
    r["nvic"] = nvic;

    json words = json::array();
    const auto *w = reinterpret_cast<const std::uint16_t *>(&MB_DATA);
    for (std::size_t i = 0; i < sizeof(MB_DATA) / 2; ++i) words.push_back(w[i]);
    r["mb_data"] = words;
    return r;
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
    try {
        RunOptions opts = parse_command_line(argc, argv, program);
        Node node(opts);
        node.boot();
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), e.message.c_str());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
        return 2;
    }
}

} // namespace vn::runner
