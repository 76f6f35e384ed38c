#include "node.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "modbus_core.h"
#include "sim_serial.h"
#include "sim_usart.h"
#include "vn_cortex.h"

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

volatile std::sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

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
    if (!opts_.vcd_file.empty()) {
        vcd_ = std::make_unique<VcdWriter>();
        b.add_trace_sink(vcd_.get());
    }
    load_state();
    if (!opts_.firmware.empty())
        core_ = std::make_unique<cortex::Core>(b, *chip().flash, cortex::ElfImage::load(opts_.firmware));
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
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    attach_endpoints();
    wall_start_ns_ = wall_ns();
    next_status_ns_ = wall_start_ns_;
    if (opts_.status) print_status(false);
    if (core_) {
        core_->reset();
        core_->run();
    } else {
        vn_firmware_main();
    }
    // The firmware's main never returns on the chip; if it does here, end the run.
    finish(0);
}

// Once per simulated millisecond, whatever the core is doing.
void Node::on_heartbeat()
{
    if (g_interrupted) finish(0);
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
    std::fprintf(stderr, "%s[%s] t=%.3f s  passes=%u  tick=%u  sensors=%zu  %s%s", isatty(2) ? "\r" : "",
                 opts_.program.c_str(), sim::to_seconds(board().now()),
                 unsigned(firmware_word("main_loop_passes", main_loop_passes)), unsigned(firmware_word("uwTick", uwTick)),
                 board_->sensors().size(),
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
    if (vcd_ && !vcd_->write(opts_.vcd_file, board().now(), error)) {
        std::fprintf(stderr, "%s: %s\n", opts_.program.c_str(), error.c_str());
        if (!code) code = 1;
    }
    if (!opts_.report_file.empty()) {
        std::ofstream out(opts_.report_file);
        out << report().dump(2) << '\n';
        if (!out) {
            std::fprintf(stderr, "%s: cannot write report %s\n", opts_.program.c_str(), opts_.report_file.c_str());
            if (!code) code = 1;
        }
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
    r["tick"] = firmware_word("uwTick", uwTick);
    r["main_loop_passes"] = firmware_word("main_loop_passes", main_loop_passes);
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
    const void *image = &MB_DATA;
    std::size_t size = sizeof(MB_DATA);
    if (core_) {
        auto sym = core_->image().symbol("MB_DATA");
        size = sym ? sym->size : 0;
        image = size ? core_->variable("MB_DATA", size) : nullptr;
    }
    for (std::size_t i = 0; image && i < size / 2; ++i) {
        std::uint16_t word = 0;
        std::memcpy(&word, static_cast<const std::uint8_t *>(image) + 2 * i, 2);
        words.push_back(word);
    }
    r["mb_data"] = words;
    if (core_) r["core"] = core_->report();
    return r;
}

// A 32-bit variable of the firmware: from the image when the emulated core
// runs it (0 when the image has no such variable), else the host build's.
std::uint32_t Node::firmware_word(const char *name, std::uint32_t host_value) const
{
    if (!core_) return host_value;
    std::uint32_t v = 0;
    if (const void *p = core_->variable(name, sizeof v)) std::memcpy(&v, p, sizeof v);
    return v;
}

void Node::load_state()
{
    if (opts_.state_file.empty()) return;
    std::ifstream in(opts_.state_file);
    if (!in) return; // first run: the file is written at the end
    nlohmann::json j;
    try {
        in >> j;
        board_->load(j);
    } catch (const std::exception &e) {
        throw UsageError{"state file " + opts_.state_file + ": " + e.what()};
    }
}

bool Node::save_state(std::string &error)
{
    std::ofstream out(opts_.state_file);
    nlohmann::json j;
    board_->save(j);
    out << j.dump() << '\n';
    if (!out) {
        error = "cannot write state file " + opts_.state_file;
        return false;
    }
    return true;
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
