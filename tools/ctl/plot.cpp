// A PNG of a CSV written by `valvenode-ctl log`: temperatures over time in
// the upper panel, each sensor's setpoint as a dashed line and, where its
// hysteresis was logged too, the band from setpoint - hysteresis to setpoint
// + hysteresis that its relay bits switch at; the logged bits (relay on/off,
// connection, relay5v…) as stepped lanes in the lower one, each lane between
// its label's grid lines. A sensor has one colour in both panels. gnuplot
// draws it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <map>
#include <fstream>
#include <sstream>

#include "tools/ctl/commands.h"
#include "tools/ctl/errors.h"

extern char **environ;

namespace vn::ctl {

namespace {

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> out;
    std::stringstream s(line);
    std::string cell;
    while (std::getline(s, cell, ','))
        out.push_back(cell);
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

// The register row a log column comes from: "temperature_3" -> temperature.
const regmap::Row *row_of(const std::string &column)
{
    const size_t us = column.rfind('_');
    if (us != std::string::npos) {
        if (auto idx = parse_whole(column.substr(us + 1), 0, 65535)) {
            const std::string name = column.substr(0, us);
            if (const regmap::Row *r = regmap::find(name, static_cast<int>(*idx))) return r;
            return nullptr;
        }
    }
    const auto rows = regmap::find(column);
    return rows.size() == 1 && rows[0]->index.empty() ? rows[0] : nullptr;
}

std::string quoted(const std::string &s) // a gnuplot single-quoted string
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::string label(const std::string &column)
{
    std::string l = column;
    const size_t us = l.rfind('_');
    if (us != std::string::npos) l[us] = ' ';
    return l;
}

struct TempFile {
    std::string path;
    explicit TempFile(const char *pattern) : path(pattern)
    {
        const int fd = mkstemp(path.data());
        if (fd < 0)
            throw CtlError{exit_failure, "cannot create a temporary file: " + std::string(std::strerror(errno))};
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

// Runs gnuplot on a script; returns its first line of complaint, empty on success.
std::string run_gnuplot(const std::string &script_path, const std::string &err_path)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_TRUNC, 0);
    const char *argv[] = {"gnuplot", script_path.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "gnuplot", &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw CtlError{exit_failure, "plot needs gnuplot, which cannot be run (" + std::string(std::strerror(rc)) +
                                         "); on Debian: apt-get install gnuplot-nox"};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::ifstream err(err_path);
    std::string line, first;
    while (std::getline(err, line))
        if (first.empty() && line.find_first_not_of(" \t^") != std::string::npos) first = line;
    return first.empty() ? "gnuplot failed" : first;
}

} // namespace

namespace {

// One colour per sensor, the same in both panels; columns of no sensor
// (relay5v, raw addresses) are drawn in grey.
const char *colour_of(int sensor)
{
    static const char *const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
                                           "#e377c2", "#17becf", "#bcbd22", "#393b79", "#637939", "#843c39"};
    return sensor > 0 ? kColours[(sensor - 1) % 12] : "#555555";
}

// The sensor a column belongs to ("relay-on_3" -> 3), 0 for none.
int sensor_of(const std::string &column)
{
    const regmap::Row *r = row_of(column);
    if (!r || r->index != "sensor") return 0;
    const size_t us = column.rfind('_');
    return static_cast<int>(parse_whole(column.substr(us + 1), 1, 64).value_or(0));
}

struct Range {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    void add(double v)
    {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    bool empty() const { return lo > hi; }
    // Padded by a tenth of the span on each side, at least `least`.
    std::string padded(double least) const
    {
        const double pad = std::max((hi - lo) / 10, least);
        char buf[64];
        std::snprintf(buf, sizeof buf, "[%.3f:%.3f]", lo - pad, hi + pad);
        return buf;
    }
};

std::optional<double> number(const std::vector<std::string> &cells, size_t column) // 1-based
{
    if (column == 0 || column > cells.size() || cells[column - 1].empty()) return std::nullopt;
    try {
        size_t used = 0;
        const double v = std::stod(cells[column - 1], &used);
        if (used == cells[column - 1].size()) return v;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

} // namespace

int cmd_plot(const std::string &csv, const std::string &png, const std::string &title)
{
    std::ifstream in(csv);
    if (!in) throw CtlError{exit_failure, "cannot read " + csv + ": " + std::strerror(errno)};
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> columns = split(line);
    size_t x = 0, samples = 0, time = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == "elapsed_s") x = i + 1;
        if (columns[i] == "time") time = i + 1;
    }
    if (!x) throw CtlError{exit_bad_value, csv + " has no elapsed_s column: not a log of valvenode-ctl log"};

    // The columns by kind; setpoint and hysteresis columns by sensor.
    std::vector<size_t> temperatures, bits; // 1-based gnuplot columns
    std::map<int, size_t> setpoint, hysteresis;
    for (size_t i = 0; i < columns.size(); ++i) {
        const regmap::Row *r = row_of(columns[i]);
        if (!r) continue;
        if (r->type == regmap::Type::bit) bits.push_back(i + 1);
        else if (r->name == "temperature") temperatures.push_back(i + 1);
        else if (r->name == "setpoint") setpoint[sensor_of(columns[i])] = i + 1;
        else if (r->name == "hysteresis") hysteresis[sensor_of(columns[i])] = i + 1;
    }
    const bool degrees = !temperatures.empty() || !setpoint.empty();
    if (!degrees && bits.empty()) throw CtlError{exit_bad_value, csv + " has no temperature or bit columns to plot"};

