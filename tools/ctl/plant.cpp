/*
 * Turns the words of one command into a single HTTP request to the front panel, and the answer
 * into printed text or a CtlError. request_of checks the words and fills a Request with path, JSON
 * body and closing message without touching the network. cmd_plant then sends it and prints that
 * message only once the panel has answered without an error status. The state action bypasses
 * Request: it is a GET whose JSON answer is printed. Bad words end in exit_usage, while failures
 * after sending get their exit code from the transport error or the HTTP status.
 */
#include "tools/ctl/plant.h"

#include <cmath>
#include <cstdlib>
#include <httplib.h>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/ctl/errors.h"

namespace vn::ctl {

namespace {

// Takes plain digits only, so a sign, a space or an empty string is refused while "007" gives 7.
// The caller must ignore out when the result is false: it may already hold a number outside
// lo..hi.
bool whole_number(const std::string &s, long lo, long hi, long &out)
{
    // Nine digits at most keep strtol from overflowing even where long has 32 bits, so its errno
    // needs no check.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    out = std::strtol(s.c_str(), nullptr, 10);
    return out >= lo && out <= hi;
}

bool number(const std::string &s, double &out)
{
    if (s.empty()) return false;
    char *end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The end pointer must have reached the terminator, which refuses "23.5C"; isfinite refuses
    // "nan", "inf" and overflows such as "1e999", which JSON could not carry as numbers.
    return end && *end == '\0' && std::isfinite(out);
}

[[noreturn]] void usage(const std::string &why) { throw CtlError{exit_usage, "plant " + why}; }

// n counts the action word too: "temperature 0 23.5" needs 3. Called before w[1] or w[2] is read,
// it is what keeps those indexes in range.
void need(const std::vector<std::string> &w, std::size_t n, const std::string &form)
{
    if (w.size() != n) usage("takes " + form);
}

long entry_of(const std::string &text)
{
    long e = 0;
    if (!whole_number(text, 0, 63, e))
        usage("'" + text + "' is not a sensor entry (the board file's, from 0; `plant state` lists them)");
    return e;
}

// The closing message is composed before anything is sent, so it may be shown only after the panel
// has accepted the request.
struct Request {
    std::string path; // below /api/
    nlohmann::json body = nlohmann::json::object();
    std::string done; // what to say once done
};

// Has no branch for state, which would end in the usage error at the bottom; cmd_plant must handle
// that word first.
Request request_of(const std::vector<std::string> &w)
{
    if (w.empty()) usage("needs an action: temperature, plug, unplug, fault, line-fault, reset, power, pause, resume, speed, state");
    const std::string &a = w[0];
    Request r;
    if (a == "temperature") {
        need(w, 3, "ENTRY CELSIUS: plant temperature 0 23.5");
        double c = 0;
        if (!number(w[2], c)) usage("temperature: '" + w[2] + "' is not a number of degrees Celsius");
        const long e = entry_of(w[1]);
        r.path = "sensors/" + std::to_string(e) + "/temperature";
        r.body = {{"celsius", c}};
        // Repeats the degrees as typed, since std::to_string would turn 23.5 into 23.500000.
        r.done = "sensor entry " + std::to_string(e) + " held at " + w[2] + " °C";
    } else if (a == "plug" || a == "unplug") {
        need(w, 2, "ENTRY: plant " + a + " 1");
        const long e = entry_of(w[1]);
        r.path = "sensors/" + std::to_string(e) + "/plug";
        r.body = {{"plugged", a == "plug"}};
        r.done = "sensor entry " + std::to_string(e) + (a == "plug" ? " plugged in" : " unplugged");
    } else if (a == "fault") {
        need(w, 3, "ENTRY KIND: plant fault 1 crc (crc, endless_conversion, hold_low or none)");
        const long e = entry_of(w[1]);
        r.path = "sensors/" + std::to_string(e) + "/fault";
        // The kind goes out unchecked, so the panel decides which ones exist; a refusal comes back
        // through the status handling in cmd_plant.
        r.body = {{"kind", w[2]}};
        r.done = w[2] == "none" ? "sensor entry " + std::to_string(e) + ": faults ended"
                                : "sensor entry " + std::to_string(e) + ": fault " + w[2] + " from now on";
    } else if (a == "line-fault") {
        need(w, 3, "KIND COUNT: plant line-fault noise 3 (noise or lost_bytes; the next COUNT characters received)");
        long n = 0;
        if (!whole_number(w[2], 1, 100000, n)) usage("line-fault: COUNT is a whole number from 1 to 100000, not '" + w[2] + "'");
        r.path = "line/fault";
        r.body = {{"kind", w[1]}, {"count", n}};
        r.done = "the next " + std::to_string(n) + " characters to the node: " + w[1];
    } else if (a == "reset") {
        need(w, 1, "no arguments");
        // The body keeps its default, so the POST carries an empty JSON object, as it does for
        // pause and resume.
        r.path = "reset";
        r.done = "reset: the firmware starts again";
    } else if (a == "power") {
        const bool lose = w.size() == 2 && w[1] == "--no-battery";
        // Any second word other than --no-battery is an error, so a mistyped option can't pass as
        // an ordinary power cycle that keeps the battery.
        if (w.size() > 2 || (w.size() == 2 && !lose)) usage("power takes only --no-battery");
        r.path = "power";
        r.body = {{"battery", !lose}};
        r.done = lose ? "power cycled without the backup battery: calendar and backup registers lost"
                      : "power cycled; the backup battery kept the calendar";
    } else if (a == "pause" || a == "resume") {
        need(w, 1, "no arguments");
        r.path = a;
        r.done = a == "pause" ? "paused: simulated time stands still" : "running again";
    } else if (a == "speed") {
        need(w, 2, "FACTOR: plant speed 4 (times real time; 0: as fast as it goes)");
        double f = 0;
        if (!number(w[1], f) || f < 0) usage("speed: '" + w[1] + "' is not a factor of 0 or more");
        r.path = "speed";
        r.body = {{"factor", f}};
        r.done = f == 0 ? "running as fast as it goes" : "running at " + w[1] + " x real time";
    } else {
        usage("has no action '" + a + "' (temperature, plug, unplug, fault, line-fault, reset, power, pause, resume, speed, state)");
    }
    return r;
}

// The server's one-line reason, or the status.
std::string reason(const httplib::Result &res)
{
    // Parsing without exceptions yields a discarded value for a body that is not JSON; is_object
    // is then false and the status is reported instead.
    const auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
    return "HTTP status " + std::to_string(res->status);
}

} // namespace

PanelOptions parse_panel_address(const std::string &text)
{
    PanelOptions o;
    // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:8080" gives host
    // "[::1]" and port 8080, and the brackets come off below.
    const std::size_t colon = text.rfind(':');
    long port = 0;
    if (colon == std::string::npos || colon == 0 || !whole_number(text.substr(colon + 1), 1, 65535, port))
        throw CtlError{exit_usage, "--panel: '" + text + "' is not HOST:PORT (the runner's --panel port)"};
    o.host = text.substr(0, colon);
    if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
    // Written back from the number, so "08080" becomes "8080".
    o.port = std::to_string(port);
    return o;
}

int cmd_plant(const PanelOptions &panel, const std::vector<std::string> &words)
{
    // With no words at all this is false, and request_of reports the missing action.
    const bool state = !words.empty() && words[0] == "state";
    if (state && words.size() != 1) usage("state takes no arguments");
    Request r;
    // Runs before the client exists, so a faulty command line sends nothing.
    if (!state) r = request_of(words);

    httplib::Client client(panel.host, std::stoi(panel.port));
    client.set_connection_timeout(std::chrono::milliseconds(panel.timeout_ms));
    client.set_read_timeout(std::chrono::milliseconds(panel.timeout_ms));
    httplib::Headers headers;
    if (!panel.token.empty()) headers.emplace("Authorization", "Bearer " + panel.token);
    const std::string where = panel.host + ":" + panel.port;
    const httplib::Result res = state ? client.Get("/api/state", headers)
                                      : client.Post(("/api/" + r.path).c_str(), headers, r.body.dump(), "application/json");
    // Without an HTTP response there is no status to read, so this test must come before every use
    // of res->.
    if (!res)
        throw CtlError{exit_failure, "cannot reach the front panel at " + where + ": " +
                                         (res.error() == httplib::Error::Connection ? std::string("nothing answers there")
                                                                                    : httplib::to_string(res.error())) +
                                         " (is the runner started with --panel " + panel.port + "?)"};
    if (res->status == 401)
        throw CtlError{exit_failure, "the panel at " + where + " refused: " + reason(res) +
                                         " (give the token of its ready line with --token)"};
    if (res->status == 404) throw CtlError{exit_unknown_point, reason(res)};
    // The statuses with an exit code of their own, 401 and 404, have to be tested before this
    // catch-all.
    if (res->status >= 400) throw CtlError{exit_bad_value, reason(res)};
    if (state) {
        const auto j = nlohmann::json::parse(res->body, nullptr, false);
        if (j.is_discarded()) throw CtlError{exit_failure, "the panel at " + where + " sent a state that is not JSON"};
        std::cout << j.dump(2) << "\n";
        return exit_ok;
    }
    // Status 202 means accepted but not yet carried out, hence the added note.
    std::cout << r.done << (res->status == 202 ? " (asked; the simulation takes it shortly)" : "") << "\n";
    return exit_ok;
}

} // namespace vn::ctl
