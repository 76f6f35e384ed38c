// A long-running command's hold on the node (log, watch): a connection that
// breaks — the runner restarted, the gateway's idle time-out, a serial link
// made anew — is made again, once at once and then with back-off (0.5 s
// doubling to 8 s between tries), and the gap is told as notes. Only when
// told to give up, after the node has been unreachable that long, does it
// end the command (status 1).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/ctl/points.h"

namespace vn::ctl {

class Session {
public:
    using Clock = std::chrono::steady_clock;

    Session(Node &node, std::optional<std::chrono::milliseconds> give_up) : node_(node), give_up_(give_up) {}

    // Runs `step` against the node. True when it went through; false with
    // `error` set when this sample is lost (the node did not answer, the
    // connection is down and not yet made again). Throws CtlError when told
    // to give up and the node has been unreachable that long.
    bool run(const std::function<void()> &step, std::string &error);

    // The first step of a command: whether the node is there at all. A
    // step that gets no answer is tried twice more (a request lost on the
    // line to another master's, say); any other failure throws at once.
    static void first(const std::function<void()> &step);

    // What happened to the connection since the last call: "connection
    // lost: ...", "reconnected after 3.2 s (4 samples lost)".
    std::vector<std::string> take_notes();

private:
    Node &node_;
    std::optional<std::chrono::milliseconds> give_up_;
    bool down_ = false;                 // the connection broke and is not made again yet
    Clock::time_point down_since_{};
    Clock::time_point failing_since_{}; // the first of the failures in a row
    bool failing_ = false;
    unsigned lost_ = 0;                 // samples lost while down
    std::chrono::milliseconds backoff_{500};
    Clock::time_point next_try_{};
    std::vector<std::string> notes_;
};

} // namespace vn::ctl
