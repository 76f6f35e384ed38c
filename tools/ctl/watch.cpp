// A live table of the node: one row per found sensor, refreshed in place
// with changed cells highlighted on a terminal; plain frames (changes marked
// with *) when the output is not a terminal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "tools/ctl/commands.h"
#include "tools/ctl/errors.h"
#include "tools/ctl/session.h"

namespace vn::ctl {

namespace {

using Frame = std::vector<std::vector<std::string>>; // rows of cells; row 0 is the status line

// Polls the node and draws what it reads as a table, once per interval, until interrupted or the
// wanted number of frames is shown. cmd_watch gets a Frame from snapshot, through Session so that
// a lost sample need not end the command, and hands it to render with the frame before, whose
// cells decide what is marked as changed. Rows have fixed places that snapshot and render both
// rely on: status in row 0, headings in row 1, sensors from row 2 on. An empty previous frame
// means that nothing has been read yet.
unsigned addr(const char *name) { return regmap::find(name)[0]->address; }

std::string temp_text(std::uint16_t raw)
{
    const regmap::Row &row = *regmap::find("temperature")[0];
    return with_unit(row, format_item(row, &raw));
}

Frame snapshot(Node &node)
{
    Link &link = node.link();
    // The cap bounds the per-sensor reads and indices below, whatever count the node reports.
    const unsigned count = std::min<unsigned>(link.read_input(addr("sensor-count"), 1)[0], 32);
    const std::vector<bool> coils = link.read_coils(0, 400);
    std::string clock;
    if (node.image() == regmap::Images::full) {
        const std::vector<std::uint16_t> c = link.read_input(addr("clock-hours"), 6);
        char buf[40];
        // The registers run from the hours upwards: c[5], c[4], c[3] make the date and c[0] to
        // c[2] the time.
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", c[5], c[4], c[3], c[0], c[1], c[2]);
        clock = buf;
    }
    Frame f;
    f.push_back({std::to_string(count) + (count == 1 ? " sensor" : " sensors"),
                 std::string("relay 5 V ") + (coils[addr("relay5v")] ? "on" : "off"), clock});
    f.push_back({"sensor", "temperature", "setpoint", "hysteresis", "connected", "on", "off", "rom"});
    // Without sensors the reads below would ask for zero registers; render recognises the two rows
    // and says so.
    if (count == 0) return f;
    const std::vector<std::uint16_t> temps = link.read_input(addr("temperature"), count);
    const std::vector<std::uint16_t> roms = link.read_input(addr("rom"), 4 * count);
    const std::vector<std::uint16_t> sets = link.read_holding(addr("setpoint"), count);
    const std::vector<std::uint16_t> hyst = link.read_holding(addr("hysteresis"), count);
    const regmap::Row &rom = *regmap::find("rom")[0];
    for (unsigned i = 0; i < count; ++i) {
        // Relay coils are looked up for the first 16 sensors; the others show a dash.
        const bool relay = i < 16;
        f.push_back({std::to_string(i + 1), temp_text(temps[i]), std::to_string(sets[i]) + " °C",
                     std::to_string(hyst[i]) + " °C", coils[addr("connected") + i] ? "yes" : "no",
                     relay ? (coils[addr("relay-on") + i] ? "1" : "0") : "-",
                     relay ? (coils[addr("relay-off") + i] ? "1" : "0") : "-", format_item(rom, &roms[4 * i])});
    }
    return f;
}

// Display width of a cell (UTF-8 aware enough for "°").
size_t width(const std::string &s)
{
    // Counts the bytes that do not continue a character: "21.5 °C" is 8 bytes but 7 wide, and
    // padding by size() would shift the columns.
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0u) != 0x80u;
    return n;
}

std::string render(const Frame &f, const Frame &prev, bool ansi, const std::string &header)
{
    std::vector<size_t> widths;
    for (size_t r = 1; r < f.size(); ++r)
        for (size_t c = 0; c < f[r].size(); ++c) {
            if (widths.size() <= c) widths.push_back(0);
            widths[c] = std::max(widths[c], width(f[r][c]));
        }
    // On a terminal each frame is drawn over the last, so the rest of the line is erased to remove
    // a longer earlier text.
    const char *eol = ansi ? "\x1b[K\n" : "\n";
    std::ostringstream out;
    out << header;
    for (size_t c = 0; c < f[0].size(); ++c) {
        if (f[0][c].empty()) continue;
        // The sensor count and the relay output are highlighted when they change; the clock always does.
        const bool changed = c < 2 && !prev.empty() && prev[0][c] != f[0][c];
        out << " | ";
        if (changed && ansi)
            out << "\x1b[1;7m" << f[0][c] << "\x1b[0m";
        else
            out << f[0][c] << (changed ? "*" : "");
    }
    out << eol;
    for (size_t r = 1; r < f.size(); ++r) {
        for (size_t c = 0; c < f[r].size(); ++c) {
            const std::string &cell = f[r][c];
            // The bounds on prev leave the first frame and newly found sensors unmarked.
            const bool changed = r > 1 && r < prev.size() && c < prev[r].size() && prev[r][c] != cell;
            const bool last = c + 1 == f[r].size();
            // At least two spaces part the columns. In a column 11 wide, "21.5 °C" gets 6; in a
            // plain frame the * takes the place of the first, so the columns stay in line.
            const std::string pad(last ? 1 : widths[c] - width(cell) + 2, ' ');
            if (changed && ansi)
                out << "\x1b[1;7m" << cell << "\x1b[0m" << pad;
            else
                out << cell << (changed ? "*" : "") << (changed || last ? pad.substr(1) : pad);
        }
        out << eol;
    }
    if (f.size() == 2) out << "(no sensors found)" << eol;
    return out.str();
}

std::string now_text()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

} // namespace

