// The commands of valvenode-ctl. Each returns the exit status or throws
// CtlError; each prints its result on stdout.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/ctl/points.h"

namespace vn::ctl {

using std::chrono::milliseconds;

// "200ms", "1s", "1.5s", "2min"; a bare number is seconds. Throws exit_usage.
milliseconds parse_duration(const std::string &text);

int cmd_points();
int cmd_get(Node &node, const std::vector<std::string> &args);
int cmd_set(Node &node, const std::vector<std::string> &args);
int cmd_apply(Node &node, milliseconds wait);
int cmd_rescan(Node &node, milliseconds wait, milliseconds settle);
int cmd_relay5v(Node &node, const std::optional<std::string> &state);

int cmd_clock_show(Node &node);
int cmd_clock_set(Node &node, const std::string &text, milliseconds wait);
int cmd_clock_sync(Node &node, bool utc, milliseconds wait);

int cmd_diag(Node &node, bool clear);
int cmd_ident(Node &node);

struct WatchOptions {
    milliseconds interval{1000};
    unsigned count = 0; // refreshes; 0: until Ctrl-C
    std::string where;  // shown in the header
};
int cmd_watch(Node &node, const WatchOptions &options);

struct LogOptions {
    milliseconds interval{1000};
    unsigned count = 0;              // samples; 0: until Ctrl-C
    std::string output;              // empty: stdout
    std::vector<std::string> points; // empty: temperatures and relay bits of the found sensors
};
int cmd_log(Node &node, const LogOptions &options);

int cmd_plot(const std::string &csv, const std::string &png, const std::string &title);

// Set by SIGINT; long-running commands end their current step and stop.
bool interrupted();
void install_interrupt_handler();

} // namespace vn::ctl
