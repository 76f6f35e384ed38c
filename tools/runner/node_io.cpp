// The node's outside world as the runner keeps it: the endpoints on USART1
// (pseudo-terminal, RTU over TCP, Modbus TCP, the frame log), real-time
// pacing with outside input stamped at its arrival, and what the runner
// says: the lines at start-up, the "ready" line once the slave port
// listens, the status line, one line per notice.
#include "tools/runner/node.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <thread>

#include "sim/models/sim_usart.h"
#include "tools/modbus/node.h"
#include "sim/serial/sim_serial.h"
#include "sim/serial/sim_tcp.h"
#include "sim/serial/sim_wire.h"
#include "tools/runner/frame_log.h"
#include "tools/runner/panel_server.h"

namespace vn::runner {

std::int64_t Node::wall_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// In real time the heartbeat keeps simulated time from running ahead of the
// wall clock by more than this while the core is busy.
constexpr sim::Time kRealtimeHeartbeat = 250 * sim::kUs;
// Endpoints do work that depends on time alone (idle clients, incomplete
// requests) at least this often, input or not.
constexpr std::int64_t kServiceEveryNs = 20'000'000;
constexpr std::int64_t kStatusEveryNs = 1'000'000'000;
// A host too slow for real time (a loaded machine, a sanitizer build) lets
// simulated time fall behind the wall clock; past this the pacing lets the
// difference go, so that outside input, stamped at its arrival, never waits
// for a simulated time the board reaches only much later.
constexpr std::int64_t kMostBehindNs = 20'000'000;
// Frames the front panel's state document lists.
constexpr std::size_t kFramesShown = 50;

std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    std::string p = path;
    while (p.rfind("./", 0) == 0) p.erase(0, 2);
    return std::string(cwd) + "/" + p;
}

// A program that sits beside this runner (valvenode-ctl), by absolute path; "" when there is none.
std::string beside_me(const char *name)
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    const std::string p = dir + name;
    return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
}

std::string host_for_clients(const std::string &bind)
{
    return (bind == "0.0.0.0" || bind == "::" || bind.empty()) ? "127.0.0.1" : bind;
}

} // namespace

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
    wall_start_ns_ = wall_ns();
    lag_seen_ns_ = lag_base_wall_ns_ = wall_start_ns_;
    next_status_ns_ = wall_start_ns_;
    speed_ = opts_.is_realtime() ? 1.0 : 0.0;
    sim::UsartModel &usart1 = chip().serial(1);
    if (opts_.log_frames || opts_.panel_port) {
        std::function<void(const std::string &)> print;
        if (opts_.log_frames) print = [this](const std::string &l) { print_out(l); };
        auto log = std::make_unique<FrameLog>(usart1, std::move(print));
        // The front panel's frame list: the last ones, newest last.
        log->on_frame = [this](const FrameLog::Frame &f) {
            ++(f.request ? frames_in_ : frames_out_);
            if (!opts_.panel_port) return;
            frames_.push_back({{"t", std::round(sim::to_seconds(f.first) * 1e6) / 1e6},
                               {"dir", f.request ? "rx" : "tx"},
                               {"hex", FrameLog::hex(f.bytes)},
                               {"text", f.text}});
            while (frames_.size() > kFramesShown) frames_.pop_front();
        };
        frame_log_ = log.get();
        endpoints_.push_back(std::move(log));
    }
    if (!opts_.pty_link.empty()) {
        auto pty = std::make_unique<sim::PtyEndpoint>(usart1, opts_.pty_link);
        say("USART1 on " + pty->device_path() + " (linked at " + opts_.pty_link + ")");
        pty_ = pty.get();
        endpoints_.push_back(std::move(pty));
    }
    if (opts_.tcp_port || opts_.modbus_tcp_port) {
        // Two gateways on one line take turns, as two masters on one bus must.
        if (opts_.tcp_port && opts_.modbus_tcp_port) turn_ = std::make_unique<sim::LineTurn>();
        sim::GatewayOptions g;
        g.address = opts_.bind_addr;
        g.idle_timeout = opts_.idle_timeout;
        g.response_timeout = opts_.response_timeout;
        g.turn = turn_.get();
        if (opts_.tcp_port) {
            g.port = *opts_.tcp_port;
            auto tcp = std::make_unique<sim::TcpEndpoint>(usart1, g);
            say("USART1 as Modbus RTU over TCP (RTU frames with CRC, no MBAP header) on " + opts_.bind_addr + ":" +
                std::to_string(tcp->port()));
            endpoints_.push_back(std::move(tcp));
        }
        if (opts_.modbus_tcp_port) {
            g.port = *opts_.modbus_tcp_port;
            auto gw = std::make_unique<sim::ModbusTcpGateway>(usart1, g);
            say("USART1 behind a Modbus TCP gateway on " + opts_.bind_addr + ":" + std::to_string(gw->port()) +
                " (unit id 3 or 255)");
            endpoints_.push_back(std::move(gw));
        }
    }
    for (auto &e : endpoints_) {
        if (e.get() == frame_log_) continue;
        e->log = [this](const std::string &line) { say(line); };
        e->arrival_clock = [this] { return arrival_time(); };
        if (frame_log_) e->on_line_input = [this](std::uint8_t v, std::uint32_t err) { frame_log_->line_input(v, err); };
    }
    if (opts_.status) print_status(false);
}