int cmd_watch(Node &node, const WatchOptions &o)
{
    const char *term = std::getenv("TERM");
    // An unset TERM still counts as a capable terminal.
    const bool ansi = isatty(STDOUT_FILENO) && !(term && std::string(term) == "dumb");
    install_interrupt_handler();
    Frame prev;
    // This hides the cursor, so the ways out below have to show it again.
    if (ansi) std::cout << "\x1b[?25l\x1b[H\x1b[2J";
    unsigned shown = 0;
    std::string error, gap;
    Session session(node, o.give_up);
    auto next = std::chrono::steady_clock::now();
    while (!interrupted() && (o.count == 0 || shown < o.count)) {
        // Starting from prev makes a lost sample redraw the last known table, without change
        // marks.
        Frame f = prev;
        error.clear();
        try {
            // prev stays empty until a sample succeeds, and a failure before that ends the
            // command, so render can count on a status row.
            if (prev.empty()) Session::first([&] { f = snapshot(node); }); // is the node there at all?
            else session.run([&] { f = snapshot(node); }, error);
        } catch (const CtlError &) {
            if (ansi) std::cout << "\x1b[?25h" << std::flush;
            throw;
        }
        // A later note replaces an earlier one: after an immediate reconnection the header tells
        // of that, and goes on doing so until the next note.
        for (const std::string &note : session.take_notes()) gap = now_text() + " " + note;
        std::string header = now_text() + " " + node.where();
        if (!error.empty()) header += " | " + error;
        else if (!gap.empty()) header += " | " + gap;
        if (ansi)
            std::cout << "\x1b[H" << render(f, prev, true, header) << "\x1b[J" << std::flush;
        else
            std::cout << render(f, prev, false, header) << "\n" << std::flush;
        prev = f;
        ++shown;
        next += o.interval;
        // Skips ticks already missed instead of catching up in a burst: at 1 s, a sample that took
        // 2.5 s is followed by one at 3 s.
        while (next < std::chrono::steady_clock::now())
            next += o.interval;
        // Short sleeps let an interrupt end the wait soon; after the last wanted frame there is no
        // wait.
        while (!interrupted() && std::chrono::steady_clock::now() < next && (o.count == 0 || shown < o.count))
            std::this_thread::sleep_for(milliseconds(20));
    }
    if (ansi) std::cout << "\x1b[?25h" << std::flush;
    return exit_ok;
}

} // namespace vn::ctl
