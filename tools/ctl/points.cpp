// Point names, item indices, values and their formats.
#include "tools/ctl/points.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tools/ctl/errors.h"
#include "tools/modbus/rom_code.h"

namespace vn::ctl {

using regmap::Access;
using regmap::Row;
using regmap::Table;
using regmap::Type;

namespace {

// Knows only these three spellings, in lower case; anything else before a colon makes parse_points
// reject the word.
std::optional<Table> table_of(const std::string &word)
{
    if (word == "input") return Table::input;
    if (word == "holding") return Table::holding;
    if (word == "coil") return Table::coil;
    return std::nullopt;
}

// Decides whether the word after a point name is its index list or the next point. It tests
// characters only: "1...." passes here and is refused later by parse_indexes, while "1..x" counts
// as a point name.
bool looks_like_indexes(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ',';
    });
}

// "1..3,7" -> {1, 2, 3, 7}; nullopt when malformed.
std::optional<std::vector<int>> parse_indexes(const std::string &s)
{
    // Order and duplicates are kept, so "3,1,3" gives {3, 1, 3}. A successful result is never
    // empty, which read_points and write_point rely on.
    std::vector<int> out;
    size_t pos = 0;
    // The <= gives an empty string, or the empty piece after a trailing comma, a pass of its own,
    // where parse_whole refuses it. For "1," the second pass starts at pos 2, equal to the size.
    while (pos <= s.size()) {
        const size_t comma = std::min(s.find(',', pos), s.size());
        const std::string part = s.substr(pos, comma - pos);
        const size_t dots = part.find("..");
        auto a = parse_whole(part.substr(0, dots), 0, 65535);
        auto b = dots == std::string::npos ? a : parse_whole(part.substr(dots + 2), 0, 65535);
        if (!a || !b || *b < *a) return std::nullopt;
        for (long i = *a; i <= *b; ++i)
            out.push_back(static_cast<int>(i));
        pos = comma + 1;
    }
    return out;
}

// Lists the valid indexes for an error message; a name made of two rows may read "1..4, 6..8".
std::string index_range(const std::vector<const Row *> &rows)
{
    std::string out;
    for (const Row *r : rows)
        out += (out.empty() ? "" : ", ") + std::to_string(r->first_index) + ".." + std::to_string(r->last_index());
    return out;
}

std::string item_label(const Selection &s, int item)
{
    if (!s.row) return std::string(regmap::table_name(s.table)) + " " + std::to_string(item);
    if (s.row->index.empty()) return std::string(s.row->name);
    return std::string(s.row->name) + " " + std::to_string(item);
}

// The form is a contract with cmd_plot, whose row_of splits a column at its last underscore to
// find name and index: "temperature_3". Changing the separator here would leave logged columns
// unrecognised there.
std::string item_column(const Selection &s, int item)
{
    if (!s.row) return std::string(regmap::table_name(s.table)) + "_" + std::to_string(item);
    if (s.row->index.empty()) return std::string(s.row->name);
    return std::string(s.row->name) + "_" + std::to_string(item);
}

// The number behind the formatted text, scaled: for an s16 row with scale 0.1 the word 0xFFF6 is
// -10 and gives -1.0. A ROM code has no numeric value and gives NaN, so callers must not compare
// it.
double item_number(const Row &row, const std::uint16_t *w)
{
    switch (row.type) {
    case Type::s16: return static_cast<std::int16_t>(w[0]) * row.scale;
    case Type::u16: return w[0] * row.scale;
    case Type::bit: return w[0] ? 1.0 : 0.0;
    case Type::rom64: return std::numeric_limits<double>::quiet_NaN();
    }
    return 0;
}

// Reads [addr, addr + count) of a table as words (one word per coil).
std::vector<std::uint16_t> read_span(Link &link, Table t, unsigned addr, unsigned count)
{
    if (t == Table::input) return link.read_input(addr, count);
    if (t == Table::holding) return link.read_holding(addr, count);
    // Coils are widened to words of 0 or 1 so that callers can index and format each table the
    // same way.
    const std::vector<bool> bits = link.read_coils(addr, count);
    return std::vector<std::uint16_t>(bits.begin(), bits.end());
}

} // namespace

// Both limits are inclusive. from_chars takes a minus but neither a plus nor leading spaces; p !=
// end refuses "12x", and a number too large for long is reported in ec.
std::optional<long> parse_whole(const std::string &text, long min, long max)
{
    long v = 0;
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || p != end || v < min || v > max) return std::nullopt;
    return v;
}

