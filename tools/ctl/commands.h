// The commands of valvenode-ctl. Each returns the exit status or throws
// CtlError; each prints its result on stdout.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/ctl/points.h"

namespace vn::ctl {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// "500us", "200ms", "1s", "1.5s", "2min" (tools/modbus/duration.h); a bare
// number or 0 is refused. Throws exit_usage.
microseconds parse_duration(const std::string &text);
// The same in whole milliseconds (rounded up), for waits and intervals.
inline milliseconds parse_duration_ms(const std::string &text)
{
    return std::chrono::ceil<milliseconds>(parse_duration(text));
}

int cmd_points();
int cmd_get(Node &node, const std::vector<std::string> &args);
// `apply`: then make the node take setpoints and hysteresis values over (waiting up to `wait`).
int cmd_set(Node &node, const std::vector<std::string> &args, bool apply, milliseconds wait);
int cmd_apply(Node &node, milliseconds wait);
// Waits until the search is over and its count and ROM rows are in the
// node's registers (each step within `wait`), then `settle` more.
int cmd_rescan(Node &node, milliseconds wait, milliseconds settle);
int cmd_relay5v(Node &node, const std::optional<std::string> &state);

int cmd_clock_show(Node &node);
int cmd_clock_set(Node &node, const std::string &text, milliseconds wait);
int cmd_clock_sync(Node &node, bool utc, milliseconds wait);

int cmd_diag(Node &node, bool clear);
int cmd_ident(Node &node);

// log and watch outlive a restart of the node or a dropped connection:
// the link is made again (at once, then with back-off), the gap is marked,
// and they end with status 1 only when the node has been unreachable for
// `give_up` (when given).
struct WatchOptions {
    milliseconds interval{1000};
    unsigned count = 0; // refreshes; 0: until Ctrl-C
    std::optional<milliseconds> give_up;
};
int cmd_watch(Node &node, const WatchOptions &options);

struct LogOptions {
    milliseconds interval{1000};
    unsigned count = 0;              // samples; 0: until Ctrl-C
    std::string output;              // empty: stdout
    std::vector<std::string> points; // empty: temperatures and relay bits of the found sensors
    std::optional<milliseconds> give_up;
};
int cmd_log(Node &node, const LogOptions &options);

int cmd_plot(const std::string &csv, const std::string &png, const std::string &title);

// Set by SIGINT; long-running commands end their current step and stop.
bool interrupted();
void install_interrupt_handler();

} // namespace vn::ctl
