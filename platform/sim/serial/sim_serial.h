// Serial endpoints: what sits at the far end of a USART's lines.
//
// An endpoint takes every character the USART sends (at the moment its stop
// bit ends) and offers characters to the USART's receiver, which paces them
// at the line rate: a frame that arrives in one burst reaches the firmware
// one character per character time, as it would on the wire.
//
//  - QueueEndpoint: in-process, for tests.
//  - PtyEndpoint: a pseudo-terminal for serial tools and libraries.
//  - TcpEndpoint: RTU frames over TCP, one client at a time.
//
// The pty and TCP endpoints are driven by the runner's poll loop: poll the
// descriptors of fds() (poll_set() adds POLLOUT while output waits) and call
// service(), which reads what is there without blocking, hands it to the
// receiver at the board's current virtual time and writes pending output. A
// peer that goes away is dropped without disturbing the node.
//
// A USART may have several endpoints (a test queue beside a pty, say): each
// sees every transmitted character and each may send.
#pragma once

#include "sim_usart.h"

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vn::sim {

class SerialEndpoint {
public:
    SerialEndpoint() = default;
    virtual ~SerialEndpoint();
    SerialEndpoint(const SerialEndpoint &) = delete;
    SerialEndpoint &operator=(const SerialEndpoint &) = delete;

    // A character the USART has sent; `when` is the end of its stop bit.
    virtual void on_tx_byte(std::uint8_t b, Time when) = 0;

    // For the runner's poll loop; an in-process endpoint has no descriptors.
    virtual std::vector<pollfd> poll_set() const { return {}; }
    std::vector<int> fds() const;
    // Read what is available, pass it on, write what is pending. Never blocks, never throws.
    virtual void service() {}
    // One line for status output ("" when there is nothing to say).
    virtual std::string describe() const { return {}; }

    // The USART this endpoint is attached to (nullptr when detached, or
    // when the board has gone).
    UsartModel *usart() const { return usart_; }

protected:
    // Characters toward the USART's receiver, now.
    void offer(const std::uint8_t *data, std::size_t n);

private:
    friend class UsartModel;
    UsartModel *usart_ = nullptr;
};

// In-process endpoint: records what the USART sends and sends bytes to it at
// chosen virtual times.
class QueueEndpoint : public SerialEndpoint {
public:
    struct Byte {
        std::uint8_t value;
        Time when; // end of the stop bit
    };

    // Attached to `usart`.
    explicit QueueEndpoint(UsartModel &usart);

    void on_tx_byte(std::uint8_t b, Time when) override;

    const std::vector<Byte> &transmitted() const { return transmitted_; }
    std::vector<std::uint8_t> transmitted_bytes() const;
    void clear() { transmitted_.clear(); }

    // Bytes on the RX line of the USART attached now, the first starting
    // at `at` (now, if that has passed); back to back at the line rate.
    void send(std::vector<std::uint8_t> data, Time at);
    void send(std::vector<std::uint8_t> data);

    // Called for every transmitted byte after it has been recorded.
    std::function<void(std::uint8_t, Time)> on_byte;

private:
    std::vector<Byte> transmitted_;
};

// Pseudo-terminal: a serial tool opens device_path() (or the symlink) as its port.
class PtyEndpoint : public SerialEndpoint {
public:
    // Attached to `usart`. Throws std::runtime_error when the pty cannot be
    // made or when `link_path` names something other than a symlink; a
    // symlink there (left by an earlier run) is replaced, and removed again
    // when the endpoint goes if it still points at this pty.
    PtyEndpoint(UsartModel &usart, const std::string &link_path = {});
    ~PtyEndpoint() override;

    const std::string &device_path() const { return path_; }
    const std::string &link() const { return link_; }
    int fd() const { return master_; }

    void on_tx_byte(std::uint8_t b, Time when) override;
    std::vector<pollfd> poll_set() const override;
    void service() override;
    std::string describe() const override;

    std::size_t pending_output() const { return out_.size(); }

private:
    void flush();

    int master_ = -1;
    int slave_ = -1; // held open so the line keeps its settings between clients
    std::string path_, link_;
    std::string out_;
};

// Modbus RTU frames over TCP: listens on `address`:`port` (port 0 picks a
// free one, see port()) and serves one client at a time; a second client is
// turned away. What the USART sends while nobody is connected is dropped.
class TcpEndpoint : public SerialEndpoint {
public:
    // Attached to `usart`. Throws std::runtime_error when the address cannot be bound.
    TcpEndpoint(UsartModel &usart, const std::string &address = "127.0.0.1", std::uint16_t port = 0);
    ~TcpEndpoint() override;

    std::uint16_t port() const { return port_; }
    int fd() const { return listen_; }
    bool connected() const { return client_ >= 0; }

    void on_tx_byte(std::uint8_t b, Time when) override;
    std::vector<pollfd> poll_set() const override;
    void service() override;
    std::string describe() const override;

    std::uint64_t clients_served() const { return clients_; }
    std::uint64_t clients_refused() const { return refused_; }

private:
    void flush();
    void drop_client();

    std::string address_;
    int listen_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::string out_;
    std::uint64_t clients_ = 0, refused_ = 0;
};

} // namespace vn::sim
