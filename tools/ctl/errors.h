// Exit statuses of valvenode-ctl and the one error type that carries them.
// Every failure ends the program with one line on stderr and its status.
#pragma once

#include <string>

namespace vn::ctl {

enum Exit : int {
    exit_ok = 0,
    exit_failure = 1,       // port or connection unusable, malformed reply, gnuplot missing…
    exit_usage = 2,         // bad option or command line
    exit_unknown_point = 3, // no such point name or index (the valid ones are listed)
    exit_bad_value = 4,     // a value that the point does not accept
    exit_timeout = 5,       // the node did not answer
    exit_exception = 6,     // the node answered with a Modbus exception
    exit_not_done = 7,      // the node answered but did not carry a command out (refused, or not within the wait)
};

struct CtlError {
    int status;
    std::string message;
    unsigned exception = 0; // the Modbus exception code, for exit_exception
};

} // namespace vn::ctl
