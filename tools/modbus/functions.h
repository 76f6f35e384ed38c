// The Modbus functions the host side knows, in one table: each one's name,
// how long its request and its reply are (read from their first bytes), and
// a short decode of both for people ("read holding registers 100..101",
// "2 registers"). The gateways frame requests and replies with it, the frame
// log prints its decodes, valvenode-ctl reads replies libmodbus cannot frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vn::modbus {

// A length rule does not know the function, or the byte count it reads is
// more than any frame carries: no length to wait for.
constexpr std::size_t kUnknownLength = std::numeric_limits<std::size_t>::max();

// How long an RTU frame of one function is (address and CRC included).
struct LengthRule {
    enum class Kind : std::uint8_t {
        none,      // not known
        fixed,     // `size` bytes
        counted,   // `size` bytes besides the byte count at offset `at`, plus that count
        device_id, // a device identification reply: objects, each with its own length
    };
    Kind kind = Kind::none;
    std::uint8_t at = 0;
    std::uint8_t size = 0;

    // The length from the first `n` bytes of `frame`: 0 while more are
    // needed to tell, kUnknownLength when it cannot be told.
    std::size_t length(const std::uint8_t *frame, std::size_t n) const;
};

struct Function {
    std::uint8_t code;
    const char *name; // "read holding registers"
    LengthRule request, reply;
    // The short decode of a request's or a reply's PDU (function code first,
    // `n` bytes); null: the name says it all.
    std::string (*request_text)(const std::uint8_t *pdu, std::size_t n);
    std::string (*reply_text)(const std::uint8_t *pdu, std::size_t n);
};

// Every function of the table, by code.
const std::vector<Function> &functions();
// The entry of `code` (the exception bit cleared); null for a code not in the table.
const Function *find_function(std::uint8_t code);

// The length of an RTU request or reply (exception replies included) from
// its first `n` bytes: 0 while more are needed, kUnknownLength when it
// cannot be told.
std::size_t request_length(const std::uint8_t *frame, std::size_t n);
std::size_t reply_length(const std::uint8_t *frame, std::size_t n);

// The short decode of an RTU frame (address first, CRC last): what it asks
// or answers, then whom it is for when that is not the node ("broadcast: ",
// "address 7: "), its length when that does not match the function
// (", 7 bytes"), and ", bad CRC".
std::string describe_request(const std::vector<std::uint8_t> &frame);
std::string describe_reply(const std::vector<std::uint8_t> &frame);

// The name of an exception code ("illegal data address"), or null for a
// code the protocol does not define.
const char *exception_name(unsigned code);

// Exception 0x0B: the gateway's target did not answer.
constexpr std::uint8_t kGatewayTargetFailed = 0x0B;
constexpr std::uint8_t kExceptionBit = 0x80;

} // namespace vn::modbus
