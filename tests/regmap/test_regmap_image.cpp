// The register table against the firmware's data image. Built twice: once
// with the valvenode image and once with VALVENODE_LITE=1. Addresses come
// from the layout itself (offsetof into MB_DATA's type, bit-fields located by
// setting them) and from the firmware's own address resolution.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "modbus_data.h"
#include "tools/regmap/register_map.h"

namespace {

using namespace vn::regmap;

#ifdef VALVENODE_LITE
constexpr unsigned kImage = Images::lite;
#define VN_SUITE RegisterTableLite
#else
constexpr unsigned kImage = Images::full;
#define VN_SUITE RegisterTable
#endif

// Where a field of MB_DATA lies, in bits from the start of the image.
struct Place {
    size_t bit;
    size_t bits;
};

#define VN_FIELD(path)                                                                                                 \
    {                                                                                                                  \
#path, [] { return Place{offsetof(MB_DataStructureTypeDef, path) * 8u, sizeof(MB_DATA.path) * 8u}; }           \
    }

// A bit-field has no offset: set all its bits in a cleared image and see
// which bits of the image changed.
#define VN_BITFIELD(path, ones)                                                                                        \
    {                                                                                                                  \
#path, [] {                                                                                                    \
            std::memset(&MB_DATA, 0, sizeof MB_DATA);                                                                  \
            MB_DATA.path = ones;                                                                                       \
            return set_bits();                                                                                         \
        }       \
    }

Place set_bits()
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&MB_DATA);
    size_t first = SIZE_MAX, last = 0;
    for (size_t i = 0; i < sizeof MB_DATA * 8u; ++i) {
        if (bytes[i / 8] & (1u << (i % 8))) {
            first = std::min(first, i);
            last = i;
        }
    }
    // Words are little-endian on both builds: bit i of the image is bit i % 16 of word i / 16.
    std::memset(&MB_DATA, 0, sizeof MB_DATA);
    return first == SIZE_MAX ? Place{0, 0} : Place{first, last - first + 1};
}

const std::map<std::string, std::function<Place()>> &fields()
{
    static const std::map<std::string, std::function<Place()>> f = {
        VN_FIELD(InRegs.sens_Temp),
        VN_FIELD(InRegs.reserve),
        VN_FIELD(InRegs.ID),
        VN_FIELD(InRegs.reserve1),
        VN_FIELD(InRegs.num_Tsens),
#ifndef VALVENODE_LITE
        VN_FIELD(InRegs.rtc.hours),
        VN_FIELD(InRegs.rtc.minutes),
        VN_FIELD(InRegs.rtc.seconds),
        VN_FIELD(InRegs.rtc.date),
        VN_FIELD(InRegs.rtc.month),
        VN_FIELD(InRegs.rtc.year),
        VN_FIELD(InRegs.rtc.weekday),
        VN_FIELD(InRegs.rtc.apply),
        VN_FIELD(InRegs.rtc.status),
        VN_FIELD(HoldRegs.rtc.hours),
        VN_FIELD(HoldRegs.rtc.minutes),
        VN_FIELD(HoldRegs.rtc.seconds),
        VN_FIELD(HoldRegs.rtc.date),
        VN_FIELD(HoldRegs.rtc.month),
        VN_FIELD(HoldRegs.rtc.year),
        VN_FIELD(HoldRegs.rtc.weekday),
        VN_FIELD(HoldRegs.rtc.apply),
        VN_FIELD(HoldRegs.rtc.status),
#endif
        VN_FIELD(Coils),
        VN_FIELD(Coils.coils),
        VN_FIELD(Coils.reserve_coils),
        VN_FIELD(Coils.status_tSens),
        VN_FIELD(Coils.reserve_status_tSens),
        VN_FIELD(Coils.relay_struct_on),
        VN_FIELD(Coils.reserve_relay_struct_on),
        VN_FIELD(Coils.relay_struct_off),
        VN_FIELD(Coils.reserve_relay_struct_off),
        VN_FIELD(Coils.reserve3),
        VN_BITFIELD(Coils.init_param, 1u),
        VN_BITFIELD(Coils.init_Tsens, 1u),
        VN_BITFIELD(Coils.Save_Param_to_Flash, 1u),
        VN_BITFIELD(Coils.reserved2, 0x1FFFu),
        VN_FIELD(HoldRegs),
        VN_FIELD(HoldRegs.set_Temp),
        VN_FIELD(HoldRegs.reserve),
        VN_FIELD(HoldRegs.set_hyst),
        VN_FIELD(HoldRegs.reserve1),
    };
    return f;
}

