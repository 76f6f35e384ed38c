// CSV of chosen points at a fixed interval, for a count of samples or until
// Ctrl-C. Columns: time (local, ISO 8601 with milliseconds), elapsed_s, then
// one column per item ("temperature_1", "relay-on_1", "relay5v"). A sample
// that fails after the first keeps its row with empty cells and says why on
// stderr, so a long log survives a moment of line trouble; a connection that
// breaks is made again (Session) and the gap is marked by comment lines
// ("# connection lost: ...", "# reconnected after ...") that CSV readers and
// gnuplot skip.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include "tools/ctl/commands.h"
#include "tools/ctl/errors.h"
#include "tools/ctl/session.h"

namespace vn::ctl {

namespace {

std::string iso_now(std::chrono::system_clock::time_point t)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    const auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03lld", buf, static_cast<long long>(ms));
    return out;
}

std::vector<std::string> default_points(Node &node)
{
    const unsigned count = node.link().read_input(regmap::find("sensor-count")[0]->address, 1)[0];
    if (count == 0)
        throw CtlError{exit_usage,
                       "the node has found no sensors; name the points to log (valid names: " + valid_names() + ")"};
    const std::string all = "1.." + std::to_string(std::min(count, 32u));
    // Setpoints and hysteresis values too, so that a plot of the log shows each sensor's band.
    const std::string relays = "1.." + std::to_string(std::min(count, 16u));
    return {"temperature", all, "setpoint", all, "hysteresis", all, "relay-on", relays, "relay-off", relays};
}

} // namespace

int cmd_log(Node &node, const LogOptions &o)
{
    const std::vector<Selection> points = parse_points(o.points.empty() ? default_points(node) : o.points);
    check_image(node, points);
    std::ofstream file;
    if (!o.output.empty()) {
        file.open(o.output, std::ios::trunc);
        if (!file) throw CtlError{exit_failure, "cannot write " + o.output};
    }
    std::ostream &out = o.output.empty() ? std::cout : file;
    install_interrupt_handler();

    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    bool header = false;
    unsigned taken = 0;
    Session session(node, o.give_up);
    size_t columns = 0;
    for (const Selection &s : points)
        columns += s.items.size();
    while (!interrupted() && (o.count == 0 || taken < o.count)) {
        const auto wall = std::chrono::system_clock::now();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<Item> items;
        std::string error;
        if (!header) {
            Session::first([&] { items = read_points(node, points); }); // is the node there at all?
        } else {
            session.run([&] { items = read_points(node, points); }, error);
        }
        if (!header) {
            out << "time,elapsed_s";
            for (const Item &i : items)
                out << "," << i.column;
            out << "\n";
            header = true;
        }
        for (const std::string &note : session.take_notes()) {
            out << "# " << iso_now(wall) << " " << note << "\n";
            std::cerr << "valvenode-ctl: " << note << "\n";
        }
        char el[32];
        std::snprintf(el, sizeof el, "%.3f", elapsed);
        out << iso_now(wall) << "," << el;
        if (error.empty()) {
            for (const Item &i : items)
                out << "," << i.value;
        } else {
            std::cerr << "valvenode-ctl: sample " << taken + 1 << " lost: " << error << "\n";
            for (size_t c = 0; c < columns; ++c)
                out << ",";
        }
        out << "\n" << std::flush;
        ++taken;
        // A fixed schedule: a slow sample does not shift the ones after it.
        next += o.interval;
        while (next < std::chrono::steady_clock::now())
            next += o.interval;
        while (!interrupted() && std::chrono::steady_clock::now() < next && (o.count == 0 || taken < o.count))
            std::this_thread::sleep_for(milliseconds(20));
    }
    return exit_ok;
}

} // namespace vn::ctl
