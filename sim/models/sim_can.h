// bxCAN, set up and never started: it records its configuration and
// acknowledges initialisation and sleep requests at once (the bus is idle).
// Host only.
#pragma once

#include "sim/models/sim_register_file.h"

namespace vn::sim {

class CanModel : public RegisterFileModel {
public:
    explicit CanModel(Board &board);
    bool in_init_mode() const;

protected:
    void write_word(std::uint32_t offset, std::uint32_t value) override;
    void after_write(std::uint32_t offset, std::uint32_t old_value) override;
};

} // namespace vn::sim
