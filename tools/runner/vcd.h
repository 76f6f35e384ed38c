// Value change dump of the pins and serial lines, as a probe would see them,
// written as the run goes: memory stays bounded however long the run, and a
// run that dies loses at most what it had not yet handed to the system
// (under 100 ms of simulated time or 64 KB of text).
//
// Changes arrive nearly in order: a pin reports a change at the board's
// present time, a serial line reports all the levels of a character when the
// character starts, up to one character time ahead. So every change before
// the board's present tick is final; the writer keeps the younger ones in a
// small reorder window and writes out the rest, in time order.
//
// What sigrok's VCD input needs is kept: timescale 100 ns, every signal's
// initial value at #0, one value per signal per timestamp (a change and its
// undoing within one tick leave nothing), timestamps rising.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/core/sim_board.h"

namespace vn::runner {

class VcdWriter : public sim::TraceSink {
public:
    static constexpr sim::Time kTick = 100 * sim::kNs; // the timescale

    explicit VcdWriter(const sim::Board &board);
    ~VcdWriter() override;
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // Creates (or empties) the file. False with `error` set when it cannot.
    bool open(const std::string &path, std::string &error);

    // Writes the header: the signals declared so far. False with `error` set
    // when the file does not take it. Signals declared later are not dumped.
    bool begin(std::string &error);

    // Signals declared after the header are not in the dump.
    void declare(int id, const std::string &name, int initial) override;
    void change(int id, sim::Time when, int level) override;

    // Writes out what the board's present time has made final.
    void advance();
    // Ends the dump at `end` (later changes are left out). False with `error`
    // set when anything could not be written.
    bool close(sim::Time end, std::string &error);

    std::size_t window() const { return pending_.size(); } // changes held for reordering

private:
    struct Change {
        sim::Time when;
        std::uint64_t order;
        int signal;
        int level;
    };
    void emit(sim::Time before, sim::Time end);
    void start();
    void write_out(bool force);

    const sim::Board &board_;
    std::string path_;
    int fd_ = -1;
    std::string error_;
    std::vector<std::pair<std::string, int>> signals_; // by id: name, level at time 0
    std::size_t dumped_ = 0;                           // signals in the header
    std::vector<Change> pending_;
    std::uint64_t order_ = 0;
    std::vector<int> shown_; // level as last written, per signal
    bool started_ = false;         // header written
    bool initial_written_ = false; // values at #0 written
    sim::Time written_until_ = 0; // ticks before this are out
    std::string text_;            // written text not yet handed to the system
    sim::Time handed_at_ = 0;     // board time of the last hand-over
};

} // namespace vn::runner
