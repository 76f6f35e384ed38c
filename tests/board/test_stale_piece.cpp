// A request cut short on the line (a master that gave up in the middle of a
// frame, a client gone, a cable pulled) leaves a stale piece in the slave
// port's buffer. The next request, sent within the watchdog period, must be
// answered with its own reply: not cut short by the room the stale piece
// took, not merged with it, and never answered with the stale piece's
// exception. Every function code the node serves, at its largest frame,
// cut after each length from 1 byte to one byte short of the whole (on the
// shipped images a subset: the short cuts, a stride through the middle and
// every cut from 248 bytes on, where the room left is smaller than a poll),
// each followed by a poll 5 ms later.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board_harness.h"
#include "firmware_access.h"
#include "frames.h"
#include "modbus.h"
#include "modbus_diag.h"
#include "sim/serial/sim_serial.h"

using namespace vn;
using test::hex;
using test::rtu;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr sim::Time kReady = 1 * sim::kSecond; // start-up (blink) is over
constexpr sim::Time kChar = 10 * sim::kSecond / 115'200;
constexpr sim::Time kPollAfter = 5 * sim::kMs;  // the stale piece's idle gap, well within the watchdog
constexpr sim::Time kSlotRest = 15 * sim::kMs;  // after the cut: the gap, the poll, its reply and silence

struct CutCase {
    const char *name;
    Bytes frame; // the whole request; the case sends its first bytes only
};
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

Bytes write_regs(std::uint16_t addr, unsigned qnt)
{
    Bytes body = {3, 16, std::uint8_t(addr >> 8), std::uint8_t(addr), std::uint8_t(qnt >> 8), std::uint8_t(qnt),
                  std::uint8_t(2 * qnt)};
    for (unsigned i = 0; i < qnt; ++i) {
        body.push_back(std::uint8_t(0x10 + i));
        body.push_back(std::uint8_t(0xA0 ^ i));
    }
    return rtu(body);
}

Bytes write_coils(std::uint16_t addr, unsigned qnt)
{
    const unsigned bytes = (qnt + 7) / 8;
    Bytes body = {3, 15, std::uint8_t(addr >> 8), std::uint8_t(addr), std::uint8_t(qnt >> 8), std::uint8_t(qnt),
                  std::uint8_t(bytes)};
    for (unsigned i = 0; i < bytes; ++i) body.push_back(std::uint8_t(0x5B ^ i));
    return rtu(body);
}

const CutCase kCases[] = {
    {"ReadCoils1000", rtu({3, 1, 0, 0, 0x03, 0xE8})},
    {"ReadHolding125", rtu({3, 3, 0, 0, 0, 125})},
    {"ReadInput125", rtu({3, 4, 0, 0, 0, 125})},
    {"WriteCoil", rtu({3, 5, 0, 40, 0xFF, 0})},
    {"WriteRegister", rtu({3, 6, 0, 40, 0x12, 0x34})},
    {"DiagnosticsEcho", rtu({3, 8, 0, 0, 0xA5, 0x5A})},
    {"WriteCoils2000", write_coils(0, 2000)},  // 259 bytes: the largest frame
    {"WriteRegisters125", write_regs(32, 125)}, // 259 bytes, refused by the map when whole
    {"WriteRegisters123", write_regs(32, 123)}, // 255 bytes, the largest write the map carries out
    {"DeviceId", rtu({3, 0x2B, 0x0E, 1, 0})},
};

// The poll: input register 1200, the sensor count (0: no sensor on the line).
const Bytes kPoll = rtu({3, 4, 0x04, 0xB0, 0, 1});
const Bytes kPollReply = rtu({3, 4, 2, 0, 0});

std::vector<std::size_t> cut_lengths(std::size_t whole)
{
    std::vector<std::size_t> out;
    for (std::size_t n = 1; n < whole; ++n) {
        const bool all = test::board_image() == nullptr;
        if (all || n <= 8 || n % 17 == 0 || n >= 248) out.push_back(n);
    }
    return out;
}

class StalePiece : public ::testing::TestWithParam<CutCase> {};

TEST_P(StalePiece, NextPollIsAnsweredWithItsOwnReply)
{
    static const CutCase *c;
    c = &GetParam();
    test::in_fresh_boot([] {
        // A cut one byte short whose missing byte is the poll's first would
        // be completed by it: the case's frame must not end like that.
        ASSERT_NE(c->frame.back(), kPoll.front()) << c->name;
        static std::vector<std::size_t> lengths;
        static std::vector<sim::Time> slot_start;
        lengths = cut_lengths(c->frame.size());
        sim::Time t = kReady;
        for (std::size_t n : lengths) {
            slot_start.push_back(t);
            t += sim::Time(n) * kChar + kSlotRest;
        }
        const sim::Time end = t;
        runner::Node node(test::fast_run(end + 100 * sim::kMs));
        auto &q = node.serial();
        for (std::size_t k = 0; k < lengths.size(); ++k) {
            const std::size_t n = lengths[k];
            q.send(Bytes(c->frame.begin(), c->frame.begin() + std::ptrdiff_t(n)), slot_start[k]);
            q.send(kPoll, slot_start[k] + sim::Time(n) * kChar + kPollAfter);
        }
        test::on_end(node, [&q, end](int, const sim::HaltInfo *halt) {
            EXPECT_EQ(halt, nullptr);
            // What went out in each case's slot, as replies (a gap of more
            // than a millisecond separates two).
            std::vector<std::vector<Bytes>> per_slot(lengths.size());
            sim::Time last = 0;
            for (const auto &b : q.transmitted()) {
                if (b.when < kReady || b.when >= end) continue;
                std::size_t k = 0;
                while (k + 1 < slot_start.size() && slot_start[k + 1] <= b.when) ++k;
                auto &replies = per_slot[k];
                if (replies.empty() || b.when - last > sim::kMs) replies.emplace_back();
                replies.back().push_back(b.value);
                last = b.when;
            }
            unsigned wrong = 0;
            for (std::size_t k = 0; k < lengths.size(); ++k) {
                const auto &replies = per_slot[k];
                if (replies.size() == 1 && replies[0] == kPollReply) continue;
                if (++wrong > 12) continue;
                std::string seen;
                for (const Bytes &r : replies) seen += " [" + hex(r) + "]";
                ADD_FAILURE() << c->name << " cut to " << lengths[k] << " of " << c->frame.size()
                              << " bytes, then the poll: replies" << (seen.empty() ? " none" : seen)
                              << ", expected [" << hex(kPollReply) << "]";
            }
            EXPECT_EQ(wrong, 0u) << "of " << lengths.size() << " cut lengths";
        });
        node.boot();
    });
}

INSTANTIATE_TEST_SUITE_P(EveryFunction, StalePiece, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

} // namespace
