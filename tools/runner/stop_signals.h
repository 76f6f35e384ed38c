// The runner's stop signals: SIGINT, SIGTERM and SIGHUP end the run as
// --until does (the state and outputs written, the pty link removed).
#pragma once

namespace vn::runner {

// Installs the handlers and unblocks the three signals: one that came while
// they were blocked (by whoever started the runner) is taken now. The
// runners' executables call it before their static objects are made, and
// run_main() again first, so that no moment of the start-up is left to the
// signals' default action, which would end the run without saving.
void catch_stop_signals();

// One of them came.
bool stop_requested();

} // namespace vn::runner
