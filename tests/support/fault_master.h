// A Modbus master for fault campaigns on the simulated board. It keeps the
// slave port busy back to back (each request 4 character times after the
// previous reply), a random mix of reads and writes of the reserved holding
// registers 32..99 and 132..199 and the coils 0..47 (all kept as written:
// the node itself writes the setpoints and hysteresis values whenever it
// provisions its sensors), and checks every reply against what it knows
// the node holds: its model, seeded by reading the node first and changed
// only by acknowledged writes. Between requests it injects line faults and
// measures how long the node takes to answer again.
//
// What the node must do under every fault, and what the master counts:
//  - answer a valid request again within one watchdog period (500 ms) of
//    the fault's end (slow_recoveries);
//  - never show a value other than the last acknowledged write
//    (wrong_readings): no acknowledged write is lost;
//  - answer every request that no fault stands in the way of
//    (unexpected_failures).
// A request that fails while the node recovers is sent again after the
// master's response time-out (100 ms), as a master would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frames.h"
#include "tools/runner/node.h"
#include "sim/serial/sim_serial.h"
#include "sim/models/sim_usart.h"

namespace vn::test {

using Bytes = std::vector<std::uint8_t>;

constexpr sim::Time kChar = 10 * sim::kSecond / 115'200; // one 8N1 character at 115 200 baud
constexpr sim::Time kWatchdogPeriod = 500 * sim::kMs;
constexpr sim::Time kResponseTimeout = 100 * sim::kMs;
constexpr sim::Time kRequestGap = 4 * kChar; // 3.5 character times, rounded up

class FaultMaster;

// When a fault is over, and when the master goes on with its requests.
struct FaultSpan {
    sim::Time end;    // the line quiet and the node as the fault leaves it
    sim::Time resume; // the master's next request
};

struct LineFault {
    std::string kind;
    std::function<FaultSpan(FaultMaster &, sim::Time at)> inject;
};

struct CampaignStats {
    unsigned long requests = 0; // sent, repeats included
    unsigned long answered = 0; // correct replies
    unsigned long retries = 0;  // requests sent again while the node recovered
    unsigned long acknowledged_writes = 0;
    unsigned long readings = 0; // registers and coils read and compared
    unsigned long faults = 0;
    unsigned long wrong_readings = 0;
    unsigned long unexpected_failures = 0;
    unsigned long slow_recoveries = 0;
    unsigned long stray_bytes = 0; // sent by the node outside a reply (answers to faults)
    sim::Time worst_recovery = 0;
    std::map<std::string, unsigned long> faults_by_kind;
    std::vector<std::string> problems; // the first few, for messages

    bool clean() const { return !wrong_readings && !unexpected_failures && !slow_recoveries && problems.empty(); }
};

class FaultMaster {
public:
    static constexpr unsigned kHolding = 200; // holding registers 0..199, of which the master uses
    struct Block {
        unsigned first, count;
    };
    static constexpr Block kBlocks[2] = {{32, 68}, {132, 68}}; // the reserved ones
    static constexpr unsigned kCoils = 48;                    // coils 0..47, kept as written
    static bool kept(unsigned reg)
    {
        for (const Block &b : kBlocks)
            if (reg >= b.first && reg < b.first + b.count) return true;
        return false;
    }

    FaultMaster(runner::Node &node, std::uint32_t seed)
        : node_(node), line_(node.serial()), rng_(seed),
          timeout_(node.board().events(), [this] { on_timeout(); })
    {
        line_.on_byte = [this](std::uint8_t b, sim::Time when) { on_byte(b, when); };
    }
    FaultMaster(const FaultMaster &) = delete;
    FaultMaster &operator=(const FaultMaster &) = delete;

    // From `at` on: seed the model, then for each fault, inject it and make
    // `between` requests after the node has answered again; then go on
    // polling until `until`, read everything back and call on_done.
    void run(sim::Time at, std::vector<LineFault> faults, unsigned between, sim::Time until = 0)
    {
        faults_ = std::move(faults);
        between_ = between;
        until_ = until;
        plan_.clear();
        for (const Block &b : kBlocks) plan_.push_back(read_holding(b.first, b.count));
        plan_.push_back(read_coils(0, kCoils));
        seeding_ = 3;
        send_at(at);
    }
    // Runs for ever: a fault from `pick` after every `between` requests.
    void run_endless(sim::Time at, std::function<LineFault(FaultMaster &)> pick, unsigned between)
    {
        pick_ = std::move(pick);
        run(at, {}, between);
    }
    std::function<void()> on_done;