size_t block_bit(Table t)
{
    switch (t) {
    case Table::input: return offsetof(MB_DataStructureTypeDef, InRegs) * 8u;
    case Table::coil: return offsetof(MB_DataStructureTypeDef, Coils) * 8u;
    case Table::holding: return offsetof(MB_DataStructureTypeDef, HoldRegs) * 8u;
    }
    return 0;
}

// Bits of the image that a row's addresses cover, by the layout.
Place row_place(const Row &r)
{
    const size_t unit = r.table == Table::coil ? 1u : 16u;
    return Place{block_bit(r.table) + r.address * unit, r.span() * unit};
}

// The image bit where the firmware's own resolution puts an address.
size_t resolved_bit(Table t, uint16_t addr)
{
    const auto *base = reinterpret_cast<const uint16_t *>(&MB_DATA);
    if (t == Table::coil) {
        uint16_t *word = nullptr, shift = 0;
        EXPECT_EQ(MB_DefineCoilsAddress(&word, addr, 1, &shift, 0), ET_NO_ERRORS) << "coil " << addr;
        return word ? static_cast<size_t>(word - base) * 16u + shift : SIZE_MAX;
    }
    uint16_t *reg = nullptr;
    const uint8_t type = t == Table::input ? MB_REG_TYPE_INPUT : MB_REG_TYPE_HOLDING;
    EXPECT_EQ(MB_DefineRegistersAddress(&reg, addr, 1, type), ET_NO_ERRORS) << table_name(t) << " " << addr;
    return reg ? static_cast<size_t>(reg - base) * 16u : SIZE_MAX;
}

bool resolves(Table t, uint16_t addr)
{
    uint16_t *p = nullptr, shift = 0;
    if (t == Table::coil) return MB_DefineCoilsAddress(&p, addr, 1, &shift, 0) == ET_NO_ERRORS;
    return MB_DefineRegistersAddress(&p, addr, 1, t == Table::input ? MB_REG_TYPE_INPUT : MB_REG_TYPE_HOLDING) ==
           ET_NO_ERRORS;
}

std::string where(const Row &r)
{
    return std::string(table_name(r.table)) + " " + std::to_string(r.address) + " '" + std::string(r.name) + "' (" +
           std::string(r.field) + ")";
}

TEST(VN_SUITE, BlockSizesAreTheImageSizes)
{
    const ImageShape s = shape(kImage);
    EXPECT_EQ(s.input_words, MB_INREGS_WORDS);
    EXPECT_EQ(s.coil_words, MB_COILS_WORDS);
    EXPECT_EQ(s.holding_words, MB_HOLDREGS_WORDS);
    EXPECT_EQ(s.image_words(), MB_IMAGE_WORDS);
    EXPECT_EQ(max_registers_per_request, MB_MAX_REGS_PER_REQUEST);
    EXPECT_EQ(max_coils_per_request, MB_MAX_COILS_PER_REQUEST);
    EXPECT_EQ(coil_window, MB_COIL_WINDOW);
}

// Rows of each table follow one another from address 0 with no gap or
// overlap: the blocks' own rows up to the block's end, then the windows up to
// the last address the resolution accepts.
TEST(VN_SUITE, RowsTileEachTableUpToTheLastResolvableAddress)
{
    const ImageShape s = shape(kImage);
    struct Expect {
        Table t;
        unsigned block_end, resolvable_end;
    } tables[] = {
        {Table::input, s.input_words, s.image_words()},
        {Table::coil, s.coil_words * 16u, coil_window},
        {Table::holding, s.holding_words, s.holding_words},
    };
    for (const Expect &e : tables) {
        unsigned next = 0;
        for (const Row *r : rows_of(kImage)) {
            if (r->table != e.t) continue;
            EXPECT_EQ(r->address, next) << where(*r);
            EXPECT_EQ(r->kind == Kind::window, next >= e.block_end) << where(*r);
            next = r->end();
        }
        EXPECT_EQ(next, e.resolvable_end) << table_name(e.t);
        EXPECT_TRUE(resolves(e.t, static_cast<uint16_t>(next - 1))) << table_name(e.t);
        EXPECT_FALSE(resolves(e.t, static_cast<uint16_t>(next))) << table_name(e.t);
    }
}

