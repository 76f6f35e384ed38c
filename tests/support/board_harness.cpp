/*
 * Forks a child for each boot and turns its exit status into gtest results in the parent, with
 * status 100 standing for failed checks. The body takes its options from fast_run, and hooks its
 * checks in with on_end and watch before it boots the node. Those hooks run in the child's copy of
 * memory, so only the exit status and the printed output reach the parent.
 */
#include "board_harness.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace vn::test {

const char *board_image()
{
#ifdef VN_BOARD_IMAGE
    return VN_BOARD_IMAGE;
#else
    return nullptr;
#endif
}

void in_fresh_boot(const std::function<void()> &body, int expected_exit)
{
    struct stat st{};
    if (const char *image = board_image(); image && stat(image, &st) != 0)
        FAIL() << image << " is missing: build the firmware images first"
               << " (cmake --preset stm32 && cmake --build --preset stm32; make test does)";
    // Output still buffered here would be copied into the child and printed twice, since both
    // processes flush it later.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        body();
        // A body that returns without booting has nothing more to check.
        std::fflush(nullptr);
        // _Exit keeps the child from returning into the parent's test runner and running the
        // remaining tests a second time.
        std::_Exit(::testing::Test::HasFailure() ? 100 : expected_exit);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the boot died by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_NE(WEXITSTATUS(status), 100) << "checks failed inside the boot (see its output above)";
    EXPECT_EQ(WEXITSTATUS(status), expected_exit) << "the run ended with an unexpected status";
}

runner::RunOptions fast_run(sim::Time until)
{
    runner::RunOptions o;
    o.until = until;
    o.realtime = false;
    if (const char *image = board_image()) {
        o.firmware = image;
        o.board.access_cycles = runner::kEmulatedAccessCycles;
    }
    return o;
}

void on_end(runner::Node &node, std::function<void(int, const sim::HaltInfo *)> check)
{
    node.on_finish = [check = std::move(check)](int code, const sim::HaltInfo *halt) {
        check(code, halt);
        // _Exit does not flush stdio, so the failure messages have to go out first. Without a
        // failure the hook returns and leaves the exit status to the node.
        std::fflush(nullptr);
        if (::testing::Test::HasFailure()) std::_Exit(100);
    };
}

// The callbacks keep references to node and changes, so both must outlive the run.
void watch(runner::Node &node, sim::Time from, sim::Time to, sim::Time period, std::function<std::uint32_t()> probe,
           std::vector<Change> &changes)
{
    // Empty until the first sample, which is therefore recorded as a change whatever its value.
    auto last = std::make_shared<std::optional<std::uint32_t>>();
    auto step = std::make_shared<std::function<void(sim::Time)>>();
    *step = [&node, &changes, probe = std::move(probe), last, step, to, period](sim::Time t) {
        std::uint32_t v = probe();
        if (!last->has_value() || **last != v) changes.push_back({t, v});
        *last = v;
        // The end is inclusive: from 0 to 10 with period 4 samples at 0, 4 and 8.
        if (t + period <= to) node.at(t + period, [step, t, period] { (*step)(t + period); });
    };
    node.at(from, [step, from] { (*step)(from); });
}

nlohmann::json saved_backup_domain()
{
    // RCC_BDCR: RTC enabled, clocked from the LSI.
    constexpr std::uint32_t kRtcOnLsi = (1u << 15) | (2u << 8);
    // The count 86390 is ten seconds short of the 86400 in a day, and a prl of 39999 divides the
    // 40 kHz LSI by 40000, giving one count a second.
    return {{"backup",
             {{"bdcr", kRtcOnLsi},
              {"bkp", {{"dr", {0x32A5, 0x180C, 0x1F02}}, {"rtccr", 0}, {"cr", 0}, {"csr", 0}}},
              {"rtc", {{"cnt", 86'390}, {"div", 39'999}, {"prl", 39'999}, {"alr", 0xFFFFFFFFu}}}}}};
}

} // namespace vn::test