void Node::hold_time(bool hold)
{
    const std::int64_t now = wall_ns();
    if (hold) {
        held_since_ns_ = now;
        return;
    }
    if (held_since_ns_ < 0) return;
    // The wall clock spent stopped never happened on the board: pacing takes
    // up from the stopped instant, and input that waited meanwhile arrives
    // there (not where a lag from before the stop would put it).
    wall_start_ns_ = now - static_cast<std::int64_t>(sim::to_ns(board().now()));
    held_since_ns_ = -1;
}

sim::Time Node::arrival_time() const
{
    // As fast as it goes (or paused), input arrives at the present.
    if (!paced() || paused_) return board_->core().now();
    const std::int64_t ns = paced_sim_ns(wall_ns());
    return ns > 0 ? static_cast<sim::Time>(ns) * sim::kNs : 0;
}

// Every heartbeat, whatever the core is doing.
void Node::on_heartbeat()
{
    if (interrupted()) finish(0);
    if (vcd_) vcd_->advance(); // what the board's time has made final goes to the file
    check_ready();
    if (paced()) {
        pace(board().now(), false);
    } else {
        if (!endpoints_.empty() || desk_) service_endpoints(0);
        if (opts_.status && wall_ns() >= next_status_ns_) print_status(false);
    }
    heartbeat_->at(board().now() + (paced() ? kRealtimeHeartbeat : sim::kMs));
}

void Node::on_sleep(sim::Time next)
{
    if (interrupted()) finish(0);
    if (paced()) pace(next, true);
    else service_endpoints(0);
}

// Keeps simulated time from running ahead of the wall clock. While the core
// sleeps, waits for the next event or for outside input, whichever comes
// first; outside input is stamped at the simulated time of its arrival, so
// an event earlier than the one the core sleeps for may appear.
void Node::pace(sim::Time next, bool sleeping)
{
    for (;;) {
        const std::int64_t now_wall = wall_ns();
        if (opts_.status && now_wall >= next_status_ns_) print_status(false);
        if (!paced()) { // the panel asked for as fast as it goes
            service_endpoints(0);
            return;
        }
        // In simulated time: N x real time runs N simulated seconds a second.
        const std::int64_t behind =
            paced_sim_ns(now_wall) - static_cast<std::int64_t>(sim::to_ns(board().now()));
        if (behind > kMostBehindNs)
            wall_start_ns_ += static_cast<std::int64_t>(static_cast<double>(behind - kMostBehindNs) / speed_);
        const sim::Time target = sleeping ? next : board().now();
        const std::int64_t sim_ns = target == sim::kNever ? INT64_MAX : static_cast<std::int64_t>(sim::to_ns(target));
        const std::int64_t ahead = sim_ns - paced_sim_ns(now_wall);
        if (ahead <= 0) {
            service_endpoints(0);
            return;
        }
        const sim::Time first = board().events().next_time();
        const double wall_ahead = static_cast<double>(ahead) / speed_;
        service_endpoints(wall_ahead > 1e8 ? 100'000'000 : static_cast<std::int64_t>(wall_ahead));
        if (interrupted()) finish(0);
        if (sleeping && board().events().next_time() < first) return;
    }
}

