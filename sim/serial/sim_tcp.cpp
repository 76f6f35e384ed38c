// RTU over TCP and Modbus TCP in front of the node's serial line: clients,
// their requests one at a time on the line, the replies back.
#include "sim/serial/sim_tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/modbus/functions.h"
#include "tools/modbus/mbap.h"
#include "tools/modbus/node.h"
#include "tools/modbus/rtu.h"

namespace vn::sim {

namespace rtu = modbus::rtu;
namespace node = modbus::node;

namespace {

// A reply that would push a client's unsent output past this bound is dropped whole by answer()
// and counted, so what does go out still consists of complete replies.
constexpr std::size_t kMaxOutput = 64 * 1024; // replies waiting for a client that does not read

// Address and port of the far end, for notices only. An IPv6 address is bracketed so that its own
// colons stay apart from the one before the port, as in "[::1]:502". When the peer has already
// gone and the lookup fails, the text is a plain "a client".
std::string peer_name(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return "a client";
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a.ss_family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Whole seconds print without decimals and others with three significant digits: 30 gives "30 s",
// 0.25 gives "0.25 s".
std::string seconds_text(Time t)
{
    const double s = to_seconds(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, s == static_cast<double>(static_cast<long long>(s)) ? "%.0f s" : "%.3g s", s);
    return buf;
}

// The pointer is good only until the string changes, so callers finish with it before they erase
// from the buffer.
const std::uint8_t *bytes(const std::string &s) { return reinterpret_cast<const std::uint8_t *>(s.data()); }

// Dead peers are noticed within about a minute and a half without traffic
// of ours, so that the long idle time-out a slow poller needs does not keep
// the places of clients that are gone.
void keep_alive(int fd)
{
    // After 60 s of silence, three probes go out 10 s apart, so a peer that answers none is given
    // up after 60 + 3 * 10 = 90 s.
    int on = 1, idle = 60, interval = 10, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

} // namespace

// ---------------------------------------------------------------- turn
bool LineTurn::acquire(GatewayEndpoint *g)
{
    // Asking again while holding the turn is harmless. schedule() relies on this when it comes
    // back to retry a line that was not yet quiet.
    if (holder_ == g) return true;
    if (!holder_) {
        holder_ = g;
        waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), g), waiting_.end());
        return true;
    }
    // Queued once however often it asks, so an endpoint keeps its first place in the order and
    // gets a single call from release().
    if (std::find(waiting_.begin(), waiting_.end(), g) == waiting_.end()) waiting_.push_back(g);
    return false;
}

// Passes the turn on in order of waiting. Each endpoint called may take the turn through
// acquire(), which ends the loop, or have nothing to send any more, in which case the next one is
// asked. It is taken off the list before the call, because line_free() leads straight back into
// acquire() and may change the list.
void LineTurn::release(GatewayEndpoint *g)
{
    if (holder_ != g) return;
    holder_ = nullptr;
    while (!holder_ && !waiting_.empty()) {
        GatewayEndpoint *next = waiting_.front();
        waiting_.pop_front();
        next->line_free();
    }
}

void LineTurn::forget(GatewayEndpoint *g)
{
    // Off the waiting list first, so that release() cannot call line_free() on an endpoint that is
    // being destroyed.
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), g), waiting_.end());
    release(g);
}

