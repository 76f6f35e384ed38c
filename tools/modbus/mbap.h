// Modbus TCP framing: the MBAP header (transaction id, protocol id 0, the
// length of what follows, unit id) in front of a PDU. Host only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vn::modbus::mbap {

constexpr std::size_t kHeader = 7;
// The length field counts the unit id and the PDU: 2 (a function code
// alone) to 254 (the longest PDU an RTU frame can carry, and its unit id).
constexpr std::uint16_t kMinLength = 2, kMaxLength = 254;

struct Header {
    std::uint16_t transaction = 0;
    std::uint16_t protocol = 0;
    std::uint16_t length = 0; // unit id and PDU
    std::uint8_t unit = 0;

    // The whole ADU: header and PDU.
    std::size_t adu_size() const { return 6u + length; }
};

// The header of the first kHeader bytes at `p` (the caller has them).
Header read_header(const std::uint8_t *p);
// Why a header cannot start a Modbus TCP ADU ("protocol id 1", "length
// 300"); nothing when it can.
std::optional<std::string> header_problem(const Header &h);

// header and PDU
std::vector<std::uint8_t> adu(std::uint16_t transaction, std::uint8_t unit, const std::vector<std::uint8_t> &pdu);

} // namespace vn::modbus::mbap
