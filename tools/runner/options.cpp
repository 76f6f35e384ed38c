/*
 * Turns the command line, and the TOML board file it may name, into one RunOptions for the rest of
 * the runner. Option texts are first collected by CLI11, then converted and checked against each
 * other here, and only then are the defaults that depend on several options worked out, such as
 * real time and the status line. The board file is read last, and --sensors, --no-crystal and
 * --firmware then adjust its result. A mistake surfaces as a UsageError whose message names the
 * option or file; --help and --version print and end the process instead of returning.
 */
#include "tools/runner/options.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <toml++/toml.h>

#include "sim/devices/ds18b20_toml.h"
#include "tools/modbus/duration.h"
#include "tools/modbus/node.h"

#ifndef VN_VERSION
#define VN_VERSION "0.0.0"
#endif
#ifndef VN_SOURCE_REVISION
#define VN_SOURCE_REVISION ""
#endif

namespace vn::runner {

namespace {

// Messages are one line: control characters of a library's text become spaces.
std::string one_line(std::string s)
{
    // The cast matters where char is signed: the bytes of a UTF-8 character would be negative, so
    // below 0x20, and turn into spaces.
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// False for an empty text, so callers need no check of their own before strtol. The lambda takes
// unsigned char because isdigit is undefined for negative values.
bool all_digits(const std::string &text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Takes 1 to 5 digits and throws for anything else. Port 0 is refused here; --panel and --gdb,
// which allow it, look for "0" before they call this.
std::uint16_t parse_port(const std::string &option, const std::string &text)
{
    // Digits only: strtol would take " 80", "+80" and cut "70000" nowhere.
    const long port = all_digits(text) && text.size() <= 5 ? std::strtol(text.c_str(), nullptr, 10) : 0;
    // Texts of the wrong form were turned into 0 above and fail here together with real range
    // errors: "70000" passes as five digits and is stopped by the upper limit.
    if (port < 1 || port > 65535) throw UsageError{option + ": bad port '" + text + "' (expected 1..65535)"};
    return static_cast<std::uint16_t>(port);
}

// An input file named on the command line: it exists and is a regular file
// (a directory, a device or a FIFO is refused before anything reads it).
void check_input_file(const std::string &what, const std::string &path)
{
    // stat follows symbolic links, so a link to a regular file is accepted.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw UsageError{what + " " + path + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno))};
    if (S_ISDIR(st.st_mode)) throw UsageError{what + " " + path + ": is a directory, not a file"};
    if (!S_ISREG(st.st_mode)) throw UsageError{what + " " + path + ": not a regular file"};
}

#ifdef VALVENODE_LITE
constexpr const char *kImage = "valvenode_lite (STM32F103C6, 32 KB)";
#else
constexpr const char *kImage = "valvenode (STM32F103C8, 64 KB)";
#endif

// The limits quoted in this text (64 sensors, 1..1000 cycles, 30000..60000 Hz) are written out
// again in the checks below, so a change to one needs the other. The program name is passed in so
// that the examples can be typed as shown.
std::string footer(const std::string &program)
{
    return "Units: durations take ns, us, ms, s, min or h (1500ms, 2.5s, 10min; a bare number only as 0);\n"
           "ports are 1..65535.\n"
           "Time: real time (simulated time in step with the wall clock) when an outside endpoint is\n"
           "open or no --until is given, as fast as the host allows otherwise; --fast and --realtime\n"
           "choose. Time-outs are simulated time, the wall clock's in real time.\n"
           "\n"
           "Exit status: 0 after --until, Ctrl-C, SIGTERM or SIGHUP; 1 when an output cannot be written;\n"
           "2 for a bad option, board file or state file (one line says why); 3 when the node halts\n"
           "(one line says at what simulated time).\n"
           "\n"
           "Board file (TOML, every key optional):\n"
           "  crystal = true          the 8 MHz crystal is fitted (false: the oscillator set-up fails)\n"
           "  backup_battery = true   the backup domain keeps its content while the board is off\n"
           "  access_cycles = 12      CPU cycles charged per peripheral register access, 1..1000\n"
           "  lsi_hz = 40000          the internal low-speed oscillator (RTC clock), 30000..60000\n"
           "  [[sensor]]              a DS18B20 on the 1-Wire line (at most 64; README: rom or seed,\n"
           "                          temperature, plugged, faults); or --sensors N at default values\n"
           "\n"
           "Examples:\n"
           "  " + program + "                            real time, status line\n"
           "  " + program + " --pty /tmp/ttyVN0          USART1 on a pseudo-terminal, then:\n"
           "      mbpoll -m rtu -a 3 -b 115200 -P none -t 3 -r 1 -c 5 -1 /tmp/ttyVN0\n"
           "  " + program + " --modbus-tcp 1502          a Modbus TCP gateway on 127.0.0.1:1502, then:\n"
           "      mbpoll -m tcp -a 3 -p 1502 -t 3 -r 1 -c 5 -1 127.0.0.1\n"
           "  " + program + " --until 3s --vcd node.vcd --report report.json\n"
           "  " + program + " --sensors 30 --pty /tmp/ttyVN0   thirty thermometers on the 1-Wire line\n"
           "  " + program + " --panel 8080 --pty /tmp/ttyVN0   the front panel at http://127.0.0.1:8080/\n";
}

} // namespace

// Converts a text such as "1500ms" to simulated time by way of a count of nanoseconds, here
// 1,500,000,000. The message does not say which option was wrong; parse_command_line catches the
// error and puts the option's name in front.
sim::Time parse_duration(const std::string &text)
{
    if (text.empty()) throw UsageError{"empty duration (expected e.g. 1500ms, 3s)"};
    std::string why;
    if (const auto d = modbus::parse_duration(text, &why)) return static_cast<sim::Time>(d->count()) * sim::kNs;
    throw UsageError{"bad duration '" + text + "': " + why};
}

// Reads the file into a description that starts from the defaults, so a key left out keeps its
// default. access_cycles_given may be null; it is only ever set to true, so the caller must start
// it at false. Whatever is wrong with the file is thrown as a UsageError that names it.
BoardDescription load_board_file(const std::string &path, bool *access_cycles_given)
{
    check_input_file("board file", path);
    toml::table tbl;
    try {
        tbl = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        const auto &src = e.source();
        // A line of 0 means the parser has no position to give, since real lines count from 1; the
        // message then leaves the place out.
        if (!src.begin.line) throw UsageError{"board file " + path + ": " + one_line(std::string(e.description()))};
        throw UsageError{"board file " + path + ", line " + std::to_string(src.begin.line) + ", column " +
                         std::to_string(src.begin.column) + ": " + one_line(std::string(e.description()))};
    }
    BoardDescription d;
    for (auto &&entry : tbl) {
        // Named, not a structured binding: the lambdas below use the node,
        // and the fuzz build's compiler does not capture bindings.
        const toml::node &node = entry.second;
        const std::string k(entry.first.str());
        const std::string where = node.source().begin.line ? ", line " + std::to_string(node.source().begin.line) : "";
        // Throws every time, which is why integer and boolean may dereference their value after
        // calling it.
        auto fail = [&](const std::string &what) {
            throw UsageError{"board file " + path + where + ": " + k + " " + what};
        };
        auto integer = [&](std::int64_t lo, std::int64_t hi) {
            // The type is tested first because toml++'s value() also converts between types: 12.0
            // would pass as 12. Here the key must be written as an integer.
            auto v = node.is_integer() ? node.value<std::int64_t>() : std::nullopt;
            if (!v || *v < lo || *v > hi)
                fail("must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
            return *v;
        };
        auto boolean = [&]() {
            // Same strictness as for integers: a 1 in the file is not taken as true.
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
            // Records that the key was present, whatever its value. parse_command_line needs this
            // to tell a chosen 12 from an untouched default when it picks the cost for the
            // emulated core.
            if (access_cycles_given) *access_cycles_given = true;
        } else if (k == "lsi_hz") {
            d.lsi_hz = static_cast<std::uint32_t>(integer(30'000, 60'000));
        } else if (k == "sensor") {
            try {
                // The sensor parser's own errors are std::runtime_error; they are rethrown as
                // UsageError with the file's path, so that they end up as the same kind of
                // one-line message.
                d.sensors = sim::parse_ds18b20_sensors(node, "sensor");
            } catch (const std::runtime_error &e) {
                throw UsageError{"board file " + path + ": " + e.what()};
            }
        } else {
            // An unknown key is an error and not skipped, because a misspelt "cristal = false"
            // would otherwise quietly leave the crystal fitted.
            throw UsageError{"board file " + path + where + ": unknown key '" + k +
                             "' (known: crystal, backup_battery, access_cycles, lsi_hz, sensor)"};
        }
    }
    return d;
}

std::string version_text(const std::string &program)
{
    std::string rev = VN_SOURCE_REVISION;
    return program + " " + VN_VERSION + " (image " + kImage + "; Modbus RTU slave " +
           std::to_string(modbus::node::kAddress) + " at " + modbus::node::kLineText +
           (rev.empty() ? std::string(")") : "; source " + rev + ")");
}

// The steps depend on their order: parse, refuse empty values, answer --version, convert and
// cross-check, derive the defaults, then build the board. Options are tested with app.count, which
// tells "not given" apart from any value.
RunOptions parse_command_line(int argc, char **argv, const std::string &program)
{
    RunOptions o;
    o.program = program;
    CLI::App app{"Runs the valve node firmware on the simulated STM32F103 board.", program};
    app.footer(footer(program));
    // Ports, durations and counts are taken as plain text and converted further down, so that the
    // stricter rules of parse_port and parse_duration apply and the messages are the runner's own.
    std::string until, tcp, modbus_tcp, idle, response;
    bool fast = false, realtime = false, status = false, no_status = false, version = false;
    app.add_flag("--version", version, "print the version and the image, then exit");
    app.add_option("--until", until, "stop after this much simulated time (e.g. 1500ms, 3s)")->type_name("DURATION");
    auto *f = app.add_flag("--fast", fast, "run simulated time as fast as the host allows");
    // excludes makes CLI11 refuse --fast together with --realtime, so the choice further down
    // never sees both.
    app.add_flag("--realtime", realtime, "keep simulated time in step with the wall clock")->excludes(f);
    app.add_flag("--no-crystal", o.no_crystal, "board without its 8 MHz crystal");
    app.add_option("--vcd", o.vcd_file, "write pin and serial-line levels to this VCD file")->type_name("FILE");
    app.add_option("--state", o.state_file, "backup domain and flash kept in this file across runs")->type_name("FILE");
    app.add_option("--board", o.board_file, "board description (TOML, keys below)")->type_name("FILE");
    app.add_option("--report", o.report_file, "write a JSON report of the board at the end of the run")->type_name("FILE");
    app.add_option("--pty", o.pty_link, "open a pseudo-terminal on USART1 and link it at this path")->type_name("PATH");
    app.add_option("--tcp", tcp, "serve Modbus RTU frames over TCP (no MBAP header) on this port")->type_name("PORT");
    app.add_option("--modbus-tcp", modbus_tcp, "serve Modbus TCP on this port (unit id 3 or 255 reaches the node)")->type_name("PORT");
    app.add_option("--bind", o.bind_addr, "address the TCP ports listen on (default 127.0.0.1)")->type_name("ADDR");
    app.add_option("--idle-timeout", idle, "drop a TCP client silent this long (default 1h; 0: never)")->type_name("DURATION");
    app.add_option("--response-timeout", response, "the TCP gateways' wait for the node's reply (default 250ms)")->type_name("DURATION");
    auto *st = app.add_flag("--status", status, "print a status line (default when no --until is given)");
    app.add_flag("--no-status", no_status, "no status line")->excludes(st);
    app.add_flag("--log-frames", o.log_frames, "print every request and reply on stdout: time, hex, decode");
    bool no_fast_forward = false;
    app.add_flag("--no-fast-forward", no_fast_forward,
                 "run the firmware's wait loops read by read instead of settling them in one step (same results, slower)");
    std::string panel;
    app.add_option("--panel", panel, "serve the front panel and its HTTP API on this port of 127.0.0.1 (0: a free "
                                     "port; the ready line gives the address)")->type_name("PORT");
    app.add_option("--panel-bind", o.panel_bind, "address the panel listens on (default 127.0.0.1; any other asks "
                                                 "for the token printed in the ready line)")->type_name("ADDR");
    std::string sensors;
    app.add_option("--sensors", sensors, "N thermometers (0..64) at default temperatures on the 1-Wire line")->type_name("N");
    app.add_option("--firmware", o.firmware, "boot this ELF image (e.g. build/stm32/valvenode.elf) on an emulated "
                                             "Cortex-M3 core instead of the host-built firmware")->type_name("ELF");
    std::string gdb;
    bool gdb_no_wait = false;
    app.add_option("--gdb", gdb, "with --firmware: a GDB remote stub on this port (the --bind address; 0: any free "
                                 "port); the core waits for the debugger before its first instruction")
        ->type_name("PORT");
    app.add_flag("--gdb-no-wait", gdb_no_wait, "with --gdb: run at once, the debugger attaches when it comes");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        // CallForHelp derives from ParseError in CLI11, so its handler has to stand first;
        // otherwise --help would be reported as a usage error.
        std::fputs(app.help().c_str(), stdout);
        std::exit(0);
    } catch (const CLI::ParseError &e) {
        throw UsageError{one_line(e.what())};
    }
    // An option given with an empty value ("--state ''", an unset shell
    // variable) is a mistake, never the option left out.
    for (const CLI::Option *opt : app.get_options()) {
        // Flags have a type size of 0 and carry no value to check; options that were not given are
        // passed over too.
        if (opt->get_type_size() == 0 || !opt->count()) continue;
        for (const std::string &value : opt->results())
            if (value.empty()) throw UsageError{opt->get_name() + ": empty value (expected " + opt->get_type_name() + ")"};
    }
    // Comes before the conversions, so --version still answers next to a bad port or a missing
    // file, though not next to an option with an empty value.
    if (version) {
        std::puts(version_text(program).c_str());
        std::exit(0);
    }
    if (app.count("--until")) {
        try {
            o.until = parse_duration(until);
        } catch (const UsageError &e) {
            throw UsageError{"--until: " + e.message};
        }
    }
    // Leaves out untouched when the option is absent, so the default in RunOptions stands.
    auto duration = [&](const char *option, const std::string &text, sim::Time &out) {
        if (!app.count(option)) return;
        try {
            out = parse_duration(text);
        } catch (const UsageError &e) {
            throw UsageError{std::string(option) + ": " + e.message};
        }
    };
    duration("--idle-timeout", idle, o.idle_timeout);
    duration("--response-timeout", response, o.response_timeout);
    // Zero is refused only for this one: for --idle-timeout it has a meaning, never drop a client.
    if (o.response_timeout == 0) throw UsageError{"--response-timeout: must be longer than 0"};
    if (app.count("--tcp")) o.tcp_port = parse_port("--tcp", tcp);
    if (app.count("--modbus-tcp")) o.modbus_tcp_port = parse_port("--modbus-tcp", modbus_tcp);
    // Both gateways listen on the one --bind address, so equal ports would always collide.
    if (o.tcp_port && o.modbus_tcp_port && *o.tcp_port == *o.modbus_tcp_port)
        throw UsageError{"--tcp and --modbus-tcp: both on port " + std::to_string(*o.tcp_port)};
    // The address also serves the GDB stub, so --gdb is enough to justify --bind. With none of the
    // three it would have no effect, which is reported instead of ignored.
    if (app.count("--bind") && !o.tcp_port && !o.modbus_tcp_port && !app.count("--gdb"))
        throw UsageError{"--bind: says where the TCP ports listen; give --tcp or --modbus-tcp with it"};
    if (!o.firmware.empty()) check_input_file("--firmware", o.firmware);
    // Exactly "0" asks for a free port; "00" goes to parse_port and is refused.
    if (app.count("--panel")) o.panel_port = panel == "0" ? std::uint16_t(0) : parse_port("--panel", panel);
    if (app.count("--panel-bind") && !o.panel_port)
        throw UsageError{"--panel-bind: says where the panel listens; give --panel with it"};
    // Port 0 is left out since the number is not known yet. An optional that was not set compares
    // unequal to any port, so an absent --tcp or --modbus-tcp cannot match. Equal ports are
    // accepted when the two address texts differ.
    if (o.panel_port && *o.panel_port && (*o.panel_port == o.tcp_port || *o.panel_port == o.modbus_tcp_port) &&
        o.panel_bind == o.bind_addr)
        throw UsageError{"--panel: port " + std::to_string(*o.panel_port) + " is taken by --tcp or --modbus-tcp"};
    if (app.count("--gdb")) {
        if (o.firmware.empty()) throw UsageError{"--gdb: debugs the image on the emulated core; give --firmware ELF with it "
                                                 "(the host build is debugged with plain gdb)"};
        o.gdb_port = gdb == "0" ? std::uint16_t{0} : parse_port("--gdb", gdb);
    }
    if (gdb_no_wait && !o.gdb_port) throw UsageError{"--gdb-no-wait: give --gdb PORT with it"};
    o.gdb_wait = !gdb_no_wait;

    // A run without an end is for a person or an outside master: real time
    // with a status line. A run to a given time goes flat out unless
    // something outside talks to it.
    o.fast_forward = !no_fast_forward;
    // An explicit --fast or --realtime wins. Otherwise "--until 3s" alone runs flat out, while
    // "--until 3s --panel 8080" keeps to the wall clock because somebody may be watching.
    if (fast) o.realtime = false;
    else if (realtime) o.realtime = true;
    else o.realtime = o.has_endpoint() || o.panel_port.has_value() || !o.until;
    // --status shows the line even with --until; without it the line appears only in a run without
    // an end, and --no-status takes it away there.
    o.status = status || (!no_status && !o.until);

    bool access_cycles_given = false;
    if (!o.board_file.empty()) o.board = load_board_file(o.board_file, &access_cycles_given);
    if (app.count("--sensors")) {
        // The limit of three digits keeps strtol far from overflow; a text of any other form
        // becomes -1 and fails the range check with the same message.
        const long n = all_digits(sensors) && sensors.size() <= 3 ? std::strtol(sensors.c_str(), nullptr, 10) : -1;
        if (n < 0 || n > 64) throw UsageError{"--sensors: '" + sensors + "' is not a count of 0 to 64 sensors"};
        // The two sources of sensors are not merged. Even --sensors 0 is refused when the file
        // lists some, so it cannot be used to take them off the line.
        if (!o.board.sensors.empty())
            throw UsageError{"--sensors: the board file " + o.board_file + " already puts sensors on the line"};
        o.board.sensors = sim::default_ds18b20_sensors(static_cast<int>(n));
    }
    // Must follow load_board_file, which replaces the whole description. The switch only removes
    // the crystal: a file with crystal = false keeps it out without the option.
    if (o.no_crystal) o.board.crystal = false;
    // The emulated core counts its own instructions: a register access costs
    // only the bus cycles it adds, unless the board file says otherwise.
    if (!o.firmware.empty() && !access_cycles_given) o.board.access_cycles = kEmulatedAccessCycles;
    return o;
}

} // namespace vn::runner
