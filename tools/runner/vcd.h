// Value change dump of the pins and serial lines, as a probe would see them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sim_board.h"

namespace vn::runner {

// Records every signal the board declares (pins and serial lines the board
// offers to traces) and their changes.
class VcdWriter : public sim::TraceSink {
public:
    void declare(int id, const std::string &name, int initial) override;
    void change(int id, sim::Time when, int level) override;
    // Writes the dump (timescale 100 ns) up to `end`. Returns false with `error` set on failure.
    bool write(const std::string &path, sim::Time end, std::string &error) const;

private:
    struct Change {
        sim::Time when;
        std::size_t order;
        int signal;
        int level;
    };
    std::vector<std::pair<std::string, int>> signals_; // by id: name, level at time 0
    std::vector<Change> changes_;
};

} // namespace vn::runner
