// Flash programming and erase through the peripheral layer over the flash
// interface model, and the array read in place at its chip address.
#include <algorithm>
#include <cstring>

#include "test_clock_fixture.h"

namespace {

using namespace clockmem_test;

// The array starts at FLASH_BASE (0x08000000) and ends at 0x08010000; page 62 begins at 62 * 1024
// = 0xF800 above the base. Tests use this address when a request has to touch or cross the end of
// the array.
constexpr uint32_t kRing = 0x0800F800u; // last 2 KB: pages 62 and 63

// Reads through the pointer that VN_FLASH_MEM yields for a chip address, so checks of the contents
// do not depend on any HAL call.
uint8_t flash_byte(uint32_t addr) { return *VN_FLASH_MEM(addr); }

// Assembles four bytes from the highest address down, so the byte at addr ends up lowest whatever
// the host's byte order: 78 56 34 12 in rising addresses gives 0x12345678. The address need not be
// aligned.
uint32_t flash_word(uint32_t addr)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | flash_byte(addr + static_cast<uint32_t>(i));
    return v;
}

// Fills only the fields of a page erase and hands back the raw status, because some callers expect
// HAL_OK and others HAL_ERROR.
HAL_StatusTypeDef erase(uint32_t addr, uint32_t pages, uint32_t *page_error)
{
    FLASH_EraseInitTypeDef e{};
    e.TypeErase = FLASH_TYPEERASE_PAGES;
    e.PageAddress = addr;
    e.NbPages = pages;
    return HAL_FLASHEx_Erase(&e, page_error);
}

TEST(FlashProgram, ErasedRingTakesWordsThatReadBackInPlaceLittleEndian)
{
    ClockRig rig;
    // Without the unlock, erase and programming return HAL_ERROR, as LockedInterfaceChangesNothing
    // shows.
    ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);

    // Starts at 0 so that the 0xFFFFFFFF checked below, meaning no page failed, must have been
    // written by the erase.
    uint32_t page_error = 0;
    const Time t0 = rig.board.now();
    ASSERT_EQ(erase(kRing, 2, &page_error), HAL_OK);
    EXPECT_EQ(page_error, 0xFFFFFFFFu);
    // Measured in the board's virtual time; only a lower bound is set, one erase time for each of
    // the two pages.
    EXPECT_GE(rig.board.now() - t0, 2 * vn::sim::FlashModel::kPageEraseTime);
    for (uint32_t a = kRing; a < kRing + 2048; ++a) ASSERT_EQ(flash_byte(a), 0xFFu) << std::hex << a;

    const Time t1 = rig.board.now();
    EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, kRing, 0x12345678u), HAL_OK);
    EXPECT_GE(rig.board.now() - t1, 2 * vn::sim::FlashModel::kProgramTime); // two half-words
    EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_HALFWORD, kRing + 4, 0xBEEFu), HAL_OK);
    // The low word goes to the lower address: 0x05060708 is expected at kRing + 8 and 0x01020304
    // at kRing + 12.
    EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_DOUBLEWORD, kRing + 8, 0x0102030405060708ull), HAL_OK);
    EXPECT_EQ(HAL_FLASH_Lock(), HAL_OK);

    EXPECT_EQ(flash_word(kRing), 0x12345678u);
    EXPECT_EQ(flash_byte(kRing), 0x78u);
    // Only the low half-word was programmed, so the two bytes above it are still erased and read
    // as 0xFFFF.
    EXPECT_EQ(flash_word(kRing + 4), 0xFFFFBEEFu);
    EXPECT_EQ(flash_word(kRing + 8), 0x05060708u);
    EXPECT_EQ(flash_word(kRing + 12), 0x01020304u);
    EXPECT_EQ(flash_word(kRing + 16), 0xFFFFFFFFu);
    EXPECT_EQ(HAL_FLASH_GetError(), static_cast<uint32_t>(HAL_FLASH_ERROR_NONE));
    EXPECT_TRUE(rig.flash().locked());
}

// Two half-word writes to the same address: first must succeed on the erased place, second gives
// status, and after is what the place holds in the end.
struct OverwriteCase {
    uint16_t first;
    uint16_t second;
    HAL_StatusTypeDef status;
    uint16_t after;
};

class FlashOverwrite : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(FlashOverwrite, OnlyErasedLocationsTakeAValue)
{
    const OverwriteCase &c = GetParam();
    ClockRig rig;
    ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    // Holds for 0xFFFF too: that write succeeds but leaves the place looking erased, which is why
    // 0xABCD can follow it in the last case.
    ASSERT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_HALFWORD, kRing, c.first), HAL_OK);
    EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_HALFWORD, kRing, c.second), c.status);
    EXPECT_EQ(rig.flash().half_word(kRing), c.after);
    // Asked before the next programming call, so the code belongs to the second write.
    EXPECT_EQ(HAL_FLASH_GetError(),
              c.status == HAL_OK ? uint32_t{HAL_FLASH_ERROR_NONE} : uint32_t{HAL_FLASH_ERROR_PROG});
    // The error flag was cleared: the next programming of an erased place works.
    EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_HALFWORD, kRing + 2, 0x1111u), HAL_OK);
    EXPECT_EQ(FLASH->SR & (FLASH_SR_PGERR | FLASH_SR_WRPRTERR), 0u);
}

