// Small ELF32 ARM executables made byte by byte, for the loader's tests and
// the seeds of its fuzz target: a header, program headers for the given
// segments, and optionally a symbol table with its string table. Every
// field can be bent afterwards to make a hostile file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vn::test {

// Callers fill in segments, symbols and header overrides, then call bytes(), which lays the image
// out front to back in a growing vector and returns it. The program headers follow the ELF header,
// then come the segments' data and, when there are symbols, the symbol table, its strings and
// three section headers. The ELF header is filled in last, once the place of the section headers
// is known. bytes() changes no member, so one builder can be altered and written out again.
struct ElfBuilder {
    struct Segment {
        std::uint32_t type = 1; // PT_LOAD
        std::uint32_t paddr = 0x08000000u;
        std::vector<std::uint8_t> bytes;
    };
    struct Sym {
        std::string name;
        std::uint32_t value = 0, size = 0;
        bool function = false;
    };
    std::vector<Segment> segments;
    std::vector<Sym> symbols;
    // ET_EXEC and EM_ARM in the ELF numbering.
    std::uint16_t type = 2, machine = 40;
    // Header fields as written; 0xFFFF.. leaves the builder's own value.
    std::uint32_t phentsize = 0xFFFFFFFFu, phnum = 0xFFFFFFFFu, shentsize = 0xFFFFFFFFu, shnum = 0xFFFFFFFFu;

    static constexpr std::size_t kEhdr = 52, kPhdr = 32, kShdr = 40, kSym = 16;

    std::vector<std::uint8_t> bytes() const
    {
        std::vector<std::uint8_t> out(kEhdr, 0);
        const std::uint32_t phoff = kEhdr;
        // Room for the whole table is made before any data, which fixes where the data starts:
        // with one segment, at 52 + 32 = 84.
        out.resize(phoff + kPhdr * segments.size(), 0);
        std::vector<std::uint32_t> offsets;
        for (const Segment &s : segments) {
            // The size before the append is the segment's file offset; segments are packed with no
            // padding between them.
            offsets.push_back(static_cast<std::uint32_t>(out.size()));
            out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        }
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const std::size_t ph = phoff + kPhdr * i;
            put32(out, ph, segments[i].type);
            put32(out, ph + 4, offsets[i]);
            put32(out, ph + 8, segments[i].paddr);
            put32(out, ph + 12, segments[i].paddr);
            // File size and memory size are equal, so no segment has a zero-filled tail.
            put32(out, ph + 16, static_cast<std::uint32_t>(segments[i].bytes.size()));
            put32(out, ph + 20, static_cast<std::uint32_t>(segments[i].bytes.size()));
        }
        // Both stay 0 without symbols, and the header then reports no section table.
        std::uint32_t shoff = 0;
        std::uint16_t sections = 0;
        if (!symbols.empty()) {
            std::vector<std::uint8_t> strtab(1, 0), symtab(kSym, 0); // the null symbol first
            for (const Sym &s : symbols) {
                const std::size_t e = symtab.size();
                symtab.resize(e + kSym, 0);
                // The name's index is the table's size before the name goes in: "a" and "bc" get 1
                // and 3, since index 0 holds the empty name.
                put32(symtab, e, static_cast<std::uint32_t>(strtab.size()));
                put32(symtab, e + 4, s.value);
                put32(symtab, e + 8, s.size);
                symtab[e + 12] = s.function ? 0x12 : 0x11; // global function / object
                strtab.insert(strtab.end(), s.name.begin(), s.name.end());
                strtab.push_back(0);
            }
            const std::uint32_t symoff = static_cast<std::uint32_t>(out.size());
            out.insert(out.end(), symtab.begin(), symtab.end());
            const std::uint32_t stroff = static_cast<std::uint32_t>(out.size());
            out.insert(out.end(), strtab.begin(), strtab.end());
            while (out.size() % 4) out.push_back(0);
            shoff = static_cast<std::uint32_t>(out.size());
            out.resize(shoff + 3 * kShdr, 0); // null, .symtab, .strtab
            const std::size_t sym_sh = shoff + kShdr, str_sh = shoff + 2 * kShdr;
            put32(out, sym_sh + 4, 2); // SHT_SYMTAB
            put32(out, sym_sh + 16, symoff);
            put32(out, sym_sh + 20, static_cast<std::uint32_t>(symtab.size()));
            put32(out, sym_sh + 24, 2); // link: the string table
            put32(out, sym_sh + 36, kSym);
            put32(out, str_sh + 4, 3); // SHT_STRTAB
            put32(out, str_sh + 16, stroff);
            put32(out, str_sh + 20, static_cast<std::uint32_t>(strtab.size()));
            sections = 3;
        }
        // The literal is split because E is a hex digit and would otherwise be read as part of the
        // \x escape.
        std::memcpy(out.data(), "\x7f" "ELF", 4);
        out[4] = 1; // 32-bit
        out[5] = 1; // little-endian
        out[6] = 1;
        put16(out, 16, type);
        put16(out, 18, machine);
        put32(out, 20, 1);
        // Bit 0 marks Thumb code: a first segment at 0x08000000 gives the entry 0x08000001.
        put32(out, 24, segments.empty() ? 0 : segments[0].paddr | 1u);
        put32(out, 28, phoff);
        put32(out, 32, shoff);
        put16(out, 40, kEhdr);
        // An override changes only the number written, cut to 16 bits, and not the layout: phnum =
        // 100 with one segment still leaves one program header in the file.
        put16(out, 42, static_cast<std::uint16_t>(phentsize != 0xFFFFFFFFu ? phentsize : kPhdr));
        put16(out, 44, static_cast<std::uint16_t>(phnum != 0xFFFFFFFFu ? phnum : segments.size()));
        put16(out, 46, static_cast<std::uint16_t>(shentsize != 0xFFFFFFFFu ? shentsize : kShdr));
        put16(out, 48, static_cast<std::uint16_t>(shnum != 0xFFFFFFFFu ? shnum : sections));
        put16(out, 50, sections ? 2 : 0);
        return out;
    }

    static void put32(std::vector<std::uint8_t> &b, std::size_t off, std::uint32_t v)
    {
        // Lowest byte first whatever the host's byte order; the four bytes must already exist in
        // b.
        for (int i = 0; i < 4; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    static void put16(std::vector<std::uint8_t> &b, std::size_t off, std::uint16_t v)
    {
        b[off] = static_cast<std::uint8_t>(v);
        b[off + 1] = static_cast<std::uint8_t>(v >> 8);
    }
};

} // namespace vn::test
