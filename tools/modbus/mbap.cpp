// The MBAP header of Modbus TCP.
#include "tools/modbus/mbap.h"

namespace vn::modbus::mbap {

// Converts between the MBAP header's bytes and its fields, with every 16-bit field high byte first
// in both directions. read_header only decodes and refuses nothing; header_problem is the step
// that judges the protocol id and the length.
Header read_header(const std::uint8_t *p)
{
    Header h;
    h.transaction = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    h.protocol = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    h.length = static_cast<std::uint16_t>(p[4] << 8 | p[5]);
    h.unit = p[6];
    return h;
}

std::optional<std::string> header_problem(const Header &h)
{
    if (h.protocol != 0) return "protocol id " + std::to_string(h.protocol);
    if (h.length < kMinLength || h.length > kMaxLength) return "length " + std::to_string(h.length);
    return std::nullopt;
}

std::vector<std::uint8_t> adu(std::uint16_t transaction, std::uint8_t unit, const std::vector<std::uint8_t> &pdu)
{
    // The unit id counts too: a 5-byte PDU gives length 6 and an ADU of 12 bytes.
    const std::size_t length = pdu.size() + 1;
    // The vector starts zeroed, which leaves bytes 2 and 3 as protocol id 0.
    std::vector<std::uint8_t> out(kHeader + pdu.size());
    out[0] = static_cast<std::uint8_t>(transaction >> 8);
    out[1] = static_cast<std::uint8_t>(transaction & 0xFFu);
    out[4] = static_cast<std::uint8_t>(length >> 8);
    out[5] = static_cast<std::uint8_t>(length & 0xFFu);
    out[6] = unit;
    for (std::size_t i = 0; i < pdu.size(); ++i) out[kHeader + i] = pdu[i];
    return out;
}

} // namespace vn::modbus::mbap