// The test is whether the place is erased, not whether bits would only go from 1 to 0: even
// writing 0x1234 over 0x1234 is refused.
INSTANTIATE_TEST_SUITE_P(Values, FlashOverwrite,
                         ::testing::Values(OverwriteCase{0x1234, 0x5678, HAL_ERROR, 0x1234},
                                           OverwriteCase{0x1234, 0x1234, HAL_ERROR, 0x1234},
                                           OverwriteCase{0x0000, 0xFFFF, HAL_ERROR, 0x0000},
                                           // zero may be written over anything, as on the part
                                           OverwriteCase{0x1234, 0x0000, HAL_OK, 0x0000},
                                           OverwriteCase{0xFFFF, 0xABCD, HAL_OK, 0xABCD}));

TEST(FlashProgram, WordStopsAtItsFailingHalfWord)
{
    ClockRig rig;
    ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    // Occupies the upper half of the word at kRing. The word write then puts 0x8888 at kRing,
    // fails with 0x9999 at kRing + 2 and leaves 0x4444 there, so HAL_ERROR from a wide write does
    // not mean that the array is unchanged.
    ASSERT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_HALFWORD, kRing + 2, 0x4444u), HAL_OK);
    // Low half-word lands, the high one is refused.
    EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, kRing, 0x99998888u), HAL_ERROR);
    EXPECT_EQ(flash_word(kRing), 0x44448888u);
}

TEST(FlashProgram, LockedInterfaceChangesNothing)
{
    ClockRig rig;
    ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    // Programmed while unlocked, so that a wrongly accepted erase would show as a lost word.
    ASSERT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, kRing, 0xA5A5A5A5u), HAL_OK);
    ASSERT_EQ(HAL_FLASH_Lock(), HAL_OK);

    EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, kRing + 4, 0x01020304u), HAL_ERROR);
    uint32_t page_error = 0;
    EXPECT_EQ(erase(kRing, 2, &page_error), HAL_ERROR);
    EXPECT_EQ(flash_word(kRing), 0xA5A5A5A5u);
    EXPECT_EQ(flash_word(kRing + 4), 0xFFFFFFFFu);

    // A store with the interface locked programs nothing, even with PG asked for.
    FLASH->CR = FLASH_CR_PG;
    // Bypasses the HAL and stores directly. The count of exactly 1 stray store also shows that the
    // refused HAL_FLASH_Program above never got as far as a store.
    vn_flash_store16(kRing + 4, 0x0000);
    EXPECT_EQ(rig.flash().half_word(kRing + 4), 0xFFFFu);
    EXPECT_EQ(rig.flash().stray_stores(), 1u);
}

TEST(FlashProgram, WrongKeyLocksTheInterfaceUntilReset)
{
    {
        ClockRig rig;
        FLASH->KEYR = FLASH_KEY1;
        // A wrong second key breaks the sequence. The full unlock that follows is then refused as
        // well, although it uses the right keys.
        FLASH->KEYR = 0x11111111u;
        EXPECT_EQ(HAL_FLASH_Unlock(), HAL_ERROR);
        EXPECT_TRUE(rig.flash().locked());
    }
    // The first rig is gone by now; the new one brings a new board, which plays the part of the
    // reset.
    ClockRig after_reset;
    EXPECT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    EXPECT_FALSE(after_reset.flash().locked());
}

TEST(FlashErase, PagesAreErasedAloneAndMassEraseClearsAll)
{
    ClockRig rig;
    ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    const uint32_t page = FLASH_PAGE_SIZE;
    const uint32_t p61 = FLASH_BASE + 61 * page, p62 = p61 + page, p63 = p62 + page;
    // The words sit on both sides of each border of page 62: the last word of page 61, the first
    // and last of page 62, and the first of page 63. An erase that reaches one word too far or
    // stops short is seen.
    for (uint32_t a : {uint32_t{FLASH_BASE}, p61 + page - 4, p62, p62 + page - 4, p63})
        ASSERT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, a, 0x11223344u), HAL_OK);

    uint32_t page_error = 0;
    // Any address inside the page names it.
    ASSERT_EQ(erase(p62 + 0x123, 1, &page_error), HAL_OK);
    EXPECT_EQ(page_error, 0xFFFFFFFFu);
    EXPECT_EQ(flash_word(p61 + page - 4), 0x11223344u);
    EXPECT_EQ(flash_word(p62), 0xFFFFFFFFu);
    EXPECT_EQ(flash_word(p62 + page - 4), 0xFFFFFFFFu);
    EXPECT_EQ(flash_word(p63), 0x11223344u);

    FLASH_EraseInitTypeDef mass{};
    mass.TypeErase = FLASH_TYPEERASE_MASSERASE;
    mass.Banks = FLASH_BANK_1;
    ASSERT_EQ(HAL_FLASHEx_Erase(&mass, &page_error), HAL_OK);
    // The words at FLASH_BASE, in page 61 and in page 63 were still programmed before the mass
    // erase, so the count of 0xFF bytes equals the size only if those pages were cleared too.
    const std::vector<uint8_t> image = rig.flash().image();
    EXPECT_EQ(std::count(image.begin(), image.end(), 0xFF), static_cast<long>(image.size()));
}

