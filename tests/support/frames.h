// Modbus RTU frames for tests, with an independent bitwise CRC-16.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vn::test {

// Reflected form: bits leave at the low end, and 0xA001 is the polynomial 0x8005 with its bits
// reversed. Empty input gives 0xFFFF.
inline std::uint16_t crc16_bitwise(const std::vector<std::uint8_t> &bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : crc >> 1;
    }
    return crc;
}

// Appends the CRC, low byte first.
inline std::vector<std::uint8_t> rtu(std::vector<std::uint8_t> body)
{
    // Taken before the first push_back, so that the CRC covers the body alone.
    std::uint16_t crc = crc16_bitwise(body);
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    return body;
}

// High nibble first, spaces only between bytes: {0x03, 0x1F} gives "03 1F", and no bytes give an
// empty string.
inline std::string hex(const std::vector<std::uint8_t> &bytes)
{
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

} // namespace vn::test
