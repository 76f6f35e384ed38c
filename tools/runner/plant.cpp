/*
 * Turns panel requests into checked actions and carries them to the simulation, and carries its
 * state document back. parse_action() is a pure check of path and body that touches no shared
 * state. On the desk, a server thread calls post(), which queues the action, signals the wake
 * descriptor and waits; the simulation calls take(), applies what it got, then calls taken() to
 * release the waiting posts. In the other direction publish() replaces the document and raises its
 * version, which state() and wait_state() read. One mutex guards all of this, and one condition
 * variable serves both kinds of waiter, each checking its own condition again on waking.
 */
#include "tools/runner/plant.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace vn::runner {

// Both the check in parse_action() and the list in its error text come from here, so a name added
// here is accepted at once and reaches the simulation in the action's `fault`.
const std::vector<std::string> &sensor_fault_names()
{
    static const std::vector<std::string> names{"none", "crc", "endless_conversion", "hold_low"};
    return names;
}

const std::vector<std::string> &line_fault_names()
{
    static const std::vector<std::string> names{"noise", "lost_bytes"};
    return names;
}

namespace {

std::string joined(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

// A JSON string that is one of `names`.
bool one_of(const nlohmann::json &v, const std::vector<std::string> &names)
{
    return v.is_string() && std::find(names.begin(), names.end(), v.get<std::string>()) != names.end();
}

// Empty parts are kept: "sensors/2/plug" gives three parts, "reset/" gives "reset" and "", which
// then matches no action. An empty path gives one empty part, so the result is never empty.
std::vector<std::string> split(const std::string &path)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) return parts;
        at = slash + 1;
    }
}

// A body's keys: exactly those named (each required), nothing else.
struct Body {
    // After a read() that returned true this holds exactly the asked keys, so looking one up with
    // [] finds it. The types of the values are still unchecked.
    nlohmann::json j;
    std::string error;

    bool read(const std::string &text, const std::vector<const char *> &keys)
    {
        // A blank body counts as {}, so reset, pause and resume can be posted with none; an action
        // with keys then reports the first one missing. The unsigned char matters, as isspace() is
        // undefined for negative values.
        const bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
        if (blank) {
            j = nlohmann::json::object();
        } else {
            // The false turns off exceptions: bad JSON comes back as a discarded value instead of
            // a throw.
            j = nlohmann::json::parse(text, nullptr, false);
            if (j.is_discarded()) return fail("the body is not JSON");
            if (!j.is_object()) return fail("the body must be a JSON object");
        }
        for (auto it = j.begin(); it != j.end(); ++it)
            if (std::none_of(keys.begin(), keys.end(), [&](const char *k) { return it.key() == k; }))
                return fail(keys.empty() ? "takes no body keys, got '" + it.key() + "'"
                                         : "unknown key '" + it.key() + "'");
        for (const char *k : keys)
            if (!j.contains(k)) return fail(std::string("missing key '") + k + "'");
        return true;
    }
    // Returns false so that read() can note the reason and leave in one statement.
    bool fail(std::string why)
    {
        error = std::move(why);
        return false;
    }
};

} // namespace

