#include "tools/runner/node.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/runner/files.h"
#include "modbus_core.h"
#include "tools/runner/frame_log.h"
#include "sim/serial/sim_serial.h"
#include "sim/serial/sim_tcp.h"
#include "sim/models/sim_usart.h"
#include "sim/cortex/vn_cortex.h"
#include "sim/core/sim_host_core.h"

extern "C" {
int vn_firmware_main(void);
extern volatile uint32_t uwTick;
extern volatile uint32_t main_loop_passes;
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

bool Node::interrupted() { return g_interrupted != 0; }

void Node::build_board()
{
    board_ = std::make_unique<sim::NodeBoard>(opts_.board);
    sim::Board &b = board_->core();
    b.set_fast_forward(opts_.fast_forward);
    b.host_core().set_vectors(vn_sim_vectors);
    b.host_core().set_entry(vn_firmware_main);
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
    if (!opts_.firmware.empty())
        core_ = std::make_unique<cortex::Core>(b, *chip().flash, cortex::ElfImage::load(opts_.firmware));
    heartbeat_ = std::make_unique<sim::Timer>(b.events(), [this] { on_heartbeat(); });
    heartbeat_->at(sim::kMs);
    b.on_sleep = [this](sim::Time next) { on_sleep(next); };
    b.on_halt = [this](const sim::HaltInfo &h) { finish(3, &h); };
    if (opts_.until) at(*opts_.until, [this] { finish(0); });
}

void Node::at(sim::Time when, std::function<void()> fn) { board().events().post(when, std::move(fn)); }

void Node::boot()
{
    catch_stop_signals();
    attach_endpoints();
    sim::Processor &cpu = board().cpu(); // the emulated core when it runs the image
    cpu.reset();
    cpu.run();
    // The firmware's main never returns on the chip; if it does here, end the run.
    finish(0);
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
    r["tick"] = firmware_word("uwTick", uwTick);
    r["main_loop_passes"] = firmware_word("main_loop_passes", main_loop_passes);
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
    report_outside(r);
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

const void *Node::firmware_data(const char *name, const void *host, std::size_t size) const
{
    return core_ ? core_->variable(name, size) : host;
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
        std::fprintf(stderr, "%s: %s\n", program.c_str(), one_line(e.message).c_str());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), one_line(e.what()).c_str());
        return 2;
    }
}

} // namespace vn::runner
