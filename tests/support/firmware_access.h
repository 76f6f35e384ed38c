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

// The `size` bytes of the firmware's variable `name` as the booted node
// holds them (`host` for the host build): the runner's own view of the
// firmware finds them. Ends the boot as failed when the image has no such
// variable or one of another size.
void *firmware_bytes(runner::Node &node, const char *name, void *host, std::size_t size);
// Size of one `type` in the image (a type of image_layout.def).
std::size_t image_size(const std::type_info &type);
// Rebuilds one `type` at `image` into the host object at `host`.
void copy_from_image(const std::type_info &type, const std::uint8_t *image, void *host);

template <typename T>
T &firmware(runner::Node &node, const char *name, T &host)
{
    static_assert(!LaidOutApart<std::remove_cv_t<std::remove_all_extents_t<T>>>::value,
                  "this structure sits differently in the image: read it with FIRMWARE_COPY");
    return *static_cast<T *>(firmware_bytes(node, name, const_cast<std::remove_cv_t<T> *>(&host), sizeof(T)));
}

template <typename T>
std::remove_cv_t<T> firmware_copy(runner::Node &node, const char *name, T &host)
{
    using Plain = std::remove_cv_t<T>;
    Plain out{};
    if constexpr (LaidOutApart<Plain>::value) {
        if (node.firmware().memory().emulated()) {
            copy_from_image(typeid(Plain),
                            static_cast<const std::uint8_t *>(firmware_bytes(node, name, nullptr, image_size(typeid(Plain)))),
                            &out);
            return out;
        }
    }
    std::memcpy(static_cast<void *>(&out), firmware_bytes(node, name, const_cast<Plain *>(&host), sizeof out), sizeof out);
    return out;
}

template <typename E, std::size_t N>
std::array<std::remove_cv_t<E>, N> firmware_copy(runner::Node &node, const char *name, E (&host)[N])
{
    using Plain = std::remove_cv_t<E>;
    std::array<Plain, N> out{};
    if constexpr (LaidOutApart<Plain>::value) {
        if (node.firmware().memory().emulated()) {
            const std::size_t each = image_size(typeid(Plain));
            const auto *image = static_cast<const std::uint8_t *>(firmware_bytes(node, name, nullptr, each * N));
            for (std::size_t i = 0; i < N; ++i) copy_from_image(typeid(Plain), image + i * each, &out[i]);
            return out;
        }
    }
    const void *from = firmware_bytes(node, name, const_cast<Plain *>(&host[0]), sizeof(Plain) * N);
    std::memcpy(static_cast<void *>(out.data()), from, sizeof(Plain) * N);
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
