// The flash record ring on the simulated flash: records programmed through
// the flash interface with the part's programming and erase times, read in
// place at their chip addresses.
#include <cstring>
#include <memory>
#include <vector>

#include "calendar_fixture.h"
#include "recordlog.h"

namespace {

using namespace calendar_test;
using vn::sim::FlashModel;

constexpr uint32_t kBase = 0x0800F800u;

} // namespace

// The ring's writer base belongs to the application, which sets it to the
// ring's base before the first write; here the test is the application.
extern "C" {
int last_page_addr = static_cast<int>(kBase);
}

namespace {

FlashRecord_t record(uint32_t timestamp, uint8_t seed)
{
    FlashRecord_t r{};
    r.timestamp = timestamp;
    for (uint32_t i = 0; i < RECORDLOG_DATA_SIZE; ++i) r.data[i] = static_cast<uint8_t>(seed + 3 * i);
    return r;
}

const uint8_t *slot_bytes(uint32_t k) { return reinterpret_cast<const uint8_t *>(kBase + 256u * k); }

bool slot_erased(uint32_t k)
{
    for (uint32_t i = 0; i < 256; ++i)
        if (slot_bytes(k)[i] != 0xFF) return false;
    return true;
}

std::vector<uint32_t> listed_timestamps()
{
    FlashRecord_t *records[RECORDLOG_SLOTS] = {};
    uint32_t count = 99;
    buffer_get_all_records(records, &count);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < count && i < RECORDLOG_SLOTS; ++i) out.push_back(records[i]->timestamp);
    return out;
}

void write_n(BufferState_t &state, uint32_t first_timestamp, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        FlashRecord_t r = record(first_timestamp + i, static_cast<uint8_t>(i));
        ASSERT_EQ(buffer_write_record(&r, &state), HAL_OK) << "record " << i;
    }
}

TEST(RecordRing, ErasedRingIsWrittenFromSlotZeroWithoutAnErase)
{
    NodeRig rig;
    BufferState_t state = buffer_init();
    EXPECT_EQ(state.write_index, 0u);
    EXPECT_EQ(state.initialized, 0u);
    EXPECT_TRUE(listed_timestamps().empty());

    // Half-way through the programming the slot still reads empty: the
    // timestamp word goes in last.
    bool empty_mid_write = false;
    const Time t0 = rig.board.now();
    rig.board.events().post(t0 + 3 * kMs, [&empty_mid_write] { empty_mid_write = buffer_read_record(0) == nullptr; });
    FlashRecord_t r = record(1000, 7);
    ASSERT_EQ(buffer_write_record(&r, &state), HAL_OK);
    const Time took = rig.board.now() - t0;
    EXPECT_TRUE(empty_mid_write);
    EXPECT_GE(took, 128 * FlashModel::kProgramTime) << "64 words, two half-words each";
    EXPECT_LT(took, FlashModel::kPageEraseTime) << "no erase";
    EXPECT_EQ(state.write_index, 1u);
    EXPECT_EQ(state.initialized, 1u);

    FlashRecord_t *in_flash = buffer_read_record(0);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(in_flash), uintptr_t{kBase}) << "read in place";
    EXPECT_EQ(std::memcmp(in_flash, &r, sizeof r), 0);
    EXPECT_EQ(slot_bytes(0)[0], 0xE8); // 1000, little-endian
    EXPECT_EQ(slot_bytes(0)[1], 0x03);
    EXPECT_EQ(slot_bytes(0)[255], RECORDLOG_PAD);
    EXPECT_EQ(RECORDLOG_PAD, 0xFF);
    EXPECT_TRUE(rig.flash().locked());
    EXPECT_EQ(buffer_read_record(1), nullptr) << "empty slot";
    EXPECT_EQ(buffer_read_record(8), nullptr);
    EXPECT_EQ(buffer_read_record(0xFFFFFFFFu), nullptr);
}