// The path is judged before the body, which lets a caller probe a path with any body. A wrong path
// sets `status` to 404, a wrong body 400. On success `status` still holds 400, so the returned
// optional is what tells success.
std::optional<PlantAction> parse_action(const std::string &path, const std::string &body, std::size_t sensors,
                                        std::string &error, int &status)
{
    using K = PlantAction::Kind;
    PlantAction a;
    Body b;
    status = 400;
    auto bad = [&](const std::string &why) -> std::optional<PlantAction> {
        error = why;
        return std::nullopt;
    };
    const std::vector<std::string> p = split(path);
    if (p.size() == 3 && p[0] == "sensors") {
        const std::string &e = p[1];
        // Four digits at most keep strtol() far from overflow, and demanding digits refuses the
        // signs and spaces it would accept: "-1" becomes entry -1 and fails below, "007" is entry
        // 7.
        const bool digits = !e.empty() && e.size() <= 4 &&
                            std::all_of(e.begin(), e.end(), [](unsigned char c) { return std::isdigit(c); });
        const long entry = digits ? std::strtol(e.c_str(), nullptr, 10) : -1;
        if (p[2] != "temperature" && p[2] != "plug" && p[2] != "fault") {
            status = 404;
            return bad("unknown sensor action '" + p[2] + "' (known: temperature, plug, fault)");
        }
        // The test for a negative comes first, since the cast would turn -1 into a huge index.
        // With 3 sensors, entries 0 to 2 pass.
        if (entry < 0 || static_cast<std::size_t>(entry) >= sensors) {
            status = 404;
            return bad("no sensor entry '" + e + "' (the board has " + std::to_string(sensors) + ": entries 0.." +
                       (sensors ? std::to_string(sensors - 1) : std::string("none")) + ")");
        }
        a.entry = static_cast<int>(entry);
        if (p[2] == "temperature") {
            if (!b.read(body, {"celsius"})) return bad(b.error);
            const nlohmann::json &c = b.j["celsius"];
            if (!c.is_number()) return bad("celsius must be a number");
            const double v = c.get<double>();
            // Both limits are allowed: 125 passes and 125.1 is refused.
            if (!std::isfinite(v) || v < -55.0 || v > 125.0)
                return bad("celsius " + c.dump() + " is outside -55..125");
            a.kind = K::Temperature;
            a.value = v;
        } else if (p[2] == "plug") {
            if (!b.read(body, {"plugged"})) return bad(b.error);
            if (!b.j["plugged"].is_boolean()) return bad("plugged must be true or false");
            a.kind = K::Plug;
            a.flag = b.j["plugged"].get<bool>();
        } else {
            if (!b.read(body, {"kind"})) return bad(b.error);
            const nlohmann::json &k = b.j["kind"];
            if (!one_of(k, sensor_fault_names()))
                return bad("kind " + k.dump() + " is not a sensor fault (known: " + joined(sensor_fault_names()) + ")");
            a.kind = K::SensorFault;
            a.fault = k.get<std::string>();
        }
        return a;
    }
    if (p.size() == 2 && p[0] == "line" && p[1] == "fault") {
        if (!b.read(body, {"kind", "count"})) return bad(b.error);
        const nlohmann::json &k = b.j["kind"], &n = b.j["count"];
        if (!one_of(k, line_fault_names()))
            return bad("kind " + k.dump() + " is not a line fault (known: " + joined(line_fault_names()) + ")");
        // The type is tested first because get() throws on a string. 5.0 is refused too, being a
        // float in JSON terms. The range is checked as long long, before the cast to unsigned
        // could turn -1 into a large count.
        if (!n.is_number_integer() || n.get<long long>() < 1 || n.get<long long>() > kMostLineFaultChars)
            return bad("count " + n.dump() + " is not a whole number from 1 to " + std::to_string(kMostLineFaultChars));
        a.kind = K::LineFault;
        a.fault = k.get<std::string>();
        a.count = static_cast<unsigned>(n.get<long long>());
        return a;
    }
    if (p.size() == 1) {
        const std::string &w = p[0];
        if (w == "reset" || w == "pause" || w == "resume") {
            // An empty key list means that a body such as {"x":1} is refused, not ignored.
            if (!b.read(body, {})) return bad(b.error);
            a.kind = w == "reset" ? K::Reset : w == "pause" ? K::Pause : K::Resume;
            return a;
        }
        if (w == "power") {
            if (!b.read(body, {"battery"})) return bad(b.error);
            if (!b.j["battery"].is_boolean()) return bad("battery must be true or false");
            a.kind = K::Power;
            a.flag = b.j["battery"].get<bool>();
            return a;
        }
        if (w == "speed") {
            if (!b.read(body, {"factor"})) return bad(b.error);
            const nlohmann::json &f = b.j["factor"];
            // The order matters again: get<double>() runs only once the value is known to be a
            // number. 0 is allowed and means no speed limit, as the message says.
            if (!f.is_number() || !std::isfinite(f.get<double>()) || f.get<double>() < 0 ||
                f.get<double>() > kMostSpeed)
                return bad("factor " + f.dump() + " is not a number from 0 (as fast as it goes) to " +
                           std::to_string(static_cast<int>(kMostSpeed)));
            a.kind = K::Speed;
            a.value = f.get<double>();
            return a;
        }
    }
    // Reached by an unknown word and by a known one at the wrong depth, such as power/on.
    status = 404;
    return bad("no action /api/" + path);
}

// ---------------------------------------------------------------- the desk

PlantDesk::PlantDesk() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The descriptor is negative if eventfd() failed. The desk works without it, since take() goes by
// the queue; only the wake-up is lost.
PlantDesk::~PlantDesk()
{
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// True means the simulation has applied the action, false that the wait ran out or the desk closed
// first. In that case the action is not withdrawn from the queue.
bool PlantDesk::post(const PlantAction &a, int wait_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(a);
    // The action's ticket: if five were posted before, this is 6, and the wait ends when taken()
    // has moved applied_ to 6 or beyond.
    const std::uint64_t mine = ++posted_;
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        // The descriptor does not block, so the lock is never held up here. A write can be refused
        // only when the counter is full, and then the descriptor is readable anyway.
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    // Waiting releases the mutex, without which take() could never get at the queue. The second
    // look at applied_ tells an applied action from a closed desk, as both end the wait.
    return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                             [&] { return applied_ >= mine || closed_; }) &&
           applied_ >= mine;
}

std::vector<PlantAction> PlantDesk::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The wake descriptor is set with each post, under this lock: with
    // nothing queued there is nothing to drain either (the simulation asks
    // between its events, so this is kept to a look at the queue).
    if (queue_.empty()) return {};
    if (wake_fd_ >= 0) {
        std::uint64_t n;
        // One read sets the counter back to zero however many posts were added, matching the
        // queue, which is emptied whole.
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &n, sizeof n);
    }
    std::vector<PlantAction> out;
    out.swap(queue_);
    // Counts what has left the queue, not yet what was applied. With tickets 1 and 2 taken this is
    // 2; a post arriving meanwhile gets 3 and waits for the next round.
    taken_ += out.size();
    return out;
}

// To be called after the whole batch from take() has been applied: it releases every post in that
// batch at once. Called earlier, it would report actions as done that are not.
void PlantDesk::taken()
{
    std::lock_guard<std::mutex> lock(mutex_);
    applied_ = taken_;
    changed_.notify_all();
}

// Only the newest document is kept, so a slow reader skips versions. Text and version change under
// one lock and so stay a pair.
void PlantDesk::publish(std::string document)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = std::move(document);
    ++version_;
    changed_.notify_all();
}

// Returns a copy, and `version` is read under the same lock, so it belongs to exactly this text
// even if publish() runs right after.
std::string PlantDesk::state(std::uint64_t *version) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (version) *version = version_;
    return state_;
}

// False means only that the desk is closed. True covers both a newer version and a timeout, so the
// caller has to compare versions itself.
bool PlantDesk::wait_state(std::uint64_t seen, int wait_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return version_ > seen || closed_; });
    return !closed_;
}

// Closing is lasting: waiters in post() and wait_state() wake now, and later calls return without
// waiting.
void PlantDesk::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

} // namespace vn::runner
