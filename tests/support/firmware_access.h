// The firmware's globals as the booted node holds them, in either mode of the
// board tests: the host build's own variables when the node runs the
// host-built firmware, the shipped image's copies in the emulated core's RAM
// when it runs an image (the same test sources are built both ways).
//
//   FIRMWARE(node, MB_DATA).InRegs.num_Tsens   a live reference (reads and writes)
//   FIRMWARE_COPY(node, sens)[i].isConnected    a copy taken now
//
// FIRMWARE takes structures of plain integers, which the 64-bit host and the
// 32-bit image lay out alike (the image's symbol size is checked). Structures
// that hold pointers or plain enumerations sit differently in the image; they
// are listed in image/image_layout.def with the members the tests read, and
// FIRMWARE_COPY rebuilds them member by member from the offsets the cross
// compiler gave (pointers come back null, members not listed zero).
// A variable the image lacks ends the boot as failed with a one-line message.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "dallas.h"
#include "ds18b20.h"
#include "main.h"
#include "modbus.h"
#include "tools/runner/node.h"
#include "onewire.h"
#include "rtc.h"

namespace vn::test {

// Laid out apart in the image: has an entry in image_layout.def.
template <typename T>
struct LaidOutApart : std::false_type {};
#define VN_IMAGE_STRUCT(T)                                                                                             \
    template <>                                                                                                        \
    struct LaidOutApart<T> : std::true_type {};
#define VN_IMAGE_HEAD(T, member)
#define VN_IMAGE_FIELD(T, alias, member)
#include "image_layout.def"
#undef VN_IMAGE_STRUCT
#undef VN_IMAGE_HEAD
#undef VN_IMAGE_FIELD

// The image's bytes of variable `name`, `size` of them (exactly, when
// `exact`). Ends the boot as failed when the image has no such variable.
std::uint8_t *image_variable(runner::Node &node, const char *name, std::size_t size, bool exact);
// Size of one `type` in the image (a type of image_layout.def).
std::size_t image_size(const std::type_info &type);
// Rebuilds one `type` at `image` into the host object at `host`.
void copy_from_image(const std::type_info &type, const std::uint8_t *image, void *host);

template <typename T>
T &firmware(runner::Node &node, const char *name, T &host)
{
    static_assert(!LaidOutApart<std::remove_cv_t<std::remove_all_extents_t<T>>>::value,
                  "this structure sits differently in the image: read it with FIRMWARE_COPY");
    if (!node.core()) return host;
    return *reinterpret_cast<T *>(image_variable(node, name, sizeof(T), true));
}

template <typename T>
std::remove_cv_t<T> firmware_copy(runner::Node &node, const char *name, T &host)
{
    using Plain = std::remove_cv_t<T>;
    Plain out{};
    if (!node.core()) {
        std::memcpy(static_cast<void *>(&out), const_cast<const Plain *>(&host), sizeof out);
    } else if constexpr (LaidOutApart<Plain>::value) {
        copy_from_image(typeid(Plain), image_variable(node, name, image_size(typeid(Plain)), true), &out);
    } else {
        std::memcpy(static_cast<void *>(&out), image_variable(node, name, sizeof out, true), sizeof out);
    }
    return out;
}

template <typename E, std::size_t N>
std::array<std::remove_cv_t<E>, N> firmware_copy(runner::Node &node, const char *name, E (&host)[N])
{
    using Plain = std::remove_cv_t<E>;
    std::array<Plain, N> out{};
    if (!node.core()) {
        for (std::size_t i = 0; i < N; ++i) std::memcpy(static_cast<void *>(&out[i]), &host[i], sizeof(Plain));
    } else if constexpr (LaidOutApart<Plain>::value) {
        const std::size_t each = image_size(typeid(Plain));
        const std::uint8_t *image = image_variable(node, name, each * N, true);
        for (std::size_t i = 0; i < N; ++i) copy_from_image(typeid(Plain), image + i * each, &out[i]);
    } else {
        std::memcpy(static_cast<void *>(out.data()), image_variable(node, name, sizeof(Plain) * N, true),
                    sizeof(Plain) * N);
    }
    return out;
}

} // namespace vn::test

#define FIRMWARE(node, var) ::vn::test::firmware((node), #var, var)
#define FIRMWARE_COPY(node, var) ::vn::test::firmware_copy((node), #var, var)

namespace vn::test {

// The firmware's index of the sensor with this code: its row in the device
// table, which is its place in the search order; -1 when it is not listed.
inline int firmware_sensor_index(runner::Node &node, const sim::RomCode &rom)
{
    const int listed = FIRMWARE_COPY(node, OW).RomCnt;
    const DS18B20_Drv_t &table = FIRMWARE(node, DS);
    for (int i = 0; i < listed && i < 32; ++i)
        if (std::equal(rom.begin(), rom.end(), table.DevAddr[i])) return i;
    return -1;
}

} // namespace vn::test
