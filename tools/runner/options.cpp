#include "options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <toml++/toml.h>

namespace vn::runner {

sim::Time parse_duration(const std::string &text)
{
    std::size_t pos = 0;
    double value = 0;
    try {
        value = std::stod(text, &pos);
    } catch (const std::exception &) {
        throw UsageError{"bad duration '" + text + "' (expected e.g. 1500ms, 3s)"};
    }
    const std::string unit = text.substr(pos);
    double scale = 0;
    if (unit == "ns") scale = double(sim::kNs);
    else if (unit == "us") scale = double(sim::kUs);
    else if (unit == "ms") scale = double(sim::kMs);
    else if (unit == "s") scale = double(sim::kSecond);
    else if (unit == "min") scale = 60.0 * double(sim::kSecond);
    else if (unit.empty() && value == 0) scale = 1;
    else throw UsageError{"bad duration '" + text + "' (units: ns, us, ms, s, min)"};
    if (!(value >= 0) || !std::isfinite(value) || value * scale > 1e19)
        throw UsageError{"bad duration '" + text + "'"};
    return static_cast<sim::Time>(std::llround(value * scale));
}

BoardDescription load_board_file(const std::string &path)
{
    // A directory opens and reads as an empty file on Linux: it would pass as a board file of defaults.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw UsageError{"board file " + path + ": is a directory"};
    toml::table tbl;
    try {
        tbl = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        const auto &src = e.source();
        throw UsageError{"board file " + path + ":" + std::to_string(src.begin.line) + ": " +
                         std::string(e.description())};
    }
    BoardDescription d;
    for (auto &&[key, node] : tbl) {
        const std::string k(key.str());
        auto fail = [&](const std::string &what) { throw UsageError{"board file " + path + ": " + k + " " + what}; };
        auto integer = [&](std::int64_t lo, std::int64_t hi) {
            auto v = node.is_integer() ? node.value<std::int64_t>() : std::nullopt;
            if (!v || *v < lo || *v > hi)
                fail("must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
            return *v;
        };
        auto boolean = [&]() {
            auto v = node.is_boolean() ? node.value<bool>() : std::nullopt;
            if (!v) fail("must be true or false");
            return *v;
        };
        if (k == "crystal") {
            d.crystal = boolean();
        } else if (k == "backup_battery") {
            d.backup_battery = boolean();
        } else if (k == "access_cycles") {
            d.access_cycles = static_cast<unsigned>(integer(1, 1000));
        } else if (k == "lsi_hz") {
            d.lsi_hz = static_cast<std::uint32_t>(integer(30'000, 60'000));
        } else {
            throw UsageError{"board file " + path + ": unknown key '" + k + "'"};
        }
    }
    return d;
}

RunOptions parse_command_line(int argc, char **argv, const std::string &program)
{
    RunOptions o;
    o.program = program;
    CLI::App app{"Runs the valve node firmware on the simulated STM32F103 board.", program};
    std::string until, tcp;
    bool fast = false, realtime = false;
    app.add_option("--until", until, "stop after this much simulated time (e.g. 1500ms, 3s)");
    auto *f = app.add_flag("--fast", fast, "run simulated time as fast as the host allows");
    app.add_flag("--realtime", realtime, "keep simulated time in step with the wall clock")->excludes(f);
    app.add_flag("--no-crystal", o.no_crystal, "board without its 8 MHz crystal");
    app.add_option("--vcd", o.vcd_file, "write pin and serial-line levels to this VCD file");
    app.add_option("--state", o.state_file, "backup domain and flash kept in this file across runs");
    app.add_option("--board", o.board_file, "board description (TOML)");
    app.add_option("--report", o.report_file, "write a JSON report of the board at the end of the run");
    app.add_option("--pty", o.pty_link, "open a pseudo-terminal on USART1 and link it at this path");
    app.add_option("--tcp", tcp, "serve Modbus RTU frames over TCP on this port (USART1)");
    app.add_option("--bind", o.bind_addr, "address the TCP endpoint listens on (default 127.0.0.1)");
    app.add_flag("--status", o.status, "print a status line (simulated time, main-loop passes)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        std::exit(0);
    } catch (const CLI::ParseError &e) {
        throw UsageError{e.what()};
    }
    if (!until.empty()) o.until = parse_duration(until);
    if (fast) o.realtime = false;
    if (realtime) o.realtime = true;
    if (!tcp.empty()) {
        char *end = nullptr;
        long port = std::strtol(tcp.c_str(), &end, 10);
        if (!end || *end || port < 1 || port > 65535) throw UsageError{"--tcp: bad port '" + tcp + "'"};
        o.tcp_port = static_cast<std::uint16_t>(port);
    }
    if (!o.board_file.empty()) o.board = load_board_file(o.board_file);
    if (o.no_crystal) o.board.crystal = false;
    return o;
}

} // namespace vn::runner
