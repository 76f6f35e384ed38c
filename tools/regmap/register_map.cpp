// The register map of valvenode and valvenode_lite. Addresses are 0-based,
// as requests carry them. The rows of each table follow one another without
// gaps; a test checks them against MB_DATA of both builds.
#include "tools/regmap/register_map.h"

#include <algorithm>

namespace vn::regmap {

namespace {

// Builds the Modbus register map as one flat table of rows and answers lookups on it. build()
// composes the rows through small helpers that all end in point(), and rows() keeps the result.
// rows_of() and both find() overloads walk that table and hand out pointers into it rather than
// copies. Addresses are literal numbers, and the window rows and shape() repeat sums of other
// rows, so a layout change has to be carried through all of them. The functions at the end turn
// enum values and exception codes into text.
constexpr std::int32_t kU16Max = 65535;
// The scale of rows whose raw value is already in the row's unit; temperature alone uses another,
// 0.1.
constexpr double kWhole = 1.0;

// Short builders keep the table readable: one line per row where they can.
Row point(Table t, std::uint16_t addr, std::uint16_t count, Type type, std::string_view name, std::string_view field,
          std::string_view unit, double scale, Access access, unsigned images, std::string_view index, int first_index,
          std::int32_t min, std::int32_t max, std::string_view meaning)
{
    // clang-format off
    return Row{t, addr, count, type, name, field, unit, scale, access, Kind::point, images,
               index, first_index, min, max, meaning};
    // clang-format on
}

// Common base of reserved() and window(), for ranges without an index or a unit. The table picks
// the element: a coil range counts bits with bounds 0 to 1, any other counts 16-bit registers with
// bounds 0 to 65535.
Row unnamed(Kind kind, Table t, std::uint16_t addr, std::uint16_t count, std::string_view name, std::string_view field,
            unsigned images, std::string_view meaning)
{
    const bool coil = t == Table::coil;
    Row r = point(t, addr, count, coil ? Type::bit : Type::u16, name, field, "", kWhole, Access::read_only, images, "",
                  0, 0, coil ? 1 : kU16Max, meaning);
    // point() puts Kind::point on whatever it builds, so the kind is replaced afterwards. Without
    // this both find() overloads and point_names() would offer "reserved" as a point.
    r.kind = kind;
    return r;
}

Row reserved(Table t, std::uint16_t addr, std::uint16_t count, std::string_view field, unsigned images,
             std::string_view meaning)
{
    return unnamed(Kind::reserved, t, addr, count, "reserved", field, images, meaning);
}

// A window shows, at a second address, a block that other rows describe one by one; `field` names
// that block as a whole.
Row window(Table t, std::uint16_t addr, std::uint16_t count, std::string_view name, std::string_view field,
           unsigned images, std::string_view meaning)
{
    return unnamed(Kind::window, t, addr, count, name, field, images, meaning);
}

// One calendar register: a single u16 with no index and no scaling. Images::full is fixed here, so
// valvenode_lite gets no calendar rows.
Row calendar(Table t, std::uint16_t addr, std::string_view name, std::string_view field, std::string_view unit,
             Access access, std::int32_t min, std::int32_t max, std::string_view meaning)
{
    return point(t, addr, 1, Type::u16, name, field, unit, kWhole, access, Images::full, "", 0, min, max, meaning);
}

constexpr Access RO = Access::read_only;
constexpr Access RW = Access::read_write;

// Within a table and image, each row must start where the one before it ends: 0 + 32 gives 32, and
// 32 + 968 gives 1000. The count is in elements, which for rom64 are four registers each. Bounds
// are in the row's unit after scaling: the temperature limit of 125 °C is raw 1250.
std::vector<Row> build()
{
    using T = Table;
    std::vector<Row> r;

    // ---- input registers (function 04)
    r.push_back(point(T::input, 0, 32, Type::s16, "temperature", "InRegs.sens_Temp", "°C", 0.1, RO, Images::both,
                      "sensor", 1, -55, 125,
                      "Last reading of sensor n in tenths of a degree Celsius (two's complement: 215 is 21.5 °C, "
                      "65531 is -0.5 °C), in steps of 5 (0.5 °C): the node sets every sensor to 9-bit resolution. "
                      "Only found sensors are written, once per pass of the main loop; the others keep their last "
                      "value (0 after reset; registers 31 and 32 are never written, see sensor-count). A sensor that "
                      "does not answer, or whose scratchpad fails its CRC, reads 0 (0.0 °C) and its connected coil "
                      "reads 0 until it answers again; a sensor whose set-up failed when it was found is not read "
                      "until a rescan and keeps its last value."));
    r.push_back(reserved(T::input, 32, 968, "InRegs.reserve", Images::both, "Reserved; reads 0."));
    // Count 32 means 32 codes of four registers, 128 in all, which is why the next row starts at
    // 1128. Sensor 3 begins at 1000 + 4 * 2 = 1008. The bounds 0 and 0 say nothing about the
    // value, as a 64-bit code does not fit them.
    r.push_back(point(T::input, 1000, 32, Type::rom64, "rom", "InRegs.ID", "", kWhole, RO, Images::both, "sensor",
                      1, 0, 0,
                      "64-bit ROM code of sensor n in four registers from 1000+4(n-1): register j holds ROM byte 2j "
                      "in its low byte and byte 2j+1 in its high byte (byte 0 is the family code, 0x28 for a "
                      "DS18B20). All zero beyond the sensor count, so rows 31 and 32 always read 0. A rescan "
                      "renumbers the sensors in search order."));
    r.push_back(reserved(T::input, 1128, 72, "InRegs.reserve1", Images::both, "Reserved; reads 0."));
    // The upper bound is that of the register type; the limit of 30 stands only in the text. The
    // per-sensor rows of 32 are longer than that, so their last two entries never belong to a
    // sensor.
    r.push_back(point(T::input, 1200, 1, Type::u16, "sensor-count", "InRegs.num_Tsens", "", kWhole, RO, Images::both,
                      "", 0, 0, kU16Max,
                      "Number of sensors the node serves: those the last bus search found, at most 30; sensors are "
                      "numbered 1 to this count in search order. Devices beyond the 30th are not listed, read or "
                      "counted, but the node sets them to 9-bit resolution as well (every device converts on every "
                      "pass, and a pass waits for the slowest), so that passes keep their length."));
    // The clock block keeps the order of the holding calendar at 200 to 208, so input register
    // 1201 + k and holding register 200 + k are the same member: the year is at 1206 and at 205.
    r.push_back(calendar(T::input, 1201, "clock-hours", "InRegs.rtc.hours", "h", RO, 0, 23,
                         "Current time of day, hours (0 to 23), refreshed once per pass."));
    r.push_back(calendar(T::input, 1202, "clock-minutes", "InRegs.rtc.minutes", "min", RO, 0, 59,
                         "Current time of day, minutes (0 to 59)."));
    r.push_back(calendar(T::input, 1203, "clock-seconds", "InRegs.rtc.seconds", "s", RO, 0, 59,
                         "Current time of day, seconds (0 to 59)."));
    r.push_back(calendar(T::input, 1204, "clock-date", "InRegs.rtc.date", "", RO, 1, 31,
                         "Current day of the month (1 to 31)."));
    r.push_back(calendar(T::input, 1205, "clock-month", "InRegs.rtc.month", "", RO, 1, 12, "Current month (1 to 12)."));
    r.push_back(calendar(T::input, 1206, "clock-year", "InRegs.rtc.year", "", RO, 2000, 2099,
                         "Current year, in full (2000 to 2099)."));
    r.push_back(calendar(T::input, 1207, "clock-weekday", "InRegs.rtc.weekday", "", RO, 0, 6,
                         "Current day of the week, 0 = Sunday to 6 = Saturday, computed by the node from the date."));
    r.push_back(calendar(T::input, 1208, "clock-apply", "InRegs.rtc.apply", "", RO, 0, 0,
                         "Always 0; keeps the layout of the holding calendar block."));
    r.push_back(calendar(T::input, 1209, "clock-status", "InRegs.rtc.status", "", RO, 0, 3,
                         "0 while the real-time clock reads correctly, 3 when reading it failed."));
    // 25 words hold 400 coils, everything below the holding-register window that starts at coil
    // 400. Coil 385, for example, is bit 1 of word 24, register 1234.
    r.push_back(window(T::input, 1210, 25, "coil-words", "Coils", Images::full,
                       "The coil block read as registers: register 1210+w holds coils 16w to 16w+15, "
                       "the lowest coil in bit 0."));
    // 209 is the 200 holding registers both builds have plus the nine of the calendar. The start
    // follows from the row above: 1210 + 25 = 1235.
    r.push_back(window(T::input, 1235, 209, "holding-registers", "HoldRegs", Images::full,
                       "The holding registers read as input registers: register 1235+k is holding register k."));
    // Without the clock block the windows sit nine registers lower and reuse addresses the full
    // build gives to other rows: 1201 is clock-hours there and coils 0 to 15 here. An address
    // alone therefore does not identify a row; the image has to be known as well.
    r.push_back(window(T::input, 1201, 25, "coil-words", "Coils", Images::lite,
                       "The coil block read as registers: register 1201+w holds coils 16w to 16w+15, "
                       "the lowest coil in bit 0."));
    // The coil words end at 1225. The window is 200 long because holding registers 200 to 208
    // exist only in the full build.
    r.push_back(window(T::input, 1226, 200, "holding-registers", "HoldRegs", Images::lite,
                       "The holding registers read as input registers: register 1226+k is holding register k."));

    // ---- coils (functions 01, 05, 15)
    r.push_back(point(T::coil, 0, 20, Type::bit, "coil", "Coils.coils", "", kWhole, RW, Images::both, "coil", 0, 0, 1,
                      "General-purpose coils 0 to 19, kept as written; the node does not act on them."));
    // This relay splits the general-purpose run, so three rows share the field Coils.coils: 20 + 1
    // + 27 = 48 bits.
    r.push_back(point(T::coil, 20, 1, Type::bit, "relay5v", "Coils.coils", "", kWhole, RW, Images::both, "", 0, 0, 1,
                      "5 V relay output on PA10: 1 switches it on, 0 off. Applied after each sensor read, so only "
                      "while at least one sensor is found, within one pass."));
    // Second row with the name "coil". Its first index equals its address, so an index is the coil
    // number in both rows: 5 lies in the first, 30 in this one, and 20 in neither because relay5v
    // has it.
    r.push_back(point(T::coil, 21, 27, Type::bit, "coil", "Coils.coils", "", kWhole, RW, Images::both, "coil", 21, 0, 1,
                      "General-purpose coils 21 to 47, kept as written; the node does not act on them."));
    r.push_back(reserved(T::coil, 48, 80, "Coils.reserve_coils", Images::both, "Reserved; kept as written."));
    r.push_back(point(T::coil, 128, 32, Type::bit, "connected", "Coils.status_tSens", "", kWhole, RO, Images::both,
                      "sensor", 1, 0, 1,
                      "1 while sensor n answers on the bus, 0 once it is lost; refreshed every pass for found "
                      "sensors, the bits of sensors beyond the count keep their last value."));
    r.push_back(reserved(T::coil, 160, 96, "Coils.reserve_status_tSens", Images::both, "Reserved; kept as written."));
    // 16 bits only, although temperature and connected have 32 entries, so a lookup of relay-on
    // for sensor 17 finds no row.
    r.push_back(point(T::coil, 256, 16, Type::bit, "relay-on", "Coils.relay_struct_on", "", kWhole, RO, Images::both,
                      "sensor", 1, 0, 1,
                      "On bit of sensor n, for sensors 1 to 16 only: set when the temperature is above setpoint + "
                      "hysteresis, cleared below setpoint - hysteresis and exactly on the setpoint, held in between. "
                      "The master acts on it; the node drives no output from it."));
    r.push_back(reserved(T::coil, 272, 16, "Coils.reserve_relay_struct_on", Images::both,
                         "Reserved; kept as written (no relay bits for sensors 17 to 32)."));
    // Not simply the inverse of relay-on. With setpoint 20 and hysteresis 1, 22 °C sets on and
    // clears off, 18 °C does the reverse, 20.5 °C leaves both as they were, and exactly 20 °C
    // clears both.
    r.push_back(point(T::coil, 288, 16, Type::bit, "relay-off", "Coils.relay_struct_off", "", kWhole, RO, Images::both,
                      "sensor", 1, 0, 1,
                      "Off bit of sensor n, for sensors 1 to 16 only: set when the temperature is below setpoint - "
                      "hysteresis (or unreadable), cleared above setpoint + hysteresis and exactly on the setpoint, "
                      "held in between."));
    r.push_back(reserved(T::coil, 304, 16, "Coils.reserve_relay_struct_off", Images::both,
                         "Reserved; kept as written (no relay bits for sensors 17 to 32)."));
    r.push_back(reserved(T::coil, 320, 64, "Coils.reserve3", Images::both, "Reserved; kept as written."));
    r.push_back(point(T::coil, 384, 1, Type::bit, "apply", "Coils.init_param", "", kWhole, RW, Images::both, "", 0, 0,
                      1,
                      "Command: write 1 and the node takes the setpoint and hysteresis registers of all found "
                      "sensors over into its control within one pass, then clears the coil."));
    // Setpoints and hysteresis written before a rescan are lost, and sensor numbers may have
    // moved. A master has to read the ROM codes again, write its settings for the new numbers and
    // then write apply.
    r.push_back(point(T::coil, 385, 1, Type::bit, "rescan", "Coils.init_Tsens", "", kWhole, RW, Images::both, "", 0, 0,
                      1,
                      "Command: write 1 and the node searches the sensor bus again, renumbers the sensors and "
                      "resets every setpoint to 20 and hysteresis to 1; the coil reads 0 once the rescan ran."));
    r.push_back(point(T::coil, 386, 1, Type::bit, "save-to-flash", "Coils.Save_Param_to_Flash", "", kWhole, RW,
                      Images::both, "", 0, 0, 1,
                      "Kept as written; the node does not act on it (settings are not stored)."));
    r.push_back(reserved(T::coil, 387, 13, "Coils.reserved2", Images::both, "Reserved; kept as written."));
    // 600 coils are 37 and a half registers: coil 999 is bit 7 of holding register 37, whose upper
    // byte has no coils here. Coil 421 is bit 5 of register 1, the setpoint of sensor 2.
    r.push_back(window(T::coil, 400, 600, "holding-register-bits", "HoldRegs", Images::both,
                       "Bits of holding registers 0 to 37: coil 400+16k+b is bit b of holding register k, so writing "
                       "them changes setpoints."));

    // ---- holding registers (functions 03, 06, 16)
    r.push_back(point(T::holding, 0, 32, Type::u16, "setpoint", "HoldRegs.set_Temp", "°C", kWhole, RW, Images::both,
                      "sensor", 1, 0, 125,
                      "Setpoint of sensor n in whole degrees Celsius (unsigned). Takes effect only when the apply "
                      "coil is written; provisioning at start-up and every rescan reset it to 20."));
    r.push_back(reserved(T::holding, 32, 68, "HoldRegs.reserve", Images::both, "Reserved; kept as written."));
    // Whole degrees, while temperature is in tenths: setpoint 20 with hysteresis 1 means raw
    // readings above 210 and below 190.
    r.push_back(point(T::holding, 100, 32, Type::u16, "hysteresis", "HoldRegs.set_hyst", "°C", kWhole, RW,
                      Images::both, "sensor", 1, 0, 125,
                      "Hysteresis of sensor n in whole degrees Celsius: the band is setpoint ± hysteresis. Takes "
                      "effect with the apply coil; provisioning and every rescan reset it to 1."));
    r.push_back(reserved(T::holding, 132, 68, "HoldRegs.reserve1", Images::both, "Reserved; kept as written."));
    // The calendar fields do nothing by themselves until register 207 is written. These nine rows
    // end at 208, and the full build's window of 209 registers counts on that.
    r.push_back(calendar(T::holding, 200, "clock-set-hours", "HoldRegs.rtc.hours", "h", RW, 0, 23,
                         "Calendar to set: hours (0 to 23)."));
    r.push_back(calendar(T::holding, 201, "clock-set-minutes", "HoldRegs.rtc.minutes", "min", RW, 0, 59,
                         "Calendar to set: minutes (0 to 59)."));
    r.push_back(calendar(T::holding, 202, "clock-set-seconds", "HoldRegs.rtc.seconds", "s", RW, 0, 59,
                         "Calendar to set: seconds (0 to 59)."));
    r.push_back(calendar(T::holding, 203, "clock-set-date", "HoldRegs.rtc.date", "", RW, 1, 31,
                         "Calendar to set: day of the month (1 to 31)."));
    r.push_back(calendar(T::holding, 204, "clock-set-month", "HoldRegs.rtc.month", "", RW, 1, 12,
                         "Calendar to set: month (1 to 12)."));
    // One pair of bounds has to span both ways of writing the year, so the gap between 99 and 2000
    // shows only in the text.
    r.push_back(calendar(T::holding, 205, "clock-set-year", "HoldRegs.rtc.year", "", RW, 0, 2099,
                         "Calendar to set: year, 2000 to 2099 or 0 to 99 for 2000 to 2099."));
    r.push_back(calendar(T::holding, 206, "clock-set-weekday", "HoldRegs.rtc.weekday", "", RW, 0, 6,
                         "Ignored when setting: the node computes the day of the week from the date."));
    r.push_back(calendar(T::holding, 207, "clock-set-apply", "HoldRegs.rtc.apply", "", RW, 0, 1,
                         "Handshake: write 1 (together with or after the calendar) and the node sets its clock from "
                         "registers 200 to 205 within one pass, then writes 0 here."));
    // The one read-only point among the holding registers: the node writes it to report the
    // outcome.
    r.push_back(calendar(T::holding, 208, "clock-set-status", "HoldRegs.rtc.status", "", RO, 0, 3,
                         "Result of the last request: 0 none yet, 1 clock set, 2 refused (not a valid calendar), "
                         "3 the clock could not be set or read. After a success registers 200 to 206 show the "
                         "calendar read back."));
    return r;
}

// The enum's underlying value is the sort key, so the order in which Table declares its values
// decides the order of tables in rows_of().
unsigned table_order(Table t) { return static_cast<unsigned>(t); }

} // namespace

// Built on the first call and const from then on, so the Row pointers handed out below stay valid
// while the program runs. The language guarantees a single initialisation even when several
// threads make the first call together.
const std::vector<Row> &rows()
{
    static const std::vector<Row> table = build();
    return table;
}

std::vector<const Row *> rows_of(unsigned image)
{
    std::vector<const Row *> out;
    for (const Row &r : rows())
        if (r.in(image)) out.push_back(&r);
    // Rows of different images can share a table and address, such as clock-hours and the lite
    // coil-words at 1201. When a selection holds both, the stable sort keeps them in build()
    // order.
    std::stable_sort(out.begin(), out.end(), [](const Row *a, const Row *b) {
        if (a->table != b->table) return table_order(a->table) < table_order(b->table);
        return a->address < b->address;
    });
    return out;
}

// Takes exact names of points only, so "reserved" or a window's name gives an empty vector. One
// name can cover several rows: "coil" gives two. The image is not considered, so "clock-hours" is
// found even when the caller deals with the lite build, and the caller has to check Row::in.
std::vector<const Row *> find(std::string_view name)
{
    std::vector<const Row *> out;
    for (const Row &r : rows())
        if (r.kind == Kind::point && r.name == name) out.push_back(&r);
    return out;
}

const Row *find(std::string_view name, int idx)
{
    // The vector from find(name) is gone after the loop, but its pointers lead into rows(), so the
    // returned row outlives it. A point without an index, such as relay5v, is looked up with 0.
    for (const Row *r : find(name))
        if (idx >= r->first_index && idx <= r->last_index()) return r;
    return nullptr;
}

std::vector<std::string> point_names()
{
    std::vector<std::string> out;
    for (const Row &r : rows()) {
        if (r.kind != Kind::point) continue;
        // Keeps the first appearance, so the two "coil" rows give one name and the list follows
        // the order of build().
        if (std::find(out.begin(), out.end(), r.name) == out.end()) out.emplace_back(r.name);
    }
    return out;
}

// Anything but exactly Images::lite gets the full shape. The numbers repeat the window rows of
// build(): coil-words start at 1201 or 1210 with 25 registers, and 200 or 209 holding registers
// follow. Both places have to change together.
ImageShape shape(unsigned image)
{
    if (image == Images::lite) return ImageShape{"valvenode_lite", 1201, 25, 200};
    return ImageShape{"valvenode", 1210, 25, 209};
}

// With no default label, a compiler that checks switches over enums can warn when a new Table
// value is left out. The return after the switch serves values outside the enum.
const char *table_name(Table t)
{
    switch (t) {
    case Table::input: return "input";
    case Table::coil: return "coil";
    case Table::holding: return "holding";
    }
    return "?";
}

const char *type_name(Type t)
{
    switch (t) {
    case Type::u16: return "u16";
    case Type::s16: return "s16";
    case Type::bit: return "bit";
    case Type::rom64: return "rom64";
    }
    return "?";
}

const char *access_name(Access a) { return a == Access::read_only ? "read-only" : "read-write"; }

const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::point: return "point";
    case Kind::reserved: return "reserved";
    case Kind::window: return "window";
    }
    return "?";
}

// Null stands for 0, 9 and everything above 11, so a caller tests the result before printing it.
const char *exception_name(unsigned code)
{
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "slave device failure";
    case 5: return "acknowledge";
    case 6: return "slave device busy";
    case 7: return "negative acknowledge";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return nullptr;
    }
}

} // namespace vn::regmap