// ---------------------------------------------------------------- gateway
GatewayEndpoint::GatewayEndpoint(UsartModel &usart, const GatewayOptions &opts, const char *kind)
    : kind_(kind), address_(opts.address), opts_(opts), turn_(opts.turn),
      response_(usart.board().events(), [this] { complete(true); }),
      silence_(usart.board().events(), [this] { complete(false); }), retry_(usart.board().events(), [this] { schedule(); }),
      expire_(usart.board().events(), [this] { schedule(); })
{
    // Without a shared turn the gateway gets one of its own, so the rest of the code can use turn_
    // without a null check. Gateways given the same LineTurn alternate on the line.
    if (!turn_) {
        own_turn_ = std::make_unique<LineTurn>();
        turn_ = own_turn_.get();
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    const std::string service = std::to_string(opts.port);
    if (int e = ::getaddrinfo(opts.address.c_str(), service.c_str(), &hints, &res))
        throw std::runtime_error("address " + opts.address + ": " + ::gai_strerror(e));
    int err = 0;
    // The first resolved address that can be bound and listened on wins. Failures on the way only
    // leave their errno in err, and the last one is reported if none works.
    for (addrinfo *ai = res; ai && listen_ < 0; ai = ai->ai_next) {
        // Non-blocking is essential: accept_clients() loops until accept4 fails, and a blocking
        // socket would stop the runner's poll loop there.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // Lets a restarted runner bind the port again while connections of the earlier run are
        // still in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
            err = errno;
            ::close(fd);
            continue;
        }
        listen_ = fd;
    }
    ::freeaddrinfo(res);
    if (listen_ < 0)
        throw std::runtime_error("cannot listen on " + opts.address + ":" + service + ": " + std::strerror(err));

    // Ask the socket for its port instead of trusting the option: with port 0 the system picks a
    // free one, and describe() and report() must show that one.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(listen_, reinterpret_cast<sockaddr *>(&bound), &len) == 0) {
        if (bound.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
        else if (bound.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    }
    // Attached last, after everything above that can throw, so the USART is not left with a
    // pointer to an endpoint whose construction failed.
    usart.attach(this);
}

GatewayEndpoint::~GatewayEndpoint()
{
    // Give up the turn before anything else goes, so that another gateway waiting for the line can
    // proceed and none calls back into this one.
    turn_->forget(this);
    for (Client &c : clients_) ::close(c.fd);
    if (listen_ >= 0) ::close(listen_);
}

std::vector<pollfd> GatewayEndpoint::poll_set() const
{
    std::vector<pollfd> r{pollfd{listen_, POLLIN, 0}};
    for (const Client &c : clients_) {
        short events = POLLRDHUP;
        // Same condition as in read_client(). Asking for POLLIN on a client that will not be read
        // would make poll() return at once, over and over. POLLRDHUP stays on so that a hang-up
        // still wakes the loop.
        if (!c.closing && c.in.size() < kClientInput && c.queue.size() < kMaxQueued) events |= POLLIN;
        if (!c.out.empty()) events |= POLLOUT;
        r.push_back(pollfd{c.fd, events, 0});
    }
    return r;
}

// One pass: read, accept, then parse, flush and check each client, and finally schedule() to put a
// request on the line. Parsing is repeated here without new bytes because a held-back piece may
// have waited long enough, or the queue may have room again.
void GatewayEndpoint::service()
{
    for (Client &c : clients_) read_client(c);
    accept_clients();
    const Time now = outside_now();
    // Backwards, because drop_client() erases the element and moves later ones down. Going
    // forwards, the client after a dropped one would be skipped.
    for (std::size_t i = clients_.size(); i-- > 0;) {
        Client &c = clients_[i];
        if (!c.closing) parse(c);
        flush(c);
        // A client whose request is queued or on the line is silent because it awaits us, so the
        // idle time-out does not apply to it.
        const bool waiting = !c.queue.empty() || (busy_ && owner_ == c.id);
        // Checked after parse() and flush(), since both can set closing. The empty reason makes
        // drop_client() speak only if bytes were lost.
        if (c.closing) {
            drop_client(i, "");
        } else if (opts_.incomplete_timeout && c.unfinished_since != kNever &&
                   now >= c.unfinished_since + opts_.incomplete_timeout) {
            ++incomplete_dropped_;
            drop_client(i, "no whole request " + seconds_text(opts_.incomplete_timeout) + " after its first byte");
        } else if (opts_.idle_timeout && !waiting && now > c.last_heard + opts_.idle_timeout) {
            ++idle_dropped_;
            drop_client(i, "nothing heard for " + seconds_text(opts_.idle_timeout));
        }
    }
    schedule();
}

void GatewayEndpoint::accept_clients()
{
    for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const std::string peer = peer_name(fd);
        // make_room() has already removed a client when it returns true, so the bound on clients
        // holds after the push below.
        if (clients_.size() >= kMaxClients && !make_room(peer)) {
            ::close(fd);
            ++refused_;
            say(describe() + ": refused a connection from " + peer + ": " + std::to_string(kMaxClients) +
                " clients are connected already");
            continue;
        }
        // Replies are small and the client usually waits for one before it sends again, so they go
        // out at once and are not held back to be merged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        keep_alive(fd);
        const Time now = outside_now();
        // Clients are known by a running id, not by index or pointer: the vector moves its
        // elements, while owner_ and ready_ must keep naming the same client or, once it has gone,
        // none.
        Client c{next_id_++, fd, peer, {}, {}, {}, now, now};
        clients_.push_back(std::move(c));
        ++accepted_;
    }
}