// Finds out which firmware image the node runs by reading a register that only the full one is
// taken to have, then remembers the answer. Zero in image_ stands for not yet known.
unsigned Node::image()
{
    if (image_) return image_;
    try {
        link().read_holding(regmap::find("clock-set-hours")[0]->address, 1);
        image_ = regmap::Images::full;
    } catch (const CtlError &e) {
        // Only Modbus exception 2, illegal data address, proves that the register is absent. Any
        // other failure says nothing about the image, so it is passed on with image_ still unset,
        // and the next call probes again.
        if (e.exception != 2) throw;
        image_ = regmap::Images::lite;
    }
    return image_;
}

std::string valid_names()
{
    std::string out;
    for (const std::string &n : regmap::point_names())
        out += (out.empty() ? "" : ", ") + n;
    return out + "; or a raw address: input:N, holding:N, coil:N (N or FIRST..LAST)";
}

// Walks the words once, taking each as a raw address, a single point or an indexed point with an
// optional list after it. The selections returned are never without items, and neither is the
// result itself. Nothing is asked of the node here; whether its image has the points is for
// check_image.
std::vector<Selection> parse_points(const std::vector<std::string> &args)
{
    std::vector<Selection> out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &word = args[i];
        const bool has_indexes = i + 1 < args.size() && looks_like_indexes(args[i + 1]);
        const size_t colon = word.find(':');
        if (colon != std::string::npos) {
            const auto t = table_of(word.substr(0, colon));
            const auto addrs = parse_indexes(word.substr(colon + 1));
            if (!t || !addrs)
                throw CtlError{exit_unknown_point, "no point '" + word + "'; valid names: " + valid_names()};
            out.push_back(Selection{nullptr, *t, *addrs});
            continue;
        }
        const std::vector<const Row *> rows = regmap::find(word);
        if (rows.empty()) throw CtlError{exit_unknown_point, "no point '" + word + "'; valid names: " + valid_names()};
        Selection s{rows.front(), rows.front()->table, {}};
        if (rows.front()->index.empty()) {
            if (has_indexes) throw CtlError{exit_unknown_point, word + " is a single point; it takes no index"};
            // A single point gets the one placeholder item 0, so that loops over items run once
            // for it; the label functions leave the number out.
            s.items = {0};
            out.push_back(s);
            continue;
        }
        std::vector<int> items;
        if (has_indexes) {
            // The ++i consumes the list, or the next round would take it for a point name.
            auto parsed = parse_indexes(args[++i]);
            if (!parsed) throw CtlError{exit_unknown_point, "'" + args[i] + "' is not an index list (3, 1..5, 1,3,7)"};
            items = *parsed;
        } else {
            for (const Row *r : rows)
                for (int k = r->first_index; k <= r->last_index(); ++k)
                    items.push_back(k);
        }
        // A name split round another point (the general-purpose coils) gives one selection per row.
        for (const Row *r : rows) {
            // With rows 1..4 and 6..8 and the list 3,7 this makes two selections, {3} and {7}.
            // Each then reads as one span within its own row, without crossing the other point's
            // addresses.
            Selection part{r, r->table, {}};
            for (int k : items)
                if (k >= r->first_index && k <= r->last_index()) part.items.push_back(k);
            if (!part.items.empty()) out.push_back(part);
        }
        // The loop above silently drops an index that fits no row, such as 5 between rows 1..4 and
        // 6..8; this check turns it into an error.
        for (int k : items)
            if (!regmap::find(word, k))
                throw CtlError{exit_unknown_point, word + " has " + std::string(rows.front()->index) + "s " +
                                                       index_range(rows) + "; " + std::to_string(k) + " is not one"};
    }
    if (out.empty()) throw CtlError{exit_usage, "name at least one point; valid names: " + valid_names()};
    return out;
}

void check_image(Node &node, const std::vector<Selection> &points)
{
    for (const Selection &s : points) {
        // Raw addresses and points found in both images pass without asking for the image, so a
        // command that uses only those never costs the probe.
        if (!s.row || s.row->images == regmap::Images::both) continue;
        const unsigned image = node.image();
        if (!s.row->in(image))
            throw CtlError{exit_unknown_point, "the node runs " + std::string(regmap::shape(image).name) +
                                                   ", which has no point '" + std::string(s.row->name) + "'"};
    }
}

std::string format_item(const Row &row, const std::uint16_t *w)
{
    char buf[40];
    switch (row.type) {
    case Type::rom64: return modbus::format_rom(modbus::rom_from_words(w));
    case Type::bit: return w[0] ? "1" : "0";
    case Type::s16:
        if (row.scale == 0.1) {
            // The sign is written apart from the digits because integer division loses it: -5 / 10
            // is 0, yet the text must be "-0.5". Likewise -235 becomes "-23.5".
            const int v = static_cast<std::int16_t>(w[0]);
            std::snprintf(buf, sizeof buf, "%s%d.%d", v < 0 ? "-" : "", std::abs(v) / 10, std::abs(v) % 10);
        } else {
            std::snprintf(buf, sizeof buf, "%d", static_cast<std::int16_t>(w[0]));
        }
        break;
    case Type::u16: std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(w[0])); break;
    }
    return buf;
}

