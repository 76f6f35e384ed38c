// Board tests boot the unmodified firmware on the simulated board. Every boot
// is a fresh power-up with zeroed globals, so each runs in its own child
// process; the child's test failures come back through its exit status.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "node.h"

namespace vn::test {

// Runs `body` in a forked child. The body builds a Node, schedules its
// checks and calls node.boot(); the run ends the child. The child passes
// when no expectation failed and it ended with `expected_exit`.
void in_fresh_boot(const std::function<void()> &body, int expected_exit = 0);

// Options for a quiet fast run until `until`.
runner::RunOptions fast_run(sim::Time until);

// Calls `check` when the run ends, then ends the child with the gtest verdict.
void on_end(runner::Node &node, std::function<void(int code, const sim::HaltInfo *halt)> check);

// Samples `probe` every `period` from `from` to `to` and records every change
// of its value with the time it was seen.
struct Change {
    sim::Time when;
    std::uint32_t value;
};
// A backup domain as a node leaves it: the RTC on the LSI at 23:59:50 on
// 31 December 2024 (a Tuesday) with that date saved in backup registers 1..3.
nlohmann::json saved_backup_domain();

void watch(runner::Node &node, sim::Time from, sim::Time to, sim::Time period, std::function<std::uint32_t()> probe,
           std::vector<Change> &changes);

} // namespace vn::test
