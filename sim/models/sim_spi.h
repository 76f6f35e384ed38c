// SPI1, set up and never started: it records its configuration. Host only.
#pragma once

#include "sim/models/sim_register_file.h"

namespace vn::sim {

class SpiModel : public RegisterFileModel {
public:
    explicit SpiModel(Board &board);
};

} // namespace vn::sim
