/*
 * Finds a firmware variable's bytes in the booted node and rebuilds, member by member, structures
 * that the image lays out differently from the host. The offsets come from one table per process,
 * filled from image_layout.def only when VN_BOARD_IMAGE is defined; otherwise it stays empty and a
 * lookup in it ends the boot. Failed lookups do not return to the caller: they go through
 * fail_boot.
 */
#include "firmware_access.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <typeindex>
#include <vector>

#ifdef VN_BOARD_IMAGE
#include "image_layout_values.h"
#endif

namespace vn::test {

namespace {

// Ends the boot (a forked child) as failed, the reason on one line.
[[noreturn]] void fail_boot(const std::string &line)
{
    ADD_FAILURE() << line;
    // _Exit runs no exit handlers and need not flush stdio, so the reason could be lost without
    // this.
    std::fflush(nullptr);
    std::_Exit(100);
}

struct Member {
    std::size_t host, image, image_bytes, host_bytes;
};
struct Layout {
    std::size_t image_size = 0;
    std::vector<Member> members;
};

const std::map<std::type_index, Layout> &layouts()
{
    static const std::map<std::type_index, Layout> all = [] {
        std::map<std::type_index, Layout> m;
#ifdef VN_BOARD_IMAGE
        namespace image = image_layout;
#define VN_IMAGE_STRUCT(T) m[typeid(T)].image_size = image::T##__size;
// One block from offset 0 on both sides up to `member`, so it suits only leading members that host
// and image lay out alike.
#define VN_IMAGE_HEAD(T, member)                                                                                       \
    m[typeid(T)].members.push_back({0, 0, image::T##__head, offsetof(T, member)});
#define VN_IMAGE_FIELD(T, alias, member)                                                                               \
    m[typeid(T)].members.push_back({offsetof(T, member), image::T##__##alias, image::T##__##alias##__bytes,          \
                                    sizeof(static_cast<T *>(nullptr)->member)});
#include "image_layout.def"
#undef VN_IMAGE_STRUCT
#undef VN_IMAGE_HEAD
#undef VN_IMAGE_FIELD
#endif
        return m;
    }();
    return all;
}

const Layout &layout(const std::type_info &type)
{
    auto it = layouts().find(type);
    if (it == layouts().end())
        fail_boot(std::string("no image layout of ") + type.name() + " in this build (image_layout.def)");
    return it->second;
}

} // namespace

void *firmware_bytes(runner::Node &node, const char *name, void *host, std::size_t size)
{
    std::string why;
    void *p = node.firmware().memory().locate(name, host, size, &why);
    if (!p) fail_boot(why);
    return p;
}

std::size_t image_size(const std::type_info &type) { return layout(type).image_size; }

// Writes listed members only, so the caller must pass a zeroed host object. Taking the smaller
// size keeps each copy inside both members.
void copy_from_image(const std::type_info &type, const std::uint8_t *image, void *host)
{
    auto *out = static_cast<std::uint8_t *>(host);
    // Little-endian both: a member that is narrower in the image (a one-byte
    // enumeration) keeps its value in the zeroed wider host member.
    for (const Member &m : layout(type).members)
        std::memcpy(out + m.host, image + m.image, std::min(m.image_bytes, m.host_bytes));
}

} // namespace vn::test
