// A 1-Wire line for device tests and benchmarks, without the chip: the
// wired AND of a scripted master and the devices' pulls, the devices'
// timers in a small time-ordered queue, and every level change delivered
// to every device at its timestamp, in order, also when a device pulls from
// inside a notification. The master's slots default to the firmware's own
// timing (reset 480/70/410 us, write-1 8+50, write-0 57+1, read 2+6+50,
// about 1 us between slots); a test changes `timing` to misbehave.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "sim/devices/ds18b20.h"
#include "sim/devices/line_device.h"

namespace vn::test {

using sim::kMs;
using sim::kNever;
using sim::kUs;
using sim::Time;

struct SlotTiming {
    Time reset_low = 480 * kUs, reset_sample = 70 * kUs, reset_rest = 410 * kUs;
    Time write1_low = 8 * kUs, write1_rest = 50 * kUs;
    Time write0_low = 57 * kUs, write0_rest = 1 * kUs;
    Time read_low = 2 * kUs, read_sample = 6 * kUs, read_rest = 50 * kUs;
    Time recovery = 1 * kUs;
};

class OneWireLine {
public:
    SlotTiming timing;
    std::vector<std::pair<Time, int>> edges; // every level change, as a probe sees it

    void add(sim::LineDevice &device)
    {
        ports_.push_back(std::make_unique<Port>(*this, device));
        device.attach(*ports_.back());
    }
    Time now() const { return now_; }
    int level() const
    {
        if (master_low_) return 0;
        for (const auto &p : ports_)
            if (p->low) return 0;
        return 1;
    }
    // Runs the devices' wake-ups up to `t`, earliest first, then stands at `t`.
    void run_until(Time t)
    {
        for (;;) {
            Port *next = nullptr;
            for (const auto &p : ports_)
                if (p->first <= t && (!next || p->first < next->first)) next = p.get();
            if (!next) break;
            const unsigned timer = next->first_timer;
            now_ = std::max(now_, next->first);
            next->wake_at(timer, kNever);
            next->device.wake(timer, now_);
        }
        now_ = std::max(now_, t);
    }
    void wait(Time d) { run_until(now_ + d); }
    void master_low(bool low)
    {
        master_low_ = low;
        changed();
    }

    // ---- the master's operations ----
    bool reset() // true: a presence pulse was seen
    {
        wait(timing.recovery);
        master_low(true);
        wait(timing.reset_low);
        master_low(false);
        wait(timing.reset_sample);
        const bool presence = level() == 0;
        wait(timing.reset_rest);
        return presence;
    }
    void write_bit(int bit)
    {
        wait(timing.recovery);
        master_low(true);
        wait(bit ? timing.write1_low : timing.write0_low);
        master_low(false);
        wait(bit ? timing.write1_rest : timing.write0_rest);
    }
    int read_bit()
    {
        wait(timing.recovery);
        master_low(true);
        wait(timing.read_low);
        master_low(false);
        wait(timing.read_sample);
        const int bit = level();
        wait(timing.read_rest);
        return bit;
    }
    void write_byte(std::uint8_t b)
    {
        for (int i = 0; i < 8; ++i) write_bit((b >> i) & 1);
    }
    std::uint8_t read_byte()
    {
        std::uint8_t b = 0;
        for (int i = 0; i < 8; ++i) b = static_cast<std::uint8_t>(b | (read_bit() << i));
        return b;
    }
    void write(const std::vector<std::uint8_t> &bytes)
    {
        for (auto b : bytes) write_byte(b);
    }
    std::vector<std::uint8_t> read(std::size_t n)
    {
        std::vector<std::uint8_t> out;
        while (out.size() < n) out.push_back(read_byte());
        return out;
    }
    void match(const sim::RomCode &rom)
    {
        write_byte(0x55);
        for (auto b : rom) write_byte(b);
    }
    std::vector<std::uint8_t> read_scratchpad(const sim::RomCode &rom)
    {
        reset();
        match(rom);
        write_byte(0xBE);
        return read(9);
    }
    // Every code the search command `cmd` finds, pass after pass, in the
    // order found (the branch-taking search of a 1-Wire master), at most
    // `limit` of them (a line held low answers every branch).
    std::vector<sim::RomCode> search(std::uint8_t cmd = 0xF0, std::size_t limit = 64)
    {
        std::vector<sim::RomCode> found;
        sim::RomCode rom{};
        int last_discrepancy = 0;
        do {
            if (!reset()) break;
            write_byte(cmd);
            int last_zero = 0;
            for (int n = 1; n <= 64; ++n) {
                const int bit = read_bit(), complement = read_bit();
                if (bit && complement) return found;
                int dir = bit;
                if (bit == complement) {
                    dir = n < last_discrepancy ? (rom[(n - 1) / 8] >> ((n - 1) % 8)) & 1 : n == last_discrepancy;
                    if (!dir) last_zero = n;
                }
                const auto mask = static_cast<std::uint8_t>(1u << ((n - 1) % 8));
                rom[(n - 1) / 8] = static_cast<std::uint8_t>(dir ? rom[(n - 1) / 8] | mask : rom[(n - 1) / 8] & ~mask);
                write_bit(dir);
            }
            found.push_back(rom);
            last_discrepancy = last_zero;
        } while (last_discrepancy != 0 && found.size() < limit);
        return found;
    }

private:
    struct Port final : sim::LineDeviceHost {
        Port(OneWireLine &line, sim::LineDevice &device) : line(line), device(device) {}
        Time now() const override { return line.now_; }
        int line_level() const override { return line.level(); }
        void pull_low(bool on) override
        {
            low = on;
            line.changed();
        }
        // Each timer's wake-up, and the earliest of them (at equal times the
        // lower timer first).
        void wake_at(unsigned timer, Time when) override
        {
            wake.at(timer) = when;
            if (when < first || (when == first && timer < first_timer)) {
                first = when;
                first_timer = timer;
            } else if (timer == first_timer) {
                first = kNever;
                for (unsigned i = 0; i < wake.size(); ++i)
                    if (wake[i] < first) {
                        first = wake[i];
                        first_timer = i;
                    }
            }
        }
        OneWireLine &line;
        sim::LineDevice &device;
        bool low = false;
        std::array<Time, sim::LineDeviceHost::kDeviceTimers> wake = filled(kNever);
        Time first = kNever;
        unsigned first_timer = 0;
        static std::array<Time, sim::LineDeviceHost::kDeviceTimers> filled(Time t)
        {
            std::array<Time, sim::LineDeviceHost::kDeviceTimers> a{};
            a.fill(t);
            return a;
        }
    };

    // Changes that happen while devices are being told of one are queued
    // behind it, so every device hears the levels in the order they came.
    void changed()
    {
        const int l = level();
        if (l == reported_) return;
        reported_ = l;
        edges.emplace_back(now_, l);
        pending_.push_back(l);
        if (delivering_) return;
        delivering_ = true;
        while (!pending_.empty()) {
            const int v = pending_.front();
            pending_.pop_front();
            for (std::size_t i = 0; i < ports_.size(); ++i) ports_[i]->device.line_changed(now_, v);
        }
        delivering_ = false;
    }

    std::vector<std::unique_ptr<Port>> ports_;
    Time now_ = 0;
    bool master_low_ = false;
    int reported_ = 1;
    bool delivering_ = false;
    std::deque<int> pending_;
};

} // namespace vn::test
