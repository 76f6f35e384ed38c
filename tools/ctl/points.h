// Points by name: parsing "temperature 1..5 relay5v holding:209", reading
// them, formatting their values, and parsing values to write. Names,
// addresses, types and write ranges all come from the register table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/ctl/link.h"
#include "tools/regmap/register_map.h"

namespace vn::ctl {

// The link, opened on first use (so a mistyped name fails before any port
// is touched), plus what we learn of the node: which image it runs.
class Node {
public:
    Node(const LinkOptions &options, unsigned image) : options_(options), image_(image) {}
    Link &link()
    {
        if (!link_) link_ = std::make_unique<Link>(options_);
        return *link_;
    }
    // Lets the link go (a connection that broke); the next use makes it again.
    void drop_link() { link_.reset(); }
    bool linked() const { return link_ != nullptr; }
    // "the node at address 3 on /dev/ttyUSB0", without opening anything.
    std::string where() const { return describe(options_); }
    // regmap::Images::full or ::lite. Unless given on the command line, it is
    // probed once: only valvenode has holding register 200 (its calendar).
    unsigned image();

private:
    LinkOptions options_;
    std::unique_ptr<Link> link_;
    unsigned image_; // 0: not known yet
};

// One point (or raw address range) and the items chosen of it.
struct Selection {
    const regmap::Row *row = nullptr; // null for a raw address
    regmap::Table table = regmap::Table::holding;
    std::vector<int> items; // item indices for a row; addresses for a raw selection
};

// Parses NAME [INDEXES] ... where INDEXES is "3", "1..5", "1,3,7..9". A raw
// address is TABLE:ADDR or TABLE:FIRST..LAST with TABLE input, holding or coil.
// Throws CtlError (unknown point: the valid names are listed).
std::vector<Selection> parse_points(const std::vector<std::string> &args);

// Checks that the node's image has every chosen point; throws exit_unknown_point.
void check_image(Node &node, const std::vector<Selection> &points);

struct Item {
    std::string label;  // "temperature 3", "relay5v", "holding 209"
    std::string column; // CSV column: "temperature_3"
    std::string text;   // "21.5 °C", "1", "28-00000a1b2c3d-a6"
    std::string value;  // the same without its unit, as CSV carries it
    double number = 0;  // the engineering value (NaN for a ROM code)
};

std::vector<Item> read_points(Node &node, const std::vector<Selection> &points);

// Rows whose items exist only for the sensors the node has found (a reading,
// a ROM code): an index past the count is no value.
bool per_found_sensor(const regmap::Row &row);

// Writes one value to every chosen item: "set setpoint 3 24", "set relay5v on".
// Throws exit_bad_value for a value the point does not take, exit_unknown_point
// for a read-only point.
void write_point(Node &node, const Selection &point, const std::string &value);

// Valid names for error messages: "temperature, rom, sensor-count, …".
std::string valid_names();

// "21.5" from the raw words of one item, and "21.5 °C".
std::string format_item(const regmap::Row &row, const std::uint16_t *words);
std::string with_unit(const regmap::Row &row, const std::string &value);

// Whole number in [min, max]; nullopt when the text is not one.
std::optional<long> parse_whole(const std::string &text, long min, long max);

} // namespace vn::ctl
