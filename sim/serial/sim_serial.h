// Serial endpoints: what sits at the far end of a USART's lines.
//
// An endpoint takes every character the USART sends (at the moment its stop
// bit ends) and offers characters to the USART's receiver, which paces them
// at the line rate: a frame that arrives in one burst reaches the firmware
// one character per character time, as it would on the wire.
//
//  - QueueEndpoint: in-process, for tests.
//  - PtyEndpoint: a pseudo-terminal for serial tools and libraries; it
//    follows the line settings the master sets on it.
//  - TcpEndpoint, ModbusTcpGateway (sim_tcp.h): RTU frames over TCP, and
//    Modbus TCP, for several clients, one request on the line at a time.
//
// The outside endpoints are driven by the runner's poll loop: poll the
// descriptors of poll_set() and call service(), which reads what is there
// without blocking, hands it to the receiver and writes pending output. A
// peer that goes away is dropped without disturbing the node.
//
// Outside input enters the line at the simulated time that matches its
// arrival (arrival_clock; the board's present time when unset), never
// earlier than the line can carry it. An endpoint reads only while the line
// is less than a few frames behind (kLineAhead characters waiting): a flood
// then stays in the sender's buffers, whose writes block, as a transmitter
// on a slow line would, and the runner's memory stays bounded.
//
// A USART may have several endpoints (a test queue beside a pty, say): each
// sees every transmitted character and each may send.
#pragma once

#include "sim/core/sim_file_lock.h"
#include "sim/models/sim_usart.h"
#include "sim/serial/sim_wire.h"

#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vn::sim {

class SerialEndpoint : public UsartLink {
public:
    SerialEndpoint() = default;
    ~SerialEndpoint() override;

    // For the runner's poll loop; an in-process endpoint has no descriptors.
    virtual std::vector<pollfd> poll_set() const { return {}; }
    std::vector<int> fds() const;
    // Read what is available, pass it on, write what is pending. Never blocks, never throws.
    virtual void service() {}
    // One line for status output ("" when there is nothing to say).
    virtual std::string describe() const { return {}; }
    // Counters for the runner's report (what came in, what was dropped, ...).
    virtual void report(nlohmann::json &out) const;

    // The simulated time that matches "now" outside (the runner's real-time
    // pacing); unset: the board's present time.
    std::function<Time()> arrival_clock;
    // Every character as it enters the USART's receiver, with the SR error
    // flags it carries (the runner's frame log).
    std::function<void(std::uint8_t value, std::uint32_t errors)> on_line_input;
    // One-line notices about the outside world (a refused client, a
    // master's settings); unset: dropped.
    std::function<void(const std::string &)> log;

    // Bytes from outside this endpoint has discarded (a client gone with
    // requests still queued, output nobody reads).
    std::uint64_t bytes_dropped() const { return dropped_; }
    std::uint64_t bytes_in() const { return in_; }

    // Characters waiting for the line before an endpoint stops reading.
    static constexpr std::size_t kLineAhead = 512;

protected:
    // Now, as outside input is stamped: the arrival time, or the board's
    // time when that has already passed.
    Time arrival() const;
    // Characters toward the USART's receiver, the first not before `when`
    // (arrival() when omitted), each after the one before at the line rate.
    void offer(const std::uint8_t *data, std::size_t n);
    void offer_at(Time when, const std::uint8_t *data, std::size_t n);
    // One character that the receiver finds with `errors` (USART_SR_PE, _FE,
    // _NE), its start bit at `when`.
    void offer_faulty_at(Time when, std::uint8_t value, std::uint32_t errors);
    // Characters offered and not yet received: the USART's queue and ours.
    std::size_t line_backlog() const;
    bool line_has_room() const { return line_backlog() < kLineAhead; }
    void count_dropped(std::uint64_t n) { dropped_ += n; }
    void count_in(std::uint64_t n) { in_ += n; }
    void say(const std::string &line) const
    {
        if (log) log(line);
    }

private:
    struct Pending {
        Time when;
        std::uint8_t value;
        std::uint32_t errors;
        bool faulty;
    };
    void push(const Pending &p);
    void feed();
    void deliver(const Pending &p);

    std::deque<Pending> pending_;  // characters stamped later than now
    std::unique_ptr<Timer> feed_;  // on the board of the USART, made on first use
    std::uint64_t dropped_ = 0, in_ = 0;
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

// Pseudo-terminal: a serial tool opens device_path() (or the symlink) as its
// port. The endpoint holds the terminal side open so that the line keeps
// the settings a master sets on it, reads them as the master's bytes come
// and, when they differ from the USART's, puts the master's characters on a
// Wire at the master's settings for the USART to receive at its own (framing
// and noise errors, garbage), and the node's replies likewise back. The
// first time a master's settings differ, log() says so in one line.
class PtyEndpoint : public SerialEndpoint {
public:
    // Attached to `usart`. Throws std::runtime_error when the pty cannot be
    // made, when `link_path` names something other than a symlink, or when
    // another live runner serves that link (a lock file beside it,
    // `link_path` + ".lock", says which process); a symlink left by an
    // earlier run is replaced, and removed again when the endpoint goes if
    // it still points at this pty.
    PtyEndpoint(UsartModel &usart, const std::string &link_path = {});
    ~PtyEndpoint() override;

    const std::string &device_path() const { return path_; }
    const std::string &link() const { return link_; }
    int fd() const { return master_; }

    void on_tx_byte(std::uint8_t b, Time when) override;
    std::vector<pollfd> poll_set() const override;
    void service() override;
    std::string describe() const override;
    void report(nlohmann::json &out) const override;

    std::size_t pending_output() const { return out_.size(); }
    // The master's settings as last read, and whether they differ from the USART's.
    const LineFormat &master_format() const { return master_fmt_; }
    bool settings_differ() const { return differ_; }
    // Characters the USART received damaged because the settings differ.
    std::uint64_t damaged_characters() const { return damaged_; }

private:
    void flush();
    void lock_link(const std::string &link_path);
    void follow_master_settings();
    void to_node(const std::uint8_t *data, std::size_t n);
    void decode_wires();
    void decode_again(Time when);

    int master_ = -1;
    int slave_ = -1; // held open so the line keeps its settings between clients
    FileLock lock_;
    std::string path_, link_;
    std::string out_;
    // the master's side of the line
    LineFormat master_fmt_, node_fmt_;
    bool differ_ = false;
    std::string said_; // the differing settings last reported
    Wire to_node_wire_, to_master_wire_;
    std::unique_ptr<Timer> decode_timer_;
    std::uint64_t damaged_ = 0;
};

} // namespace vn::sim
