// The function table: lengths and short decodes.
#include "tools/modbus/functions.h"

#include <cstdio>

#include "tools/modbus/node.h"
#include "tools/modbus/rtu.h"

namespace vn::modbus {

namespace {

using Kind = LengthRule::Kind;

// Works out from a frame's first bytes how long it will be, and puts requests and replies into
// words. Both draw on one table, whose rows hold a function's code, name, length rules and
// decoders; find_function picks the row. request_length and reply_length give 0 while more bytes
// are needed and kUnknownLength when no length can be told. Lengths cover the whole frame with
// address and CRC, whereas the decoders get the PDU, so their offsets differ by one: frame[2] is
// p[1].
constexpr LengthRule fixed(std::uint8_t size) { return {Kind::fixed, 0, size}; }
// size is the number of bytes besides the counted ones. A register reply, counted(2, 5), has
// address, function, count and a two-byte CRC; for two registers frame[2] is 4 and the frame 9
// bytes long.
constexpr LengthRule counted(std::uint8_t at, std::uint8_t size) { return {Kind::counted, at, size}; }
// Stands in the table for the FIFO queue reply, whose byte count takes two bytes where counted
// reads one.
constexpr LengthRule kNone{};
constexpr LengthRule kDeviceId{Kind::device_id, 0, 0};

// Modbus sends its words high byte first. A field cut off by the end of the PDU gives 0, so the
// decoders can take truncated frames without reading past them.
unsigned be16(const std::uint8_t *p, std::size_t n, std::size_t at)
{
    return at + 1 < n ? (unsigned(p[at]) << 8) | p[at + 1] : 0u;
}

// Both ends are inclusive: first 10 and count 2 give 10..11. A count of 0 shows the first address
// alone, since first + count - 1 would fall below it.
std::string range(unsigned first, unsigned count)
{
    if (count <= 1) return std::to_string(first);
    return std::to_string(first) + ".." + std::to_string(first + count - 1);
}

// "holding registers 10..11", "holding register 10"
std::string items(const char *what, unsigned first, unsigned count)
{
    return std::string(what) + (count == 1 ? " " : "s ") + range(first, count);
}

std::string count_of(unsigned n, const char *what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// Two digits are the minimum; a 16-bit value prints up to four, which still fits buf with the 0x
// and the terminator.
std::string hex(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

// ---- request decodes (pdu[0] is the function code)
std::string read_coils(const std::uint8_t *p, std::size_t n) { return "read " + items("coil", be16(p, n, 1), be16(p, n, 3)); }
std::string read_inputs(const std::uint8_t *p, std::size_t n)
{
    return "read " + items("discrete input", be16(p, n, 1), be16(p, n, 3));
}
std::string read_holding(const std::uint8_t *p, std::size_t n)
{
    return "read " + items("holding register", be16(p, n, 1), be16(p, n, 3));
}
std::string read_input_regs(const std::uint8_t *p, std::size_t n)
{
    return "read " + items("input register", be16(p, n, 1), be16(p, n, 3));
}
std::string write_coil(const std::uint8_t *p, std::size_t n)
{
    const unsigned v = be16(p, n, 3);
    // Modbus defines 0xFF00 and 0 for this field; another value is shown as it came.
    return "write coil " + std::to_string(be16(p, n, 1)) + (v == 0xFF00u ? " on" : v == 0 ? " off" : " = " + hex(v));
}
std::string write_register(const std::uint8_t *p, std::size_t n)
{
    return "write holding register " + std::to_string(be16(p, n, 1)) + " = " + std::to_string(be16(p, n, 3));
}
std::string diagnostics(const std::uint8_t *p, std::size_t n)
{
    return "diagnostics, sub-function " + std::to_string(be16(p, n, 1));
}
std::string write_coils(const std::uint8_t *p, std::size_t n) { return "write " + items("coil", be16(p, n, 1), be16(p, n, 3)); }
std::string write_registers(const std::uint8_t *p, std::size_t n)
{
    return "write " + items("holding register", be16(p, n, 1), be16(p, n, 3));
}
std::string device_id(const std::uint8_t *p, std::size_t n)
{
    // p[1] is the MEI type, and the read code follows it.
    return "device identification, code " + std::to_string(n > 2 ? p[2] : 0);
}

// ---- reply decodes
std::string bits_reply(const std::uint8_t *p, std::size_t n) { return count_of(n > 1 ? p[1] : 0, "byte") + " of bits"; }
// p[1] counts bytes, two to a register.
std::string registers_reply(const std::uint8_t *p, std::size_t n) { return count_of(n > 1 ? p[1] / 2 : 0, "register"); }
std::string written_reply(const std::uint8_t *, std::size_t) { return "written"; }
std::string range_written(const std::uint8_t *p, std::size_t n) { return range(be16(p, n, 1), be16(p, n, 3)) + " written"; }
std::string diagnostics_reply(const std::uint8_t *p, std::size_t n)
{
    return "diagnostics " + std::to_string(be16(p, n, 1)) + ": " + std::to_string(be16(p, n, 3));
}
// p[6] is the object count that LengthRule::length reads as frame[7].
std::string device_id_reply(const std::uint8_t *p, std::size_t n) { return count_of(n > 6 ? p[6] : 0, "object"); }

std::string exception_text(unsigned code)
{
    const char *name = exception_name(code);
    return "exception " + std::to_string(code) + ": " + (name ? name : "unknown exception");
}

// Whom a frame is for, and whether its CRC holds.
std::string frame_notes(const std::vector<std::uint8_t> &f, std::string text)
{
    if (f.empty()) return text;
    if (f[0] == 0) text = "broadcast: " + text;
    else if (f[0] != node::kAddress) text = "address " + std::to_string(f[0]) + ": " + text;
    if (!rtu::crc_ok(f)) text += ", bad CRC";
    return text;
}

// The PDU of an RTU frame: without the address, and without the CRC when
// the frame is long enough to have one.
std::size_t pdu_size(const std::vector<std::uint8_t> &f) { return f.size() >= rtu::kMinFrame ? f.size() - 3 : f.size() - 1; }

} // namespace

std::size_t LengthRule::length(const std::uint8_t *frame, std::size_t n) const
{
    switch (kind) {
    case Kind::none: return kUnknownLength;
    case Kind::fixed: return size;
    case Kind::counted: {
        // The count byte itself has not arrived yet.
        if (n <= at) return 0;
        const std::size_t len = std::size_t(size) + frame[at];
        // A sum past the largest frame is reported as unknown, not as a length to wait for: with
        // counted(6, 9), a count of 255 would give 264.
        return len <= rtu::kMaxFrame ? len : kUnknownLength;
    }
    case Kind::device_id: {
        // address, function, MEI type, read code, conformity, more follows,
        // next object id, object count, then objects (id, length, value), CRC
        if (n < 8) return 0;
        std::size_t pos = 8;
        // The total is known once the last object's length byte is in; its value and the CRC may
        // still be on their way. Two objects with values of 3 and 5 bytes take pos from 8 to 13
        // and then 20, so the frame is 22 bytes long.
        for (unsigned i = 0; i < frame[7]; ++i) {
            if (n < pos + 2) return 0;
            pos += 2u + frame[pos + 1];
            // Checking at each object ends the walk as soon as a corrupt length makes the frame
            // too long, without waiting for further objects.
            if (pos + 2 > rtu::kMaxFrame) return kUnknownLength;
        }
        return pos + 2;
    }
    }
    return kUnknownLength;
}

const std::vector<Function> &functions()
{
    // Built on the first call and kept, so the pointers find_function hands out stay valid.
    // Columns after the name are request length, reply length, request decoder and reply decoder;
    // where a decoder is null, the description falls back on the name.
    static const std::vector<Function> table = {
        {0x01, "read coils", fixed(8), counted(2, 5), read_coils, bits_reply},
        {0x02, "read discrete inputs", fixed(8), counted(2, 5), read_inputs, bits_reply},
        {0x03, "read holding registers", fixed(8), counted(2, 5), read_holding, registers_reply},
        {0x04, "read input registers", fixed(8), counted(2, 5), read_input_regs, registers_reply},
        {0x05, "write single coil", fixed(8), fixed(8), write_coil, written_reply},
        {0x06, "write single register", fixed(8), fixed(8), write_register, written_reply},
        {0x07, "read exception status", fixed(4), fixed(5), nullptr, nullptr},
        {0x08, "diagnostics", fixed(8), fixed(8), diagnostics, diagnostics_reply},
        {0x0B, "get comm event counter", fixed(4), fixed(8), nullptr, nullptr},
        {0x0C, "get comm event log", fixed(4), counted(2, 5), nullptr, nullptr},
        {0x0F, "write multiple coils", counted(6, 9), fixed(8), write_coils, range_written},
        {0x10, "write multiple registers", counted(6, 9), fixed(8), write_registers, range_written},
        {0x11, "report server id", fixed(4), counted(2, 5), nullptr, nullptr},
        {0x14, "read file record", counted(2, 5), counted(2, 5), nullptr, nullptr},
        {0x15, "write file record", counted(2, 5), counted(2, 5), nullptr, nullptr},
        {0x16, "mask write register", fixed(10), fixed(10), nullptr, nullptr},
        {0x17, "read/write multiple registers", counted(10, 13), counted(2, 5), nullptr, registers_reply},
        {0x18, "read FIFO queue", fixed(6), kNone, nullptr, nullptr},
        // MEI type 14: type, read code, object id
        {0x2B, "device identification", fixed(7), kDeviceId, device_id, device_id_reply},
    };
    return table;
}

const Function *find_function(std::uint8_t code)
{
    // Clearing the bit lets 0x83, the exception reply to 0x03, find the row of 0x03. Callers that
    // must tell the two apart test the bit themselves.
    code &= static_cast<std::uint8_t>(~kExceptionBit);
    for (const Function &f : functions())
        if (f.code == code) return &f;
    return nullptr;
}

std::size_t request_length(const std::uint8_t *frame, std::size_t n)
{
    if (n < 2) return 0;
    // The exception bit belongs to replies, so the request rule found by the lookup would not
    // apply.
    if (frame[1] & kExceptionBit) return kUnknownLength;
    const Function *f = find_function(frame[1]);
    return f ? f->request.length(frame, n) : kUnknownLength;
}

std::size_t reply_length(const std::uint8_t *frame, std::size_t n)
{
    if (n < 2) return 0;
    // Has to come before the lookup, which ignores the bit and would apply the rule of the normal
    // reply.
    if (frame[1] & kExceptionBit) return 5; // address, function, code, CRC
    const Function *f = find_function(frame[1]);
    return f ? f->reply.length(frame, n) : kUnknownLength;
}

std::string describe_request(const std::vector<std::uint8_t> &f)
{
    if (f.size() < 2) return "fragment";
    const Function *fn = find_function(f[1]);
    std::string t;
    if (!fn || (f[1] & kExceptionBit)) t = "function " + hex(f[1]);
    else t = fn->request_text ? fn->request_text(f.data() + 1, pdu_size(f)) : fn->name;
    const std::size_t len = request_length(f.data(), f.size());
    // A size that differs from the rule is told: a 7-byte read request ends in ", 7 bytes". A
    // length of 0, from a frame that stops before its count byte, differs as well.
    if (len != kUnknownLength && f.size() != len) t += ", " + std::to_string(f.size()) + " bytes";
    return frame_notes(f, t);
}

std::string describe_reply(const std::vector<std::uint8_t> &f)
{
    if (f.size() < 2) return "fragment";
    std::string t;
    const Function *fn = find_function(f[1]);
    // An exception reply cut off before its code is shown as exception 0, which has no name.
    if (f[1] & kExceptionBit) t = exception_text(f.size() > 2 ? f[2] : 0);
    else if (!fn) t = "function " + hex(f[1]);
    else t = fn->reply_text ? fn->reply_text(f.data() + 1, pdu_size(f)) : fn->name;
    return frame_notes(f, t);
}

// Gives null for a code not listed, such as 9; exception_text then writes "unknown exception".
const char *exception_name(unsigned code)
{
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "slave device failure";
    case 5: return "acknowledge";
    case 6: return "slave device busy";
    case 7: return "negative acknowledge";
    case 8: return "memory parity error";
    case 0x0A: return "gateway path unavailable";
    case 0x0B: return "gateway target device failed to respond";
    default: return nullptr;
    }
}

} // namespace vn::modbus
