// libFuzzer target of the emulated core's ELF loader: the input is the file.
// Whatever it holds, the loader either refuses it with a one-line message
// naming the file or gives an image whose segments all lie in the part's
// flash, within the file's own size; and never reads outside the input
// (AddressSanitizer watches). The image's look-ups are run on what it took.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "sim/cortex/cortex_elf.h"

namespace {

[[noreturn]] void reject(const std::string &why)
{
    std::fprintf(stderr, "loader: %s\n", why.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using vn::cortex::ElfImage;
    const std::string name = "fuzz.elf";
    try {
        const ElfImage img = ElfImage::parse(name, data, size);
        std::size_t total = 0;
        for (const auto &seg : img.segments()) {
            const std::uint64_t end = std::uint64_t(seg.addr) + seg.bytes.size();
            if (seg.addr < ElfImage::kFlash.base || end > std::uint64_t(ElfImage::kFlash.base) + ElfImage::kFlash.size)
                reject("a segment outside the flash was taken");
            total += seg.bytes.size();
        }
        if (total > size || total > ElfImage::kFlash.size) reject("more bytes loaded than the file or the flash hold");
        // The look-ups the core and the reports make.
        (void)img.address_of("_estack", 0);
        (void)img.symbol_containing("heap_end");
        for (std::uint32_t a = ElfImage::kFlash.base; a < ElfImage::kFlash.base + 0x200u; a += 0x40u)
            (void)img.function_at(a);
    } catch (const std::runtime_error &e) {
        const std::string what = e.what();
        if (what.rfind(name + ": ", 0) != 0) reject("a refusal that does not name the file: " + what);
        if (what.find('\n') != std::string::npos) reject("a refusal of more than one line: " + what);
    }
    return 0;
}