    // The data's ranges, bands included, for padded axes; the first and last time for the title.
    Range xr, yr;
    std::string first_time, last_time;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue; // gap notes
        ++samples;
        const std::vector<std::string> cells = split(line);
        if (auto t = number(cells, x)) xr.add(*t);
        if (time && time <= cells.size()) {
            if (first_time.empty()) first_time = cells[time - 1];
            last_time = cells[time - 1];
        }
        for (size_t c : temperatures)
            if (auto v = number(cells, c)) yr.add(*v);
        for (const auto &[sensor, c] : setpoint) {
            const auto sp = number(cells, c);
            if (!sp) continue;
            const auto h = hysteresis.count(sensor) ? number(cells, hysteresis[sensor]) : std::nullopt;
            yr.add(*sp - h.value_or(0));
            yr.add(*sp + h.value_or(0));
        }
    }
    if (samples == 0) throw CtlError{exit_bad_value, csv + " holds no samples"};

    std::ostringstream gp;
    gp << "set terminal pngcairo size 1200," << (!degrees || bits.empty() ? 500 : 900)
       << " noenhanced font ',10'\n"
       << "set output " << quoted(png) << "\n"
       << "set datafile separator ','\n"
       << "set key outside right top\nset grid\nset xlabel 'elapsed time (s)'\n"
       << "set lmargin at screen 0.10\nset rmargin at screen 0.82\n"; // both panels share one time axis
    if (!xr.empty()) gp << "set xrange " << xr.padded(0.5) << "\n";
    std::string heading = title;
    if (heading.empty()) {
        heading = "valvenode log " + csv;
        if (!first_time.empty()) heading += ", " + first_time + " to " + last_time;
    }
    if (degrees && !bits.empty())
        gp << "set multiplot layout 2,1 title " << quoted(heading) << "\n";
    else
        gp << "set title " << quoted(heading) << "\n";
    if (degrees) {
        gp << "set ylabel 'temperature (°C)'\n";
        if (!yr.empty()) gp << "set yrange " << yr.padded(0.5) << "\n";
        gp << "set style fill transparent solid 0.15 noborder\nplot ";
        bool first = true;
        const auto sep = [&] { return std::exchange(first, false) ? "" : ", "; };
        for (const auto &[sensor, c] : setpoint) {
            const char *colour = colour_of(sensor);
            if (hysteresis.count(sensor)) {
                const size_t h = hysteresis[sensor];
                gp << sep() << quoted(csv) << " skip 1 using " << x << ":($" << c << "-$" << h << "):($" << c << "+$"
                   << h << ") with filledcurves lc rgb '" << colour << "' title "
                   << quoted("setpoint " + std::to_string(sensor) + " ± hysteresis");
            }
            gp << sep() << quoted(csv) << " skip 1 using " << x << ":" << c << " with lines dt 2 lc rgb '" << colour
               << "' title " << quoted(label(columns[c - 1]));
        }
        for (size_t c : temperatures)
            gp << sep() << quoted(csv) << " skip 1 using " << x << ":" << c << " with lines lw 2 lc rgb '"
               << colour_of(sensor_of(columns[c - 1])) << "' title " << quoted(label(columns[c - 1]));
        gp << "\n";
    }
    if (!bits.empty()) {
        // Lane k holds 0 at k - 0.3 and 1 at k + 0.3, its label at k between
        // the two; grid lines at k ± 0.5 part the lanes.
        gp << "set title ''\nset ylabel 'bits'\nset yrange [-0.6:" << bits.size() - 0.4 << "]\n"
           << "set grid noytics my2tics\nset ytics (";
        for (size_t k = 0; k < bits.size(); ++k)
            gp << (k ? ", " : "") << quoted(label(columns[bits[k] - 1])) << " " << k;
        gp << ")\nset y2range [-0.6:" << bits.size() - 0.4 << "]\nset y2tics (";
        for (size_t k = 0; k <= bits.size(); ++k)
            gp << (k ? ", " : "") << "'' " << k - 0.5;
        gp << ") scale 0\nset grid y2tics\nplot ";
        for (size_t k = 0; k < bits.size(); ++k)
            gp << (k ? ", " : "") << quoted(csv) << " skip 1 using " << x << ":(column(" << bits[k] << ")*0.6+" << k
               << "-0.3) with steps lw 2 lc rgb '" << colour_of(sensor_of(columns[bits[k] - 1])) << "' notitle";
        gp << "\n";
    }
    if (degrees && !bits.empty()) gp << "unset multiplot\n";

    TempFile script("/tmp/valvenode-plot-XXXXXX"), err("/tmp/valvenode-plot-err-XXXXXX");
    std::ofstream(script.path) << gp.str();
    unlink(png.c_str());
    const std::string complaint = run_gnuplot(script.path, err.path);
    if (!complaint.empty()) throw CtlError{exit_failure, "gnuplot could not draw " + png + ": " + complaint};
    struct stat st {};
    if (stat(png.c_str(), &st) != 0 || st.st_size == 0)
        throw CtlError{exit_failure, "gnuplot wrote no picture to " + png};
    std::printf("%s: %zu samples, %zu °C and %zu bit columns\n", png.c_str(), samples,
                temperatures.size() + setpoint.size(), bits.size());
    return exit_ok;
}

} // namespace vn::ctl