// The program flag decides which HAL call is made; type is a programming width or an erase type
// accordingly. The text in what is printed with a failed check.
struct BadRequest {
    const char *what;
    uint32_t type, addr, pages; // pages == 0 and type < 4: a program request
    bool program;
};

class FlashRefusal : public ::testing::TestWithParam<BadRequest> {};

TEST_P(FlashRefusal, IsRefusedWithoutTouchingTheArray)
{
    const BadRequest &b = GetParam();
    ClockRig rig;
    // Unlocked first, so that the refusal has to come from the request itself and not from the
    // lock.
    ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
    const std::vector<uint8_t> before = rig.flash().image();
    if (b.program) {
        // The data is 0, the one value that is accepted over anything, so a store that slipped
        // through would change the erased image.
        EXPECT_EQ(HAL_FLASH_Program(b.type, b.addr, 0), HAL_ERROR) << b.what;
    } else {
        FLASH_EraseInitTypeDef e{};
        e.TypeErase = b.type;
        e.PageAddress = b.addr;
        e.NbPages = b.pages;
        uint32_t page_error = 0;
        EXPECT_EQ(HAL_FLASHEx_Erase(&e, &page_error), HAL_ERROR) << b.what;
    }
    EXPECT_TRUE(rig.flash().image() == before) << b.what;
}

// Sizes at the upper end: a double word at offset 0xFFFC would end 4 bytes past the array, and
// three pages from kRing would end at 0x08010400, one page past it.
INSTANTIATE_TEST_SUITE_P(
    Requests, FlashRefusal,
    ::testing::Values(BadRequest{"odd address", FLASH_TYPEPROGRAM_HALFWORD, kRing + 1, 0, true},
                      BadRequest{"below the array", FLASH_TYPEPROGRAM_WORD, FLASH_BASE - 4, 0, true},
                      BadRequest{"runs past the end", FLASH_TYPEPROGRAM_DOUBLEWORD, FLASH_BASE + 0xFFFC, 0, true},
                      BadRequest{"unknown width", 7, kRing, 0, true},
                      BadRequest{"no pages", FLASH_TYPEERASE_PAGES, kRing, 0, false},
                      BadRequest{"pages past the end", FLASH_TYPEERASE_PAGES, kRing, 3, false},
                      BadRequest{"page outside", FLASH_TYPEERASE_PAGES, 0x20000000u, 1, false},
                      BadRequest{"unknown erase", 5, kRing, 1, false}));

TEST(FlashState, SavedPagesComeBackAfterAReset)
{
    nlohmann::json saved;
    {
        ClockRig rig;
        ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
        ASSERT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, kRing + 256, 0xCAFEF00Du), HAL_OK);
        ASSERT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_HALFWORD, FLASH_BASE, 0x0042u), HAL_OK);
        rig.node.save(saved);
        // The two words lie in page 62 (kRing + 256) and page 0.
        EXPECT_EQ(saved.at("flash").at("pages").size(), 2u); // erased pages are left out
    }
    ClockRig rig;
    EXPECT_EQ(flash_word(kRing + 256), 0xFFFFFFFFu); // a new board starts erased
    rig.node.load(saved);
    EXPECT_EQ(flash_word(kRing + 256), 0xCAFEF00Du);
    EXPECT_EQ(rig.flash().half_word(FLASH_BASE), 0x0042u);
    nlohmann::json again;
    rig.node.save(again);
    EXPECT_EQ(again.at("flash"), saved.at("flash"));

    // Page 63 was erased and has no entry in the saved state, so this adds one with content that
    // load must reject by throwing.
    nlohmann::json bad = saved;
    bad["flash"]["pages"]["63"] = "zz";
    EXPECT_THROW(rig.node.load(bad), std::runtime_error);
}

TEST(FlashState, PlainStoreIntoTheArrayFaults)
{
    ClockRig rig;
    // EXPECT_EXIT runs the store in a child process, which has to end with code 3 and print the
    // message; the test program itself goes on. The parentheses are escaped because the text is a
    // regular expression.
    EXPECT_EXIT(*reinterpret_cast<volatile uint8_t *>(std::uintptr_t{kRing}) = 0, ::testing::ExitedWithCode(3),
                "halted \\(bus fault: store into the flash array at 0x0800F800\\)");
}

} // namespace
