#include "tools/runner/firmware_ram.h"

extern "C" {
extern unsigned char __vn_firmware_ram_start[];
extern unsigned char __vn_firmware_ram_end[];
}

namespace vn::runner {

namespace {

// Byte by byte and without the address sanitizer's checks: the range holds
// the sanitizer's red zones between the variables, which no instrumented
// access may touch, and a memcpy would be checked.
__attribute__((no_sanitize("address"))) void copy_bytes(unsigned char *to, const unsigned char *from, std::size_t n)
{
    volatile unsigned char *t = to;
    const volatile unsigned char *f = from;
    for (std::size_t i = 0; i < n; ++i) t[i] = f[i];
}

} // namespace

std::size_t FirmwareRam::size() { return static_cast<std::size_t>(__vn_firmware_ram_end - __vn_firmware_ram_start); }

void FirmwareRam::save()
{
    image_.resize(size());
    copy_bytes(image_.data(), __vn_firmware_ram_start, image_.size());
    saved_ = true;
}

bool FirmwareRam::restore() const
{
    if (!saved_) return false;
    copy_bytes(__vn_firmware_ram_start, image_.data(), image_.size());
    return true;
}

} // namespace vn::runner
