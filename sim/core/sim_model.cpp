/*
 * Binds each model to its board and name, and each peripheral also to its address range.
 */
#include "sim/core/sim_model.h"

#include <utility>

namespace vn::sim {

Model::Model(Board &board, std::string name) : board_(board), name_(std::move(name)) {}

Peripheral::Peripheral(Board &board, std::string name, std::uint32_t base, std::uint32_t size)
    : Model(board, std::move(name)), base_(base), size_(size)
{
}

} // namespace vn::sim
