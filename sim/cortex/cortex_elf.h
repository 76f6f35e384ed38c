// A firmware image as the linker wrote it: the bytes of its loadable
// segments at their load addresses, and the symbol table. Only what the
// emulated core needs of a 32-bit little-endian ARM executable. Host only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vn::cortex {

class ElfImage {
public:
    // Where an image's loadable bytes may lie: the part's flash.
    struct Window {
        std::uint32_t base = 0;
        std::uint32_t size = 0;
    };
    static const Window kFlash; // the 64 KB array at FLASH_BASE, the largest part's
    // Bounds that no image of this part comes near: a file or a symbol
    // table past them is refused before it costs the host anything.
    static constexpr std::size_t kMaxFileSize = 16u << 20;
    static constexpr std::size_t kMaxSymbols = 1u << 16;
    static constexpr std::size_t kMaxNameLength = 4096;
    static constexpr std::size_t kMaxNameBytes = 4u << 20; // all names together

    struct Segment {
        std::uint32_t addr = 0; // load address (where the bytes sit in flash)
        std::vector<std::uint8_t> bytes;
    };
    struct Symbol {
        std::uint32_t value = 0;
        std::uint32_t size = 0;
        bool function = false;
    };

    // Reads an executable ARM ELF file: a regular file only, of at most
    // kMaxFileSize bytes, every loadable segment inside `flash`, every table
    // inside the file, all checked before anything is copied. Throws
    // std::runtime_error with a one-line message naming the file and what is
    // wrong with it.
    static ElfImage load(const std::string &path, Window flash = kFlash);
    // The same checks on the file's bytes in memory; `name` stands for the path.
    static ElfImage parse(const std::string &name, const std::uint8_t *data, std::size_t size, Window flash = kFlash);

    const std::string &path() const { return path_; }
    std::uint32_t entry() const { return entry_; }
    const std::vector<Segment> &segments() const { return segments_; }

    std::optional<Symbol> symbol(const std::string &name) const;
    // The address of a symbol, or `fallback` when the image has none of that name.
    std::uint32_t address_of(const std::string &name, std::uint32_t fallback) const;
    // "name+0x12" for the function that holds `addr`, or "" when none does.
    std::string function_at(std::uint32_t addr) const;
    // The first symbol whose name holds `part` (local statics such as
    // "heap_end.0"), if any.
    std::optional<Symbol> symbol_containing(const std::string &part) const;

private:
    std::string path_;
    std::uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::map<std::string, Symbol> symbols_;
    std::map<std::uint32_t, std::pair<std::string, std::uint32_t>> functions_; // start -> name, size
};

} // namespace vn::cortex
