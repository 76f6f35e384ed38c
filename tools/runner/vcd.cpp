#include "vcd.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace vn::runner {

namespace {
constexpr sim::Time kTick = 100 * sim::kNs; // timescale 100 ns
std::string code_of(int i) { return std::string(1, static_cast<char>('!' + i)); }
} // namespace

void VcdWriter::declare(int id, const std::string &name, int initial)
{
    if (id < 0) return;
    if (signals_.size() <= static_cast<std::size_t>(id)) signals_.resize(static_cast<std::size_t>(id) + 1);
    signals_[static_cast<std::size_t>(id)] = {name, initial ? 1 : 0};
}

void VcdWriter::change(int id, sim::Time when, int level)
{
    if (id < 0 || static_cast<std::size_t>(id) >= signals_.size()) return;
    changes_.push_back({when, changes_.size(), id, level ? 1 : 0});
}

bool VcdWriter::write(const std::string &path, sim::Time end, std::string &error) const
{
    std::ofstream out(path);
    if (!out) {
        error = "cannot write VCD file " + path;
        return false;
    }
    out << "$date simulated $end\n$version valvenode-sim $end\n$timescale 100 ns $end\n$scope module board $end\n";
    for (std::size_t i = 0; i < signals_.size(); ++i)
        out << "$var wire 1 " << code_of(static_cast<int>(i)) << ' ' << signals_[i].first << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";

    // Changes arrive nearly in order (serial lines report their bits ahead of time).
    std::vector<Change> sorted = changes_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Change &a, const Change &b) {
        return a.when != b.when ? a.when < b.when : a.order < b.order;
    });

    // Initial values, with whatever changed within the first tick folded in.
    std::vector<int> shown(signals_.size());
    for (std::size_t s = 0; s < signals_.size(); ++s) shown[s] = signals_[s].second ? 1 : 0;
    std::size_t i = 0;
    for (; i < sorted.size() && sorted[i].when < kTick; ++i) shown[static_cast<std::size_t>(sorted[i].signal)] = sorted[i].level;
    out << "#0\n$dumpvars\n";
    for (std::size_t s = 0; s < signals_.size(); ++s) out << shown[s] << code_of(static_cast<int>(s)) << '\n';
    out << "$end\n";

    // One value per signal per tick: the last change within a tick wins.
    while (i < sorted.size() && sorted[i].when <= end) {
        sim::Time tick = sorted[i].when / kTick;
        std::vector<int> last(signals_.size(), -1);
        while (i < sorted.size() && sorted[i].when / kTick == tick && sorted[i].when <= end) {
            last[static_cast<std::size_t>(sorted[i].signal)] = sorted[i].level;
            ++i;
        }
        bool stamped = false;
        for (std::size_t s = 0; s < last.size(); ++s) {
            if (last[s] < 0 || last[s] == shown[s]) continue;
            if (!stamped) out << '#' << tick << '\n';
            stamped = true;
            shown[s] = last[s];
            out << shown[s] << code_of(static_cast<int>(s)) << '\n';
        }
    }
    out << '#' << (end / kTick + 1) << '\n';
    if (!out) {
        error = "cannot write VCD file " + path;
        return false;
    }
    return true;
}

} // namespace vn::runner
