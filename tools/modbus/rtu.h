// Modbus RTU framing on the host: the CRC-16 and the silence that ends a
// frame. The length of a frame from its first bytes is the function table's
// (functions.h). Host only; the firmware has its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vn::modbus::rtu {

// The longest RTU frame: address, 253 bytes of PDU, CRC.
constexpr std::size_t kMaxFrame = 256;
// The shortest frame that carries anything: address, function, CRC.
constexpr std::size_t kMinFrame = 4;

// CRC-16 of Modbus (polynomial 0xA001 reflected, initial 0xFFFF); on the
// wire low byte first.
std::uint16_t crc16(const std::uint8_t *data, std::size_t n);
void append_crc(std::vector<std::uint8_t> &frame);
// At least kMinFrame bytes and the last two the CRC of the others.
bool crc_ok(const std::uint8_t *frame, std::size_t n);
inline bool crc_ok(const std::vector<std::uint8_t> &frame) { return crc_ok(frame.data(), frame.size()); }

// address, PDU, CRC
std::vector<std::uint8_t> frame(std::uint8_t address, const std::vector<std::uint8_t> &pdu);

// A frame has ended when its line has been silent for 3.5 characters; a
// reader of the line (the gateways, the frame log) closes it then. Given
// the time of one character in any unit, the silence in the same unit.
template <typename T> constexpr T frame_end_silence(T char_time) { return char_time * 7 / 2; }

} // namespace vn::modbus::rtu