    const CampaignStats &stats() const { return stats_; }
    runner::Node &node() { return node_; }
    sim::UsartModel &usart() { return node_.chip().serial(1); }
    std::mt19937 &rng() { return rng_; }
    std::uint16_t holding(unsigned i) const { return holding_[i]; }
    bool coil(unsigned i) const { return coils_[i] != 0; }

    // ---- building blocks of faults ----
    // A valid request of the master's mix (not sent).
    Bytes random_request() { return random_step().frame; }
    // A valid read request (not sent): one the node may carry out unseen
    // without changing what the master knows.
    Bytes random_read()
    {
        const Block &b = kBlocks[uniform(0, 1)];
        const unsigned qty = uniform(1, b.count);
        return read_holding(b.first + uniform(0, b.count - qty), qty).frame;
    }
    // Characters on the node's RX line from `at`, back to back; returns the
    // end of the last stop bit.
    sim::Time put(const Bytes &bytes, sim::Time at)
    {
        line_.send(bytes, at);
        return at + sim::Time(bytes.size()) * kChar;
    }
    // The same, with the USART's framing error raised on each character
    // whose bit is set in `damaged`.
    sim::Time put_damaged(const Bytes &bytes, const std::vector<bool> &damaged, sim::Time at)
    {
        sim::UsartModel *u = &usart();
        node_.at(at, [u, bytes, damaged] {
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i < damaged.size() && damaged[i]) u->receive_faulty(bytes[i], 1u << 1); // FE
                else u->receive(&bytes[i], 1);
            }
        });
        return at + sim::Time(bytes.size()) * kChar;
    }
    Bytes noise(std::size_t n)
    {
        Bytes b(n);
        for (auto &x : b) x = static_cast<std::uint8_t>(rng_());
        return b;
    }
    unsigned uniform(unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng_); }

