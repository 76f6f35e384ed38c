// --no-fast-forward as a person uses it: the runner with the firmware's own
// wait loops, read by read, leaves the same report and the same VCD as the
// runner by default, for the host build's images.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "command.h"
#include "runner_process.h"

namespace {

// Runs each runner image twice with otherwise equal options, once by default and once with
// --no-fast-forward, and compares the two reports and the two VCDs as whole strings. The parameter
// pairs an image's test name with the command of its runner, and a separate test looks for the
// option in the help text.
struct Image {
    const char *name;
    const char *runner;
};

// gtest finds this by argument-dependent lookup and prints the name in place of the struct's
// bytes.
void PrintTo(const Image &i, std::ostream *os) { *os << i.name; }

class FastForwardOption : public ::testing::TestWithParam<Image> {};

TEST_P(FastForwardOption, LeavesTheSameReportAndTrace)
{
    const Image &image = GetParam();
    std::string report[2], vcd[2];
    for (int off = 0; off < 2; ++off) {
        const std::string base = std::string(VN_TEST_TMP) + "/fast-forward-" + image.name + (off ? "-off" : "-on");
        const std::string cmd = std::string(image.runner) + " --sensors 5 --until 1500ms --fast --report " + base +
                                ".json --vcd " + base + ".vcd" + (off ? " --no-fast-forward" : "");
        const vn::test::CommandResult r = vn::test::run_command(cmd);
        ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
        report[off] = vn::test::slurp(base + ".json");
        vcd[off] = vn::test::slurp(base + ".vcd");
        std::remove((base + ".json").c_str());
        std::remove((base + ".vcd").c_str());
    }
    // Two empty reports would compare equal, so emptiness is ruled out first.
    ASSERT_FALSE(report[0].empty());
    ASSERT_NE(vcd[0].find("PA15"), std::string::npos) << "the 1-Wire line is traced";
    EXPECT_EQ(report[0], report[1]);
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes, not both whole traces.
    EXPECT_TRUE(vcd[0] == vcd[1]) << "the VCDs differ (" << vcd[0].size() << " and " << vcd[1].size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Images, FastForwardOption,
                         ::testing::Values(Image{"full", VN_SIM_FULL}, Image{"lite", VN_SIM_LITE}),
                         [](const ::testing::TestParamInfo<Image> &i) { return std::string(i.param.name); });

TEST(FastForwardOption, IsListedInTheHelp)
{
    const vn::test::CommandResult r = vn::test::run_command(std::string(VN_SIM_FULL) + " --help");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("--no-fast-forward"), std::string::npos);
}

} // namespace
