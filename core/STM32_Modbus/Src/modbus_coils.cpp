/* Coil handlers and accessors. Image words hold 16 coils (coil Addr at bit
 * s of word W[0]); request and reply data hold them 8 to a byte, packed by
 * the framing two bytes to an MbData word, first byte high. The handlers
 * move whole words with masks and shifts, so that no coil outside the
 * requested range is read into a reply or changed by a write. */
#include "modbus_coils.h"

#include "modbus_data.h"

extern "C" {

static const uint16_t COIL_ON = 0xFF00u;
static const uint16_t COIL_OFF = 0x0000u;

/* (Qnt - 1) div 8 + 1, truncating toward zero: a quantity of 0 is one byte. */
static int coil_byte_count(uint16_t qnt) { return (static_cast<int>(qnt) - 1) / 8 + 1; }

/* Index of the image word that holds the last requested coil (0 for a
 * quantity of 0). */
static int last_word_index(uint16_t s, uint16_t qnt) { return (static_cast<int>(s) + static_cast<int>(qnt) - 1) / 16; }

/* Bits from `low` up to, not including, `high` (0 <= low, high <= 16). */
static uint32_t bit_range(uint32_t low, uint32_t high)
{
    if (high <= low) return 0u;
    return ((1u << high) - 1u) & ~((1u << low) - 1u);
}

static uint16_t swap_bytes(uint32_t w) { return static_cast<uint16_t>(((w & 0xFFu) << 8) | ((w >> 8) & 0xFFu)); }

uint8_t MB_Process_Read_Coils(RS_MsgTypeDef *modbus_msg)
{
    if (!modbus_msg) return 0u;
    uint16_t *W = nullptr;
    uint16_t s = 0u;
    modbus_msg->Except_Code = MB_DefineCoilsAddress(&W, modbus_msg->Addr, modbus_msg->Qnt, &s, 0u);
    if (modbus_msg->Except_Code != ET_NO_ERRORS) return 0u;

    const uint32_t qnt = modbus_msg->Qnt;
    const int bytes = coil_byte_count(static_cast<uint16_t>(qnt));
    const uint32_t words = static_cast<uint32_t>(bytes + 1) / 2u; /* result words that the reply sends */
    modbus_msg->ByteCnt = static_cast<uint8_t>(bytes);

    /* Result word k holds coils Addr + 16k .. Addr + 16k + 15 in bits 0..15:
     * the upper part of image word k and the lower part of word k + 1 (read
     * only while it holds requested coils). Whole words need no mask; the
     * last, partial one keeps only the requested coils. */
    const uint32_t last = static_cast<uint32_t>(last_word_index(s, static_cast<uint16_t>(qnt)));
    const uint32_t full = qnt / 16u;
    uint16_t *out = modbus_msg->MbData;
    uint32_t cur = W[0];
    uint32_t k = 0;
    /* while the next image word holds requested coils it is read whole */
    const uint32_t both = full < last ? full : last;
    for (; k < both; ++k) {
        const uint32_t next = W[k + 1];
        out[k] = swap_bytes((cur | (next << 16)) >> s);
        cur = next;
    }
    for (; k < full; ++k) { /* s = 0: the last whole result word is image word k alone */
        out[k] = swap_bytes(cur >> s);
        cur = 0u;
    }
    if (k < words) {
        const uint32_t next = (k < last) ? W[k + 1] : 0u;
        const uint32_t kept = (1u << (qnt - 16u * k)) - 1u;
        out[k] = swap_bytes(((cur | (next << 16)) >> s) & kept);
    }
    return 1u;
}

uint8_t MB_Process_Write_Single_Coil(RS_MsgTypeDef *modbus_msg)
{
    if (!modbus_msg) return 0u;
    if (modbus_msg->Qnt != COIL_ON && modbus_msg->Qnt != COIL_OFF) {
        modbus_msg->Except_Code = ET_ILLEGAL_DATA_VALUE;
        return 0u;
    }
    uint16_t *W = nullptr;
    uint16_t s = 0u;
    modbus_msg->Except_Code = MB_DefineCoilsAddress(&W, modbus_msg->Addr, 1u, &s, 1u);
    if (modbus_msg->Except_Code != ET_NO_ERRORS) return 0u;

    const uint16_t bit = static_cast<uint16_t>(1u << s);
    if (modbus_msg->Qnt == COIL_ON)
        W[0] = static_cast<uint16_t>(W[0] | bit);
    else
        W[0] = static_cast<uint16_t>(W[0] & ~bit);
    return 1u;
}

uint8_t MB_Process_Write_Miltuple_Coils(RS_MsgTypeDef *modbus_msg)
{
    if (!modbus_msg) return 0u;
    const uint16_t qnt = modbus_msg->Qnt;
    if (static_cast<int>(modbus_msg->ByteCnt) != coil_byte_count(qnt)) {
        modbus_msg->Except_Code = ET_ILLEGAL_DATA_VALUE;
        return 0u;
    }
    uint16_t *W = nullptr;
    uint16_t s = 0u;
    modbus_msg->Except_Code = MB_DefineCoilsAddress(&W, modbus_msg->Addr, qnt, &s, 1u);
    if (modbus_msg->Except_Code != ET_NO_ERRORS) return 0u;

    /* D[k]: bit j is the value for coil Addr + 16k + j. Image word i takes
     * D[i] shifted up by s and the top of D[i - 1]; the first and last
     * words keep their coils outside the range, the words between are
     * replaced whole. */
    const uint32_t data_words = static_cast<uint32_t>(modbus_msg->ByteCnt + 1) / 2u;
    const uint32_t last = static_cast<uint32_t>(last_word_index(s, qnt));
    const uint32_t end_bit = static_cast<uint32_t>(s) + qnt; /* one past the last coil, from bit 0 of W[0] */
    const uint32_t first_mask = bit_range(s, end_bit < 16u ? end_bit : 16u);
    const uint32_t last_mask = bit_range(0u, end_bit - 16u * last);
    const uint16_t *D = modbus_msg->MbData;

    /* The data has a word for every image word but perhaps the last. */
    uint32_t prev = swap_bytes(D[0]);
    uint32_t fresh = (prev << s) & 0xFFFFu;
    W[0] = static_cast<uint16_t>((fresh & first_mask) | (W[0] & ~first_mask));
    if (last == 0u) return 1u;
    for (uint32_t i = 1; i < last; ++i) {
        const uint32_t d = swap_bytes(D[i]);
        W[i] = static_cast<uint16_t>((d << s) | ((prev << s) >> 16));
        prev = d;
    }
    const uint32_t d = (last < data_words) ? swap_bytes(D[last]) : 0u;
    fresh = ((d << s) | ((prev << s) >> 16)) & 0xFFFFu;
    W[last] = static_cast<uint16_t>((fresh & last_mask) | (W[last] & ~last_mask));
    return 1u;
}

MB_ExceptionTypeDef MB_Coil_Write_Global(uint16_t Addr, MB_CoilsOpTypeDef WriteVal)
{
    uint16_t *W = nullptr;
    uint16_t s = 0u;
    const MB_ExceptionTypeDef ex = MB_DefineCoilsAddress(&W, Addr, 1u, &s, 1u);
    if (ex != ET_NO_ERRORS) return ex;

    const uint16_t bit = static_cast<uint16_t>(1u << s);
    /* a main-loop read-modify-write must not interleave with a coil write
     * of the slave port */
    const uint32_t saved = MB_Coils_Lock();
    switch (WriteVal) {
    case SET_COIL:
        W[0] = static_cast<uint16_t>(W[0] | bit);
        break;
    case RESET_COIL:
        W[0] = static_cast<uint16_t>(W[0] & ~bit);
        break;
    case TOOGLE_COIL:
        W[0] = static_cast<uint16_t>(W[0] ^ bit);
        break;
    default:
        break;
    }
    MB_Coils_Unlock(saved);
    return ex;
}

uint16_t MB_Coil_Read_Global(uint16_t Addr, MB_ExceptionTypeDef *Exception)
{
    MB_ExceptionTypeDef local = ET_NO_ERRORS;
    if (!Exception) Exception = &local;
    uint16_t *W = nullptr;
    uint16_t s = 0u;
    *Exception = MB_DefineCoilsAddress(&W, Addr, 1u, &s, 0u);
    if (*Exception != ET_NO_ERRORS) return 0u;
    return static_cast<uint16_t>(W[0] & (1u << s));
}

} /* extern "C" */