private:
    enum class Kind { ReadHolding, ReadCoils, WriteHolding, WriteCoils };
    struct Step {
        Kind kind;
        unsigned addr, qty;
        std::vector<std::uint16_t> values; // writes: registers, or coils as 0/1
        Bytes frame;
    };

    // ---- the requests ----
    static Bytes be16(unsigned v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
    static Bytes head(std::uint8_t fc, unsigned addr, unsigned qty)
    {
        Bytes f{3, fc};
        for (auto b : be16(addr)) f.push_back(b);
        for (auto b : be16(qty)) f.push_back(b);
        return f;
    }
    Step read_holding(unsigned addr, unsigned qty) { return {Kind::ReadHolding, addr, qty, {}, rtu(head(3, addr, qty))}; }
    Step read_coils(unsigned addr, unsigned qty) { return {Kind::ReadCoils, addr, qty, {}, rtu(head(1, addr, qty))}; }
    Step random_step()
    {
        const unsigned pick = uniform(0, 99);
        const Block &block = kBlocks[uniform(0, 1)];
        if (pick < 30) {
            const unsigned qty = uniform(1, block.count);
            return read_holding(block.first + uniform(0, block.count - qty), qty);
        }
        if (pick < 40) {
            const unsigned qty = uniform(1, kCoils);
            return read_coils(uniform(0, kCoils - qty), qty);
        }
        if (pick < 80) { // registers: function 16 or 06
            const bool single = pick >= 65;
            const unsigned qty = single ? 1 : uniform(1, block.count);
            const unsigned addr = block.first + uniform(0, block.count - qty);
            Step s{Kind::WriteHolding, addr, qty, {}, {}};
            for (unsigned i = 0; i < qty; ++i) s.values.push_back(static_cast<std::uint16_t>(rng_()));
            Bytes f = single ? head(6, addr, s.values[0]) : head(16, addr, qty);
            if (!single) {
                f.push_back(static_cast<std::uint8_t>(2 * qty));
                for (auto v : s.values)
                    for (auto b : be16(v)) f.push_back(b);
            }
            s.frame = rtu(f);
            return s;
        }
        // coils: function 15 or 05
        const bool single = pick >= 92;
        const unsigned qty = single ? 1 : uniform(1, kCoils);
        const unsigned addr = uniform(0, kCoils - qty);
        Step s{Kind::WriteCoils, addr, qty, {}, {}};
        for (unsigned i = 0; i < qty; ++i) s.values.push_back(static_cast<std::uint16_t>(rng_() & 1u));
        Bytes f;
        if (single) {
            f = head(5, addr, s.values[0] ? 0xFF00 : 0x0000);
        } else {
            f = head(15, addr, qty);
            f.push_back(static_cast<std::uint8_t>((qty + 7) / 8));
            for (unsigned byte = 0; byte < (qty + 7) / 8; ++byte) {
                std::uint8_t v = 0;
                for (unsigned bit = 0; bit < 8 && 8 * byte + bit < qty; ++bit)
                    v = static_cast<std::uint8_t>(v | (s.values[8 * byte + bit] << bit));
                f.push_back(v);
            }
        }
        s.frame = rtu(f);
        return s;
    }

    // ---- the conversation ----
    void send_at(sim::Time at)
    {
        if (stopped_) return;
        if (!current_) {
            if (plan_.empty()) {
                if (!next_fault(at)) return;
            }
            current_ = plan_.front();
            plan_.erase(plan_.begin());
            failures_in_row_ = 0;
        }
        at = std::max(at, node_.board().now());
        line_.clear(); // the endpoint's log of what the node sent: the master reads it byte by byte
        sent_end_ = put(current_->frame, at);
        ++stats_.requests;
        reply_.clear();
        in_stray_ = false;
        awaiting_ = true;
        timeout_.at(sent_end_ + kResponseTimeout);
    }

    // Plans what follows the last planned request; false when all is done.
    bool next_fault(sim::Time &at)
    {
        if (fault_index_ < faults_.size() || pick_) {
            if (since_fault_ < between_) {
                ++since_fault_;
                plan_.push_back(random_step());
                return true;
            }
            LineFault f = fault_index_ < faults_.size() ? faults_[fault_index_++] : pick_(*this);
            const FaultSpan span = f.inject(*this, at);
            ++stats_.faults;
            ++stats_.faults_by_kind[f.kind];
            fault_kind_ = f.kind;
            recovering_ = true;
            fault_end_ = span.resume; // the first valid request after the fault
            since_fault_ = 0;
            at = span.resume;
            plan_.push_back(random_step());
            return true;
        } else if (at < until_) {
            plan_.push_back(random_step());
            return true;
        } else if (!final_read_) {
            final_read_ = true;
            for (const Block &b : kBlocks) plan_.push_back(read_holding(b.first, b.count));
            plan_.push_back(read_coils(0, kCoils));
            return true;
        }
        stopped_ = true;
        timeout_.cancel();
        if (on_done) on_done();
        return false;
    }

    void on_byte(std::uint8_t b, sim::Time when)
    {
        const sim::Time gap = when - last_tx_;
        last_tx_ = when;
        // A frame the node began before this request ended answers something
        // else (a fault): all of its characters are passed over.
        if (!awaiting_ || (reply_.empty() && when < sent_end_ + 3 * kChar / 2) || (in_stray_ && gap <= 3 * kChar / 2)) {
            in_stray_ = awaiting_ && reply_.empty();
            ++stats_.stray_bytes;
            return;
        }
        in_stray_ = false;
        reply_.push_back(b);
        const std::optional<std::size_t> want = reply_length();
        if (!want) return;
        if (*want == 0 || reply_.size() >= *want) finish_reply(when);
    }

    std::optional<std::size_t> reply_length() const
    {
        if (reply_.size() < 2) return std::nullopt;
        const std::uint8_t fc = reply_[1];
        if (fc & 0x80) return 5;
        switch (fc) {
        case 1:
        case 3:
            if (reply_.size() < 3) return std::nullopt;
            return std::size_t{5} + reply_[2];
        case 5:
        case 6:
        case 15:
        case 16: return 8;
        default: return 0; // not a reply to anything this master asks
        }
    }

    void finish_reply(sim::Time when)
    {
        const Step step = *current_;
        const std::string why = check_reply(step);
        if (!why.empty()) {
            failed(why);
            return;
        }
        timeout_.cancel();
        awaiting_ = false;
        ++stats_.answered;
        if (recovering_) {
            recovering_ = false;
            const sim::Time took = when - fault_end_;
            stats_.worst_recovery = std::max(stats_.worst_recovery, took);
            if (took > kWatchdogPeriod) {
                ++stats_.slow_recoveries;
                problem("after " + fault_kind_ + ": first answer " + std::to_string(sim::to_seconds(took)) + " s after the fault");
            }
        }
        current_.reset();
        send_at(when + kRequestGap);
    }

    // Empty when the reply is right for the step (and the model follows it).
    std::string check_reply(const Step &s)
    {
        const Bytes &r = reply_;
        if (r.size() < 5 || crc16_bitwise(Bytes(r.begin(), r.end() - 2)) != (r[r.size() - 2] | (r[r.size() - 1] << 8)))
            return "garbled reply " + hex(r);
        if (r[0] != 3) return "reply from another address " + hex(r);
        if (r[1] & 0x80) return "exception reply " + hex(r);
        if (r[1] != s.frame[1]) return "reply of another function " + hex(r);
        switch (s.kind) {
        case Kind::ReadHolding: {
            if (r[2] != 2 * s.qty) return "wrong byte count " + hex(r);
            for (unsigned i = 0; i < s.qty; ++i) {
                const auto v = static_cast<std::uint16_t>((r[3 + 2 * i] << 8) | r[4 + 2 * i]);
                if (seeding_) holding_[s.addr + i] = v;
                else if (v != holding_[s.addr + i]) wrong("holding register " + std::to_string(s.addr + i), v, holding_[s.addr + i]);
                ++stats_.readings;
            }
            if (seeding_) --seeding_;
            return {};
        }
        case Kind::ReadCoils: {
            if (r[2] != (s.qty + 7) / 8) return "wrong byte count " + hex(r);
            for (unsigned i = 0; i < s.qty; ++i) {
                const std::uint8_t v = (r[3 + i / 8] >> (i % 8)) & 1u;
                if (seeding_) coils_[s.addr + i] = v;
                else if (v != coils_[s.addr + i]) wrong("coil " + std::to_string(s.addr + i), v, coils_[s.addr + i]);
                ++stats_.readings;
            }
            if (seeding_) --seeding_;
            return {};
        }
        case Kind::WriteHolding:
        case Kind::WriteCoils: {
            if (!std::equal(r.begin(), r.begin() + 6, s.frame.begin())) return "reply does not echo the write " + hex(r);
            for (unsigned i = 0; i < s.qty; ++i) {
                if (s.kind == Kind::WriteHolding) holding_[s.addr + i] = s.values[i];
                else coils_[s.addr + i] = static_cast<std::uint8_t>(s.values[i]);
            }
            ++stats_.acknowledged_writes;
            return {};
        }
        }
        return {};
    }

    void wrong(const std::string &what, unsigned got, unsigned want)
    {
        ++stats_.wrong_readings;
        problem(what + " read " + std::to_string(got) + ", last acknowledged " + std::to_string(want));
    }

    void on_timeout() { failed("no reply"); }

    void failed(const std::string &why)
    {
        timeout_.cancel();
        awaiting_ = false;
        if (recovering_) {
            ++stats_.retries;
        } else {
            ++stats_.unexpected_failures;
            problem("unanswered with no fault in the way: " + why + " to " + hex(current_->frame));
        }
        if (++failures_in_row_ > 20) {
            problem("stuck: 20 requests in a row unanswered after " + fault_kind_);
            stopped_ = true;
            if (on_done) on_done();
            return;
        }
        // The master waits its response time-out before it asks again.
        const sim::Time now = node_.board().now();
        send_at(std::max(now, sent_end_ + kResponseTimeout));
    }

    void problem(const std::string &what)
    {
        if (stats_.problems.size() < 10)
            stats_.problems.push_back("t=" + std::to_string(sim::to_seconds(node_.board().now())) + " s: " + what);
    }

    runner::Node &node_;
    sim::QueueEndpoint &line_;
    std::mt19937 rng_;
    sim::Timer timeout_;
    CampaignStats stats_;
    std::vector<std::uint16_t> holding_ = std::vector<std::uint16_t>(kHolding);
    std::vector<std::uint8_t> coils_ = std::vector<std::uint8_t>(kCoils);

    std::vector<LineFault> faults_;
    std::function<LineFault(FaultMaster &)> pick_;
    std::size_t fault_index_ = 0;
    unsigned between_ = 0, since_fault_ = 0;
    sim::Time until_ = 0;
    std::vector<Step> plan_;
    int seeding_ = 0;
    bool final_read_ = false;
    bool stopped_ = false;

    std::optional<Step> current_;
    sim::Time sent_end_ = 0, last_tx_ = 0;
    Bytes reply_;
    bool in_stray_ = false;
    bool awaiting_ = false; // a reply to current_ may come
    int failures_in_row_ = 0;

    bool recovering_ = false;
    sim::Time fault_end_ = 0;
    std::string fault_kind_;
};

} // namespace vn::test
