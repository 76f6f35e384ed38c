// ADC1, set up and never started: it records its configuration; calibration
// finishes at once and no conversion runs. Host only.
#pragma once

#include "sim/models/sim_register_file.h"

namespace vn::sim {

class AdcModel : public RegisterFileModel {
public:
    explicit AdcModel(Board &board);

protected:
    void after_write(std::uint32_t offset, std::uint32_t old_value) override;
};

} // namespace vn::sim
