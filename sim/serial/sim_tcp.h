// The node's serial line reached over TCP, as a serial gateway in front of
// the RS-485 line would offer it:
//
//  - TcpEndpoint: Modbus RTU frames carried over TCP unchanged ("RTU over
//    TCP": address, PDU and CRC as on the wire; no MBAP header).
//  - ModbusTcpGateway: Modbus TCP (MBAP header, PDU without address or CRC).
//    Transaction and protocol ids are echoed; unit id 3 (the node) or 255
//    (the device behind the gateway) is forwarded to the node as address 3;
//    any other unit id is answered by the gateway itself with exception 0x0B
//    (gateway target device failed to respond), as is a request the node
//    does not answer in time or answers with a reply that is not whole
//    (length, address, CRC).
//
// Both serve several clients at once and put their requests on the line one
// at a time: the request goes out when the line is quiet, the reply is
// whatever the USART sends until it has been silent for 3.5 characters. A
// LineTurn shared by the gateways of one USART keeps them from talking over
// one another; clients take turns in the order their requests became ready,
// and each client's replies come in the order of its requests.
//
// Every request is answered in bounded time, busy line or not: its response
// time-out counts from its arrival (plus the time the request itself takes
// on the line). A request still waiting for the line then, or whose reply
// has not begun, is answered 0x0B (Modbus TCP) or given up (RTU over TCP,
// where the client's own time-out tells it).
//
// Clients cannot hold the line or the gateway with slow input:
//  - a client whose request the gateway still holds unfinished
//    `incomplete_timeout` after its first byte is closed, said in one line
//    (a Modbus TCP client trickling bytes, one that stopped half-way);
//  - with kMaxClients connected, a new client takes the place of one that
//    has held its place for `incomplete_timeout` without a whole request
//    (an RTU-over-TCP client trickling bytes, whose pieces go on the line as
//    they are; a client that says nothing), the one that has waited
//    longest; when there is none, the new one is refused, said in one line;
//  - a client that sends nothing for the idle time-out (and has nothing
//    waiting) is dropped, said in one line.
//
// Input is bounded: a client is read only while it has fewer than
// kMaxQueued requests waiting and less than two frames of unparsed bytes;
// beyond that its bytes stay in the socket buffers and its writes block.
// What a client still had queued when it leaves is dropped and counted.
//
// RTU over TCP carries no frame boundaries but the master's pauses: bytes
// are stamped at their arrival, and a piece followed, after a pause of 3.5
// characters or more, by a whole request goes on the line as a piece of its
// own, the pause kept, never joined to that request. A piece that stays
// incomplete for kFragmentWait goes on the line as it is, as a transparent
// serial server would send it.
//
// Times are the board's: the response time-out and the silence in
// simulated time, the idle time-out, the bound on unfinished requests and
// the fragment wait in arrival time (the runner maps the wall clock onto it
// in real time). Host only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/serial/sim_serial.h"

namespace vn::sim {

class GatewayEndpoint;

// One request on the line at a time among the gateways of one USART.
class LineTurn {
public:
    // True when `g` holds the line now (it was free, or `g` had it); else `g`
    // waits and is offered the line (line_free()) when the holder lets go.
    bool acquire(GatewayEndpoint *g);
    void release(GatewayEndpoint *g);
    void forget(GatewayEndpoint *g);
    GatewayEndpoint *holder() const { return holder_; }

private:
    GatewayEndpoint *holder_ = nullptr;
    std::deque<GatewayEndpoint *> waiting_;
};

struct GatewayOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;               // 0 picks a free one, see port()
    Time idle_timeout = 3600 * kSecond;   // 0: never
    Time response_timeout = 250 * kMs;    // counted from the request's arrival
    Time incomplete_timeout = 2 * kSecond; // a request unfinished this long closes its client; 0: never
    LineTurn *turn = nullptr;             // shared with other gateways; own one when null
};

class GatewayEndpoint : public SerialEndpoint {
public:
    static constexpr std::size_t kMaxClients = 16;
    static constexpr std::size_t kMaxQueued = 4;
    static constexpr std::size_t kClientInput = 2 * 260;
    static constexpr Time kFragmentWait = 100 * kMs;

    ~GatewayEndpoint() override;

    std::uint16_t port() const { return port_; }
    int fd() const { return listen_; }
    std::size_t clients() const { return clients_.size(); }
    bool connected() const { return !clients_.empty(); }

    void on_tx_byte(std::uint8_t b, Time when) override;
    std::vector<pollfd> poll_set() const override;
    void service() override;
    std::string describe() const override;
    void report(nlohmann::json &out) const override;

