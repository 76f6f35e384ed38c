// The DS18B20 model on a scripted 1-Wire line: reset and presence, ROM
// commands and the search, scratchpad, conversion, EEPROM, faults, plugging,
// and masters whose slots stray outside the datasheet's windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/devices/ds18b20.h"
#include "one_wire_line.h"

using namespace vn::sim;
using vn::test::OneWireLine;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The seed picks the ROM code, so sensors that share a line need different seeds, and a test can
// rebuild a code from its seed instead of keeping it.
Ds18b20Setup sensor(double celsius, std::uint64_t seed = 1)
{
    Ds18b20Setup s;
    s.rom = rom_from_seed(seed);
    s.temperature = TemperatureProfile::constant(celsius);
    return s;
}

// The code with bit n (1..64, bus order) flipped and its CRC made right again.
RomCode flip(RomCode rom, int n)
{
    // Bit 9 is bit 0 of byte 1, the first serial bit. Flips are useful only up to bit 56: bits 57
    // to 64 are the CRC, which the next line overwrites.
    rom[(n - 1) / 8] ^= static_cast<std::uint8_t>(1u << ((n - 1) % 8));
    rom[7] = dallas_crc8(rom.data(), 7);
    return rom;
}

// The order a search delivers codes in: bit by bit in bus order, 0 first.
bool bus_order(const RomCode &a, const RomCode &b)
{
    // Bits are compared from the least significant end of each byte, so 0x02 sorts before 0x01:
    // their bit 0 is 0 and 1. Equal codes return false, as std::sort requires of its comparison.
    for (int n = 0; n < 64; ++n) {
        const int x = (a[n / 8] >> (n % 8)) & 1, y = (b[n / 8] >> (n % 8)) & 1;
        if (x != y) return x < y;
    }
    return false;
}

// Skip ROM (0xCC) addresses every device on the line at once. Ask for bytes back only with a
// single device attached, because several answers would merge into the AND of their bits.
Bytes skip_and(OneWireLine &line, Bytes cmd, std::size_t read_n = 0)
{
    line.reset();
    line.write_byte(0xCC);
    line.write(cmd);
    return line.read(read_n);
}

// Temperature 0x0550 is 1360 / 16 = 85 degrees, followed by TH 75, TL 70, the 12-bit config and
// three fixed bytes; 0x1C is the CRC of the eight bytes before it.
const Bytes kPowerOn = {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C};

} // namespace

TEST(Ds18b20, ResetGetsPresenceThirtyMicrosecondsAfterReleaseForAHundredAndTwenty)
{
    Ds18b20 dev(sensor(20));
    OneWireLine line;
    line.add(dev);
    ASSERT_TRUE(line.reset());
    // master low 1..481 us, then the device's presence 511..631 us
    const std::vector<std::pair<Time, int>> expected = {
        {1 * kUs, 0}, {481 * kUs, 1}, {511 * kUs, 0}, {631 * kUs, 1}};
    EXPECT_EQ(line.edges, expected);
    EXPECT_EQ(dev.resets(), 1u);

    // The device's count must stay at 1 here, which shows that it did not take the low for a
    // reset, rather than that its presence was missed.
    line.timing.reset_low = 470 * kUs; // short of a reset: a long slot
    EXPECT_FALSE(line.reset());
    EXPECT_EQ(dev.resets(), 1u);

    OneWireLine empty;
    EXPECT_FALSE(empty.reset());
}

TEST(Ds18b20, PowerOnScratchpadAndReadRom)
{
    Ds18b20 dev(sensor(20, 7));
    OneWireLine line;
    line.add(dev);
    EXPECT_EQ(skip_and(line, {0xBE}, 9), kPowerOn);
    // Read Power Supply (0xB4): a device on parasite power would pull the slots low, so all ones
    // mean external power.
    EXPECT_EQ(skip_and(line, {0xB4}, 1), Bytes{0xFF}) << "externally powered";

    const RomCode rom = rom_from_seed(7);
    EXPECT_EQ(rom[0], 0x28);
    EXPECT_EQ(dallas_crc8(rom.data(), 8), 0); // the CRC closes the code
    line.reset();
    // Read ROM (0x33) carries no address and works only with one device on the line.
    line.write_byte(0x33);
    const Bytes got = line.read(8);
    EXPECT_EQ(got, Bytes(rom.begin(), rom.end()));
    line.write_byte(0xBE); // Read ROM selects the device for a function command
    EXPECT_EQ(line.read(9), kPowerOn);
}

