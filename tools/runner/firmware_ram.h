// The host-built firmware's RAM (its .data and .bss, gathered by
// sim/chip/host_firmware_ram.ld) kept as it was before the firmware's main
// first ran, and put back on a reset: the variables start again from their
// initial values, as on the chip, where the start-up code copies .data from
// flash and clears .bss before main.
#pragma once

#include <cstddef>
#include <vector>

namespace vn::runner {

class FirmwareRam {
public:
    // Takes the image of the firmware's RAM now (before main runs).
    void save();
    // Puts it back; false when nothing was saved.
    bool restore() const;
    // Bytes of the firmware's RAM.
    static std::size_t size();

private:
    std::vector<unsigned char> image_;
    bool saved_ = false;
};

} // namespace vn::runner
