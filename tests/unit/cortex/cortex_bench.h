// A board with its peripheral models and the emulated core running one of
// the test programs (assembled at build time into VN_CORTEX_PROGRAMS).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "sim/board/sim_node_board.h"
#include "sim/cortex/vn_cortex.h"

namespace vn::test {

inline std::string program_path(const std::string &name) { return std::string(VN_CORTEX_PROGRAMS) + "/" + name + ".elf"; }

struct CoreBench {
    sim::NodeBoard node{description()};
    sim::Board &board = node.core();
    std::unique_ptr<cortex::Core> core; // destroyed before the board

    explicit CoreBench(const std::string &program)
    {
        core = std::make_unique<cortex::Core>(board, *node.chip().flash, cortex::ElfImage::load(program_path(program)));
        core->reset();
    }

    static sim::BoardDescription description()
    {
        sim::BoardDescription d;
        d.access_cycles = 2; // as the runner sets it for an emulated core
        return d;
    }

    // Runs the program until simulated time `t`.
    void run_until(sim::Time t)
    {
        board.events().post(t, [this] { core->stop(); });
        core->run();
    }

    std::uint32_t var(const std::string &name)
    {
        std::uint32_t v = 0;
        const void *p = core->variable(name, sizeof v);
        EXPECT_NE(p, nullptr) << "the program has no variable " << name;
        if (p) std::memcpy(&v, p, sizeof v);
        return v;
    }
    std::uint32_t symbol(const std::string &name) { return core->image().address_of(name, 0); }
};

} // namespace vn::test