TEST(RecordRing, ThreeUsedSlotsAreFoundAndListedInTheOrderWritten)
{
    NodeRig rig;
    BufferState_t state = buffer_init();
    write_n(state, 500, 3);
    const BufferState_t found = buffer_init();
    EXPECT_EQ(found.write_index, 3u);
    EXPECT_EQ(found.initialized, 1u);
    EXPECT_EQ(listed_timestamps(), (std::vector<uint32_t>{500, 501, 502}));
    for (uint32_t k = 0; k < 3; ++k) {
        const FlashRecord_t expect = record(500 + k, static_cast<uint8_t>(k));
        ASSERT_NE(buffer_read_record(k), nullptr);
        EXPECT_EQ(std::memcmp(buffer_read_record(k), &expect, sizeof expect), 0) << "slot " << k;
    }
}

TEST(RecordRing, AFullRingIsErasedByTheNextWriteWhichStartsAgainAtSlotZero)
{
    NodeRig rig;
    BufferState_t state = buffer_init();
    write_n(state, 100, 8);
    EXPECT_EQ(state.write_index, 0u);
    EXPECT_EQ(state.initialized, 1u);
    const BufferState_t found = buffer_init();
    EXPECT_EQ(found.write_index, 0u);
    EXPECT_EQ(found.initialized, 1u);
    EXPECT_EQ(listed_timestamps(), (std::vector<uint32_t>{100, 101, 102, 103, 104, 105, 106, 107}));

    const Time t0 = rig.board.now();
    FlashRecord_t r = record(200, 42);
    ASSERT_EQ(buffer_write_record(&r, &state), HAL_OK);
    EXPECT_GE(rig.board.now() - t0, 2 * FlashModel::kPageEraseTime) << "both pages erased";
    EXPECT_EQ(state.write_index, 1u);
    EXPECT_EQ(listed_timestamps(), (std::vector<uint32_t>{200}));
    for (uint32_t k = 1; k < 8; ++k) EXPECT_TRUE(slot_erased(k)) << "slot " << k;
    const BufferState_t after = buffer_init();
    EXPECT_EQ(after.write_index, 1u);
    EXPECT_EQ(after.initialized, 1u);
}

TEST(RecordRing, RecordsAndPositionsThatCannotBeStoredAreRefused)
{
    NodeRig rig;
    BufferState_t state = buffer_init();
    write_n(state, 1, 1);
    const std::vector<uint8_t> before = rig.flash().image();

    FlashRecord_t empty_stamp = record(0xFFFFFFFFu, 1); // would read back as an empty slot
    EXPECT_EQ(buffer_write_record(&empty_stamp, &state), HAL_ERROR);
    EXPECT_EQ(write_flash_record(kBase + 256, &empty_stamp), HAL_ERROR);
    FlashRecord_t ok = record(2, 2);
    EXPECT_EQ(buffer_write_record(nullptr, &state), HAL_ERROR);
    EXPECT_EQ(buffer_write_record(&ok, nullptr), HAL_ERROR);
    BufferState_t bad_index{8, 1};
    EXPECT_EQ(buffer_write_record(&ok, &bad_index), HAL_ERROR);
    EXPECT_EQ(write_flash_record(0x08000000u, &ok), HAL_ERROR) << "outside the ring";
    EXPECT_EQ(write_flash_record(kBase + 4, &ok), HAL_ERROR) << "not a slot start";
    EXPECT_EQ(write_flash_record(kBase + 256, nullptr), HAL_ERROR);
    last_page_addr = 0x0800F000; // a writer base the readers would never look at
    EXPECT_EQ(buffer_write_record(&ok, &state), HAL_ERROR);
    last_page_addr = static_cast<int>(kBase);

    EXPECT_EQ(state.write_index, 1u);
    EXPECT_EQ(rig.flash().image(), before) << "nothing programmed";
    uint32_t count = 99;
    buffer_get_all_records(nullptr, &count);
    EXPECT_EQ(count, 0u);
    buffer_get_all_records(nullptr, nullptr);
}

