// valvenode-ctl: read and write a valvenode's points by name, set its clock,
// read its diagnostics and identification, watch it live, log it to CSV and
// plot such a log. Point names and addresses come from the register table.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <memory>
#include <optional>

#include "tools/ctl/commands.h"
#include "tools/ctl/errors.h"
#include "tools/ctl/link.h"
#include "tools/ctl/plant.h"
#include "tools/modbus/node.h"

#ifndef VN_CTL_VERSION
// The build may define both macros; these values apply when it does not.
#define VN_CTL_VERSION "0.0.0"
#endif
#ifndef VN_CTL_REVISION
#define VN_CTL_REVISION ""
#endif

using namespace vn::ctl;

namespace {

// Shown below the help. It repeats the statuses of enum Exit in words, so a change to one has to
// be made in the other.
const char *const kFooter = R"(Exit status: 0 done; 1 port, connection or reply unusable; 2 bad command line;
3 no such point (the valid names are listed); 4 a value the point does not take;
5 the node did not answer; 6 the node answered with an exception; 7 the node
did not carry a command out (refused it, or not within --wait).
The register map is docs/register-map.md; `valvenode-ctl points` lists the names.)";

// Splits at the last colon, so an IPv6 address in brackets keeps its own: "[::1]:1502" gives host
// "::1" and service "1502". The name in option serves the error messages only. Throws exit_usage
// when either part is missing.
void split_host_port(const std::string &option, const std::string &text, LinkOptions &o)
{
    const size_t colon = text.rfind(':');
    // The search result is compared with npos first; only then is colon a position that can be
    // calculated with.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw CtlError{exit_usage, option + ": '" + text + "' is not HOST:PORT"};
    o.host = text.substr(0, colon);
    o.service = text.substr(colon + 1);
    // The resolver takes an IPv6 address without brackets. The length test leaves "[]" as it is
    // rather than turn it into an empty host.
    if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
        o.host = o.host.substr(1, o.host.size() - 2);
    // A number only: the resolver would take 99999 modulo 65536 (34463) without a word.
    if (!parse_whole(o.service, 1, 65535))
        throw CtlError{exit_usage, option + ": the port is a number from 1 to 65535, not '" + o.service + "'"};
}

// Every option that takes a value refuses an empty one: `-p ''` is a slip,
// never a request for the default.
void refuse_empty_values(const CLI::App &app)
{
    for (const CLI::Option *opt : app.get_options()) {
        // A type size of 0 marks a flag, which has no value to check, and a count of 0 an option
        // that was not given, whose default stays.
        if (opt->get_type_size() == 0 || opt->count() == 0) continue;
        for (const std::string &v : opt->results())
            if (v.empty()) throw CtlError{exit_usage, opt->get_name() + ": give a value (it is empty)"};
    }
    // After parsing, get_subcommands returns the subcommands that were used, so this follows the
    // command line down, for example from clock to set. Called before the parse, it would find
    // none.
    for (const CLI::App *sub : app.get_subcommands()) refuse_empty_values(*sub);
}

std::string version_text()
{
    // Copied into a string so that the test for an empty revision and the joining below work
    // whatever the macro holds.
    const std::string rev = VN_CTL_REVISION;
    return std::string("valvenode-ctl ") + VN_CTL_VERSION + (rev.empty() ? "" : " (source " + rev + ")") +
           "; the node: Modbus RTU address " + std::to_string(vn::modbus::node::kAddress) + ", " +
           vn::modbus::node::kLineText;
}

// Translates the option's word into the letter that modbus_new_rtu expects. The words are matched
// exactly, so "Even" is refused.
char parity_letter(const std::string &p)
{
    if (p == "none") return 'N';
    if (p == "even") return 'E';
    if (p == "odd") return 'O';
    throw CtlError{exit_usage, "parity is none, even or odd, not '" + p + "'"};
}

// --settle may be 0 (the default): nothing more to wait.
milliseconds parse_settle(const std::string &text)
{
    // parse_duration refuses a bare number, 0 included, so the default is recognised here before
    // it gets there.
    return text == "0" ? milliseconds(0) : parse_duration_ms(text);
}

} // namespace

