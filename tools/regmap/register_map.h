// The node's Modbus register map as data: every input register, coil and
// holding register block of both images, written once. The documents in
// docs/ (register-map.md, register-map.json) are generated from this table,
// valvenode-ctl takes its point names and addresses from it, and a test holds
// it against the firmware's data image of both builds.
//
// This is host code; it does not include the firmware's headers, so one
// table describes both images. Each row says which images have it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/modbus/node.h"

namespace vn::regmap {

enum class Table { input, coil, holding };

// How one item of a row is stored.
enum class Type {
    u16,   // one register, unsigned
    s16,   // one register, 16-bit two's complement
    bit,   // one coil
    rom64, // a 64-bit ROM code in four registers
};

enum class Access { read_only, read_write };

// A point is something to read or write; a reserved row is kept by the
// image but means nothing; a window is a stretch of addresses that the flat
// address resolution maps onto another block (an input read past the input
// block, a coil past the coil block).
enum class Kind { point, reserved, window };

enum Images : unsigned { full = 1u, lite = 2u, both = 3u };

struct Row {
    Table table;
    std::uint16_t address; // first address (0-based, as requests carry it)
    std::uint16_t count;   // items
    Type type;
    std::string_view name;  // point name, lower-case with hyphens
    std::string_view field; // the field of MB_DATA it is, e.g. "InRegs.sens_Temp"
    std::string_view unit;  // unit after scaling ("°C", "s"), empty for none
    double scale;           // engineering value = raw × scale
    Access access;          // what the master is meant to do with it
    Kind kind;
    unsigned images;        // Images mask
    std::string_view index; // what an item index counts ("sensor", "coil"), empty for one item
    int first_index;        // index of the first item (1 for sensors)
    std::int32_t min, max;  // accepted engineering values on writes (whole units)
    std::string_view meaning;

    unsigned words_per_item() const { return type == Type::rom64 ? 4u : 1u; }
    // Addresses this row spans: registers or coils.
    unsigned span() const { return count * (type == Type::bit ? 1u : words_per_item()); }
    unsigned end() const { return address + span(); }
    int last_index() const { return first_index + count - 1; }
    bool in(unsigned image) const { return (images & image) != 0; }
    // Address of the item with the given index (first register for rom64).
    std::uint16_t address_of(int idx) const
    {
        return static_cast<std::uint16_t>(address + static_cast<unsigned>(idx - first_index) * words_per_item());
    }
};

const std::vector<Row> &rows();

// Rows of one image, in table order (input, coils, holding) and by address.
std::vector<const Row *> rows_of(unsigned image);

// Point rows that carry this name (a name may be split round another point,
// as the general-purpose coils are round the 5 V relay coil), for any image.
std::vector<const Row *> find(std::string_view name);

// The row of that name whose index range holds idx; nullptr when none does.
const Row *find(std::string_view name, int idx);

// Every distinct point name, in table order.
std::vector<std::string> point_names();

// Sizes of each image's blocks and the request limits of the node.
struct ImageShape {
    const char *name;       // "valvenode", "valvenode_lite"
    unsigned input_words;   // the input-register block
    unsigned coil_words;    // the coil block (16 coils each)
    unsigned holding_words; // the holding-register block
    unsigned image_words() const { return input_words + coil_words + holding_words; }
};
ImageShape shape(unsigned image); // Images::full or Images::lite

constexpr unsigned max_registers_per_request = 125;
constexpr unsigned max_coils_per_request = 2000;
constexpr unsigned coil_window = 1000; // coils 0..999 resolve; 400..999 are holding-register bits
constexpr std::uint8_t node_address = modbus::node::kAddress;
constexpr unsigned node_baud = modbus::node::kBaud;

const char *table_name(Table t);   // "input", "coil", "holding"
const char *type_name(Type t);     // "u16", "s16", "bit", "rom64"
const char *access_name(Access a); // "read-only", "read-write"
const char *kind_name(Kind k);     // "point", "reserved", "window"

// The name of a Modbus exception code ("illegal data address" …), or null
// for a code the protocol does not define.
const char *exception_name(unsigned code);

} // namespace vn::regmap
