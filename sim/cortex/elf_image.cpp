// Reads the parts of an ELF32 ARM executable that the emulated core loads:
// PT_LOAD segments with file bytes (at their physical, i.e. load, address)
// and the symbol table.
#include "sim/cortex/cortex_elf.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vn::cortex {

namespace {

constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr unsigned kSttFunc = 2;

class Reader {
public:
    Reader(const std::string &path, std::vector<std::uint8_t> data) : path_(path), data_(std::move(data)) {}

    std::uint32_t u32(std::size_t off) const
    {
        need(off, 4);
        return std::uint32_t(data_[off]) | std::uint32_t(data_[off + 1]) << 8 | std::uint32_t(data_[off + 2]) << 16 |
               std::uint32_t(data_[off + 3]) << 24;
    }
    std::uint16_t u16(std::size_t off) const
    {
        need(off, 2);
        return static_cast<std::uint16_t>(data_[off] | data_[off + 1] << 8);
    }
    std::uint8_t u8(std::size_t off) const
    {
        need(off, 1);
        return data_[off];
    }
    void need(std::size_t off, std::size_t n) const
    {
        if (off > data_.size() || n > data_.size() - off) fail("truncated file");
    }
    std::string str(std::size_t off, std::size_t limit) const
    {
        std::string s;
        while (off < limit && off < data_.size() && data_[off]) s.push_back(static_cast<char>(data_[off++]));
        return s;
    }
    const std::uint8_t *at(std::size_t off) const { return data_.data() + off; }
    [[noreturn]] void fail(const std::string &what) const { throw std::runtime_error(path_ + ": " + what); }

private:
    const std::string &path_;
    std::vector<std::uint8_t> data_;
};

} // namespace

ElfImage ElfImage::load(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open the firmware image");
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Reader r(path, std::move(data));

    r.need(0, 52);
    if (std::memcmp(r.at(0), "\x7f" "ELF", 4) != 0) r.fail("not an ELF file");
    if (r.u8(4) != 1 || r.u8(5) != 1) r.fail("not a 32-bit little-endian ELF file");
    if (r.u16(16) != kEtExec) r.fail("not a linked executable (relocatable object or library?)");
    if (r.u16(18) != kEmArm) r.fail("not an ARM image");

    ElfImage img;
    img.path_ = path;
    img.entry_ = r.u32(24);
    const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);

    for (unsigned i = 0; i < phnum; ++i) {
        const std::size_t ph = phoff + std::size_t(i) * phentsize;
        if (r.u32(ph) != kPtLoad) continue;
        const std::uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
        if (filesz == 0) continue;
        r.need(offset, filesz);
        img.segments_.push_back({paddr, std::vector<std::uint8_t>(r.at(offset), r.at(offset) + filesz)});
    }
    if (img.segments_.empty()) r.fail("no loadable segment");

    for (unsigned i = 0; i < shnum; ++i) {
        const std::size_t sh = shoff + std::size_t(i) * shentsize;
        if (r.u32(sh + 4) != kShtSymtab) continue;
        const std::uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24);
        std::uint32_t entsize = r.u32(sh + 36);
        if (entsize < 16) entsize = 16;
        const std::size_t strsh = shoff + std::size_t(link) * shentsize;
        const std::uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
        for (std::uint32_t s = 0; s + entsize <= size; s += entsize) {
            const std::size_t e = off + s;
            const std::string name = r.str(stroff + r.u32(e), std::size_t(stroff) + strsize);
            if (name.empty() || name[0] == '$') continue; // mapping symbols ($t, $d)
            Symbol sym{r.u32(e + 4), r.u32(e + 8), (r.u8(e + 12) & 0xF) == kSttFunc};
            if (sym.function) {
                sym.value &= ~1u; // the Thumb bit
                img.functions_[sym.value] = {name, sym.size};
            }
            img.symbols_.emplace(name, sym);
        }
    }
    return img;
}

std::optional<ElfImage::Symbol> ElfImage::symbol(const std::string &name) const
{
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

std::uint32_t ElfImage::address_of(const std::string &name, std::uint32_t fallback) const
{
    auto s = symbol(name);
    return s ? s->value : fallback;
}

std::optional<ElfImage::Symbol> ElfImage::symbol_containing(const std::string &part) const
{
    for (const auto &[name, sym] : symbols_)
        if (name.find(part) != std::string::npos) return sym;
    return std::nullopt;
}

std::string ElfImage::function_at(std::uint32_t addr) const
{
    auto it = functions_.upper_bound(addr);
    if (it == functions_.begin()) return {};
    --it;
    const std::uint32_t start = it->first, size = it->second.second;
    if (addr >= start + (size ? size : 1)) return {};
    if (addr == start) return it->second.first;
    char off[16];
    std::snprintf(off, sizeof off, "+0x%x", addr - start);
    return it->second.first + off;
}

} // namespace vn::cortex
