/*
 * Reads the firmware's variables from outside and turns its Modbus data image into named values.
 * FirmwareMemory finds a variable either in the host build or, when a core is set, in the RAM of
 * the loaded image by symbol name. FirmwareView copies counters and the data block through it, and
 * DataImage then works on its own copy of the words. The block's size decides which register map
 * applies; with no match, lookups by name give nothing.
 */
#include "tools/runner/firmware_view.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "modbus_core.h"
#include "modbus_diag.h"
#include "sim/cortex/vn_cortex.h"
#include "tools/modbus/rom_code.h"
#include "tools/regmap/register_map.h"

extern "C" {
// Declared here so that each read can pass both the symbol's name and the host build's variable.
extern volatile uint32_t uwTick;
extern volatile uint32_t main_loop_passes;
extern RS_MsgTypeDef MODBUS_MSG; // the slave port's message record: the last request decoded
}

namespace vn::runner {

namespace regmap = vn::regmap;

// Without a core the host address is returned unchecked. With one, the symbol must exist, agree in
// size and lie in RAM; otherwise the result is null and `why`, if given, receives the reason.
void *FirmwareMemory::locate(const char *name, void *host, std::size_t size, std::string *why) const
{
    if (!core_) return host;
    const auto sym = core_->image().symbol(name);
    auto fail = [&](const std::string &text) -> void * {
        if (why) *why = text;
        return nullptr;
    };
    if (!sym) return fail(std::string("the image has no variable ") + name);
    // A differing size means the image lays the variable out differently from the type used here,
    // so reading it would give wrong fields. A symbol that records no size skips this test.
    if (sym->size && sym->size != size)
        return fail(std::string("the image's ") + name + " has " + std::to_string(sym->size) + " bytes, not " +
                    std::to_string(size));
    void *p = core_->variable(name, size);
    if (!p) return fail(std::string("the image's ") + name + " is not in RAM");
    return p;
}

// Unlike locate(), this takes the size from the image's symbol, so a block may be larger or
// smaller than the host's type. A symbol that is missing, has no size or is not found in memory
// gives an empty result without a reason.
FirmwareMemory::Bytes FirmwareMemory::whole(const char *name, const void *host, std::size_t host_size) const
{
    if (!core_) return {static_cast<const std::uint8_t *>(host), host_size};
    const auto sym = core_->image().symbol(name);
    if (!sym || !sym->size) return {};
    const void *p = core_->variable(name, sym->size);
    return p ? Bytes{static_cast<const std::uint8_t *>(p), sym->size} : Bytes{};
}

std::uint32_t FirmwareView::tick() const { return memory_.copy("uwTick", ::uwTick); }

std::uint32_t FirmwareView::main_loop_passes() const { return memory_.copy("main_loop_passes", ::main_loop_passes); }

SlavePortFigures FirmwareView::slave_port() const
{
    const MB_DiagnosticsCountersTypeDef c = memory_.copy("MB_DIAG", MB_DIAG).Counters;
    SlavePortFigures f;
    f.served = c.SlaveMessage;
    f.exceptions = c.BusExceptionErr;
    f.crc_errors = c.BusCommunicationErr;
    // Before the first message there is no request to name, so last_function keeps its default.
    // The mask turns 0x83 into 0x03.
    f.overruns = c.BusCharacterOverrun;
    // The function byte of the last request, without the exception bit of its reply.
    if (c.BusMessage) f.last_function = unsigned(memory_.copy("MODBUS_MSG", MODBUS_MSG).FuncCode) & 0x7Fu;
    return f;
}

DataImage FirmwareView::data() const
{
    const FirmwareMemory::Bytes b = memory_.whole("MB_DATA", &MB_DATA, sizeof MB_DATA);
    // Counts whole words, so an odd last byte is dropped; an empty block gives an image with no
    // words.
    std::vector<std::uint16_t> words(b.size / 2);
    if (b.data && !words.empty()) std::memcpy(words.data(), b.data, words.size() * 2);
    return DataImage(std::move(words));
}

// ---------------------------------------------------------------- data image

std::string CalendarReading::text() const
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", year, month, date, hours, minutes, seconds);
    return buf;
}

namespace {

// Where a table's address lands in the data image: input registers first,
// then the coil words, then the holding registers.
struct Place {
    // Index into the whole data image, not into the table's own block.
    std::size_t word;
    int bit; // -1 for a register
};

// Coils are packed sixteen to a word, lowest bit first: coil 20 lies in the second coil word (20 /
// 16 = 1) at bit 4. The result is not checked against the image's length; callers do that before
// reading.
Place place(const regmap::ImageShape &shape, regmap::Table t, unsigned address)
{
    switch (t) {
    case regmap::Table::input: return {address, -1};
    case regmap::Table::coil: return {shape.input_words + address / 16, static_cast<int>(address % 16)};
    case regmap::Table::holding: return {std::size_t(shape.input_words) + shape.coil_words + address, -1};
    }
    return {0, -1};
}

} // namespace

// The total word count is the only thing that tells the two maps apart, so their shapes must
// differ in size. If neither fits, image_ is not set here.
DataImage::DataImage(std::vector<std::uint16_t> words) : words_(std::move(words))
{
    for (unsigned im : {unsigned(regmap::Images::full), unsigned(regmap::Images::lite)})
        if (regmap::shape(im).image_words() == words_.size()) image_ = im;
}

