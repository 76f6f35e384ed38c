// The node's facts as the host side sees them: its slave address and the
// settings of its serial line. The register map, the gateways, the frame
// log, valvenode-ctl and the runner all take them from here.
#pragma once

#include <cstdint>

namespace vn::modbus::node {

// The address the node answers on its RTU line.
constexpr std::uint8_t kAddress = 3;
// The unit id a Modbus TCP client gives for "the device behind the gateway";
// the gateway forwards it, like kAddress, to the node.
constexpr std::uint8_t kGatewayUnit = 0xFF;

// The line: 115 200 baud, 8 data bits, no parity, one stop bit.
constexpr std::uint32_t kBaud = 115'200;
constexpr unsigned kDataBits = 8;
constexpr char kParity = 'N'; // 'N', 'E' or 'O'
constexpr unsigned kStopBits = 1;
// "115200 8N1", as messages and the runner's version line write it.
constexpr const char *kLineText = "115200 8N1";

// Bits of one character on the line: start, data, parity, stop.
constexpr unsigned kCharBits = 1 + kDataBits + (kParity == 'N' ? 0 : 1) + kStopBits;
// One character in nanoseconds (86 805 ns).
constexpr std::uint64_t kCharNs = kCharBits * 1'000'000'000ULL / kBaud;

static_assert(kCharBits == 10, "kLineText names 8N1");

} // namespace vn::modbus::node
