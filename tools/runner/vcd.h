// Value change dump of the pins and serial lines, as a probe would see them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vn_sim.h"

namespace vn::runner {

class VcdWriter {
public:
    // Signals to record, with their levels at time 0.
    explicit VcdWriter(std::vector<std::pair<std::string, int>> signals);
    void change(const std::string &signal, sim::Time when, int level);
    // Writes the dump (timescale 100 ns) up to `end`. Returns false with `error` set on failure.
    bool write(const std::string &path, sim::Time end, std::string &error) const;

private:
    struct Change {
        sim::Time when;
        std::size_t order;
        int signal;
        int level;
    };
    std::vector<std::pair<std::string, int>> signals_;
    std::map<std::string, int> index_;
    std::vector<Change> changes_;
};

} // namespace vn::runner