// Every row sits inside the field it names, its first address resolves to
// the field's place, and the rows naming a field cover all of it.
TEST(VN_SUITE, EveryRowIsWhereItsFieldIs)
{
    std::map<std::string, size_t> covered;
    for (const Row *r : rows_of(kImage)) {
        auto f = fields().find(std::string(r->field));
        ASSERT_NE(f, fields().end()) << where(*r) << ": no such field in this image";
        const Place field = f->second();
        const Place row = row_place(*r);
        const size_t unit = r->table == Table::coil ? 1u : 16u;
        const uint16_t last = static_cast<uint16_t>(r->end() - 1);
        if (r->kind == Kind::window) {
            // A window starts at the start of the block it shows and stays inside it.
            EXPECT_EQ(resolved_bit(r->table, r->address), field.bit) << where(*r);
            EXPECT_EQ(resolved_bit(r->table, last), field.bit + row.bits - unit) << where(*r);
            EXPECT_LE(row.bits, field.bits) << where(*r);
            continue;
        }
        EXPECT_GE(row.bit, field.bit) << where(*r);
        EXPECT_LE(row.bit + row.bits, field.bit + field.bits) << where(*r);
        EXPECT_EQ(resolved_bit(r->table, r->address), row.bit) << where(*r);
        EXPECT_EQ(resolved_bit(r->table, last), row.bit + row.bits - unit) << where(*r);
        covered[std::string(r->field)] += row.bits;
    }
    for (const auto &[name, place] : fields()) {
        if (name == "Coils" || name == "HoldRegs") continue; // blocks named by windows
        EXPECT_EQ(covered[name], place().bits) << name << " is not covered exactly by the table";
    }
}

// Named bits that the table singles out, checked against the firmware's own
// bit-field names.
TEST(VN_SUITE, CommandAndRelayCoilsAreTheFirmwareBits)
{
    struct Case {
        const char *name;
        std::function<void()> set;
    } cases[] = {
        {"relay5v", [] { MB_DATA.Coils.coils[1].state_val_bit.state_val_05 = 1; }},
        {"apply", [] { MB_DATA.Coils.init_param = 1; }},
        {"rescan", [] { MB_DATA.Coils.init_Tsens = 1; }},
        {"save-to-flash", [] { MB_DATA.Coils.Save_Param_to_Flash = 1; }},
    };
    for (const Case &c : cases) {
        const Row *r = find(c.name, 0);
        ASSERT_NE(r, nullptr) << c.name;
        std::memset(&MB_DATA, 0, sizeof MB_DATA);
        c.set();
        const Place bit = set_bits();
        EXPECT_EQ(bit.bits, 1u) << c.name;
        EXPECT_EQ(resolved_bit(Table::coil, r->address), bit.bit) << c.name;
    }
    // Relay bits exist for sensors 1 to 16; sensor 16's on bit is Temp16_relay_isOn.
    const Row *on = find("relay-on", 16);
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(find("relay-on", 17), nullptr);
    std::memset(&MB_DATA, 0, sizeof MB_DATA);
    MB_DATA.Coils.relay_struct_on.state_val_bit.Temp16_relay_isOn = 1;
    EXPECT_EQ(resolved_bit(Table::coil, on->address_of(16)), set_bits().bit);
}

TEST(VN_SUITE, ItemAddressesFollowTheFirmwareArrays)
{
    const Row *rom = find("rom", 3);
    ASSERT_NE(rom, nullptr);
    EXPECT_EQ(resolved_bit(Table::input, rom->address_of(3)),
              offsetof(MB_DataStructureTypeDef, InRegs.ID.DevAddr[2]) * 8u);
    const Row *hyst = find("hysteresis", 32);
    ASSERT_NE(hyst, nullptr);
    EXPECT_EQ(resolved_bit(Table::holding, hyst->address_of(32)),
              offsetof(MB_DataStructureTypeDef, HoldRegs.set_hyst[31]) * 8u);
    const Row *conn = find("connected", 17);
    ASSERT_NE(conn, nullptr);
    std::memset(&MB_DATA, 0, sizeof MB_DATA);
    MB_DATA.Coils.status_tSens[1].state_val_bit.Temp1_isConnected = 1;
    EXPECT_EQ(resolved_bit(Table::coil, conn->address_of(17)), set_bits().bit);
}

TEST(VN_SUITE, CalendarRowsExistExactlyInTheFullImage)
{
    const bool has = kImage == Images::full;
    for (const char *name : {"clock-hours", "clock-status", "clock-set-hours", "clock-set-apply", "clock-set-status"}) {
        auto rs = find(name);
        ASSERT_EQ(rs.size(), 1u) << name;
        EXPECT_EQ(rs[0]->in(kImage), has) << name;
    }
    EXPECT_EQ(resolves(Table::holding, 200), has);
}

} // namespace
