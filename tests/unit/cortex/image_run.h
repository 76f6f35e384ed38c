// The shipped images (VN_IMAGE_FULL, VN_IMAGE_LITE from the stm32 preset)
// booted through the runner on the emulated core, and their variables read
// back from the core's RAM.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "board_harness.h"
#include "sim/cortex/vn_cortex.h"

namespace vn::test {

// Options for a quiet fast run of `image` until `until`; a missing image
// fails the test in one line.
inline runner::RunOptions image_run(const char *image, sim::Time until)
{
    struct stat st{};
    EXPECT_EQ(stat(image, &st), 0) << image << " is missing: build the stm32 preset first (make test does)";
    runner::RunOptions o = fast_run(until);
    o.firmware = image;
    o.board.access_cycles = runner::kEmulatedAccessCycles;
    return o;
}

// The image's 32-bit variable `name` as it stands now.
inline std::uint32_t image_word(runner::Node &node, const char *name)
{
    std::uint32_t v = 0;
    const void *p = node.core()->variable(name, sizeof v);
    EXPECT_NE(p, nullptr) << name;
    if (p) std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace vn::test
