// Modbus RTU framing facts the outside endpoints need to carry requests and
// replies whole: the CRC-16 and the length of a request or a reply from its
// first bytes. Host only; the firmware has its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vn::sim::rtu {

constexpr std::size_t kMaxFrame = 256;
// A length rule does not know the function (no fixed length to wait for).
constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

// CRC-16 of Modbus (polynomial 0xA001 reflected, initial 0xFFFF); on the
// wire low byte first.
std::uint16_t crc16(const std::uint8_t *data, std::size_t n);
void append_crc(std::vector<std::uint8_t> &frame);
// At least four bytes and the last two the CRC of the others.
bool crc_ok(const std::uint8_t *frame, std::size_t n);

// The length of a request (address, function, ..., CRC) from its first `n`
// bytes: 0 while more are needed to tell, kUnknown for a function without a
// length rule (or a byte count no frame can carry).
std::size_t request_length(const std::uint8_t *frame, std::size_t n);
// The same for a reply, exceptions included.
std::size_t reply_length(const std::uint8_t *frame, std::size_t n);

} // namespace vn::sim::rtu