bool per_found_sensor(const Row &row)
{
    return row.index == "sensor" && (row.name == "temperature" || row.name == "rom");
}

std::string with_unit(const Row &row, const std::string &value)
{
    return row.unit.empty() ? value : value + " " + std::string(row.unit);
}

// Makes one read_span call per selection, from its lowest to its highest item, and picks the
// wanted items out of it. Gaps are read as well: the list 1,9 fetches all nine. Results keep the
// order of the list, duplicates included.
std::vector<Item> read_points(Node &node, const std::vector<Selection> &points)
{
    check_image(node, points);
    std::vector<Item> out;
    for (const Selection &s : points) {
        // Both iterators are dereferenced below, so the items must not be empty; parse_points sees
        // to that.
        const auto [lo, hi] = std::minmax_element(s.items.begin(), s.items.end());
        if (!s.row) {
            const std::vector<std::uint16_t> w =
                read_span(node.link(), s.table, static_cast<unsigned>(*lo), static_cast<unsigned>(*hi - *lo + 1));
            for (int a : s.items) {
                // For addresses 7,3 the span starts at 3 and has 5 words, so address 7 is found at
                // w[4].
                const std::uint16_t v = w[static_cast<size_t>(a - *lo)];
                out.push_back(
                    Item{item_label(s, a), item_column(s, a), std::to_string(v), std::to_string(v), double(v)});
            }
            continue;
        }
        const Row &r = *s.row;
        const unsigned first = r.address_of(*lo);
        // Adds the full width of the last item, which may take several words: with items of 4
        // words at addresses 100 and 104, the count is 104 + 4 - 100 = 8.
        const unsigned count = r.address_of(*hi) + r.words_per_item() - first;
        const std::vector<std::uint16_t> w = read_span(node.link(), r.table, first, count);
        for (int k : s.items) {
            const std::uint16_t *words = &w[r.address_of(k) - first];
            const std::string value = format_item(r, words);
            out.push_back(Item{item_label(s, k), item_column(s, k), with_unit(r, value), value, item_number(r, words)});
        }
    }
    return out;
}

// Writes the same value to each item of the selection. Access, value and image are checked before
// the first write, so a refused command changes nothing on the node.
void write_point(Node &node, const Selection &s, const std::string &value)
{
    if (s.row && (s.row->access == Access::read_only || s.row->type == Type::rom64))
        throw CtlError{exit_unknown_point, std::string(s.row->name) + " is read-only: the node writes it"};
    std::string v = value;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A raw address has no row to give its type, so the table decides: coils take on/off words,
    // registers take numbers.
    const bool is_bit = s.row ? s.row->type == Type::bit : s.table == Table::coil;
    long word = 0;
    if (is_bit) {
        if (v == "on" || v == "1" || v == "true")
            word = 1;
        else if (v == "off" || v == "0" || v == "false")
            word = 0;
        else
            throw CtlError{exit_bad_value,
                           item_label(s, s.items.front()) + " takes on or off (1 or 0), not '" + value + "'"};
    } else if (!s.row) {
        if (s.table == Table::input) throw CtlError{exit_unknown_point, "input registers are read-only"};
        auto parsed = parse_whole(value, 0, 65535);
        if (!parsed)
            throw CtlError{exit_bad_value, "a register takes a whole number from 0 to 65535, not '" + value + "'"};
        word = *parsed;
    } else {
        // The limits and the typed number are in the register's own units; the row's scale is not
        // applied to them.
        auto parsed = parse_whole(value, s.row->min, s.row->max);
        if (!parsed) {
            const std::string unit = s.row->unit.empty() ? "" : " " + std::string(s.row->unit);
            throw CtlError{exit_bad_value, std::string(s.row->name) + " takes a whole number from " +
                                               std::to_string(s.row->min) + " to " + std::to_string(s.row->max) + unit +
                                               ", not '" + value + "'"};
        }
        // May be negative. The cast to 16 bits at the write keeps the two's complement pattern: -5
        // goes out as 65531, which format_item and item_number turn back into a negative number
        // for an s16 row.
        word = *parsed;
    }
    check_image(node, {s});
    // One request per item, in list order. An exception partway leaves the earlier items written;
    // nothing is rolled back.
    for (int k : s.items) {
        const unsigned addr = s.row ? s.row->address_of(k) : static_cast<unsigned>(k);
        if (is_bit)
            node.link().write_coil(addr, word != 0);
        else
            node.link().write_register(addr, static_cast<std::uint16_t>(word));
    }
}

} // namespace vn::ctl
