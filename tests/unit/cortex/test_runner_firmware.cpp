// valvenode-sim --firmware as a person or a script uses it: the shipped image
// on the emulated core, its report figures, the halt line of a faulting
// image and the one-line refusal of a file that is no image.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "command.h"
#include "modbus_core.h"

namespace {

using Result = vn::test::CommandResult;

Result run(const std::string &args)
{
    return vn::test::run_command(std::string(VN_SIM_FULL) + " " + args);
}

std::string tmp(const std::string &name) { return std::string(VN_TEST_TMP) + "/" + name; }

TEST(RunnerFirmware, ReportCarriesTheImagesVariablesAndTheCoreFigures)
{
    const std::string report = tmp("firmware-report.json");
    const Result r = run(std::string("--firmware ") + VN_IMAGE_FULL + " --until 1500ms --report " + report);
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(report);
    nlohmann::json j;
    in >> j;
    EXPECT_NEAR(j["tick"].get<double>(), 1500.0, 2.0);
    EXPECT_GT(j["main_loop_passes"].get<unsigned>(), 0u);
    EXPECT_EQ(j["clocks"]["hclk"], 72'000'000);
    // The image's data image, read by the register map's names: the full image's, calendar included.
    EXPECT_EQ(j["data"]["input"]["temperature"].size(), 32u);
    EXPECT_EQ(j["data"]["input"]["clock-year"], 2000);

    const nlohmann::json &c = j["core"];
    EXPECT_GT(c["instructions"].get<std::uint64_t>(), 10'000u);
    EXPECT_EQ(c["stack"]["ram_bytes"], 20 * 1024);
    const std::int64_t used = c["stack"]["bytes_used"], left = c["stack"]["bytes_left"];
    EXPECT_GT(used, 32) << "at least one exception frame";
    EXPECT_GT(left, 0);
    EXPECT_NEAR(c["handlers"]["TIM3_IRQHandler"]["runs"].get<double>(), 1500.0, 2.0);
    EXPECT_GT(c["handlers"]["TIM3_IRQHandler"]["longest_ns"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(c["faults"]["last"], "");
}

TEST(RunnerFirmware, FaultingImageHaltsWithOneLineNamingTheFault)
{
    const Result r = run(std::string("--firmware ") + VN_CORTEX_PROGRAMS + "/fault_bus_read.elf --until 2s");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("halted (hard fault: bus fault reading 0x60000000"), std::string::npos) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
}

TEST(RunnerFirmware, RefusesAFileThatIsNoImageInOneLine)
{
    for (const std::string &bad : {std::string("/nonexistent/valvenode.elf"), std::string(VN_SIM_FULL)}) {
        const Result r = run("--firmware " + bad + " --until 1s");
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_NE(r.output.find(bad), std::string::npos) << r.output;
    }
}

} // namespace
