// One connection to a node: RTU on a serial port, RTU frames over a TCP
// socket, or Modbus TCP. The standard functions go through libmodbus; the
// diagnostics (08) and device identification (43/14) replies, whose lengths
// libmodbus cannot frame, are read here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/modbus/node.h"

typedef struct _modbus modbus_t;

namespace vn::ctl {

struct LinkOptions {
    enum class Kind { serial, rtu_tcp, tcp } kind = Kind::serial;
    std::string port = "/dev/ttyUSB0"; // serial device
    std::string host;                  // rtu_tcp, tcp
    std::string service;               // TCP port
    unsigned baud = modbus::node::kBaud;
    char parity = modbus::node::kParity; // 'N', 'E', 'O'
    unsigned data_bits = modbus::node::kDataBits;
    unsigned stop_bits = modbus::node::kStopBits;
    unsigned address = modbus::node::kAddress;
    std::chrono::microseconds timeout{1000000};
};

class Link {
public:
    explicit Link(const LinkOptions &options); // throws CtlError
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    std::vector<std::uint16_t> read_input(unsigned addr, unsigned count);
    std::vector<std::uint16_t> read_holding(unsigned addr, unsigned count);
    std::vector<bool> read_coils(unsigned addr, unsigned count);
    void write_register(unsigned addr, std::uint16_t value);
    void write_registers(unsigned addr, const std::vector<std::uint16_t> &values);
    void write_coil(unsigned addr, bool value);
    void write_coils(unsigned addr, const std::vector<bool> &values);

    // Sends a PDU (function code first) and returns the reply's PDU; an
    // exception reply throws as the standard functions do.
    std::vector<std::uint8_t> transact(const std::vector<std::uint8_t> &pdu, const std::string &what);

    // "the node at address 3 on /dev/ttyUSB0"
    const std::string &describe() const { return where_; }

private:
    [[noreturn]] void fail(const std::string &what) const; // from errno after a libmodbus call
    std::vector<std::uint8_t> receive_rtu(const std::string &what);
    std::vector<std::uint8_t> receive_tcp(const std::string &what);
    bool read_some(std::vector<std::uint8_t> &buf, size_t want, std::chrono::milliseconds wait);
    void drain();

    LinkOptions options_;
    modbus_t *ctx_ = nullptr;
    int own_socket_ = -1; // RTU over TCP: our socket under libmodbus' RTU framing
    std::string where_;
};

// "the node at address 3 on /dev/ttyUSB0", "the node at address 3 (Modbus TCP 127.0.0.1:1502)"
std::string describe(const LinkOptions &options);

// Names of Modbus exception codes: "illegal data address" …
std::string exception_name(unsigned code);

} // namespace vn::ctl