// The place of a client that has held one for the bound on unfinished
// requests without a whole request: one in the middle of a request, or one
// that has sent no whole request since it connected (its pieces went on the
// line as they were, or it said nothing). The one that has waited longest
// goes. A client with a request queued or on the line keeps its place.
bool GatewayEndpoint::make_room(const std::string &newcomer)
{
    // A bound of zero turns this time-out off, and then nobody is evicted.
    if (!opts_.incomplete_timeout) return false;
    const Time now = outside_now();
    std::size_t victim = clients_.size();
    Time oldest = kNever;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        const Client &c = clients_[i];
        if (!c.queue.empty() || (busy_ && owner_ == c.id)) continue;
        // A client that has sent a whole request before is measured from the first byte of its
        // unfinished one, and is passed over (kNever) when it has none. With a bound of 10 s, a
        // client that connected 30 s ago without a whole request goes before one that is 12 s into
        // a partial request.
        const Time since = !c.whole_seen ? c.connected : c.unfinished_since;
        if (since == kNever || now < since + opts_.incomplete_timeout) continue;
        if (since < oldest) {
            oldest = since;
            victim = i;
        }
    }
    if (victim == clients_.size()) return false;
    const Client &c = clients_[victim];
    ++evicted_;
    drop_client(victim, std::string(c.whole_seen ? "its request unfinished for " : "no whole request since it connected, ") +
                            seconds_text(now - oldest) + (c.whole_seen ? "" : " ago") + "; its place goes to " + newcomer);
    return true;
}

