// Reads the parts of an ELF32 ARM executable that the emulated core loads:
// PT_LOAD segments with file bytes (at their physical, i.e. load, address)
// and the symbol table. A hostile file costs no more than its own size: it
// is read only when it is a regular file of bounded size, and every table
// and segment is checked against the file and the part before it is used.
#include "sim/cortex/cortex_elf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "chip/memory_map.h"

namespace vn::cortex {

namespace {

// These values and record sizes are fixed by the ELF32 format. The table entry sizes are minimums:
// parse steps through each table by the entry size the file gives.
constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr unsigned kSttFunc = 2;
constexpr std::size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;

// A bounds-checked view of the file's bytes that owns nothing: the name is held by reference and
// the data by pointer, so both must outlive it. Offsets are 64-bit so that the sum of two 32-bit
// header fields cannot wrap round before it is checked.
class Reader {
public:
    Reader(const std::string &name, const std::uint8_t *data, std::size_t size) : name_(name), data_(data), size_(size) {}

    std::size_t size() const { return size_; }
    std::uint32_t u32(std::uint64_t off) const
    {
        need(off, 4);
        // Assembled byte by byte, so neither the host's byte order nor the alignment of `off`
        // matters.
        return std::uint32_t(data_[off]) | std::uint32_t(data_[off + 1]) << 8 | std::uint32_t(data_[off + 2]) << 16 |
               std::uint32_t(data_[off + 3]) << 24;
    }
    std::uint16_t u16(std::uint64_t off) const
    {
        need(off, 2);
        return static_cast<std::uint16_t>(data_[off] | data_[off + 1] << 8);
    }
    std::uint8_t u8(std::uint64_t off) const
    {
        need(off, 1);
        return data_[off];
    }
    // The order matters: once off <= size_ holds, size_ - off cannot underflow, and off + n is
    // never formed, so it cannot overflow. With size_ 100, offset 96 takes 4 bytes but not 5, and
    // offset 100 takes 0.
    bool inside(std::uint64_t off, std::uint64_t n) const { return off <= size_ && n <= size_ - off; }
    void need(std::uint64_t off, std::uint64_t n, const char *what = "truncated file") const
    {
        if (!inside(off, n)) fail(what);
    }
    // The NUL-terminated string at `off`, which must end before `limit`.
    std::string str(std::uint64_t off, std::uint64_t limit) const
    {
        if (limit > size_) limit = size_;
        std::string s;
        while (off < limit && data_[off]) {
            // Tested before the push, so a name of exactly kMaxNameLength bytes passes and one
            // byte more is refused.
            if (s.size() == ElfImage::kMaxNameLength) fail("a symbol name longer than " + std::to_string(ElfImage::kMaxNameLength) + " bytes");
            s.push_back(static_cast<char>(data_[off++]));
        }
        return s;
    }
    // Unchecked: the caller must have passed the whole range through need() first.
    const std::uint8_t *at(std::uint64_t off) const { return data_ + off; }
    [[noreturn]] void fail(const std::string &what) const { throw std::runtime_error(name_ + ": " + what); }

private:
    const std::string &name_;
    const std::uint8_t *data_;
    std::size_t size_;
};

std::string hex32(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// The file's bytes, when it is a regular file of bounded size. Opened
// without blocking, so that a FIFO with no writer is refused rather than
// waited on.
std::vector<std::uint8_t> read_file(const std::string &path)
{
    auto fail = [&](const std::string &what) -> std::runtime_error { return std::runtime_error(path + ": " + what); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw fail(std::string("cannot open the firmware image: ") + std::strerror(errno));
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file that is checked is the one that is
    // read.
    if (::fstat(fd, &st) != 0) throw fail(std::string("cannot open the firmware image: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw fail("is a directory, not a firmware image");
    if (!S_ISREG(st.st_mode)) throw fail("not a regular file (a firmware image is an ELF file)");
    // Checked before the buffer is allocated, so the file's size cannot drive the allocation past
    // the limit.
    if (static_cast<std::uint64_t>(st.st_size) > ElfImage::kMaxFileSize)
        throw fail(std::to_string(st.st_size) + " bytes, more than any firmware image of this part (at most " +
                   std::to_string(ElfImage::kMaxFileSize >> 20) + " MB)");
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read() may deliver less than was asked for, so it is repeated until the buffer is full or
    // the file ends.
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail(std::string("cannot read the firmware image: ") + std::strerror(errno));
        if (n == 0) break; // shorter than it was: the parser finds it truncated
        got += static_cast<std::size_t>(n);
    }
    // Drops the zero-filled tail when the file turned out shorter than fstat said.
    data.resize(got);
    return data;
}

} // namespace

const ElfImage::Window ElfImage::kFlash{FLASH_BASE, FLASH_SIZE_C8};

ElfImage ElfImage::load(const std::string &path, Window flash)
{
    const std::vector<std::uint8_t> data = read_file(path);
    return parse(path, data.data(), data.size(), flash);
}

// Checks run from the outside in: header, program headers, then sections and symbols. Each table's
// range is proved before its entries are read. The image gets copies of the bytes, so `data` is
// not needed after the return.
ElfImage ElfImage::parse(const std::string &name, const std::uint8_t *data, std::size_t size, Window flash)
{
    Reader r(name, data, size);
    // Once these 52 bytes are known to be there, no fixed header field read below can run off the
    // end.
    r.need(0, kEhdrSize, "not an ELF file (shorter than its header)");
    if (std::memcmp(r.at(0), "\x7f" "ELF", 4) != 0) r.fail("not an ELF file");
    // Byte 4 is the file class (1 is 32-bit) and byte 5 the data encoding (1 is little-endian).
    if (r.u8(4) != 1 || r.u8(5) != 1) r.fail("not a 32-bit little-endian ELF file");
    if (r.u16(16) != kEtExec) r.fail("not a linked executable (relocatable object or library?)");
    if (r.u16(18) != kEmArm) r.fail("not an ARM image");

    ElfImage img;
    img.path_ = name;
    img.entry_ = r.u32(24);
    const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);

    // The program header table: whole entries, inside the file.
    if (phnum && phentsize < kPhdrSize)
        r.fail("program header entries of " + std::to_string(phentsize) + " bytes (an ELF32 one has " +
               std::to_string(kPhdrSize) + ")");
    // The product is taken in 64 bits. With no entries the length is 0, but phoff must still not
    // lie past the end of the file.
    r.need(phoff, std::uint64_t(phnum) * phentsize, "program header table beyond the end of the file");

    // Every loadable segment inside the part's flash, and all of them
    // together no larger than it, before a byte is copied.
    const std::uint64_t flash_end = std::uint64_t(flash.base) + flash.size;
    // Segments that overlap each pass the window check alone, so the sum is bounded too: two of 40
    // KB at the same address make 80 KB and are refused for a 64 KB flash.
    std::uint64_t total = 0;
    for (unsigned i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + std::uint64_t(i) * phentsize;
        if (r.u32(ph) != kPtLoad) continue;
        const std::uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
        // A segment without file bytes, such as one for zeroed RAM, has nothing to load, and its
        // address may lie outside flash; it must be skipped before the window check.
        if (filesz == 0) continue;
        r.need(offset, filesz, "a loadable segment beyond the end of the file");
        // The sum is 64-bit so that an address near the top of the range cannot wrap back into the
        // window. A segment may end exactly at flash_end.
        if (paddr < flash.base || paddr + std::uint64_t(filesz) > flash_end)
            r.fail("a loadable segment at " + hex32(paddr) + " (" + std::to_string(filesz) + " bytes) lies outside the " +
                   std::to_string(flash.size / 1024) + " KB flash at " + hex32(flash.base));
        total += filesz;
        if (total > flash.size)
            r.fail("loadable segments of more than the " + std::to_string(flash.size / 1024) + " KB flash together");
    }
    for (unsigned i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + std::uint64_t(i) * phentsize;
        // The second pass must skip exactly what the first skipped, because the copy through at()
        // relies on the range checks made there.
        if (r.u32(ph) != kPtLoad) continue;
        const std::uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
        if (filesz == 0) continue;
        img.segments_.push_back({paddr, std::vector<std::uint8_t>(r.at(offset), r.at(offset) + filesz)});
    }
    if (img.segments_.empty()) r.fail("no loadable segment");

    // The section header table likewise; only the (first) symbol table is read.
    if (shnum && shentsize < kShdrSize)
        r.fail("section header entries of " + std::to_string(shentsize) + " bytes (an ELF32 one has " +
               std::to_string(kShdrSize) + ")");
    r.need(shoff, std::uint64_t(shnum) * shentsize, "section header table beyond the end of the file");
    for (unsigned i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + std::uint64_t(i) * shentsize;
        if (r.u32(sh + 4) != kShtSymtab) continue;
        const std::uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24);
        std::uint32_t entsize = r.u32(sh + 36);
        // Also covers an entry size of 0, which would divide by zero below and keep the loop from
        // advancing.
        if (entsize < kSymSize) entsize = kSymSize;
        r.need(off, size, "symbol table beyond the end of the file");
        if (size / entsize > kMaxSymbols) r.fail("more than " + std::to_string(kMaxSymbols) + " symbols");
        // The section table was checked as a whole, so an index below shnum is enough to make the
        // string table's header readable.
        if (link >= shnum) r.fail("the symbol table names a string table that does not exist");
        const std::uint64_t strsh = shoff + std::uint64_t(link) * shentsize;
        const std::uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
        r.need(stroff, strsize, "string table beyond the end of the file");
        std::size_t name_bytes = 0;
        // A partial entry at the end is ignored: with size 40 and entsize 16, entries at 0 and 16
        // are read, and 32 + 16 exceeds 40.
        for (std::uint32_t s = 0; s + std::uint64_t(entsize) <= size; s += entsize) {
            const std::uint64_t e = std::uint64_t(off) + s;
            const std::uint32_t name_off = r.u32(e);
            if (name_off >= strsize) r.fail("a symbol name outside the string table");
            const std::string name = r.str(std::uint64_t(stroff) + name_off, std::uint64_t(stroff) + strsize);
            if (name.empty() || name[0] == '$') continue; // mapping symbols ($t, $d)
            name_bytes += name.size();
            if (name_bytes > kMaxNameBytes) r.fail("symbol names of more than " + std::to_string(kMaxNameBytes >> 20) + " MB");
            // Value at +4, size at +8, and the type in the low four bits of the byte at +12.
            Symbol sym{r.u32(e + 4), r.u32(e + 8), (r.u8(e + 12) & 0xF) == kSttFunc};
            if (sym.function) {
                sym.value &= ~1u; // the Thumb bit
                // When several functions share an address the last one read names it, while
                // symbols_ below keeps the first symbol of a given name.
                img.functions_[sym.value] = {name, sym.size};
            }
            img.symbols_.emplace(name, sym);
        }
        break;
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
    // The map is sorted, so "first" means first by name, not by place in the file.
    for (const auto &[name, sym] : symbols_)
        if (name.find(part) != std::string::npos) return sym;
    return std::nullopt;
}

std::string ElfImage::function_at(std::uint32_t addr) const
{
    // upper_bound finds the first start beyond addr, so the entry before it is the nearest start
    // at or below. The begin() test also covers an empty map.
    auto it = functions_.upper_bound(addr);
    if (it == functions_.begin()) return {};
    --it;
    const std::uint32_t start = it->first, size = it->second.second;
    // A function of size 0 covers its start address only. For start 0x100 and size 0x20, 0x11e
    // gives "+0x1e" and 0x120 gives "".
    if (addr >= start + (size ? size : 1)) return {};
    if (addr == start) return it->second.first;
    char off[16];
    std::snprintf(off, sizeof off, "+0x%x", addr - start);
    return it->second.first + off;
}

} // namespace vn::cortex