void Node::service_endpoints(std::int64_t timeout_ns)
{
    std::vector<pollfd> fds;
    for (auto &e : endpoints_)
        for (const pollfd &p : e->poll_set()) fds.push_back(p);
    if (desk_) fds.push_back(pollfd{desk_->wake_fd(), POLLIN, 0}); // an action wakes the wait
    int ready = 0;
    if (fds.empty()) {
        if (timeout_ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(timeout_ns));
    } else {
        const timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000), static_cast<long>(timeout_ns % 1'000'000'000)};
        ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    }
    const std::int64_t now = wall_ns();
    if (ready > 0 || now >= next_service_ns_) {
        next_service_ns_ = now + kServiceEveryNs;
        for (auto &e : endpoints_) e->service();
    }
    attend_panel();
}

void Node::check_ready()
{
    if (ready_) return;
    sim::UsartModel &usart1 = chip().serial(1);
    if (!usart1.listening()) return;
    ready_ = true;
    if (!opts_.has_endpoint() && !opts_.status && !panel_) return;
    const std::string line = usart1.line_format().text();
    char when[32];
    std::snprintf(when, sizeof when, "%.3f", sim::to_seconds(board().now()));
    const std::string address = std::to_string(modbus::node::kAddress), baud = std::to_string(modbus::node::kBaud);
    say("ready: Modbus slave " + address + " listens on USART1 at " + line + " (after " + when +
        " s of simulated time)" + (panel_ ? "; front panel on " + panel_->url() : std::string()));
    const std::string ctl = beside_me("valvenode-ctl");
    if (!opts_.pty_link.empty()) {
        const std::string tty = absolute(opts_.pty_link);
        say("  mbpoll -m rtu -a " + address + " -b " + baud + " -P none -t 3 -r 1 -c 5 -1 " + tty);
        say("  /usr/bin/python3 -c \"from pymodbus.client import ModbusSerialClient as C; c=C(port='" + tty +
            "', baudrate=" + baud + "); c.connect(); print(c.read_input_registers(0, 5, slave=" + address +
            ").registers)\"");
        if (!ctl.empty()) say("  " + ctl + " -p " + tty + " get temperature 1..5");
    }
    const std::string host = host_for_clients(opts_.bind_addr);
    if (opts_.modbus_tcp_port) {
        const std::string port = std::to_string(*opts_.modbus_tcp_port);
        say("  mbpoll -m tcp -a " + address + " -p " + port + " -t 3 -r 1 -c 5 -1 " + host);
        if (!ctl.empty()) say("  " + ctl + " --tcp " + host + ":" + port + " get temperature 1..5");
    }
    if (opts_.tcp_port && !ctl.empty())
        say("  " + ctl + " --rtu-tcp " + host + ":" + std::to_string(*opts_.tcp_port) + " get temperature 1..5");
    if (panel_ && !ctl.empty()) {
        const std::string where = host_for_clients(panel_->address()) + ":" + std::to_string(panel_->port());
        say("  " + ctl + " plant --panel " + where + (panel_->token().empty() ? "" : " --token " + panel_->token()) +
            " temperature 0 23.5");
    }
}

