// CRC-16 and frames of Modbus RTU.
#include "tools/modbus/rtu.h"

namespace vn::modbus::rtu {

// Computes the CRC-16 of Modbus RTU and uses it to close and to check frames. append_crc writes
// the low byte first and crc_ok expects it so, hence what frame() builds from a non-empty PDU
// passes crc_ok.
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
    // Besides refusing short frames, this keeps n - 2 from wrapping round when n is 0 or 1.
    if (n < kMinFrame) return false;
    const std::uint16_t crc = crc16(frame, n - 2);
    return frame[n - 2] == (crc & 0xFFu) && frame[n - 1] == (crc >> 8);
}

std::vector<std::uint8_t> frame(std::uint8_t address, const std::vector<std::uint8_t> &pdu)
{
    std::vector<std::uint8_t> f;
    f.reserve(pdu.size() + 3);
    f.push_back(address);
    f.insert(f.end(), pdu.begin(), pdu.end());
    append_crc(f);
    return f;
}

} // namespace vn::modbus::rtu
