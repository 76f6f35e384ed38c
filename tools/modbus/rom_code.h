// The one notation of a 1-Wire ROM code on the host side:
//
//     28-00000a1b2c3d-a6
//
// the family code, the 48-bit serial number (most significant byte first)
// and the CRC, in lower-case hex: the form of the board and state files, the
// report, valvenode-ctl and the docs. The bytes are kept as the wire sends
// them: family, serial least significant byte first, CRC. (sigrok's 1-Wire
// decoder shows the same code as one 64-bit number of those bytes read
// little-endian: 0xa600000a1b2c3d28.)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vn::modbus {

using RomBytes = std::array<std::uint8_t, 8>;

// The Dallas/Maxim CRC-8 (polynomial 0x31 reflected) of the first `n` bytes.
std::uint8_t rom_crc8(const std::uint8_t *data, std::size_t n);
inline bool rom_crc_ok(const RomBytes &rom) { return rom_crc8(rom.data(), 7) == rom[7]; }

// "28-00000a1b2c3d-a6"
std::string format_rom(const RomBytes &rom);
// "0xa600000a1b2c3d28", as sigrok's decoder prints it.
std::string format_rom_sigrok(const RomBytes &rom);

// "28-00000a1b2c3d-a6" or, without its CRC, "28-00000a1b2c3d" (the CRC is
// then computed); upper- or lower-case hex. A CRC given must be the code's.
// Nothing for other text; `why` (when given) then says what is wrong.
std::optional<RomBytes> parse_rom(std::string_view text, std::string *why = nullptr);

// A ROM code as the node's input registers carry it: four words, byte 2j
// the low byte of word j.
RomBytes rom_from_words(const std::uint16_t words[4]);

} // namespace vn::modbus