struct RetryCase {
    const char *what;
    unsigned stored;       // records in the ring when the fault comes
    uint32_t retried_slot; // where the record lands after the reset
    std::vector<uint32_t> listed_after;
};

// A wrong key locks the flash interface until the next reset: the write
// fails (programming, or the erase of a full ring) with nothing changed, and
// after the reset the same position takes the record.
TEST(RecordRing, AFailedWriteIsRetriedAtTheSameSlot)
{
    const RetryCase cases[] = {
        {"programming refused", 2, 2, {10, 11, 77}},
        {"erase of the full ring refused", 8, 0, {77}},
    };
    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.what);
        Kept kept;
        {
            NodeRig rig;
            BufferState_t state = buffer_init();
            write_n(state, 10, c.stored);
            const std::vector<uint8_t> before = rig.flash().image();
            FLASH->KEYR = 0x12345678u; // wrong key
            FlashRecord_t r = record(77, 9);
            EXPECT_NE(buffer_write_record(&r, &state), HAL_OK);
            EXPECT_EQ(state.write_index, c.stored % 8);
            EXPECT_EQ(state.initialized, 1u);
            EXPECT_EQ(rig.flash().image(), before);
            kept = rig.keep();
        }
        NodeRig rig(&kept);
        BufferState_t state = buffer_init();
        EXPECT_EQ(state.write_index, c.stored % 8);
        FlashRecord_t r = record(77, 9);
        ASSERT_EQ(buffer_write_record(&r, &state), HAL_OK);
        ASSERT_NE(buffer_read_record(c.retried_slot), nullptr);
        EXPECT_EQ(buffer_read_record(c.retried_slot)->timestamp, 77u);
        EXPECT_EQ(listed_timestamps(), c.listed_after);
    }
}

// A programming error part-way (here a word of the slot spoilt under the
// writer) leaves a slot with data but no timestamp: it holds no record, and
// the next write passes over it. The erase at the wrap cleans it.
TEST(RecordRing, AWriteThatFailsPartWayLeavesNoRecordAndTheNextSlotTakesTheRetry)
{
    NodeRig rig;
    BufferState_t state = buffer_init();
    write_n(state, 20, 2);
    FlashModel &flash = rig.flash();
    rig.board.events().post(rig.board.now() + 1 * kMs, [&flash] {
        std::vector<uint8_t> image = flash.image();
        image[0xF800 + 2 * 256 + 160] = 0x00; // word 40 of slot 2, not yet programmed
        flash.load_image(image);
    });
    FlashRecord_t r = record(30, 5);
    EXPECT_EQ(buffer_write_record(&r, &state), HAL_ERROR);
    EXPECT_EQ(HAL_FLASH_GetError(), uint32_t{HAL_FLASH_ERROR_PROG});
    EXPECT_EQ(state.write_index, 2u) << "the position moves only with a stored record";
    EXPECT_EQ(buffer_read_record(2), nullptr);
    EXPECT_FALSE(slot_erased(2));
    EXPECT_EQ(listed_timestamps(), (std::vector<uint32_t>{20, 21}));
    EXPECT_EQ(buffer_init().write_index, 3u) << "a spoilt slot is not free";

    ASSERT_EQ(buffer_write_record(&r, &state), HAL_OK);
    EXPECT_EQ(state.write_index, 4u);
    EXPECT_EQ(buffer_read_record(3)->timestamp, 30u);
    EXPECT_EQ(listed_timestamps(), (std::vector<uint32_t>{20, 21, 30}));

    write_n(state, 40, 4); // slots 4..7
    write_n(state, 50, 1); // wraps: the erase clears the spoilt slot too
    EXPECT_EQ(listed_timestamps(), (std::vector<uint32_t>{50}));
    EXPECT_TRUE(slot_erased(2));
}

} // namespace