TEST(Ds18b20, RomCodeTextAndCrc)
{
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(dallas_crc8(digits, 9), 0xA1);
    // The text has the serial most significant digit first and may omit the CRC, which is then
    // computed: 0xa6 here.
    const RomCode rom = rom_from_string("28-00000a1b2c3d");
    // Bus order: family, serial least significant byte first, CRC.
    EXPECT_EQ(rom, (RomCode{0x28, 0x3d, 0x2c, 0x1b, 0x0a, 0x00, 0x00, 0xa6}));
    EXPECT_EQ(rom_from_string("28-00000A1B2C3D-A6"), rom) << "either case, as board and state files have it";
    EXPECT_EQ(rom_to_string(rom_from_string("28-00000A1B2C3D")), "28-00000a1b2c3d-a6") << "written in one spelling";
    // This spelling is the code as one 64-bit number, so the CRC leads and the family 28 comes
    // last.
    EXPECT_EQ(vn::modbus::format_rom_sigrok(rom), "0xa600000a1b2c3d28");
    EXPECT_EQ(rom[7], dallas_crc8(rom.data(), 7));
    EXPECT_EQ(rom_from_string(rom_to_string(rom)), rom);
    EXPECT_EQ(rom_to_string(rom).substr(0, 16), "28-00000a1b2c3d-");
    // A CRC given in the text is checked against the computed a6. The next two fail on the
    // separator and on a digit that is not hexadecimal.
    EXPECT_THROW(rom_from_string("28-00000a1b2c3d-00"), std::runtime_error);
    EXPECT_THROW(rom_from_string("28:00000a1b2c3d"), std::runtime_error);
    EXPECT_THROW(rom_from_string("28-00000a1b2c3g"), std::runtime_error);
}

struct SearchCase {
    const char *name;
    std::vector<RomCode> codes;
};

// GoogleTest finds this by argument lookup and prints the case name instead of a dump of the
// object's bytes.
void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.name; }

class Ds18b20Search : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Ds18b20Search, FindsEachCodeOnceZeroBranchFirst)
{
    // The line keeps using the devices it was given, so each one lives on the heap, where growth
    // of the vector cannot move it. Declared before the line, they also outlive it.
    std::vector<std::unique_ptr<Ds18b20>> devs;
    OneWireLine line;
    for (const auto &rom : GetParam().codes) {
        Ds18b20Setup s = sensor(20);
        s.rom = rom;
        devs.push_back(std::make_unique<Ds18b20>(s));
        line.add(*devs.back());
    }
    auto expected = GetParam().codes;
    // The cases list their codes in no particular order; sorting them gives the order in which a
    // search that takes the 0 branch first must deliver them.
    std::sort(expected.begin(), expected.end(), bus_order);
    EXPECT_EQ(line.search(0xF0), expected);
    // An enumeration leaves the last one found selected; a new one starts clean.
    EXPECT_EQ(line.search(0xF0), expected);
}

