// valvenode-ctl plant ...: the simulated plant of a runner started with
// --panel, through the front panel's HTTP API (docs/integrating.md): a
// sensor's temperature, plugging, sensor and line faults, reset, power
// cycle, pause, resume, speed, and the state document. Not Modbus: a real
// node has no such controls, so this talks to the runner, not to the node.
#pragma once

#include <string>
#include <vector>

namespace vn::ctl {

struct PanelOptions {
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::string token; // for a panel bound to anything but loopback
    int timeout_ms = 5000;
};

// Reads "HOST:PORT" (or "[v6]:PORT"); throws CtlError (usage) otherwise.
PanelOptions parse_panel_address(const std::string &text);

// One action by its words: {"temperature", "2", "23.5"}, {"unplug", "0"},
// {"fault", "1", "crc"}, {"line-fault", "noise", "3"}, {"reset"},
// {"power"} or {"power", "--no-battery"} (given as words by main),
// {"pause"}, {"resume"}, {"speed", "4"}, {"state"}. Prints one line of
// what was done (the state document for state); returns the exit status.
// Throws CtlError with a one-line message.
int cmd_plant(const PanelOptions &panel, const std::vector<std::string> &words);

} // namespace vn::ctl