void GatewayEndpoint::read_client(Client &c)
{
    if (c.closing) return;
    char buf[kClientInput];
    // Reading stops at a full buffer or a full queue. The rest stays in the socket, and TCP then
    // slows the sender. Room in the buffer also keeps the length passed to recv() above zero, so
    // that a result of 0 can only mean that the peer has closed.
    bool room = c.in.size() < kClientInput && c.queue.size() < kMaxQueued;
    while (room) {
        const ssize_t n = ::recv(c.fd, buf, kClientInput - c.in.size(), 0);
        if (n > 0) {
            const Time now = outside_now();
            // The order from here to parse() matters. receive() compares the arrival with the old
            // last_heard to find a pause, and queue_piece() stamps the earlier piece with it. Only
            // then does last_heard move to now, which is the stamp parse() gives the requests made
            // from the new bytes.
            if (c.unfinished_since == kNever) c.unfinished_since = now;
            receive(c, buf, static_cast<std::size_t>(n), now);
            count_in(static_cast<std::size_t>(n));
            c.last_heard = now;
            c.heard = true;
            parse(c);
            // Parsing may have cleared the mark for a request that is now complete. Bytes left
            // over begin another one, whose time starts with this read.
            if (!c.in.empty() && c.unfinished_since == kNever) c.unfinished_since = now;
            room = !c.closing && c.in.size() < kClientInput && c.queue.size() < kMaxQueued;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c.closing = true; // closed by the peer, or reset
        return;
    }
    // Not read for now: still notice a client that has gone.
    pollfd p{c.fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) c.closing = true;
}

void GatewayEndpoint::receive(Client &c, const char *data, std::size_t n, Time) { c.in.append(data, n); }

void GatewayEndpoint::drop_client(std::size_t index, const std::string &why)
{
    Client &c = clients_[index];
    // Bytes lost are those unparsed plus those of queued requests. A request already on the line
    // was moved out of the queue and is not counted; its reply is discarded in complete(), where
    // find() no longer knows the owner.
    std::size_t bytes = c.in.size(), requests = 0;
    for (const Request &r : c.queue) {
        bytes += r.size;
        ++requests;
    }
    count_dropped(bytes);
    if (!why.empty())
        say(describe() + ": dropped client " + c.peer + ": " + why);
    else if (bytes)
        say(describe() + ": client " + c.peer + " left with " + std::to_string(bytes) +
            " bytes not yet on the line (" + std::to_string(requests) + " whole requests); they were dropped");
    ::close(c.fd);
    ready_.erase(std::remove(ready_.begin(), ready_.end(), c.id), ready_.end());
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

void GatewayEndpoint::flush(Client &c)
{
    // The socket may take only part of the output. What it refuses stays in c.out, and poll_set()
    // then asks for POLLOUT so that a later pass goes on from there.
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c.closing = true;
        return;
    }
}

GatewayEndpoint::Client *GatewayEndpoint::find(std::uint64_t id)
{
    for (Client &c : clients_)
        if (c.id == id) return &c;
    return nullptr;
}

void GatewayEndpoint::line_free() { schedule(); }

Time GatewayEndpoint::char_time() const
{
    // The character time is 0 while the USART is not configured. Used as it is, it would make the
    // silence and retry delays below collapse.
    const Time ch = usart() ? usart()->char_time() : 0;
    if (ch) return ch;
    // Not configured yet: the node's own settings.
    return LineFormat::of(node::kBaud, node::kDataBits, node::kParity, 2 * node::kStopBits).frame_time();
}

Time GatewayEndpoint::frame_silence() const { return rtu::frame_end_silence(char_time()); }

// A request has its time-out from its arrival, beyond the time it takes on the line itself.
Time GatewayEndpoint::deadline(const Request &r) const
{
    // With characters of 1 ms and a time-out of 500 ms, a request of 8 bytes that arrived at 100
    // ms is due by 100 + 8 + 500 = 608 ms. Time spent queued behind other clients counts against
    // it.
    return r.arrived + r.rtu.size() * char_time() + opts_.response_timeout;
}

// Answers what needs no line: requests the gateway replies to itself (empty rtu) and requests
// whose deadline passed in the queue. It works from the front and stops at the first request that
// must still go out, so replies keep the order of the requests. The expire_ timer is set to the
// earliest remaining deadline and brings schedule() back here.
void GatewayEndpoint::answer_due()
{
    if (!usart()) return;
    const Time now = usart()->board().now();
    Time next = kNever;
    for (Client &c : clients_) {
        // Behind the request on the line, a client's replies keep their order.
        if (busy_ && owner_ == c.id) continue;
        bool answered = false;
        while (!c.queue.empty()) {
            const Request &r = c.queue.front();
            if (r.rtu.empty()) {
                answer(c, r, {}, false);
                ++local_answers_;
            } else if (deadline(r) <= now) {
                // Its time-out ran out while it waited for the line.
                ++timeouts_;
                answer(c, r, {}, true);
            } else {
                next = std::min(next, deadline(r));
                // A request behind this one, even one that could be answered locally, waits for
                // it.
                break;
            }
            answered = true;
            c.queue.pop_front();
        }
        if (answered) flush(c);
    }
    if (next == kNever) expire_.cancel();
    else if (!expire_.armed() || expire_.when() != next) expire_.at(next);
}

// Starts the next request if the line is free; called whenever that may have changed. Clients take
// turns by request: one is taken from ready_ for a single request and joins again at the back.
// With three requests from A and one from B, the line carries A, B, A, A.
void GatewayEndpoint::schedule()
{
    answer_due();
    for (Client &c : clients_)
        if (!c.queue.empty() && std::find(ready_.begin(), ready_.end(), c.id) == ready_.end()) ready_.push_back(c.id);
    if (busy_ || ready_.empty() || !usart()) return;
    if (!turn_->acquire(this)) return;
    // The line must be quiet: nothing arriving, nothing leaving.
    UsartModel &u = *usart();
    // Look again one character time later. The turn is kept meanwhile, so a gateway sharing the
    // line cannot slip in between.
    if (u.rx_line_busy() || u.rx_backlog() || u.tx_line_busy()) {
        retry_.at(u.board().now() + char_time());
        return;
    }
    // An id may be stale here, since answer_due() can empty a client's queue without taking it out
    // of ready_. Such entries are skipped, and if nothing is left to send the turn goes on to the
    // next gateway.
    while (!ready_.empty()) {
        Client *c = find(ready_.front());
        ready_.pop_front();
        if (c && !c->queue.empty()) {
            start(*c);
            return;
        }
    }
    turn_->release(this);
}

void GatewayEndpoint::start(Client &c)
{
    UsartModel &u = *usart();
    // Moved out of the client, so that the request and its timers live on if the client leaves
    // while it is on the line.
    current_ = std::move(c.queue.front());
    c.queue.pop_front();
    busy_ = true;
    owner_ = c.id;
    reply_.clear();
    ++requests_;
    const Time now = u.board().now();
    // The arrival stamp can lie ahead of the board's time, and the request must not enter the line
    // before it.
    const Time at = std::max(now, current_.arrived);
    offer_at(at, current_.rtu.data(), current_.rtu.size());
    const Time sent = at + current_.rtu.size() * char_time();
    // A piece that is no whole request expects no reply: the line is free
    // again once it has been quiet after it.
    response_.at(current_.fragment ? sent + frame_silence() : std::max(deadline(current_), sent));
}

void GatewayEndpoint::on_tx_byte(std::uint8_t b, Time when)
{
    // Characters sent while no request is out belong to nobody and are ignored. The size bound
    // keeps a node that never stops sending from growing the reply without limit.
    if (!busy_ || reply_.size() >= rtu::kMaxFrame + 16) return;
    reply_.push_back(b);
    // Once the node has begun to reply, the response time-out no longer applies. The end is found
    // by silence alone: each character moves the silence timer on, and it fires when no further
    // one follows in time.
    response_.cancel();
    silence_.at(when + frame_silence());
}

// Ends the request on the line, either through the silence after a reply or through the response
// time-out. busy_ is cleared first because the calls below can start the next request, which sets
// busy_, owner_, current_ and reply_ anew.
void GatewayEndpoint::complete(bool timed_out)
{
    response_.cancel();
    silence_.cancel();
    if (!busy_) return;
    busy_ = false;
    if (timed_out && current_.fragment) timed_out = false; // nothing was owed
    if (timed_out) ++timeouts_;
    if (Client *c = find(owner_)) {
        answer(*c, current_, timed_out ? std::vector<std::uint8_t>{} : reply_, timed_out);
        flush(*c);
    }
    // Released before schedule(), so a gateway that has been waiting gets the line ahead of this
    // one's next request.
    turn_->release(this);
    schedule();
}

std::string GatewayEndpoint::describe() const
{
    std::string s = kind_ + " " + address_ + ":" + std::to_string(port_);
    if (!clients_.empty())
        s += " (" + std::to_string(clients_.size()) + (clients_.size() == 1 ? " client)" : " clients)");
    return s;
}

void GatewayEndpoint::report(nlohmann::json &out) const
{
    SerialEndpoint::report(out);
    out["kind"] = kind_;
    out["address"] = address_;
    out["port"] = port_;
    out["clients"] = clients_.size();
    out["clients_served"] = accepted_;
    out["clients_refused"] = refused_;
    out["clients_idle_dropped"] = idle_dropped_;
    out["clients_incomplete_dropped"] = incomplete_dropped_;
    out["clients_evicted"] = evicted_;
    out["requests"] = requests_;
    out["timeouts"] = timeouts_;
    out["gateway_answers"] = local_answers_;
}

// ---------------------------------------------------------------- RTU over TCP
TcpEndpoint::TcpEndpoint(UsartModel &usart, const GatewayOptions &opts)
    : GatewayEndpoint(usart, opts, "RTU over TCP")
{
}

TcpEndpoint::TcpEndpoint(UsartModel &usart, const std::string &address, std::uint16_t port)
    : TcpEndpoint(usart, [&] {
          GatewayOptions o;
          o.address = address;
          o.port = port;
          return o;
      }())
{
}

// A pause of 3.5 characters or more before a whole request ends the piece
// that was waiting: the master meant them apart.
void TcpEndpoint::receive(Client &c, const char *data, std::size_t n, Time now)
{
    // Only new data that is itself a whole request with a good CRC splits the stream. Otherwise
    // the pause is taken as network delay and the bytes are joined to those waiting. There is room
    // for the extra piece, because read_client() reads only while the queue is below its bound.
    if (!c.in.empty() && now >= c.last_heard + frame_silence()) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(data);
        const std::size_t len = modbus::request_length(p, n);
        if (len != modbus::kUnknownLength && len != 0 && len <= n && rtu::crc_ok(p, len)) queue_piece(c, c.in.size());
    }
    c.in.append(data, n);
}

