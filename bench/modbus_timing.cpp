// Times the slave port on the simulated board at 115 200 baud: the
// turnaround from the last stop bit of a request to the first start bit of
// its reply, and the rate of back-to-back function-03 transactions against
// the line's limit for the same bytes. Prints a JSON object.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "frames.h"
#include "tools/runner/node.h"
#include "sim/serial/sim_serial.h"

using namespace vn;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Series {
    std::vector<double> turnaround_us;
    sim::Time first_request = 0, last_reply_end = 0;
    unsigned done = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const unsigned count = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 200u;
    const unsigned qnt = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 10u;
    const sim::Time char_time = 10 * sim::kSecond / 115200; // 8N1
    // Adding 9 before dividing by 10 rounds up, so the silence is not cut below 3.5 characters: a
    // char_time of 86805 gives 303818, not 303817.
    const sim::Time gap = (char_time * 35 + 9) / 10;           // 3.5 characters between frames

    runner::RunOptions o;
    o.realtime = false;
    o.until = 60 * sim::kSecond;
    static runner::Node node(o);
    static Series s;
    auto &q = node.serial();
    const Bytes request = test::rtu({3, 3, 0, 0, 0, static_cast<std::uint8_t>(qnt)});
    // Address, function, byte count, two bytes per register and a two-byte CRC: 10 registers make
    // 25 bytes. A reply shorter than this does not complete a transaction, so no further request
    // follows it.
    const std::size_t reply_len = 5 + 2 * qnt;
    static sim::Time request_end = 0;
    static std::size_t got = 0;

    // The end of the request is computed, not observed: its bytes are taken to leave back to back,
    // one char_time each.
    auto send = [&q, request, char_time](sim::Time at) {
        q.send(request, at);
        request_end = at + request.size() * char_time;
    };
    q.on_byte = [&, send](std::uint8_t, sim::Time when) {
        // The callback's time is taken as the end of the byte, so one char_time comes off the
        // first byte to reach its start bit.
        if (++got == 1) s.turnaround_us.push_back(sim::to_seconds(when - char_time - request_end) * 1e6);
        if (got < reply_len) return;
        got = 0;
        s.last_reply_end = when;
        if (++s.done == count) node.finish(0);
        // Each complete reply triggers the next request, which keeps one transaction on the line
        // at a time.
        send(when + gap);
    };
    node.on_finish = [&, request, reply_len, char_time, count, qnt](int, const sim::HaltInfo *halt) {
        nlohmann::json j;
        double sum = 0, lo = 1e18, hi = 0;
        for (double t : s.turnaround_us) {
            sum += t;
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
        double seconds = sim::to_seconds(s.last_reply_end - s.first_request);
        double rate = s.done / seconds;
        // This ceiling has no turnaround and no gaps: 8 request and 25 reply bytes take about 2.86
        // ms, or 349 transactions per second.
        double line_limit = 1.0 / sim::to_seconds((request.size() + reply_len) * char_time);
        j["function"] = 3;
        j["registers"] = qnt;
        j["request_bytes"] = request.size();
        j["reply_bytes"] = reply_len;
        j["transactions"] = s.done;
        j["halted"] = halt != nullptr;
        j["turnaround_us"] = {{"mean", s.turnaround_us.empty() ? 0 : sum / s.turnaround_us.size()},
                              {"min", lo},
                              {"max", hi}};
        j["transactions_per_s"] = rate;
        j["line_limit_per_s"] = line_limit;
        j["line_utilisation"] = rate / line_limit;
        std::printf("%s\n", j.dump(2).c_str());
        std::fflush(stdout);
        // _Exit runs no destructors and need not flush streams, hence the fflush before it. The
        // status is 0 only when the requested number of transactions was completed.
        std::_Exit(s.done == count ? 0 : 1);
    };
    s.first_request = 1 * sim::kSecond;
    send(s.first_request);
    node.boot();
}
