// A PNG of a CSV written by `valvenode-ctl log`: temperatures (and any
// setpoints logged with them) over time in the upper panel, the logged bits
// (relay on/off, connection, relay5v…) as stepped lanes in the lower one.
// gnuplot draws it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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

int cmd_plot(const std::string &csv, const std::string &png, const std::string &title)
{
    std::ifstream in(csv);
    if (!in) throw CtlError{exit_failure, "cannot read " + csv + ": " + std::strerror(errno)};
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> columns = split(line);
    size_t x = 0, samples = 0;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == "elapsed_s") x = i + 1;
    if (!x) throw CtlError{exit_bad_value, csv + " has no elapsed_s column: not a log of valvenode-ctl log"};
    while (std::getline(in, line))
        if (!line.empty()) ++samples;
    if (samples == 0) throw CtlError{exit_bad_value, csv + " holds no samples"};

    std::vector<size_t> degrees, bits; // 1-based gnuplot columns
    for (size_t i = 0; i < columns.size(); ++i) {
        const regmap::Row *r = row_of(columns[i]);
        if (r && r->type == regmap::Type::bit)
            bits.push_back(i + 1);
        else if (r && (r->name == "temperature" || r->name == "setpoint"))
            degrees.push_back(i + 1);
    }
    if (degrees.empty() && bits.empty())
        throw CtlError{exit_bad_value, csv + " has no temperature or bit columns to plot"};

    std::ostringstream gp;
    gp << "set terminal pngcairo size 1200," << (degrees.empty() || bits.empty() ? 500 : 900)
       << " noenhanced font ',10'\n"
       << "set output " << quoted(png) << "\n"
       << "set datafile separator ','\n"
       << "set key outside right top\nset grid\nset xlabel 'elapsed time (s)'\n"
       << "set lmargin at screen 0.10\nset rmargin at screen 0.82\n"; // both panels share one time axis
    const std::string heading = title.empty() ? csv : title;
    if (!degrees.empty() && !bits.empty())
        gp << "set multiplot layout 2,1 title " << quoted(heading) << "\n";
    else
        gp << "set title " << quoted(heading) << "\n";
    if (!degrees.empty()) {
        gp << "set ylabel 'temperature (°C)'\nplot ";
        for (size_t k = 0; k < degrees.size(); ++k) {
            const std::string &name = columns[degrees[k] - 1];
            const bool setting = name.rfind("temperature", 0) != 0; // setpoints: dashed
            gp << (k ? ", " : "") << quoted(csv) << " skip 1 using " << x << ":" << degrees[k] << " with lines"
               << (setting ? " dt 2" : " lw 2") << " title " << quoted(label(name));
        }
        gp << "\n";
    }
    if (!bits.empty()) {
        gp << "set title ''\nset ylabel 'bits'\nset yrange [-0.5:" << bits.size() << "]\nset ytics (";
        for (size_t k = 0; k < bits.size(); ++k)
            gp << (k ? ", " : "") << quoted(label(columns[bits[k] - 1])) << " " << k;
        gp << ")\nplot ";
        for (size_t k = 0; k < bits.size(); ++k)
            gp << (k ? ", " : "") << quoted(csv) << " skip 1 using " << x << ":(column(" << bits[k] << ")*0.8+" << k
               << ") with steps lw 2 notitle";
        gp << "\n";
    }
    if (!degrees.empty() && !bits.empty()) gp << "unset multiplot\n";

    TempFile script("/tmp/valvenode-plot-XXXXXX"), err("/tmp/valvenode-plot-err-XXXXXX");
    std::ofstream(script.path) << gp.str();
    unlink(png.c_str());
    const std::string complaint = run_gnuplot(script.path, err.path);
    if (!complaint.empty()) throw CtlError{exit_failure, "gnuplot could not draw " + png + ": " + complaint};
    struct stat st {};
    if (stat(png.c_str(), &st) != 0 || st.st_size == 0)
        throw CtlError{exit_failure, "gnuplot wrote no picture to " + png};
    std::printf("%s: %zu samples, %zu °C and %zu bit columns\n", png.c_str(), samples, degrees.size(), bits.size());
    return exit_ok;
}

} // namespace vn::ctl