// A name may have several rows, so the search goes on until one of this image covers idx. Returns
// the raw word, without scale or sign: an s16 of -1 comes back as 65535.
std::optional<std::uint16_t> DataImage::point(std::string_view name, int idx) const
{
    if (!image_) return std::nullopt;
    for (const regmap::Row *row : regmap::find(name)) {
        if (!row->in(image_) || row->kind != regmap::Kind::point) continue;
        // A point without an item index is asked for as 0, whatever first_index its row carries;
        // the address below is then taken from the row's own first_index.
        const int first = row->index.empty() ? 0 : row->first_index;
        if (idx < first || idx > first + row->count - 1) continue;
        const Place p = place(regmap::shape(image_), row->table, row->address_of(row->index.empty() ? row->first_index : idx));
        if (p.word >= words_.size()) return std::nullopt;
        const std::uint16_t w = words_[p.word];
        return p.bit < 0 ? w : static_cast<std::uint16_t>((w >> p.bit) & 1u);
    }
    return std::nullopt;
}

// The count comes from the firmware's registers, so it is capped at the number of slots; a missing
// point counts as 0.
unsigned DataImage::sensor_count() const
{
    return std::min<unsigned>(point("sensor-count").value_or(0), MB_SENSOR_SLOTS);
}

// Returns the codes in index order, at most sensor_count() of them, and fewer when the rows or the
// words run out first.
std::vector<std::array<std::uint8_t, 8>> DataImage::sensor_codes() const
{
    std::vector<std::array<std::uint8_t, 8>> out;
    const unsigned n = sensor_count();
    for (const regmap::Row *row : regmap::find("rom")) {
        if (!row->in(image_) || row->type != regmap::Type::rom64) continue;
        for (int i = row->first_index; i <= row->last_index() && out.size() < n; ++i) {
            const Place p = place(regmap::shape(image_), row->table, row->address_of(i));
            // A ROM code takes four registers, and all of them must lie inside the copy.
            if (p.word + 4 > words_.size()) break;
            out.push_back(modbus::rom_from_words(&words_[p.word]));
        }
    }
    return out;
}

// The year decides whether there is a calendar at all; any other part that is missing reads as 0.
std::optional<CalendarReading> DataImage::calendar() const
{
    const auto year = point("clock-year");
    if (!year || !*year) return std::nullopt; // no calendar in this image, or not filled yet
    CalendarReading c;
    c.year = *year;
    c.month = point("clock-month").value_or(0);
    c.date = point("clock-date").value_or(0);
    c.hours = point("clock-hours").value_or(0);
    c.minutes = point("clock-minutes").value_or(0);
    c.seconds = point("clock-seconds").value_or(0);
    return c;
}

// Works in two passes: the first gathers values under table, name and item index, the second
// chooses the JSON form of each name. Values are raw register contents, with s16 shown signed and
// ROM codes as text. An unknown image gives an empty object.
nlohmann::json DataImage::named() const
{
    using nlohmann::json;
    json out = json::object();
    if (!image_) return out;
    const regmap::ImageShape shape = regmap::shape(image_);
    // Rows of one name (split round another point) join in index order.
    std::map<std::pair<int, std::string>, std::map<int, json>> items;
    std::map<std::pair<int, std::string>, bool> indexed;
    for (const regmap::Row *row : regmap::rows_of(image_)) {
        if (row->kind != regmap::Kind::point) continue;
        // The table is part of the key, so one name used for both a coil and a register keeps two
        // separate entries.
        const std::pair<int, std::string> key{static_cast<int>(row->table), std::string(row->name)};
        indexed[key] = !row->index.empty();
        for (int i = row->first_index; i <= row->last_index(); ++i) {
            const Place p = place(shape, row->table, row->address_of(i));
            json v;
            if (row->type == regmap::Type::rom64) {
                if (p.word + 4 > words_.size()) continue;
                v = modbus::format_rom(modbus::rom_from_words(&words_[p.word]));
            } else {
                // Items past the end of the copy are left out.
                if (p.word >= words_.size()) continue;
                const std::uint16_t w = words_[p.word];
                if (p.bit >= 0) v = (w >> p.bit) & 1u;
                else if (row->type == regmap::Type::s16) v = static_cast<std::int16_t>(w);
                else v = w;
            }
            items[key][i] = std::move(v);
        }
    }
    for (auto &[key, by_index] : items) {
        json &table = out[regmap::table_name(static_cast<regmap::Table>(key.first))];
        // Only a point without an index becomes a bare value; an indexed one stays a list even
        // with a single item.
        if (!indexed[key] && by_index.size() == 1) {
            table[key.second] = by_index.begin()->second;
            continue;
        }
        // An array from the first index on; by index where another point
        // interrupts the run (the general-purpose coils round the relay coil).
        const bool contiguous = by_index.rbegin()->first - by_index.begin()->first + 1 == int(by_index.size());
        // Indices 1 to 4 give 4 - 1 + 1 = 4 items, so an array, whose position 0 holds item 1.
        // Indices 0, 1 and 3 give 4 against 3 items, so an object keyed "0", "1", "3", because an
        // array would hide the gap.
        json list = contiguous ? json::array() : json::object();
        for (auto &[i, v] : by_index) {
            if (contiguous) list.push_back(std::move(v));
            else list[std::to_string(i)] = std::move(v);
        }
        table[key.second] = std::move(list);
    }
    return out;
}

} // namespace vn::runner
