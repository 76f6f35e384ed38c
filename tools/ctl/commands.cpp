// Point access, the command coils, diagnostics and identification.
#include "tools/ctl/commands.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "tools/ctl/errors.h"
#include "tools/modbus/duration.h"

namespace vn::ctl {

namespace {

// The signal handler does nothing but store here, and sig_atomic_t is the type that makes such a
// store well defined.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_sigint(int) { g_interrupted = 1; }

constexpr milliseconds kPoll{50};

// Needs two passes, since the widest label must be known before the first line is printed. Padding
// goes after the colon: with labels of 5 and 8 characters, the shorter gets three extra spaces.
void print_items(const std::vector<Item> &items)
{
    size_t width = 0;
    for (const Item &i : items)
        width = std::max(width, i.label.size());
    for (const Item &i : items)
        std::cout << i.label << ": " << std::string(width - i.label.size(), ' ') << i.text << "\n";
}

// Polls a coil until it reads 0 again; false when the wait ran out.
bool wait_coil_clear(Node &node, unsigned addr, milliseconds wait)
{
    // The coil is read before the deadline is tested, so a wait of 0 still reads it once, and a
    // coil that clears during the last pause still counts as done. The call can therefore outlast
    // the wait by one pause and one read.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (!node.link().read_coils(addr, 1)[0]) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// The name must be in the register map, because the row found is used without a test.
unsigned coil_of(const char *name) { return regmap::find(name, 0)->address; }

// Whole seconds are shortened: 2000 becomes "2 s", while 1500 stays "1500 ms".
std::string ms_text(milliseconds m)
{
    if (m.count() % 1000 == 0) return std::to_string(m.count() / 1000) + " s";
    return std::to_string(m.count()) + " ms";
}

// One diagnostics sub-function: returns its data word.
std::uint16_t diag(Node &node, std::uint16_t sub, std::uint16_t data, const std::string &what)
{
    // Function 8 carries the sub-function and the data word high byte first, so sub-function 10
    // goes out as 00 0A.
    const std::vector<std::uint8_t> reply = node.link().transact(
        {0x08, std::uint8_t(sub >> 8), std::uint8_t(sub), std::uint8_t(data >> 8), std::uint8_t(data)},
        "diagnostics, " + what);
    // A good reply is the function code, the sub-function echoed and one data word, five bytes in
    // all. The echo ties the word to the counter that was asked for.
    if (reply.size() != 5 || (reply[1] << 8 | reply[2]) != sub)
        throw CtlError{exit_failure, "bad reply to diagnostics, " + what + ": the sub-function is not echoed"};
    return static_cast<std::uint16_t>(reply[3] << 8 | reply[4]);
}

} // namespace

// Nothing clears the flag, so this stays true from the first signal on.
bool interrupted() { return g_interrupted != 0; }

void install_interrupt_handler()
{
    // The flags stay zero, so SA_RESTART is not set and a blocking call that a signal breaks into
    // can return early instead of resuming, which gives its caller a chance to look at
    // interrupted().
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

microseconds parse_duration(const std::string &text)
{
    std::string why;
    const auto d = modbus::parse_duration(text, &why);
    if (!d) throw CtlError{exit_usage, "'" + text + "' is not a duration: " + why};
    if (d->count() == 0) throw CtlError{exit_usage, "a duration of 0 means nothing here; give e.g. 250ms or 2s"};
    // Rounding up keeps a positive duration from turning into 0, the value refused just above.
    return std::chrono::ceil<microseconds>(*d);
}

int cmd_points()
{
    for (const regmap::Row &r : regmap::rows()) {
        if (r.kind != regmap::Kind::point) continue;
        std::string addr = std::string(regmap::table_name(r.table)) + " " + std::to_string(r.address);
        // end() is one past the row's last address, hence the subtraction.
        if (r.span() > 1) addr += ".." + std::to_string(r.end() - 1);
        std::string items =
            r.index.empty() ? "" : " " + std::to_string(r.first_index) + ".." + std::to_string(r.last_index());
        std::string images = r.images == regmap::Images::both ? "" : " [valvenode only]";
        std::printf("%-18s %-8s %-19s %-10s %s%s\n", std::string(r.name).c_str(), items.c_str(), addr.c_str(),
                    regmap::access_name(r.access), std::string(r.meaning).c_str(), images.c_str());
    }
    return exit_ok;
}

int cmd_get(Node &node, const std::vector<std::string> &args)
{
    const std::vector<Selection> sel = parse_points(args);
    check_image(node, sel);
    // Readings and ROM codes exist only for the sensors the node has found.
    std::optional<unsigned> found;
    // The sensor count is fetched at most once, and not at all when no selection depends on it;
    // every selection is then judged against that same number.
    for (const Selection &s : sel)
        if (s.row && per_found_sensor(*s.row) && !found)
            found = node.link().read_input(regmap::find("sensor-count", 0)->address, 1)[0];

    // Every good value is printed, and each bad one's error: one selection
    // that fails (an exception, a sensor not found) costs only itself.
    std::vector<Item> items;
    std::vector<CtlError> errors;
    for (const Selection &s : sel) {
        // Works on a copy whose items are cut down to the sensors found. With 3 found, a request
        // for 1 to 5 reads 1, 2 and 3 and records one error each for 4 and 5.
        Selection good = s;
        if (found && s.row && per_found_sensor(*s.row)) {
            good.items.clear();
            for (int k : s.items) {
                if (k <= static_cast<int>(*found)) {
                    good.items.push_back(k);
                    continue;
                }
                errors.push_back(CtlError{exit_unknown_point,
                                          std::string(s.row->name) + " " + std::to_string(k) + ": the node has found " +
                                              std::to_string(*found) + (*found == 1 ? " sensor" : " sensors") +
                                              ", so it has no value"});
            }
            // With no item left there is nothing to ask the node for; the errors are already
            // recorded.
            if (good.items.empty()) continue;
        }
        try {
            const std::vector<Item> got = read_points(node, {good});
            items.insert(items.end(), got.begin(), got.end());
        } catch (const CtlError &e) {
            if (e.status != exit_exception) throw; // the node is not there: nothing more to read
            errors.push_back(e);
        }
    }
    print_items(items);
    for (const CtlError &e : errors) std::cerr << "valvenode-ctl: " << e.message << "\n";
    // A partly successful get still reports failure, with the status of the first error. Values go
    // to standard output and errors to standard error, so the two can be separated.
    return errors.empty() ? exit_ok : errors.front().status;
}

namespace {

// These two points have their values taken over through the apply coil. A selection may have no
// row, which is tested first.
bool needs_apply(const Selection &s)
{
    return s.row && (s.row->name == "setpoint" || s.row->name == "hysteresis");
}

// Sets the apply coil and waits until the node has taken the values over.
void apply_now(Node &node, milliseconds wait)
{
    // The coil is both request and answer: it is written as 1, and its return to 0 is the sign
    // that the values were taken over. The values must already be in their registers by then.
    const unsigned coil = coil_of("apply");
    node.link().write_coil(coil, true);
    if (!wait_coil_clear(node, coil, wait))
        throw CtlError{exit_not_done, "the node did not take the setpoints over within " + ms_text(wait) + " (coil " +
                                          std::to_string(coil) + " still reads 1)"};
}

} // namespace

int cmd_set(Node &node, const std::vector<std::string> &args, bool apply, milliseconds wait)
{
    if (args.size() < 2) throw CtlError{exit_usage, "set takes a point, an index where it has items, and a value"};
    // The last argument is the value and all before it names the point: "setpoint 1 21" splits
    // into the point "setpoint 1" and the value "21".
    const std::vector<std::string> point(args.begin(), args.end() - 1);
    const std::vector<Selection> sel = parse_points(point);
    // One name may come back as two selections; they pass as a single point when both have rows of
    // that same name.
    if (sel.size() != 1 && !(sel.size() == 2 && sel[0].row && sel[1].row && sel[0].row->name == sel[1].row->name))
        throw CtlError{exit_usage, "set writes one point at a time"};
    // With two arguments there is a name and a value but no item number, so an indexed point is
    // refused here instead of being written without one.
    if (sel[0].row && !sel[0].row->index.empty() && args.size() == 2)
        throw CtlError{exit_usage, std::string(sel[0].row->name) + " needs " + std::string(sel[0].row->index) +
                                       " numbers, e.g. set " + std::string(sel[0].row->name) + " 1 " + args.back()};
    // All usage checks stand ahead of the first write, so a mistyped command changes nothing on
    // the node. Looking at the first selection is enough, since a second one has the same name.
    if (apply && !needs_apply(sel[0]))
        throw CtlError{exit_usage, "--apply is for setpoint and hysteresis, which the node takes over on apply"};
    // The writes go out one after another with no undo: if a later one fails, the earlier ones
    // stay in the node.
    for (const Selection &s : sel)
        write_point(node, s, args.back());
    print_items(read_points(node, sel)); // read back what the node now holds
    if (apply) {
        apply_now(node, wait);
        std::cout << "applied: the node controls with its setpoint and hysteresis registers\n";
    } else if (needs_apply(sel[0])) {
        // The note goes to standard error, leaving just the values read back on standard output.
        std::cerr << "valvenode-ctl: note: the node controls with the new value once it is applied: "
                     "valvenode-ctl apply (or set --apply)\n";
    }
    return exit_ok;
}

int cmd_apply(Node &node, milliseconds wait)
{
    // Writes no values itself; it has the node take over what earlier set commands left in the
    // registers.
    apply_now(node, wait);
    std::cout << "applied: the node controls with its setpoint and hysteresis registers\n";
    return exit_ok;
}

int cmd_rescan(Node &node, milliseconds wait, milliseconds settle)
{
    // The node takes one request per pass of its main loop, clearing the
    // coil as its search begins; the count and the ROM rows come with the
    // search's end and the next pass. A second request written while the
    // search runs is taken only in that next pass, after those registers
    // are filled: its coil clearing is the sign that the first search is
    // over. (The node then searches once more and finds the same sensors.)
    const unsigned coil = coil_of("rescan");
    node.link().write_coil(coil, true);
    // The wait applies to each of the two stages separately, so the whole command may take twice
    // that long, plus the settle time.
    if (!wait_coil_clear(node, coil, wait))
        throw CtlError{exit_not_done, "the node did not start a rescan within " + ms_text(wait) + " (coil " +
                                          std::to_string(coil) + " still reads 1)"};
    node.link().write_coil(coil, true);
    if (!wait_coil_clear(node, coil, wait))
        throw CtlError{exit_not_done, "the node's search did not end within " + ms_text(wait) + " (coil " +
                                          std::to_string(coil) + " still reads 1)"};
    if (settle.count() > 0) std::this_thread::sleep_for(settle);
    const unsigned count = node.link().read_input(regmap::find("sensor-count", 0)->address, 1)[0];
    std::cout << "rescan done: " << count << (count == 1 ? " sensor" : " sensors") << "\n";
    if (count > 0) {
        // At most 32 ROM rows are requested: with 40 sensors the line above says 40, and the range
        // asked for is "1..32". A count of 0 is kept out, as "1..0" is no range.
        const unsigned shown = std::min(count, 32u);
        print_items(read_points(node, parse_points({"rom", "1.." + std::to_string(shown)})));
    }
    return exit_ok;
}

int cmd_relay5v(Node &node, const std::optional<std::string> &state)
{
    const std::vector<Selection> sel = parse_points({"relay5v"});
    // Without a state the command just reports the coil.
    if (state) {
        write_point(node, sel[0], *state);
        // The count is read after the coil is written, so a node without sensors keeps the new
        // coil value and the user gets a note, not an error.
        const unsigned count = node.link().read_input(regmap::find("sensor-count", 0)->address, 1)[0];
        if (count == 0)
            std::cerr << "valvenode-ctl: note: the node drives PA10 from this coil only while it has sensors; "
                         "it has found none\n";
    }
    // Read back from the node instead of repeating the argument. It is the coil's value, not the
    // pin's, so "on" can appear together with the note above.
    const bool on = node.link().read_coils(sel[0].row->address, 1)[0];
    std::cout << "relay5v: " << (on ? "on" : "off") << "\n";
    return exit_ok;
}

int cmd_diag(Node &node, bool clear)
{
    // Clearing comes first, so the values printed below are those counted since.
    if (clear) {
        diag(node, 10, 0, "clear counters");
        std::cout << "counters and diagnostic register cleared\n";
    }
    // Each entry pairs a diagnostics sub-function with its label, and the table's order is the
    // order of the requests.
    struct Counter {
        std::uint16_t sub;
        const char *name;
    } counters[] = {
        {11, "bus messages"},   {12, "bus communication errors"}, {13, "bus exception errors"},
        {14, "slave messages"}, {15, "slave no response"},        {16, "slave NAK"},
        {17, "slave busy"},     {18, "bus character overruns"},
    };
    const std::uint16_t reg = diag(node, 2, 0, "diagnostic register");
    std::printf("%-26s 0x%04X\n", "diagnostic register", reg);
    // Each counter takes a request of its own, because a reply carries a single data word; the
    // values are thus not a snapshot of one moment.
    for (const Counter &c : counters)
        std::printf("%-26s %u\n", c.name, diag(node, c.sub, 0, c.name));
    std::printf("(read one request apart, in this order; each read is itself a message the node counts)\n");
    return exit_ok;
}

int cmd_ident(Node &node)
{
    // Indexed by object id, so the order is fixed: 0 is VendorName and 6 is UserApplicationName.
    static const char *const names[] = {"VendorName",  "ProductCode", "MajorMinorRevision", "VendorUrl",
                                        "ProductName", "ModelName",   "UserApplicationName"};
    struct Category {
        std::uint8_t code, first;
        // first is the object id at which a category begins: basic objects start at 0, regular
        // ones at 3.
        const char *what;
    } categories[] = {{1, 0, "basic"}, {2, 3, "regular"}};
    unsigned conformity = 0;
    for (const Category &c : categories) {
        std::uint8_t next = c.first;
        // A long answer is spread over several replies; the limit of eight keeps a node that
        // always announces more from holding the command here.
        for (int round = 0; round < 8; ++round) {
            std::vector<std::uint8_t> r;
            try {
                r = node.link().transact({0x2B, 0x0E, c.code, next},
                                         std::string("device identification, ") + c.what + " objects");
            } catch (const CtlError &e) {
                // Leaves just this category's loop, so the conformity line is still printed. An
                // exception to the basic request, or any other kind of error, ends the command.
                if (c.code != 1 && e.status == exit_exception) break; // a node with basic objects only
                throw;
            }
            // Seven bytes precede the objects. Those used below are the conformity level at 3, the
            // more-follows mark at 4, the next object id at 5 and the object count at 6.
            if (r.size() < 7) throw CtlError{exit_failure, "bad reply to device identification: too short"};
            conformity = r[3];
            size_t pos = 7;
            // Each object is an id, a length and that many bytes, so one of length 3 at position 7
            // puts the next at 12. A count larger than the reply holds ends the loop quietly once
            // the bytes run out.
            for (unsigned i = 0; i < r[6] && pos + 2 <= r.size(); ++i) {
                const unsigned id = r[pos], len = r[pos + 1];
                // Tested before the value is copied, as the length comes from the node and could
                // point past the end of the reply.
                if (pos + 2 + len > r.size())
                    throw CtlError{exit_failure, "bad reply to device identification: object overruns"};
                std::string value(r.begin() + static_cast<long>(pos) + 2, r.begin() + static_cast<long>(pos + 2 + len));
                // Trailing NUL padding is dropped, so a value made up of NULs alone prints as
                // "(empty)".
                while (!value.empty() && value.back() == '\0')
                    value.pop_back();
                // Ids from 7 up have no entry in the table and are shown by number.
                const std::string name = id < 7 ? names[id] : "object " + std::to_string(id);
                std::printf("%-20s %s\n", name.c_str(), value.empty() ? "(empty)" : value.c_str());
                pos += 2 + len;
            }
            // The next id must be greater than the one just asked for: if a request from 3 is told
            // to go on at 3, the loop stops instead of repeating it.
            if (r[4] != 0xFF || r[5] <= next) break; // no more follows (or no progress)
            next = r[5];
        }
    }
    // Every accepted reply overwrites this value, so the one printed comes from the last.
    std::printf("%-20s 0x%02X\n", "conformity", conformity);
    return exit_ok;
}

} // namespace vn::ctl
