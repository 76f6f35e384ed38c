// The emulated core's loader against hostile files: whatever the file, it
// costs the host no more than the file's own size, never blocks, and is
// refused in one line that names it; a refused image leaves the board as it
// was, its own host core still in charge.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "cortex_bench.h"
#include "elf_builder.h"

using namespace vn;
using cortex::ElfImage;

namespace {

// A sane little image: one segment at the start of flash and two symbols.
test::ElfBuilder sane_image()
{
    test::ElfBuilder b;
    b.segments.push_back({1, 0x08000000u, std::vector<std::uint8_t>(64, 0xA5)});
    b.symbols.push_back({"_estack", 0x20005000u, 0, false});
    b.symbols.push_back({"Reset_Handler", 0x08000021u, 8, true});
    return b;
}

// What the loader says about `bytes`, or "" when it takes them.
std::string refusal(const std::vector<std::uint8_t> &bytes)
{
    try {
        ElfImage::parse("hostile.elf", bytes.data(), bytes.size());
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return {};
}

TEST(ElfLoader, TakesASaneImage)
{
    const std::vector<std::uint8_t> bytes = sane_image().bytes();
    const ElfImage img = ElfImage::parse("sane.elf", bytes.data(), bytes.size());
    ASSERT_EQ(img.segments().size(), 1u);
    EXPECT_EQ(img.segments()[0].addr, 0x08000000u);
    EXPECT_EQ(img.segments()[0].bytes, std::vector<std::uint8_t>(64, 0xA5));
    EXPECT_EQ(img.address_of("_estack", 0), 0x20005000u);
    EXPECT_EQ(img.function_at(0x08000024u), "Reset_Handler+0x4");
}

struct HostileHeader {
    const char *name;
    std::function<void(test::ElfBuilder &)> bend;
    const char *says; // part of the one-line refusal
};

void PrintTo(const HostileHeader &c, std::ostream *os) { *os << c.name; }

class ElfLoaderHostile : public ::testing::TestWithParam<HostileHeader> {};

TEST_P(ElfLoaderHostile, IsRefusedInOneLineBeforeAnythingIsCopied)
{
    test::ElfBuilder b = sane_image();
    GetParam().bend(b);
    const std::string said = refusal(b.bytes());
    ASSERT_FALSE(said.empty()) << "taken";
    EXPECT_EQ(said.rfind("hostile.elf: ", 0), 0u) << said;
    EXPECT_NE(said.find(GetParam().says), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ElfLoaderHostile,
    ::testing::Values(
        // One 4-byte segment read 65535 times over: gigabytes for a larger one.
        HostileHeader{"ProgramHeadersOfSizeZero",
                      [](test::ElfBuilder &b) {
                          b.segments[0].bytes.resize(4);
                          b.phentsize = 0;
                          b.phnum = 65535;
                      },
                      "program header entries of 0 bytes"},
        HostileHeader{"ProgramHeaderTableBeyondTheFile", [](test::ElfBuilder &b) { b.phnum = 65535; },
                      "program header table beyond the end of the file"},
        HostileHeader{"SegmentOutsideTheFlash",
                      [](test::ElfBuilder &b) { b.segments[0].paddr = 0x20000000u; },
                      "a loadable segment at 0x20000000 (64 bytes) lies outside the 64 KB flash"},
        HostileHeader{"SegmentRunningPastTheFlash",
                      [](test::ElfBuilder &b) { b.segments[0].paddr = 0x0800FFF0u; },
                      "lies outside the 64 KB flash"},
        HostileHeader{"SegmentsLargerThanTheFlashTogether",
                      [](test::ElfBuilder &b) {
                          for (int i = 0; i < 3; ++i)
                              b.segments.push_back({1, 0x08000000u, std::vector<std::uint8_t>(0x8000, 0)});
                      },
                      "loadable segments of more than the 64 KB flash together"},
        // The symbol table read 65535 times over.
        HostileHeader{"SectionHeadersOfSizeZero",
                      [](test::ElfBuilder &b) {
                          b.shentsize = 0;
                          b.shnum = 65535;
                      },
                      "section header entries of 0 bytes"},
        HostileHeader{"SectionHeaderTableBeyondTheFile", [](test::ElfBuilder &b) { b.shnum = 65535; },
                      "section header table beyond the end of the file"},
        HostileHeader{"SymbolNameLongerThanAnyImagesName",
                      [](test::ElfBuilder &b) { b.symbols.push_back({std::string(5000, 'x'), 0, 0, false}); },
                      "a symbol name longer than 4096 bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- files
std::string temp_dir()
{
    std::string dir = std::string(VN_TEST_TMP) + "/elf-loader-XXXXXX";
    if (!mkdtemp(dir.data())) ADD_FAILURE() << "no temporary folder";
    return dir;
}

std::string load_refusal(const std::string &path)
{
    try {
        ElfImage::load(path);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return {};
}

struct HostileFile {
    const char *name;
    std::function<std::string(const std::string &dir)> make; // returns the path
    const char *says;
};

void PrintTo(const HostileFile &c, std::ostream *os) { *os << c.name; }

class ElfLoaderFile : public ::testing::TestWithParam<HostileFile> {};

TEST_P(ElfLoaderFile, IsRefusedInOneLineNamingThePath)
{
    const std::string dir = temp_dir();
    const std::string path = GetParam().make(dir);
    const std::string said = load_refusal(path); // returns at once: never read to the end, never waits
    EXPECT_EQ(said.rfind(path + ": ", 0), 0u) << said;
    EXPECT_NE(said.find(GetParam().says), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    std::remove((dir + "/fifo").c_str());
    std::remove((dir + "/big.elf").c_str());
    ::rmdir((dir + "/sub").c_str());
    ::rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ElfLoaderFile,
    ::testing::Values(
        HostileFile{"Directory",
                    [](const std::string &dir) {
                        ::mkdir((dir + "/sub").c_str(), 0700);
                        return dir + "/sub";
                    },
                    "is a directory"},
        // No writer: opening it for reading would wait for ever.
        HostileFile{"Fifo",
                    [](const std::string &dir) {
                        ::mkfifo((dir + "/fifo").c_str(), 0600);
                        return dir + "/fifo";
                    },
                    "not a regular file"},
        // Endless: reading it to the end would take all the memory there is.
        HostileFile{"EndlessDevice", [](const std::string &) { return std::string("/dev/zero"); }, "not a regular file"},
        HostileFile{"LargerThanAnyImage",
                    [](const std::string &dir) {
                        const std::string path = dir + "/big.elf";
                        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(ElfImage::kMaxFileSize) + 1) != 0)
                            ADD_FAILURE() << "cannot make " << path;
                        if (fd >= 0) ::close(fd);
                        return path;
                    },
                    "more than any firmware image of this part"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the core
// An image the loader takes (here with a window wider than the flash) but the
// core refuses after it opened the emulator: the constructor throws, the
// emulator and the SRAM are released (the sanitizer build checks it) and the
// board keeps its host core.
TEST(ElfLoaderCore, AnImageTheCoreRefusesLeavesTheBoardAsItWas)
{
    test::ElfBuilder b = sane_image();
    b.segments.push_back({1, 0x30000000u, std::vector<std::uint8_t>(16, 0)});
    const std::vector<std::uint8_t> bytes = b.bytes();
    ElfImage img = ElfImage::parse("wide.elf", bytes.data(), bytes.size(), ElfImage::Window{0, 0xFFFFFFFFu});

    sim::NodeBoard node{test::CoreBench::description()};
    sim::Board &board = node.core();
    try {
        cortex::Core core(board, *node.chip().flash, std::move(img));
        ADD_FAILURE() << "the core took an image with a segment outside its flash";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("wide.elf: a loadable segment at 0x30000000"), std::string::npos) << e.what();
    }
    EXPECT_EQ(&board.cpu(), &board.host_core()) << "the board is left to its own core";
}

} // namespace
