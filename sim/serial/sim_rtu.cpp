// Modbus RTU length rules and CRC-16 for the outside endpoints.
#include "sim/serial/sim_rtu.h"

namespace vn::sim::rtu {

std::uint16_t crc16(const std::uint8_t *data, std::size_t n)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : crc >> 1;
    }
    return crc;
}

void append_crc(std::vector<std::uint8_t> &frame)
{
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool crc_ok(const std::uint8_t *frame, std::size_t n)
{
    if (n < 4) return false;
    const std::uint16_t crc = crc16(frame, n - 2);
    return frame[n - 2] == (crc & 0xFFu) && frame[n - 1] == (crc >> 8);
}

namespace {

// 0 while byte `at` (a byte count) has not come; else `fixed` + that count,
// or kUnknown when no frame could carry it.
std::size_t counted(const std::uint8_t *frame, std::size_t n, std::size_t at, std::size_t fixed)
{
    if (n <= at) return 0;
    const std::size_t len = fixed + frame[at];
    return len <= kMaxFrame ? len : kUnknown;
}

} // namespace

std::size_t request_length(const std::uint8_t *frame, std::size_t n)
{
    if (n < 2) return 0;
    switch (frame[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x08: return 8;
    case 0x07: case 0x0B: case 0x0C: case 0x11: return 4;
    case 0x0F: case 0x10: return counted(frame, n, 6, 9);
    case 0x14: case 0x15: return counted(frame, n, 2, 5);
    case 0x16: return 10;
    case 0x17: return counted(frame, n, 10, 13);
    case 0x18: return 6;
    case 0x2B: return 7; // MEI 14: type, read code, object id
    default: return kUnknown;
    }
}

std::size_t reply_length(const std::uint8_t *frame, std::size_t n)
{
    if (n < 2) return 0;
    const std::uint8_t fc = frame[1];
    if (fc & 0x80u) return 5;
    switch (fc) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x0C: case 0x11: case 0x14: case 0x15: case 0x17:
        return counted(frame, n, 2, 5);
    case 0x05: case 0x06: case 0x08: case 0x0B: case 0x0F: case 0x10: return 8;
    case 0x07: return 5;
    case 0x16: return 10;
    case 0x2B: {
        // type, read code, conformity, more follows, next id, count, then objects (id, length, value)
        if (n < 8) return 0;
        std::size_t pos = 8;
        for (unsigned i = 0; i < frame[7]; ++i) {
            if (n < pos + 2) return 0;
            pos += 2u + frame[pos + 1];
            if (pos + 2 > kMaxFrame) return kUnknown;
        }
        return pos + 2;
    }
    default: return kUnknown;
    }
}

} // namespace vn::sim::rtu
