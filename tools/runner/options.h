// Command line and board file of the simulator runners.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/sim_board_description.h"
#include "sim/core/sim_time.h"

namespace vn::runner {

using sim::BoardDescription;

// Extra CPU cycles of a peripheral register access on the emulated core
// (the bridge to the peripheral bus), beyond the instruction's own cycles.
constexpr unsigned kEmulatedAccessCycles = 2;

struct RunOptions {
    std::string program = "valvenode-sim";
    std::optional<sim::Time> until;    // stop after this much simulated time
    std::optional<bool> realtime;      // unset: real time when an outside endpoint is open
    bool no_crystal = false;
    std::string vcd_file;
    std::string state_file;
    std::string board_file;
    std::string report_file;
    std::string pty_link;              // --pty PATH
    std::optional<std::uint16_t> tcp_port;        // RTU frames over TCP
    std::optional<std::uint16_t> modbus_tcp_port; // Modbus TCP gateway
    std::string bind_addr = "127.0.0.1";
    sim::Time idle_timeout = 3600 * sim::kSecond; // TCP clients silent this long are dropped (0: never); a
                                                  // SCADA polling once a minute or slower keeps its link
    sim::Time response_timeout = 250 * sim::kMs;  // the gateways' wait for the node's reply
    bool status = false;               // periodic status line on stderr
    bool log_frames = false;           // every request and reply on stdout
    std::string firmware;              // --firmware ELF: that image on the emulated core
    bool fast_forward = true;          // --no-fast-forward: the firmware's wait loops run step by step
    std::optional<std::uint16_t> panel_port; // --panel: the front panel's API (0: a free port)
    std::string panel_bind = "127.0.0.1";    // --panel-bind: anything but loopback asks for the token
    std::optional<std::uint16_t> gdb_port; // --gdb PORT (0: any free port, printed): a debugger on the image
    bool gdb_wait = true;                  // --gdb-no-wait: run at once, a debugger attaches later
    BoardDescription board;

    bool has_endpoint() const { return !pty_link.empty() || tcp_port.has_value() || modbus_tcp_port.has_value(); }
    bool is_realtime() const { return realtime.value_or(has_endpoint() || panel_port.has_value()); }
};

// Thrown for a bad option or board file; the message is one line.
struct UsageError {
    std::string message;
};

// "1500ms", "3s", "2.5s", "250us", "10min" (tools/modbus/duration.h). Throws UsageError.
sim::Time parse_duration(const std::string &text);

// Parses argv (exits 0 after --help and --version). Throws UsageError.
RunOptions parse_command_line(int argc, char **argv, const std::string &program);

// Reads a TOML board description. Throws UsageError naming the file and the
// problem. `access_cycles_given`, if given, tells whether the file sets them.
BoardDescription load_board_file(const std::string &path, bool *access_cycles_given = nullptr);

// The text of --version.
std::string version_text(const std::string &program);

} // namespace vn::runner