void TcpEndpoint::queue_piece(Client &c, std::size_t n)
{
    const auto *p = bytes(c.in);
    Request r;
    r.rtu.assign(p, p + n);
    // Stamped with the last arrival of its own bytes: when receive() calls this, last_heard has
    // not yet moved to the new data.
    r.arrived = c.last_heard;
    r.size = n;
    // A bad CRC marks a fragment. It still goes to the node, which has to cope with it as on a
    // real line, but start() then waits only for silence and no time-out is counted.
    r.fragment = !rtu::crc_ok(r.rtu);
    // Whole or not, the piece leaves the gateway for the line: nothing of the client's is held.
    if (r.fragment) c.unfinished_since = kNever;
    else whole(c);
    c.queue.push_back(std::move(r));
    c.in.erase(0, n);
    c.partial_since = kNever;
}

// Cuts the stream into requests by the length their first bytes imply. Where that length cannot be
// known, all that is there, up to one maximum frame, goes as one piece.
void TcpEndpoint::parse(Client &c)
{
    while (!c.in.empty() && c.queue.size() < kMaxQueued) {
        const std::size_t n = c.in.size();
        std::size_t len = modbus::request_length(bytes(c.in), n);
        if (len == modbus::kUnknownLength) {
            len = std::min(n, rtu::kMaxFrame);
        } else if (len == 0 || len > n) {
            // An incomplete request waits for its rest, but not for ever.
            const Time now = outside_now();
            // The wait runs from the first time the piece was seen incomplete, and further bytes
            // do not extend it. service() parses on each pass, so it also ends when nothing more
            // arrives. queue_piece() resets it, which gives any remainder a wait of its own.
            if (c.partial_since == kNever) c.partial_since = now;
            if (now < c.partial_since + kFragmentWait) return;
            len = std::min(n, rtu::kMaxFrame);
        }
        queue_piece(c, len);
    }
}