    std::uint64_t clients_served() const { return accepted_; }
    std::uint64_t clients_refused() const { return refused_; }
    std::uint64_t clients_idle_dropped() const { return idle_dropped_; }
    std::uint64_t clients_incomplete_dropped() const { return incomplete_dropped_; }
    std::uint64_t clients_evicted() const { return evicted_; }
    std::uint64_t requests() const { return requests_; }
    std::uint64_t timeouts() const { return timeouts_; }

    // The line is the holder's to take now (LineTurn).
    void line_free();

protected:
    // Attached to `usart`; listening. Throws std::runtime_error when the
    // address cannot be bound.
    GatewayEndpoint(UsartModel &usart, const GatewayOptions &opts, const char *kind);

    struct Request {
        std::vector<std::uint8_t> rtu; // the frame for the line; empty: answered by the gateway
        std::vector<std::uint8_t> local_reply;
        std::uint16_t transaction = 0;
        std::uint8_t unit = 0;
        Time arrived = 0;
        std::size_t size = 0;  // bytes of the client's it came from
        bool fragment = false; // not a whole request: nothing to wait for after it
    };
    struct Client {
        std::uint64_t id;
        int fd;
        std::string peer;
        std::string in, out;
        std::deque<Request> queue;
        Time connected;
        Time last_heard;
        Time partial_since = kNever;    // an incomplete piece waits since then
        Time unfinished_since = kNever; // bytes that are no whole request yet came since then
        bool heard = false;             // has sent anything
        bool whole_seen = false;        // has sent a whole request
        bool closing = false;
    };

    // Bytes of `c` that arrived at `now`, before they are parsed; by
    // default added to c.in.
    virtual void receive(Client &c, const char *data, std::size_t n, Time now);
    // Moves whole requests from c.in to c.queue (calling whole() for each);
    // may set c.closing (with a line said) when the stream cannot be read
    // any further.
    virtual void parse(Client &c) = 0;
    // What the client is sent for `r`: `reply` is what the line gave back
    // (empty after the response time-out).
    virtual void answer(Client &c, const Request &r, const std::vector<std::uint8_t> &reply, bool timed_out) = 0;

    Time outside_now() const { return arrival(); }
    // A whole request of `c` has been queued.
    static void whole(Client &c)
    {
        c.unfinished_since = kNever;
        c.whole_seen = true;
    }
    // One character on the line, and the silence that ends a frame.
    Time char_time() const;
    Time frame_silence() const;
    std::uint64_t local_answers_ = 0;

private:
    void accept_clients();
    bool make_room(const std::string &newcomer);
    void read_client(Client &c);
    void drop_client(std::size_t index, const std::string &why);
    void flush(Client &c);
    Client *find(std::uint64_t id);
    void schedule();
    // Answers what is due at the head of each client's queue: the gateway's
    // own answers, and requests whose time-out ran out before they could go
    // on the line. Arms the expiry timer for the next one.
    void answer_due();
    Time deadline(const Request &r) const;
    void start(Client &c);
    void complete(bool timed_out);

    std::string kind_, address_;
    GatewayOptions opts_;
    std::unique_ptr<LineTurn> own_turn_;
    LineTurn *turn_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::vector<Client> clients_;
    std::uint64_t next_id_ = 1;
    std::deque<std::uint64_t> ready_; // clients whose first request waits for the line

    // the request on the line
    bool busy_ = false;
    std::uint64_t owner_ = 0;
    Request current_;
    std::vector<std::uint8_t> reply_;
    Timer response_, silence_, retry_, expire_;

    std::uint64_t accepted_ = 0, refused_ = 0, idle_dropped_ = 0, incomplete_dropped_ = 0, evicted_ = 0,
                  requests_ = 0, timeouts_ = 0;
};

// Modbus RTU frames over TCP.
class TcpEndpoint : public GatewayEndpoint {
public:
    TcpEndpoint(UsartModel &usart, const GatewayOptions &opts);
    // Listening on `address`:`port` with the default time-outs.
    TcpEndpoint(UsartModel &usart, const std::string &address = "127.0.0.1", std::uint16_t port = 0);

protected:
    void receive(Client &c, const char *data, std::size_t n, Time now) override;
    void parse(Client &c) override;
    void answer(Client &c, const Request &r, const std::vector<std::uint8_t> &reply, bool timed_out) override;

private:
    // The pending bytes of `c`, the first `n` of them, as a request of their own.
    void queue_piece(Client &c, std::size_t n);
};

// Modbus TCP in front of the node's RTU line.
class ModbusTcpGateway : public GatewayEndpoint {
public:

    ModbusTcpGateway(UsartModel &usart, const GatewayOptions &opts);

protected:
    void parse(Client &c) override;
    void answer(Client &c, const Request &r, const std::vector<std::uint8_t> &reply, bool timed_out) override;
};

} // namespace vn::sim
