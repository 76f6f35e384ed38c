// A firmware image as the linker wrote it: the bytes of its loadable
// segments at their load addresses, and the symbol table. Only what the
// emulated core needs of a 32-bit little-endian ARM executable. Host only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vn::cortex {

class ElfImage {
public:
    struct Segment {
        std::uint32_t addr = 0; // load address (where the bytes sit in flash)
        std::vector<std::uint8_t> bytes;
    };
    struct Symbol {
        std::uint32_t value = 0;
        std::uint32_t size = 0;
        bool function = false;
    };

    // Reads an executable ARM ELF file. Throws std::runtime_error with a
    // one-line message naming the file and what is wrong with it.
    static ElfImage load(const std::string &path);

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