void TcpEndpoint::answer(Client &c, const Request &, const std::vector<std::uint8_t> &reply, bool timed_out)
{
    if (timed_out || reply.empty()) return; // the client's own time-out tells it
    if (c.out.size() + reply.size() > kMaxOutput) {
        count_dropped(reply.size());
        return;
    }
    c.out.append(reinterpret_cast<const char *>(reply.data()), reply.size());
}

// ---------------------------------------------------------------- Modbus TCP
ModbusTcpGateway::ModbusTcpGateway(UsartModel &usart, const GatewayOptions &opts)
    : GatewayEndpoint(usart, opts, "Modbus TCP")
{
}

void ModbusTcpGateway::parse(Client &c)
{
    while (c.in.size() >= modbus::mbap::kHeader && c.queue.size() < kMaxQueued) {
        const auto *p = bytes(c.in);
        const modbus::mbap::Header h = modbus::mbap::read_header(p);
        // There is no way to find the next header in a stream that has lost its framing, so the
        // connection is closed rather than resynchronised.
        if (const auto problem = modbus::mbap::header_problem(h)) {
            say(describe() + ": client " + c.peer + " sent a header that is not Modbus TCP (" + *problem +
                "); connection closed");
            c.closing = true;
            return;
        }
        if (c.in.size() < h.adu_size()) return;
        Request r;
        r.transaction = h.transaction;
        r.unit = h.unit;
        r.arrived = c.last_heard;
        r.size = h.adu_size();
        // Copied out because p points into c.in, which is erased below.
        const std::vector<std::uint8_t> pdu(p + modbus::mbap::kHeader, p + h.adu_size());
        // Only these two units reach the node, both under its own address. For another unit rtu
        // stays empty, which is how answer_due() and answer() recognise a request to be answered
        // here. A read with function 3 gets the two bytes 0x83 and the gateway exception code.
        if (r.unit == node::kAddress || r.unit == node::kGatewayUnit)
            r.rtu = rtu::frame(node::kAddress, pdu);
        else
            r.local_reply = {static_cast<std::uint8_t>(pdu[0] | modbus::kExceptionBit), modbus::kGatewayTargetFailed};
        c.queue.push_back(std::move(r));
        c.in.erase(0, h.adu_size());
        whole(c);
    }
}

