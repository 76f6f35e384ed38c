/* Flash record ring in the last 2 KB of flash (see recordlog.h).
 *
 * A slot is empty (all 256 bytes erased), holds a record (timestamp word
 * programmed) or is spoilt (timestamp erased but other bytes programmed:
 * a write failed part-way). Empty slots are only ever followed by empty
 * ones, since slots fill in order and a wrap erases them all; the writer's
 * position is the first empty slot. A spoilt slot cannot be programmed
 * again before the ring is erased, so the writer passes over it. */
#include "recordlog.h"

static_assert(sizeof(FlashRecord_t) == 255u, "a record is 255 bytes in flash");
static_assert(RECORDLOG_SLOTS * RECORDLOG_SLOT_SIZE == RECORDLOG_SIZE, "eight slots fill the ring");
static_assert(RECORDLOG_SIZE % FLASH_PAGE_SIZE == 0u, "the ring is whole pages");
static_assert(RECORDLOG_BASE + RECORDLOG_SIZE == FLASH_BASE + FLASH_SIZE_C8, "the ring ends the 64 KB flash");

namespace {

const uint32_t kWordsPerSlot = RECORDLOG_SLOT_SIZE / 4u;

enum SlotState { SLOT_EMPTY, SLOT_USED, SLOT_SPOILT };

uint32_t slot_address(uint32_t index)
{
    return RECORDLOG_BASE + RECORDLOG_SLOT_SIZE * index;
}

uint32_t flash_word(uint32_t address)
{
    const volatile uint8_t *p = VN_FLASH_MEM(address);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

SlotState slot_state(uint32_t index)
{
    const uint32_t address = slot_address(index);
    if (flash_word(address) != RECORDLOG_EMPTY_STAMP) return SLOT_USED;
    for (uint32_t w = 1u; w < kWordsPerSlot; ++w) {
        if (flash_word(address + 4u * w) != 0xFFFFFFFFu) return SLOT_SPOILT;
    }
    return SLOT_EMPTY;
}

/* Word i of a slot: record bytes 4i..4i+3, little-endian; the last word
 * carries bytes 252..254 and the padding byte. */
uint32_t record_word(const FlashRecord_t *record, uint32_t i)
{
    uint8_t slot_bytes[4] = {RECORDLOG_PAD, RECORDLOG_PAD, RECORDLOG_PAD, RECORDLOG_PAD};
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
    for (uint32_t b = 0; b < 4u; ++b) {
        const uint32_t at = 4u * i + b;
        if (at < sizeof(FlashRecord_t)) slot_bytes[b] = bytes[at];
    }
    return static_cast<uint32_t>(slot_bytes[0]) | (static_cast<uint32_t>(slot_bytes[1]) << 8) |
           (static_cast<uint32_t>(slot_bytes[2]) << 16) | (static_cast<uint32_t>(slot_bytes[3]) << 24);
}

bool is_slot_address(uint32_t address)
{
    return address >= RECORDLOG_BASE && address < RECORDLOG_BASE + RECORDLOG_SIZE &&
           (address - RECORDLOG_BASE) % RECORDLOG_SLOT_SIZE == 0u;
}

} /* namespace */

extern "C" {

BufferState_t buffer_init(void)
{
    BufferState_t state = {0u, 0u};
    for (uint32_t k = 0; k < RECORDLOG_SLOTS; ++k) {
        if (slot_state(k) == SLOT_EMPTY) break;
        state.write_index = k + 1u;
        state.initialized = 1u;
    }
    if (state.write_index >= RECORDLOG_SLOTS) state.write_index = 0u;
    return state;
}

HAL_StatusTypeDef buffer_write_record(FlashRecord_t *record, BufferState_t *state)
{
    if (record == NULL || state == NULL || state->write_index >= RECORDLOG_SLOTS) return HAL_ERROR;
    /* That timestamp would read back as an empty slot: the record would be lost. */
    if (record->timestamp == RECORDLOG_EMPTY_STAMP) return HAL_ERROR;
    if (static_cast<uint32_t>(last_page_addr) != RECORDLOG_BASE) return HAL_ERROR;

    /* Worked on a copy: *state moves only when the record is in flash. */
    BufferState_t next = *state;
    /* Each pass either erases the ring or passes over one slot that cannot
     * take the record; two laps without an empty slot mean the flash does
     * not erase. */
    for (uint32_t pass = 0; pass < 2u * (RECORDLOG_SLOTS + 1u); ++pass) {
        if (next.write_index == 0u && next.initialized != 0u) {
            const HAL_StatusTypeDef st = erase_flash_page();
            if (st != HAL_OK) return st;
            next.initialized = 0u;
        }
        if (slot_state(next.write_index) == SLOT_EMPTY) {
            const HAL_StatusTypeDef st =
                write_flash_record(static_cast<uint32_t>(last_page_addr) + RECORDLOG_SLOT_SIZE * next.write_index,
                                   record);
            if (st != HAL_OK) return st;
            state->write_index = (next.write_index + 1u) % RECORDLOG_SLOTS;
            state->initialized = 1u;
            return HAL_OK;
        }
        /* Taken or spoilt: the record goes to the next slot. */
        next.write_index = (next.write_index + 1u) % RECORDLOG_SLOTS;
        next.initialized = 1u;
    }
    return HAL_ERROR;
}

FlashRecord_t *buffer_read_record(uint32_t index)
{
    if (index >= RECORDLOG_SLOTS) return NULL;
    const uint32_t address = slot_address(index);
    if (flash_word(address) == RECORDLOG_EMPTY_STAMP) return NULL;
    return reinterpret_cast<FlashRecord_t *>(static_cast<uintptr_t>(address));
}

void buffer_get_all_records(FlashRecord_t **records, uint32_t *count)
{
    if (count == NULL) return;
    *count = 0u;
    if (records == NULL) return;
    const BufferState_t state = buffer_init();
    if (state.initialized == 0u) return;
    for (uint32_t i = 0; i < RECORDLOG_SLOTS; ++i) {
        FlashRecord_t *record = buffer_read_record((state.write_index + i) % RECORDLOG_SLOTS);
        if (record != NULL) {
            records[*count] = record;
            *count = *count + 1u;
        }
    }
}

/* The pages go from the last to the first: a power cut between two page
 * erases then leaves the first slots of the old lap followed by empty ones,
 * a ring that lists in order and fills on. Erased first to last, it would
 * leave empty slots before used ones: the writer would pass over the old
 * records and erase the new ones with them. */
HAL_StatusTypeDef erase_flash_page(void)
{
    HAL_StatusTypeDef st = HAL_FLASH_Unlock();
    if (st != HAL_OK) return st;
    for (uint32_t page = RECORDLOG_SIZE / FLASH_PAGE_SIZE; page > 0u && st == HAL_OK; --page) {
        FLASH_EraseInitTypeDef erase = {};
        erase.TypeErase = FLASH_TYPEERASE_PAGES;
        erase.Banks = 0u;
        erase.PageAddress = RECORDLOG_BASE + (page - 1u) * FLASH_PAGE_SIZE;
        erase.NbPages = 1u;
        uint32_t page_error = 0u;
        st = HAL_FLASHEx_Erase(&erase, &page_error);
    }
    HAL_FLASH_Lock();
    return st;
}

HAL_StatusTypeDef write_flash_record(uint32_t address, FlashRecord_t *record)
{
    if (record == NULL || !is_slot_address(address) || record->timestamp == RECORDLOG_EMPTY_STAMP) return HAL_ERROR;
    HAL_StatusTypeDef st = HAL_FLASH_Unlock();
    if (st != HAL_OK) return st;
    /* Data words first, the timestamp word last: the slot reads as holding
     * a record only once the whole record is programmed. */
    for (uint32_t n = 1u; n <= kWordsPerSlot && st == HAL_OK; ++n) {
        const uint32_t i = n % kWordsPerSlot;
        st = HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, address + 4u * i, record_word(record, i));
    }
    HAL_FLASH_Lock();
    return st;
}

} /* extern "C" */
