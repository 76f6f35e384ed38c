// I2C1, set up and never started: it records its configuration and is held
// in reset while SWRST is set. Host only.
#pragma once

#include "sim/models/sim_register_file.h"

namespace vn::sim {

class I2cModel : public RegisterFileModel {
public:
    explicit I2cModel(Board &board);

protected:
    void after_write(std::uint32_t offset, std::uint32_t old_value) override;
};

} // namespace vn::sim