// Unlike RTU over TCP, a client here gets an answer even when the node gave none: a time-out or a
// damaged reply becomes a gateway exception. The transaction and unit are those of the request, so
// the client can match them.
void ModbusTcpGateway::answer(Client &c, const Request &r, const std::vector<std::uint8_t> &reply, bool timed_out)
{
    std::vector<std::uint8_t> pdu;
    if (r.rtu.empty()) {
        pdu = r.local_reply;
    } else {
        const std::uint8_t fc = r.rtu[1];
        const std::size_t expect = modbus::reply_length(reply.data(), reply.size());
        // The time-out and length tests come first, since the later ones index into the reply.
        // Masking the top bit lets the node's own exception pass as a reply to the same function,
        // 0x83 for 0x03.
        const bool whole = !timed_out && reply.size() >= rtu::kMinFrame && reply[0] == node::kAddress &&
                           (reply[1] & 0x7Fu) == fc && (expect == modbus::kUnknownLength || expect == reply.size()) &&
                           rtu::crc_ok(reply);
        // Strips the address in front and the two CRC bytes behind: a reply of 8 bytes gives a PDU
        // of 5.
        if (whole) pdu.assign(reply.begin() + 1, reply.end() - 2);
        else pdu = {static_cast<std::uint8_t>(fc | modbus::kExceptionBit), modbus::kGatewayTargetFailed};
    }
    const std::vector<std::uint8_t> adu = modbus::mbap::adu(r.transaction, r.unit, pdu);
    if (c.out.size() + adu.size() > kMaxOutput) {
        count_dropped(pdu.size());
        return;
    }
    c.out.append(reinterpret_cast<const char *>(adu.data()), adu.size());
}

} // namespace vn::sim