std::string Node::status_text() const
{
    const SlavePortFigures port = firmware_.slave_port();
    const DataImage data = firmware_.data();
    char buf[256];
    char fc[12] = "-";
    if (port.last_function) std::snprintf(fc, sizeof fc, "%02X", port.last_function);
    std::snprintf(buf, sizeof buf, "t=%.1f s  served %u  exceptions %u  CRC errors %u  overruns %u  last fc %s  sensors %u",
                  sim::to_seconds(board_->core().now()), unsigned(port.served), unsigned(port.exceptions),
                  unsigned(port.crc_errors), unsigned(port.overruns), fc, data.sensor_count());
    std::string s = buf;
    if (data.point("clock-year")) { // an image that keeps a calendar
        const auto cal = data.calendar();
        s += "  " + (cal ? cal->text() : std::string("calendar -"));
    }
    std::uint64_t dropped = 0;
    std::string attached;
    for (const auto &e : endpoints_) {
        dropped += e->bytes_dropped();
        const std::string d = e->describe();
        if (!d.empty()) attached += (attached.empty() ? "" : ", ") + d;
    }
    if (pty_ && pty_->damaged_characters()) s += "  line errors " + std::to_string(pty_->damaged_characters());
    if (opts_.has_endpoint()) s += "  dropped " + std::to_string(dropped) + " B";
    s += attached.empty() ? "  | nothing attached" : "  | " + attached;
    return s;
}

std::int64_t Node::lag_ns(std::int64_t wall) const
{
    const auto sim_ns = static_cast<std::int64_t>(sim::to_ns(board_->core().now()));
    return static_cast<std::int64_t>(static_cast<double>(wall - lag_base_wall_ns_) * speed_) -
           (sim_ns - lag_base_sim_ns_);
}

std::string Node::lag_text()
{
    if (!paced() || paused_) return {};
    const std::int64_t wall = wall_ns();
    const auto sim_ns = static_cast<std::int64_t>(sim::to_ns(board().now()));
    const std::int64_t lag = lag_ns(wall);
    // The pace since the last status line: simulated time per wall time.
    const std::int64_t wall_step = wall - lag_seen_ns_, sim_step = sim_ns - lag_seen_sim_ns_;
    lag_seen_ns_ = wall;
    lag_seen_sim_ns_ = sim_ns;
    if (lag < kShowLagNs) return {};
    char buf[96];
    std::snprintf(buf, sizeof buf, "  behind real time by %.1f s", static_cast<double>(lag) / 1e9);
    std::string s = buf;
    if (wall_step > 0 && sim_step < wall_step - wall_step / 20) {
        std::snprintf(buf, sizeof buf, " (now %.2fx)", static_cast<double>(sim_step) / static_cast<double>(wall_step));
        s += buf;
    }
    return s;
}

void Node::print_status(bool final_line)
{
    next_status_ns_ = wall_ns() + kStatusEveryNs;
    const std::string lag = lag_text();
    std::string line = "[" + opts_.program + "] " + status_text();
    // Before what is attached: the terminal's width cuts the line's end.
    const auto bar = line.find("  | ");
    line.insert(bar == std::string::npos ? line.size() : bar, lag);
    if (::isatty(2)) {
        // One terminal row, rewritten in place.
        winsize ws{};
        if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && line.size() >= ws.ws_col)
            line.resize(ws.ws_col - 1u);
        std::fprintf(stderr, "\r\033[K%s%s", line.c_str(), final_line ? "\n" : "");
        status_showing_ = !final_line;
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
}

void Node::say(const std::string &line)
{
    if (status_showing_) std::fputs("\r\033[K", stderr);
    status_showing_ = false;
    std::fprintf(stderr, "%s: %s\n", opts_.program.c_str(), line.c_str());
    std::fflush(stderr);
}

void Node::print_out(const std::string &line)
{
    if (status_showing_ && ::isatty(1)) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        status_showing_ = false;
    }
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void Node::report_outside(nlohmann::json &r) const
{
    const SlavePortFigures port = firmware_.slave_port();
    r["slave_port"] = {{"ready", ready_},
                       {"requests_served", port.served},
                       {"exceptions", port.exceptions},
                       {"crc_errors", port.crc_errors},
                       {"overruns", port.overruns},
                       {"last_function", port.last_function}};
    nlohmann::json eps = nlohmann::json::array();
    std::uint64_t dropped = 0;
    for (const auto &e : endpoints_) {
        if (e.get() == frame_log_ || e.get() == queue_) continue;
        nlohmann::json j;
        e->report(j);
        dropped += e->bytes_dropped();
        eps.push_back(j);
    }
    r["endpoints"] = eps;
    r["bytes_dropped"] = dropped;
}

} // namespace vn::runner
