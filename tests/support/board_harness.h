// Board tests boot the unmodified firmware on the simulated board: the host
// build natively, or (the same test sources built with VN_BOARD_IMAGE) a
// shipped image on the emulated core; firmware_access.h reads the globals of
// either. Every boot is a fresh power-up with zeroed globals, so each runs in
// its own child process; the child's test failures come back through its
// exit status.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/runner/node.h"

namespace vn::test {

// The shipped image these board tests boot on the emulated core, or null
// when they boot the host-built firmware (the build chooses: VN_BOARD_IMAGE).
const char *board_image();

// Runs `body` in a forked child. The body builds a Node, schedules its
// checks and calls node.boot(); the run ends the child. The child passes
// when no expectation failed and it ended with `expected_exit`. A board
// image that is missing fails the test at once, in one line.
void in_fresh_boot(const std::function<void()> &body, int expected_exit = 0);

// Options for a quiet fast run until `until` (of the board image, if any).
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

// A board test that only the host-built firmware can take part in (it calls a
// firmware function from the test, or puts a host function in the vector
// table): a test of the host executables, compiled but not registered where
// the tests boot a shipped image. `why` says what ties it to the host build.
#ifdef VN_BOARD_IMAGE
#define NATIVE_ONLY_TEST(suite, name, why) [[maybe_unused]] static void native_only_##suite##_##name()
#else
#define NATIVE_ONLY_TEST(suite, name, why) TEST(suite, name)
#endif