// Declares the options, parses, then runs the one chosen subcommand. points, plant and plot are
// handled first, before the connection options are evaluated, so they work without a node; the
// other commands share one Node. Each command's return value becomes the exit status.
int main(int argc, char **argv)
{
    // Writing to a connection that the other side has closed then fails with EPIPE, which is
    // reported as an error with its exit status; by default the signal would end the program
    // without a message.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Reads and writes a valvenode over Modbus: points by name, clock, diagnostics, identification,\n"
                 "live watch, CSV log and plots.",
                 "valvenode-ctl"};
    app.footer(kFooter);
    // Exactly one subcommand must be given; without it the parse fails and the program ends with
    // exit_usage.
    app.require_subcommand(1);
    // Lets the general options stand after the subcommand too, as in "get -a 5 temperature".
    // Subcommands inherit this setting when they are added, so it has to come before them.
    app.fallthrough();
    app.set_version_flag("--version", version_text(), "print the version and exit");

    // The parser writes through references to these variables, so they must live until parsing is
    // over. Their initial values are the defaults that the help shows.
    LinkOptions link;
    // Durations, parity and image stay text here and are converted after the parse, so their
    // errors take the CtlError path with the messages of this program. wait serves set, apply,
    // clock set and clock sync, of which one at most runs.
    std::string rtu_tcp, tcp, parity = "none", timeout = "1s", image = "auto", wait = "5s";
    app.add_option("-p,--port", link.port, "serial port of the node")
        ->envname("VALVENODE_PORT")
        ->capture_default_str()
        ->type_name("DEVICE");
    auto *rtu_opt = app.add_option("--rtu-tcp", rtu_tcp, "RTU frames over a TCP socket")->type_name("HOST:PORT");
    auto *tcp_opt = app.add_option("--tcp", tcp, "Modbus TCP (unit id = --address)")->type_name("HOST:PORT");
    rtu_opt->excludes(tcp_opt); // either one wins over --port (which may come from the environment)
    app.add_option("-b,--baud", link.baud, "baud rate")
        ->capture_default_str()
        ->check(CLI::Range(300u, 4000000u))
        ->type_name("BAUD");
    app.add_option("--parity", parity, "none, even or odd")->capture_default_str()->type_name("PARITY");
    app.add_option("--stop-bits", link.stop_bits, "1 or 2")
        ->capture_default_str()
        ->check(CLI::Range(1u, 2u))
        ->type_name("1|2");
    // Address 0 is the Modbus broadcast, which no node answers, and those above 247 are reserved,
    // so both would end in a time-out.
    app.add_option("-a,--address", link.address, "Modbus address of the node")
        ->capture_default_str()
        ->check(CLI::Range(1u, 247u))
        ->type_name("ADDRESS");
    app.add_option("-t,--timeout", timeout, "how long to wait for each answer (500us, 200ms, 1s…)")
        ->capture_default_str()
        ->type_name("DURATION");
    app.add_option("--image", image, "the node's image: auto, valvenode or valvenode_lite")
        ->capture_default_str()
        ->type_name("IMAGE");

    // Shared by get, set and log, as a single run has just one of them. For log it may stay empty,
    // and cmd_log then chooses the points itself.
    std::vector<std::string> args;
    auto *points = app.add_subcommand("points", "list the point names, their addresses and meanings");
    auto *get = app.add_subcommand("get", "read points: get temperature 1..5 rom 3 relay5v holding:209");
    get->add_option("point", args, "NAME [INDEXES] ... or TABLE:ADDR[..LAST]")->required()->type_name("POINT");
    auto *set = app.add_subcommand("set", "write a point: set setpoint 3 24, set relay5v on, set holding:150 7");
    set->add_option("point", args, "NAME [INDEXES] VALUE")->required()->type_name("POINT");
    bool set_apply = false;
    set->add_flag("--apply", set_apply, "then make the node take setpoints and hysteresis values over (as apply)");
    auto *apply = app.add_subcommand("apply", "make the node take setpoints and hysteresis values over");
    auto *rescan =
        app.add_subcommand("rescan", "search the sensor bus again (resets setpoints to 20, hysteresis to 1)");
    std::string settle = "0";
    rescan->add_option("--settle", settle, "time to wait more once the search is over and its results are in")
        ->capture_default_str()
        ->type_name("DURATION");
    // Kept apart from wait because its default is longer: 15 s against 5 s for each step.
    std::string rescan_wait = "15s";
    rescan->add_option("--wait", rescan_wait, "how long the node may take for each step")
        ->capture_default_str()
        ->type_name("DURATION");
    // Stays without a value when no state is given, which lets cmd_relay5v tell showing from
    // switching.
    std::optional<std::string> relay_state;
    auto *relay = app.add_subcommand("relay5v", "show or switch the 5 V relay output: relay5v on|off");
    relay->add_option("state", relay_state, "on or off")->type_name("on|off");
    apply->add_option("--wait", wait, "how long the node may take")->capture_default_str()->type_name("DURATION");

    auto *clock = app.add_subcommand("clock", "the node's calendar: show, set, sync");
    // None or one: a plain "clock" is allowed and shows the time, as the dispatch below arranges.
    clock->require_subcommand(0, 1);
    auto *clock_show = clock->add_subcommand("show", "show the node's clock");
    std::string when;
    auto *clock_set = clock->add_subcommand("set", "set the clock: clock set \"2026-12-17 10:00:00\"");
    clock_set->add_option("time", when, "the time to set")->required()->type_name("\"YYYY-MM-DD HH:MM:SS\"");
    bool utc = false;
    auto *clock_sync = clock->add_subcommand("sync", "set the node's clock from the host's");
    clock_sync->add_flag("--utc", utc, "use UTC rather than the host's local time");
    // All three options write to the same variable as the one of apply, so the default of 5s is
    // given in one place.
    for (CLI::App *c : {clock_set, clock_sync, set})
        c->add_option("--wait", wait, "how long the node may take")->capture_default_str()->type_name("DURATION");

    bool clear = false;
    auto *diag = app.add_subcommand("diag", "diagnostics counters (function 08)");
    diag->add_flag("--clear", clear, "clear the counters and the diagnostic register first");
    auto *ident = app.add_subcommand("ident", "device identification (function 43/14)");

    WatchOptions watch_o;
    // Shared by watch and log, as is give_up below; the values are copied into the options of
    // whichever command runs.
    std::string interval = "1s";
    auto *watch = app.add_subcommand("watch", "live table of sensors, setpoints and relay bits (Ctrl-C ends)");
    // Has no default shown in the help: left empty, it means that the command keeps trying.
    std::string give_up;
    watch->add_option("-i,--interval", interval, "refresh interval")->capture_default_str()->type_name("DURATION");
    watch->add_option("-n,--count", watch_o.count, "refreshes, then stop (0: until Ctrl-C)")->type_name("COUNT");
    watch->add_option("--give-up-after", give_up,
                      "exit (status 1) once the node has been unreachable this long (default: keep trying)")
        ->type_name("DURATION");

    LogOptions log_o;
    auto *log =
        app.add_subcommand("log", "CSV of points at an interval: log -i 1s -n 60 temperature 1..4 relay-on 1..4");
    log->add_option("-i,--interval", interval, "sampling interval")->capture_default_str()->type_name("DURATION");
    log->add_option("-n,--count", log_o.count, "samples, then stop (0: until Ctrl-C)")->type_name("COUNT");
    log->add_option("-o,--output", log_o.output, "CSV file (default: standard output)")->type_name("FILE");
    log->add_option("--give-up-after", give_up,
                    "exit (status 1) once the node has been unreachable this long (default: keep trying)")
        ->type_name("DURATION");
    log->add_option("point", args, "points as for get (default: temperatures, setpoints, hysteresis and relay bits of the found sensors)")
        ->type_name("POINT");

    // png stays empty unless -o is given; its name is then derived from csv after the parse.
    std::string csv, png, title;
    auto *plot = app.add_subcommand("plot", "PNG of a CSV from log: temperatures and bits over time (gnuplot)");
    plot->add_option("csv", csv, "the CSV of valvenode-ctl log")->required()->type_name("CSV");
    plot->add_option("-o,--output", png, "PNG file (default: the CSV's name with .png)")->type_name("FILE");
    plot->add_option("--title", title, "title of the picture (default: the log and its time span)")->type_name("TITLE");

    std::string panel_address = "127.0.0.1:8080", panel_token;
    std::vector<std::string> plant_words;
    bool no_battery = false;
    auto *plant = app.add_subcommand(
        "plant", "the simulated plant of a runner with --panel: temperature, plug, unplug, fault, line-fault,\n"
                 "reset, power [--no-battery], pause, resume, speed, state (docs/integrating.md)");
    plant->add_option("--panel", panel_address, "the runner's front panel")
        ->envname("VALVENODE_PANEL")
        ->capture_default_str()
        ->type_name("HOST:PORT");
    plant->add_option("--token", panel_token, "the panel's token (its ready line gives it; off loopback only)")
        ->envname("VALVENODE_PANEL_TOKEN")
        ->type_name("TOKEN");
    plant->add_flag("--no-battery", no_battery, "power: cut the backup battery too (the calendar is lost)");
    plant->add_option("action", plant_words, "temperature ENTRY CELSIUS | plug ENTRY | unplug ENTRY | fault ENTRY KIND |\n"
                                             "line-fault noise|lost_bytes COUNT | reset | power | pause | resume |\n"
                                             "speed FACTOR | state   (ENTRY: the board file's sensor, from 0)")
        ->required()
        ->type_name("ACTION");

    // The help and version requests are thrown as exceptions derived from ParseError, so their
    // handlers must stand before the general one, which would otherwise print them as errors.
    // app.exit prints the text they ask for and returns the status.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Printed here and not by app.exit, so that a bad command line gives the same kind of
        // message as other failures and exit_usage instead of the parser's own codes.
        std::cerr << "valvenode-ctl: " << e.what() << "\n";
        return exit_usage;
    }

    try {
        // Must come first: further down an empty string in rtu_tcp, tcp, png or give_up means that
        // the option was not given, so an empty value typed by the user would silently pass for
        // the default.
        refuse_empty_values(app);
        if (points->parsed()) return cmd_points();
        if (plant->parsed()) {
            PanelOptions p = parse_panel_address(panel_address);
            p.token = panel_token;
            if (no_battery) {
                // The emptiness test guards the look at the first word. Any other action with the
                // flag is refused rather than run with the flag ignored.
                if (plant_words.empty() || plant_words[0] != "power")
                    throw CtlError{exit_usage, "plant: --no-battery goes with power"};
                // Passed on as one more word, so that cmd_plant gets the whole action in a single
                // list.
                plant_words.push_back("--no-battery");
            }
            return cmd_plant(p, plant_words);
        }
        if (plot->parsed()) {
            // "run.csv" becomes "run.png", while "run.txt" becomes "run.txt.png". The length must
            // exceed 4, so a file named just ".csv" keeps its name and gives ".csv.png".
            if (png.empty())
                png = (csv.size() > 4 && csv.substr(csv.size() - 4) == ".csv" ? csv.substr(0, csv.size() - 4) : csv) +
                      ".png";
            return cmd_plot(csv, png, title);
        }

        // At most one of the two is set, since the options exclude each other. With neither, kind
        // stays serial and link.port is used.
        if (!rtu_tcp.empty()) {
            link.kind = LinkOptions::Kind::rtu_tcp;
            split_host_port("--rtu-tcp", rtu_tcp, link);
        } else if (!tcp.empty()) {
            link.kind = LinkOptions::Kind::tcp;
            split_host_port("--tcp", tcp, link);
        }
        link.parity = parity_letter(parity);
        link.timeout = parse_duration(timeout);
        // wait and interval are converted for every command that talks to a node, even one that
        // does not use them; their defaults are valid durations, so this fails only on a value the
        // user gave.
        const milliseconds wait_ms = parse_duration_ms(wait);
        const milliseconds interval_ms = parse_duration_ms(interval);
        std::optional<milliseconds> give_up_ms;
        // Converted only when given, because parse_duration does not take an empty text. An
        // optional without a value tells watch and log to go on without limit.
        if (!give_up.empty()) give_up_ms = parse_duration_ms(give_up);
        // Stays 0 for auto; the two named images set their own value, and any other word is
        // refused.
        unsigned image_hint = 0;
        if (image == "valvenode")
            image_hint = vn::regmap::Images::full;
        else if (image == "valvenode_lite")
            image_hint = vn::regmap::Images::lite;
        else if (image != "auto")
            throw CtlError{exit_usage, "--image is auto, valvenode or valvenode_lite"};

        // Made after the checks above, so a bad connection option ends with exit_usage before
        // there is a Node.
        Node node(link, image_hint);
        if (get->parsed()) return cmd_get(node, args);
        if (set->parsed()) return cmd_set(node, args, set_apply, wait_ms);
        if (apply->parsed()) return cmd_apply(node, wait_ms);
        // These two durations belong to rescan alone and are converted only when it runs.
        if (rescan->parsed()) return cmd_rescan(node, parse_duration_ms(rescan_wait), parse_settle(settle));
        if (relay->parsed()) return cmd_relay5v(node, relay_state);
        if (clock_set->parsed()) return cmd_clock_set(node, when, wait_ms);
        if (clock_sync->parsed()) return cmd_clock_sync(node, utc, wait_ms);
        // Must follow the tests for set and sync: clock counts as parsed for its subcommands too,
        // so placed earlier this line would show the time instead of setting it.
        if (clock->parsed() || clock_show->parsed()) return cmd_clock_show(node);
        if (diag->parsed()) return cmd_diag(node, clear);
        if (ident->parsed()) return cmd_ident(node);
        if (watch->parsed()) {
            watch_o.interval = interval_ms;
            watch_o.give_up = give_up_ms;
            return cmd_watch(node, watch_o);
        }
        if (log->parsed()) {
            // The count and the output file were written straight into log_o by the parser; what
            // needed converting or is shared with other commands is filled in here.
            log_o.interval = interval_ms;
            log_o.give_up = give_up_ms;
            log_o.points = args;
            return cmd_log(node, log_o);
        }
        // Ends the chain of tests for a subcommand that none of them handles, so one added above
        // without a branch here exits with a usage status.
        return exit_usage;
    } catch (const CtlError &e) {
        // Failures thrown as CtlError by the checks above or by a command end here, as one line on
        // stderr, so that stdout carries nothing but results.
        std::cerr << "valvenode-ctl: " << e.message << "\n";
        return e.status;
    }
}
