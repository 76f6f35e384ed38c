/* Flash record ring: eight timestamped records in the last 2 KB of the
 * 64 KB flash (0x0800F800..0x0800FFFF), read in place.
 *
 * Slot k (0..7) is the 256 bytes at RECORDLOG_BASE + 256 k: one 255-byte
 * FlashRecord_t and a padding byte (RECORDLOG_PAD). A slot holds a record
 * when its first word, the timestamp, does not read 0xFFFFFFFF (erased
 * flash); that value is therefore refused as a timestamp. Slots fill in
 * order; the write after the eighth erases the whole ring and starts again
 * at slot 0, so the ring holds the records of the current lap, at most
 * eight. The timestamp word is programmed last, so a record shows only once
 * all of its data is in flash (the word goes in as two half-words, low half
 * first: a power cut between them shows the record under a timestamp whose
 * high half reads 0xFFFF); a slot that a failed write left partly
 * programmed holds no record and is passed over by the next write. The
 * erase goes from the last page to the first, so a cut in the middle of it
 * leaves the first slots of the old lap and empty ones after them.
 *
 * One caller at a time, from the main loop; the writer's position
 * (BufferState_t) belongs to the caller. The valvenode image leaves the
 * ring's 2 KB out of its flash region. */
#ifndef RECORDLOG_H
#define RECORDLOG_H

#include <stdint.h>
#include "vn_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORDLOG_BASE        0x0800F800u
#define RECORDLOG_SIZE        0x800u
#define RECORDLOG_SLOTS       8u
#define RECORDLOG_SLOT_SIZE   256u
#define RECORDLOG_DATA_SIZE   251u
#define RECORDLOG_EMPTY_STAMP 0xFFFFFFFFu
/* Value of the byte after each record: that of erased flash. */
#define RECORDLOG_PAD         0xFFu

/* One record as it lies in flash: 255 bytes, timestamp little-endian. */
typedef struct __attribute__((packed)) {
    uint32_t timestamp;
    uint8_t data[RECORDLOG_DATA_SIZE];
} FlashRecord_t;

typedef struct {
    uint32_t write_index; /* slot the next write goes to, 0..7 */
    uint8_t initialized;  /* 1 once slot 0 is taken: the ring must be erased before slot 0 is written again */
} BufferState_t;

/* Base of the ring for the writer. The application defines it and sets it
 * to RECORDLOG_BASE before the first write; this module only declares it.
 * The writer refuses to write while it names anything else, since reading,
 * listing and erasing always work on RECORDLOG_BASE. */
extern int last_page_addr;

BufferState_t buffer_init(void);
HAL_StatusTypeDef buffer_write_record(FlashRecord_t *record, BufferState_t *state);
FlashRecord_t *buffer_read_record(uint32_t index);
void buffer_get_all_records(FlashRecord_t **records, uint32_t *count);
HAL_StatusTypeDef erase_flash_page(void);
HAL_StatusTypeDef write_flash_record(uint32_t address, FlashRecord_t *record);

#ifdef __cplusplus
}
#endif

#endif
