// The ROM code notation.
#include "tools/modbus/rom_code.h"

#include <cstdio>

namespace vn::modbus {

namespace {

// Converts ROM codes between their eight wire-order bytes and text, and computes the CRC-8 that
// closes them. Text shows the serial number most significant byte first while the array holds it
// the other way round, so formatting and parsing both reverse bytes 1 to 6.
std::string hex2(std::uint8_t b)
{
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    return buf;
}

int nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int hex_byte(std::string_view s, std::size_t at)
{
    // Reads two characters without a bounds check; parse_rom settles the text's size before it
    // calls this.
    const int hi = nibble(s[at]), lo = nibble(s[at + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

} // namespace

std::uint8_t rom_crc8(const std::uint8_t *data, std::size_t n)
{
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = data[i];
        for (int k = 0; k < 8; ++k) {
            // Bits enter lowest first, so the register shifts right and 0x8C is 0x31 with its bits
            // reversed.
            const bool mix = (crc ^ b) & 1u;
            crc = static_cast<std::uint8_t>(crc >> 1);
            if (mix) crc ^= 0x8C;
            b = static_cast<std::uint8_t>(b >> 1);
        }
    }
    return crc;
}

std::string format_rom(const RomBytes &rom)
{
    std::string s = hex2(rom[0]) + "-";
    for (int i = 6; i >= 1; --i) s += hex2(rom[static_cast<std::size_t>(i)]);
    return s + "-" + hex2(rom[7]);
}

std::string format_rom_sigrok(const RomBytes &rom)
{
    std::string s = "0x";
    for (int i = 7; i >= 0; --i) s += hex2(rom[static_cast<std::size_t>(i)]);
    return s;
}

std::optional<RomBytes> parse_rom(std::string_view text, std::string *why)
{
    const auto refuse = [&](const std::string &reason) -> std::optional<RomBytes> {
        if (why) *why = reason;
        return std::nullopt;
    };
    const std::string quoted = "'" + std::string(text) + "'";
    // The size is tested first, so text[2] and text[15] exist when they are looked at.
    if ((text.size() != 15 && text.size() != 18) || text[2] != '-' || (text.size() == 18 && text[15] != '-'))
        return refuse("bad ROM code " + quoted + " (expected e.g. 28-00000a1b2c3d or 28-00000a1b2c3d-a6)");
    RomBytes rom{};
    const int family = hex_byte(text, 0);
    if (family < 0) return refuse("bad ROM code " + quoted + ": the family code is not hex");
    rom[0] = static_cast<std::uint8_t>(family);
    for (std::size_t i = 0; i < 6; ++i) {
        const int b = hex_byte(text, 3 + 2 * i);
        if (b < 0) return refuse("bad ROM code " + quoted + ": the serial number is not hex");
        // In 28-00000a1b2c3d the first pair, 00, goes to rom[6] and the last, 3d, to rom[1].
        rom[6 - i] = static_cast<std::uint8_t>(b);
    }
    // Needs bytes 0 to 6 filled in. The short form keeps this value; the long form must match it.
    rom[7] = rom_crc8(rom.data(), 7);
    if (text.size() == 18) {
        const int crc = hex_byte(text, 16);
        if (crc < 0) return refuse("bad ROM code " + quoted + ": the CRC is not hex");
        if (crc != rom[7]) return refuse("ROM code " + quoted + " has a wrong CRC (its CRC is " + hex2(rom[7]) + ")");
    }
    return rom;
}

RomBytes rom_from_words(const std::uint16_t w[4])
{
    RomBytes rom{};
    for (std::size_t j = 0; j < 4; ++j) {
        rom[2 * j] = static_cast<std::uint8_t>(w[j] & 0xFFu);
        rom[2 * j + 1] = static_cast<std::uint8_t>(w[j] >> 8);
    }
    return rom;
}

} // namespace vn::modbus
