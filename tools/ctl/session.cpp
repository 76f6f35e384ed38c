// Reconnection with back-off for log and watch.
#include "tools/ctl/session.h"

#include <cstdio>

#include "tools/ctl/errors.h"
#include "tools/modbus/duration.h"

namespace vn::ctl {

namespace {

// Each call of run is one sample: it skips the step while a broken connection waits out its
// back-off, or else runs it and turns a CtlError into a lost sample. Two states go side by side:
// down_ covers a broken connection and governs the back-off, while failing_ starts at any lost
// sample and is what the give-up limit counts from. Notes pile up in notes_ until take_notes
// empties it. first stands apart: it is static and touches none of this state.
constexpr std::chrono::milliseconds kFirstBackoff{500}, kMaxBackoff{8000};

// Failures that mean the connection itself is gone (rather than a node that
// did not answer in time, or refused a request).
bool connection_gone(const CtlError &e) { return e.status == exit_failure; }

std::string seconds(Session::Clock::duration d)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
    return buf;
}

} // namespace

bool Session::run(const std::function<void()> &step, std::string &error)
{
    // The back-off counts from the start of the call, so a try that blocks for 3 s has already
    // used up a 0.5 s wait.
    const Clock::time_point now = Clock::now();
    bool ok = false;
    if (down_ && now < next_try_) {
        error = "no connection to " + node_.where() + " (next try in " +
                seconds(next_try_ - now) + ")";
    } else {
        // A link that was up gets one fresh try at once when it breaks under this step.
        const int tries = node_.linked() ? 2 : 1;
        for (int t = 0; t < tries && !ok; ++t) {
            try {
                step();
                ok = true;
            } catch (const CtlError &e) {
                error = e.message;
                if (!connection_gone(e)) break;
                node_.drop_link();
                // The second try can fail as well; the guard keeps it from adding another note or
                // resetting the back-off.
                if (!down_) {
                    down_ = true;
                    down_since_ = now;
                    lost_ = 0;
                    backoff_ = kFirstBackoff;
                    notes_.push_back("connection lost: " + e.message);
                }
            }
        }
        if (!ok && down_) {
            next_try_ = now + backoff_;
            // While the tries keep failing, the waits are 0.5, 1, 2, 4 and then 8 s each.
            backoff_ = std::min(backoff_ * 2, kMaxBackoff);
        }
    }
    if (ok) {
        if (down_) {
            notes_.push_back("reconnected after " + seconds(now - down_since_) + " (" + std::to_string(lost_) +
                             (lost_ == 1 ? " sample" : " samples") + " lost)");
            down_ = false;
        }
        failing_ = false;
        return true;
    }
    if (down_) ++lost_;
    if (!failing_) {
        failing_ = true;
        failing_since_ = now;
    }
    if (give_up_ && now - failing_since_ >= *give_up_)
        throw CtlError{exit_failure, "gave up after " + modbus::duration_text(*give_up_) + " without " +
                                         node_.where() + ": " + error};
    return false;
}

void Session::first(const std::function<void()> &step)
{
    for (int t = 0;; ++t) {
        try {
            step();
            return;
        } catch (const CtlError &e) {
            // t counts from 0, so the third timeout is passed on to the caller.
            if (e.status != exit_timeout || t == 2) throw;
        }
    }
}

std::vector<std::string> Session::take_notes()
{
    std::vector<std::string> out;
    out.swap(notes_);
    return out;
}

} // namespace vn::ctl