// Pairs made from this code agree in every bit before the flipped one, so the search has to branch
// exactly there: at bit 9, 33 or 56. The recomputed CRC bytes then differ as well.
const RomCode kBase = rom_from_seed(42);
INSTANTIATE_TEST_SUITE_P(
    Codes, Ds18b20Search,
    ::testing::Values(SearchCase{"one", {rom_from_seed(3)}},
                      SearchCase{"first_serial_bit", {flip(kBase, 9), kBase}},
                      SearchCase{"bit_33", {kBase, flip(kBase, 33)}},
                      SearchCase{"last_serial_bit", {flip(kBase, 56), kBase}},
                      SearchCase{"five", {rom_from_seed(11), rom_from_seed(12), rom_from_seed(13),
                                          rom_from_seed(14), rom_from_seed(15)}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Ds18b20, MatchReadsOneDeviceWithARightCrc)
{
    const double temps[] = {21.3, -10.125, 0.0};
    // 21.3 * 16 = 340.8 rounds to 341 = 0x0155, and -10.125 * 16 = -162 is 0xFF5E in two's
    // complement.
    const std::uint16_t raws[] = {0x0155, 0xFF5E, 0x0000}; // 12 bits, rounded to 1/16
    std::vector<std::unique_ptr<Ds18b20>> devs;
    OneWireLine line;
    for (int i = 0; i < 3; ++i) {
        devs.push_back(std::make_unique<Ds18b20>(sensor(temps[i], 20 + i)));
        line.add(*devs.back());
    }
    // One broadcast starts all three conversions together, and the 800 ms wait covers the 750 ms
    // of a 12-bit one.
    skip_and(line, {0x44});
    line.wait(800 * kMs);
    for (int i = 0; i < 3; ++i) {
        const Bytes pad = line.read_scratchpad(rom_from_seed(20 + i));
        ASSERT_EQ(pad.size(), 9u);
        EXPECT_EQ(dallas_crc8(pad.data(), 8), pad[8]) << i;
        EXPECT_EQ(pad[0] | pad[1] << 8, raws[i]) << i;
        EXPECT_EQ(devs[i]->conversions(), 1u);
    }
    // No device has this code, so none stays selected and the released line reads as ones.
    EXPECT_EQ(line.read_scratchpad(rom_from_seed(99)), Bytes(9, 0xFF));
}

struct ResolutionCase {
    std::uint8_t config;
    Time conversion;
    // The value is rounded to the step, not cut off: at 9 bits 21.3 becomes 21.5, or 344 = 0x0158,
    // where cutting would give 21.0. At 10 and 11 bits the nearest step is 21.25, or 0x0154.
    std::uint16_t raw; // 21.3 C at that resolution
};

void PrintTo(const ResolutionCase &c, std::ostream *os) { *os << "config 0x" << std::hex << int(c.config); }

class Ds18b20Resolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(Ds18b20Resolution, ConversionAnswersZeroUntilItsTimeThenOne)
{
    const auto c = GetParam();
    Ds18b20 dev(sensor(21.3));
    OneWireLine line;
    line.add(dev);
    // Write Scratchpad (0x4E) takes TH, TL and config in that order, so the limits are sent too,
    // at their factory values.
    skip_and(line, {0x4E, 0x4B, 0x46, c.config});
    skip_and(line, {0x44});
    const Time start = line.now();
    // The cap ends the loop if the conversion never finishes. It suffices for the 750 ms case as
    // long as a read slot takes more than 750 ms / 20000 = 37.5 us.
    int zeros = 0;
    while (line.read_bit() == 0 && zeros < 20000) ++zeros;
    const Time took = line.now() - start;
    // Without this a device that ignored the command would look finished at the first slot.
    EXPECT_GT(zeros, 0);
    EXPECT_GE(took, c.conversion);
    EXPECT_LT(took, c.conversion + 120 * kUs); // the first read slot after the end answers 1
    const Bytes pad = skip_and(line, {0xBE}, 9);
    EXPECT_EQ(pad[0] | pad[1] << 8, c.raw);
    EXPECT_EQ(pad[4], c.config);
}

// Config bits 5 and 6 hold the resolution: 0x1F >> 5 is 0, named 9_bits, and 0x7F >> 5 is 3, named
// 12_bits.
INSTANTIATE_TEST_SUITE_P(Bits, Ds18b20Resolution,
                         ::testing::Values(ResolutionCase{0x1F, 93'750 * kUs, 0x0158},
                                           ResolutionCase{0x3F, 187'500 * kUs, 0x0154},
                                           ResolutionCase{0x5F, 375 * kMs, 0x0154},
                                           ResolutionCase{0x7F, 750 * kMs, 0x0155}),
                         [](const auto &info) { return std::to_string(9 + (info.param.config >> 5)) + "_bits"; });

TEST(Ds18b20, WriteCopyRecallAndPowerCycle)
{
    Ds18b20Setup s = sensor(20);
    // The device is off the line from 200 to 300 ms, so the steps up to the power cycle have to
    // fit into the first 200 ms.
    s.plugged = {{0, 200 * kMs}, {300 * kMs, kNever}};
    Ds18b20 dev(s);
    OneWireLine line;
    line.add(dev);
    // Only the two resolution bits can be written: 0x00 reads back as 0x1F, and 0xFF further down
    // as 0x7F.
    skip_and(line, {0x4E, 0x19, 0xF6, 0x00}); // config keeps its fixed bits
    Bytes pad = skip_and(line, {0xBE}, 9);
    EXPECT_EQ(Bytes(pad.begin() + 2, pad.begin() + 5), (Bytes{0x19, 0xF6, 0x1F}));

    // Copy Scratchpad (0x48) stores TH, TL and config in the EEPROM and answers 0 until it is
    // done; the loop gives up after 50 ms, so a stuck copy fails the upper bound instead of
    // hanging.
    skip_and(line, {0x48});
    const Time start = line.now();
    while (line.read_bit() == 0 && line.now() - start < 50 * kMs) {
    }
    EXPECT_GE(line.now() - start, Ds18b20::kCopyTime);
    EXPECT_LT(line.now() - start, Ds18b20::kCopyTime + 120 * kUs);
    nlohmann::json saved;
    // The saved state is the three EEPROM bytes alone; the scratchpad and the ROM code are not
    // part of it.
    dev.save(saved);
    EXPECT_EQ(saved, (nlohmann::json{{"th", 0x19}, {"tl", 0xF6}, {"config", 0x1F}}));

    // The scratchpad now differs from the EEPROM, so the recall (0xB8) has something visible to
    // undo.
    skip_and(line, {0x4E, 0x01, 0x02, 0xFF});
    pad = skip_and(line, {0xBE}, 9);
    EXPECT_EQ(Bytes(pad.begin() + 2, pad.begin() + 5), (Bytes{0x01, 0x02, 0x7F}));
    skip_and(line, {0xB8});
    EXPECT_EQ(line.read_bit(), 1); // the recall is done
    pad = skip_and(line, {0xBE}, 9);
    EXPECT_EQ(Bytes(pad.begin() + 2, pad.begin() + 5), (Bytes{0x19, 0xF6, 0x1F}));

    // Off the bus and back: the power-on scratchpad with the EEPROM's bytes.
    skip_and(line, {0x4E, 0x01, 0x02, 0xFF});
    // 400 ms lies past the gap in the plug windows. The 0x01 and 0x02 just written were never
    // copied, so they are lost, and the EEPROM values come back with the 85-degree reading.
    line.run_until(400 * kMs);
    pad = skip_and(line, {0xBE}, 9);
    EXPECT_EQ(Bytes(pad.begin(), pad.begin() + 5), (Bytes{0x50, 0x05, 0x19, 0xF6, 0x1F}));
    EXPECT_EQ(pad[8], dallas_crc8(pad.data(), 8));

    // Another seed shows that a saved state can be loaded into a device with a different code; the
    // load also rebuilds the scratchpad from the restored bytes.
    Ds18b20 restored(sensor(20, 2));
    restored.load(saved);
    const auto fresh = restored.scratchpad();
    EXPECT_EQ(Bytes(fresh.begin(), fresh.begin() + 5), (Bytes{0x50, 0x05, 0x19, 0xF6, 0x1F}));
    const auto report = dev.report();
    EXPECT_EQ(report["eeprom"]["th"], 0x19);
    EXPECT_EQ(report["resolution"], 9);
    EXPECT_EQ(report["rom"], rom_to_string(s.rom));
    EXPECT_GT(report["slots"].get<int>(), 100);
}

TEST(Ds18b20, LoadRefusesABadState)
{
    // Each pair is a state text and a part of the message it must raise, which names the offending
    // key or the expected form.
    const std::pair<const char *, const char *> cases[] = {
        {R"([1, 2, 3])", "object"},
        {R"({"th": 75, "config": 127})", "tl must be an integer 0..255"},
        {R"({"th": 256, "tl": 70, "config": 127})", "th must be an integer 0..255"},
        {R"({"th": "75", "tl": 70, "config": 127})", "th must be an integer 0..255"},
        {R"({"th": 75, "tl": 70, "config": 126})", "config must be 31, 63, 95 or 127"},
        {R"({"th": 75, "tl": 70, "config": 127, "crc": 1})", "unknown state key 'crc'"},
    };
    for (const auto &[text, message] : cases) {
        Ds18b20 dev(sensor(20));
        try {
            dev.load(nlohmann::json::parse(text));
            // ADD_FAILURE records the failure without throwing, so the handler is not entered and
            // the scratchpad check still runs.
            ADD_FAILURE() << text << " was taken";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
        // A refused load must leave nothing half applied: the scratchpad is still the factory one.
        const auto pad = dev.scratchpad();
        EXPECT_EQ(Bytes(pad.begin(), pad.end()), kPowerOn) << text;
    }
}

TEST(Ds18b20, AlarmSearchFindsOnlyDevicesOutsideTheirLimits)
{
    // factory limits TH 75, TL 70: alarm above 75 or at/below 70 (whole degrees)
    const double temps[] = {80.0, 70.0, 72.0, 75.9};
    std::vector<std::unique_ptr<Ds18b20>> devs;
    OneWireLine line;
    for (int i = 0; i < 4; ++i) {
        devs.push_back(std::make_unique<Ds18b20>(sensor(temps[i], 30 + i)));
        line.add(*devs.back());
    }
    // The power-on reading of 85 is already above TH 75, yet no device answers: only a finished
    // conversion sets the alarm.
    EXPECT_TRUE(line.search(0xEC).empty()); // no conversion yet, no alarm
    skip_and(line, {0x44});
    line.wait(800 * kMs);
    auto expected = std::vector<RomCode>{rom_from_seed(30), rom_from_seed(31)};
    std::sort(expected.begin(), expected.end(), bus_order);
    EXPECT_EQ(line.search(0xEC), expected);
    // The ordinary search ignores the alarm state and still finds all four.
    EXPECT_EQ(line.search(0xF0).size(), 4u);
}

TEST(Ds18b20, BadWriteTimingGivesWhatTheDeviceSamples)
{
    struct Case {
        const char *name;
        Time low, rest;
        int bit;      // what the master means
        int expected; // what a device sampling at 30 us takes
    };
    // Low and rest add up to 60 or 61 us in each row, so only the moment of release varies, not
    // the length of the slot.
    const Case cases[] = {
        {"write-0 released at 10 us", 10 * kUs, 50 * kUs, 0, 1},
        {"write-0 released at 31 us", 31 * kUs, 30 * kUs, 0, 0},
        {"write-1 held to 29 us", 29 * kUs, 31 * kUs, 1, 1},
        {"write-1 held to 40 us", 40 * kUs, 20 * kUs, 1, 0},
    };
    for (const auto &c : cases) {
        Ds18b20 dev(sensor(20));
        OneWireLine line;
        line.add(dev);
        skip_and(line, {0x4E});
        auto &t = line.timing;
        // The good timing is kept aside because only the TH byte may go out badly; a damaged reset
        // or command would spoil the test for another reason.
        const auto good = t;
        (c.bit ? t.write1_low : t.write0_low) = c.low;
        (c.bit ? t.write1_rest : t.write0_rest) = c.rest;
        // All eight bits are alike, so a wrongly sampled slot turns the whole byte over: 0x00
        // arrives as 0xFF, or 0xFF as 0x00.
        line.write_byte(c.bit ? 0xFF : 0x00); // TH
        t = good;
        line.write(Bytes{0x46, 0x7F});
        const Bytes pad = skip_and(line, {0xBE}, 9);
        EXPECT_EQ(pad[2], c.expected ? 0xFF : 0x00) << c.name;
    }
}

TEST(Ds18b20, ReadSampledAfterTheDeviceLetGoSeesOnes)
{
    Ds18b20 dev(sensor(20));
    OneWireLine line;
    line.add(dev);
    skip_and(line, {0xBE});
    line.timing.read_sample = 33 * kUs; // 35 us after the fall: the device held its 0s to 30 us
    line.timing.read_rest = 30 * kUs;
    // 0x50 has six 0 bits, and all of them are lost. A late sample can only turn a 0 into a 1,
    // since a released line goes high.
    EXPECT_EQ(line.read_byte(), 0xFF); // 0x50 sent
}

TEST(Ds18b20, LateSamplerTakesATightWriteZeroForAOne)
{
    Ds18b20Setup s = sensor(20);
    // Until 1 s the device samples its write slots at 60 us instead of 30 us after the fall.
    s.faults = {{Ds18b20FaultKind::LateSample, {0, 1 * kSecond}, 60 * kUs}};
    Ds18b20 dev(s);
    OneWireLine line;
    line.add(dev);
    line.timing.recovery = 5 * kUs; // the line is high again from 58 to 63 us
    // Each 0 bit of 0xCC is sampled in the high gap between 58 and 63 us, so the device sees 0xFF,
    // which is no ROM command, and stays silent.
    EXPECT_EQ(skip_and(line, {0xBE}, 9), Bytes(9, 0xFF)) << "Skip ROM taken as 0xFF";

    line.timing.write0_low = 65 * kUs; // a write-0 held past the late sample
    EXPECT_EQ(skip_and(line, {0xBE}, 9), kPowerOn);

    // The defaults bring back the short write-0, and the tight recovery is set again: the same
    // timing that failed above now works, because the fault window has ended.
    line.timing = {};
    line.timing.recovery = 5 * kUs;
    line.run_until(1 * kSecond);
    EXPECT_EQ(skip_and(line, {0xBE}, 9), kPowerOn);
}

TEST(Ds18b20, HeldLineReadsZerosThenEndsInAReset)
{
    Ds18b20Setup faulty = sensor(20, 1);
    // Only the first device is faulty; it holds the shared line low from 20 to 40 ms.
    faulty.faults = {{Ds18b20FaultKind::HoldLow, {20 * kMs, 40 * kMs}, 0}};
    Ds18b20 bad(faulty), good(sensor(20, 2));
    OneWireLine line;
    line.add(bad);
    line.add(good);
    EXPECT_EQ(line.read_scratchpad(rom_from_seed(2)), kPowerOn);

    line.run_until(20 * kMs);
    EXPECT_EQ(line.level(), 0);
    EXPECT_TRUE(line.reset()); // a held line looks like presence
    // The good device cannot raise a line that another one holds, so its answer reads as zeros as
    // well.
    EXPECT_EQ(line.read_scratchpad(rom_from_seed(2)), Bytes(9, 0x00));

    const auto resets_before = good.resets();
    // Presence starts 30 us after the release and lasts 120 us, so 200 us is enough for it to
    // finish before the next reset.
    line.run_until(40 * kMs + 200 * kUs);
    // the release ends a 20 ms low: a reset for both, answered with presence
    const auto rise = std::find(line.edges.begin(), line.edges.end(), std::make_pair(40 * kMs, 1));
    ASSERT_NE(rise, line.edges.end());
    ASSERT_NE(rise + 1, line.edges.end());
    EXPECT_EQ(*(rise + 1), std::make_pair(40 * kMs + 30 * kUs, 0));
    EXPECT_EQ(good.resets(), resets_before + 1);
    EXPECT_EQ(line.read_scratchpad(rom_from_seed(1)), kPowerOn);
    EXPECT_EQ(line.read_scratchpad(rom_from_seed(2)), kPowerOn);
}

TEST(Ds18b20, ItsOwnPullIsNoSlot)
{
    // A 100 us hold while the device waits for its ROM command: the other
    // device takes it for a write-0 slot, the holder must not.
    Ds18b20Setup holder = sensor(20, 1);
    // The hold lies between the end of presence at 631 us and the end of the reset at 961 us, so
    // no master pulse overlaps it.
    holder.faults = {{Ds18b20FaultKind::HoldLow, {700 * kUs, 800 * kUs}, 0}};
    Ds18b20 dev(holder), other(sensor(20, 2));
    OneWireLine line;
    line.add(dev);
    line.add(other);
    ASSERT_TRUE(line.reset()); // presence ends at 631 us, the master waits to 961 us
    // The counts must differ: the holder ignores a low that it caused itself, while the other
    // device cannot tell that low from a master's slot.
    EXPECT_EQ(dev.slots(), 0u);
    EXPECT_EQ(other.slots(), 1u);
    line.match(rom_from_seed(1));
    line.write_byte(0xBE);
    EXPECT_EQ(line.read(9), kPowerOn);
}

TEST(Ds18b20, CrcFaultCorruptsOnlyInsideItsWindow)
{
    Ds18b20Setup s = sensor(20);
    s.faults = {{Ds18b20FaultKind::Crc, {0, 100 * kMs}, 0}};
    Ds18b20 dev(s);
    OneWireLine line;
    line.add(dev);
    Bytes pad = skip_and(line, {0xBE}, 9);
    // The fault touches only the ninth byte; the data are intact, so a reader that skips the CRC
    // would not notice it.
    EXPECT_EQ(Bytes(pad.begin(), pad.begin() + 8), Bytes(kPowerOn.begin(), kPowerOn.begin() + 8));
    EXPECT_NE(pad[8], dallas_crc8(pad.data(), 8));
    // The window's end is exclusive: a read that starts at exactly 100 ms is already good.
    line.run_until(100 * kMs);
    EXPECT_EQ(skip_and(line, {0xBE}, 9), kPowerOn);
}

TEST(Ds18b20, EndlessConversionRunsToTheEndOfItsWindow)
{
    Ds18b20Setup s = sensor(25.0);
    s.faults = {{Ds18b20FaultKind::EndlessConversion, {0, 2 * kSecond}, 0}};
    Ds18b20 dev(s);
    OneWireLine line;
    line.add(dev);
    skip_and(line, {0x44});
    // 1500 ms is twice the normal 12-bit time, so a conversion still running here is held up by
    // the fault.
    line.run_until(1500 * kMs);
    EXPECT_EQ(line.read_bit(), 0);
    EXPECT_EQ(line.read_bit(), 0);
    // The scratchpad can be read during a conversion, and the reset in front of it does not cancel
    // the conversion: it still completes below and counts as one.
    Bytes pad = skip_and(line, {0xBE}, 9);
    EXPECT_EQ(pad[0] | pad[1] << 8, 0x0550) << "still the power-on value";
    EXPECT_EQ(dev.report()["converting"], true);

    line.run_until(2 * kSecond + 1 * kMs);
    pad = skip_and(line, {0xBE}, 9);
    // The result appears once the window is over: 25 * 16 = 400 = 0x0190.
    EXPECT_EQ(pad[0] | pad[1] << 8, 25 * 16);
    EXPECT_EQ(dev.conversions(), 1u);
}

TEST(Ds18b20, UnpluggedMidSlotLetsGoAndComesBackAsAtPowerOn)
{
    // reset 961 us, Skip ROM and Read Scratchpad 16 slots of 59 us: the
    // first read slot (bit 0 of 0x50, a 0) falls at 1906 us
    const Time fall = 1906 * kUs;
    Ds18b20Setup s = sensor(20);
    // The plug is pulled 10 us into the slot, while the device is still holding its 0, which it
    // would otherwise keep to 30 us.
    s.plugged = {{0, fall + 10 * kUs}, {5 * kMs, kNever}};
    Ds18b20 dev(s);
    OneWireLine line;
    line.add(dev);
    skip_and(line, {0xBE});
    line.read_bit();
    ASSERT_GE(line.edges.size(), 2u);
    // The rise at the moment of unplugging, not at 30 us, shows that the line is let go at once.
    const auto tail = std::vector<std::pair<Time, int>>(line.edges.end() - 2, line.edges.end());
    EXPECT_EQ(tail, (std::vector<std::pair<Time, int>>{{fall, 0}, {fall + 10 * kUs, 1}}));
    EXPECT_FALSE(dev.plugged());
    EXPECT_FALSE(line.reset());

    // At exactly 5 ms the device is back: a plug window includes its start. The interrupted read
    // is forgotten, and it answers with a full power-on scratchpad.
    line.run_until(5 * kMs);
    EXPECT_TRUE(dev.plugged());
    EXPECT_EQ(skip_and(line, {0xBE}, 9), kPowerOn);
}
