/* Modbus RTU slave: request framing and request dispatch.
 *
 * Frame: address, function, body (16-bit fields high byte first), CRC-16
 * low byte first. A reply is written over the request in the same buffer. */
#include "modbus_slave.h"

#include "crc_algs.h"
#include "modbus_coils.h"
#include "modbus_devid.h"
#include "modbus_diag.h"
#include "modbus_regs.h"

extern "C" {

static const uint8_t FC_EXCEPTION_BIT = 0x80u;
/* A header of eight bytes and a CRC of two leave 249 object bytes for a
 * device-identification reply in the frame buffer. */
static const int DEVID_REPLY_OVERHEAD = 10;


static void set_exception_bit(RS_MsgTypeDef *msg)
{
    msg->FuncCode = static_cast<MB_FunctonTypeDef>(msg->FuncCode | FC_EXCEPTION_BIT);
}

/* ---- framing ------------------------------------------------------------ */
static inline __attribute__((always_inline)) int request_length(uint8_t fc, uint8_t byte_cnt)
{
    if (fc == FC_R_DIAGNOSTICS) return 8;
    if (fc == FC_R_DEVICE_ID) return 7;
    if ((fc & 0x7Fu) <= 14u) return 8;
    return byte_cnt + 9;
}

int MB_Define_Size_of_Function(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg)
{
    (void)hmodbus;
    if (!modbus_msg) return 0;
    return request_length(modbus_msg->FuncCode, modbus_msg->ByteCnt);
}

/* n bytes that make one whole request: the length its function byte (and,
 * for 15 and 16, its byte count) demands, and a right CRC. */
static bool is_whole_request(uint8_t *frame, int32_t n)
{
    if (n < 4) return false;
    const uint8_t fc = frame[1];
    if (fc & FC_EXCEPTION_BIT) return false;
    uint8_t byte_cnt = 0u;
    if (fc == FC_W_COILS || fc == FC_W_HOLD_REGS) {
        if (n < 7) return false;
        byte_cnt = frame[6];
    }
    if (request_length(fc, byte_cnt) != n) return false;
    const uint16_t crc = crc16(frame, static_cast<uint32_t>(n - 2));
    return crc == static_cast<uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
}

/* Functions this node serves: a piece that starts with one of them after
 * the node's address may be the start of a request. */
static bool served_function(uint8_t fc)
{
    switch (fc) {
    case FC_R_COILS:
    case FC_R_HOLD_REGS:
    case FC_R_IN_REGS:
    case FC_W_COIL:
    case FC_W_HOLD_REG:
    case FC_R_DIAGNOSTICS:
    case FC_W_COILS:
    case FC_W_HOLD_REGS:
    case FC_R_DEVICE_ID:
        return true;
    default:
        return false;
    }
}

/* The n bytes at p are a request for this node (address `id`), or the
 * start of one: the function is served, a write's byte count agrees with
 * its quantity and fits the buffer, and at the full length the CRC is
 * right. */
static bool request_start(const uint8_t *p, int32_t n, uint8_t id)
{
    if (n < 1 || p[0] != id) return false;
    if (n < 2) return true;
    const uint8_t fc = p[1];
    if (!served_function(fc)) return false;
    uint8_t byte_cnt = 0u;
    if (fc == FC_W_COILS || fc == FC_W_HOLD_REGS) {
        if (n < 7) return true;
        byte_cnt = p[6];
        const uint32_t qnt = MB_Get16(&p[4]);
        const uint32_t need = (fc == FC_W_HOLD_REGS) ? 2u * qnt : (qnt + 7u) / 8u;
        if (byte_cnt == 0u || byte_cnt != need || byte_cnt > MB_DATA_BYTES) return false;
    }
    const int32_t length = request_length(fc, byte_cnt);
    if (n < length) return true;
    return n == length && is_whole_request(const_cast<uint8_t *>(p), n);
}

/* Drops the bytes before `from`: the frame starts there from now on. */
static void drop_before(RS_HandleTypeDef *hmodbus, uint8_t *buf, int32_t from)
{
    const int32_t size = hmodbus->RS_Message_Size;
    for (int32_t i = from; i < size; ++i) buf[i - from] = buf[i];
    hmodbus->RS_Message_Size = size - from;
    hmodbus->RS_Piece_Start = hmodbus->RS_Piece_Start > from ? hmodbus->RS_Piece_Start - from : 0;
    hmodbus->RS_Request_Start = 0;
    MB_Diagnostics_CommunicationErrorCnt();
}

/* A frame is continued across idle gaps until it has the length its header
 * demands. A stale piece before a new request (noise, a write cut short, a
 * client gone mid-frame) must neither swallow the request nor be answered
 * in its place, and the request must find the buffer's full room. Every
 * piece that follows a gap and starts like a request for this node is
 * remembered (the first such one in RS_Request_Start); when the bytes
 * together
 *  - are a whole request: they are the frame (a genuinely split one);
 *  - are not, but a remembered piece or the newest one is a whole request
 *    for this node (or a broadcast): that is the frame;
 *  - are still short of their length with room left: both readings stay
 *    open, the frame continues;
 *  - can no longer be a request (too long, a wrong CRC at their length, the
 *    buffer full) and a remembered piece starts a request: the frame
 *    continues from that piece.
 * Whatever is dropped before the frame counts one communication error. The
 * second piece of a genuinely split frame is taken for a new request only
 * when the bytes together cannot be one, or by a chance CRC match. */
static void settle_pieces(RS_HandleTypeDef *hmodbus, uint8_t *buf)
{
    const int32_t size = hmodbus->RS_Message_Size;
    const int32_t piece = hmodbus->RS_Piece_Start;
    if (piece <= 0 || size > RS_MSG_SIZE_MAX) {
        hmodbus->RS_Request_Start = 0;
        return;
    }
    if (piece >= size) return;
    const uint8_t id = hmodbus->ID;
    if (hmodbus->RS_Request_Start <= 0 || hmodbus->RS_Request_Start >= size) {
        hmodbus->RS_Request_Start = request_start(buf + piece, size - piece, id) ? piece : 0;
    }
    if (is_whole_request(buf, size)) return;

    const int32_t first = hmodbus->RS_Request_Start;
    if (first > 0 && is_whole_request(buf + first, size - first)) {
        drop_before(hmodbus, buf, first);
        return;
    }
    if ((buf[piece] == id || buf[piece] == 0u) && is_whole_request(buf + piece, size - piece)) {
        drop_before(hmodbus, buf, piece);
        return;
    }

    /* the length the bytes together must reach, from the header they begin with */
    int32_t expected = RS_MSG_SIZE_MAX + 1;
    if (size >= 2) {
        const uint8_t fc = buf[1];
        if ((fc & FC_EXCEPTION_BIT) == 0u) {
            if (fc != FC_W_COILS && fc != FC_W_HOLD_REGS)
                expected = request_length(fc, 0u);
            else if (size >= 7)
                expected = request_length(fc, buf[6]);
        }
    }
    if (size < expected && size < RS_MSG_SIZE_MAX) return;

    if (first > 0 && request_start(buf + first, size - first, id))
        drop_before(hmodbus, buf, first);
    else if (piece != first && request_start(buf + piece, size - piece, id))
        drop_before(hmodbus, buf, piece);
}

RS_StatusTypeDef MB_Slave_Parse_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg,
                                        uint8_t *modbus_uart_buff)
{
    if (!hmodbus || !modbus_msg || !modbus_uart_buff) return RS_ERR;
    const uint8_t *buf = modbus_uart_buff;
    int pos = 0;

    hmodbus->f.RX_Continue = 0;
    settle_pieces(hmodbus, modbus_uart_buff);

    /* frames for other slaves and broadcasts are decoded and tested alike;
     * the dispatcher leaves them unanswered */
    modbus_msg->MbAddr = (buf[pos] == hmodbus->ID) ? buf[pos] : 0u;
    ++pos;
    modbus_msg->FuncCode = static_cast<MB_FunctonTypeDef>(buf[pos++]);

    if (modbus_msg->FuncCode & FC_EXCEPTION_BIT) {
        MB_Diagnostics_SlaveNAKCnt();
        modbus_msg->MbAddr = 0u;
        return RS_SKIP;
    }

    /* header; positions not received yet read whatever the buffer holds */
    switch (modbus_msg->FuncCode) {
    case FC_R_DEVICE_ID:
        modbus_msg->DevId.MEI_Type = static_cast<MB_MEITypeDef>(buf[pos++]);
        modbus_msg->DevId.ReadDevId = static_cast<MB_ReadDevId>(buf[pos++]);
        modbus_msg->DevId.NextObjId = buf[pos++];
        modbus_msg->ByteCnt = 0u;
        break;
    case FC_R_DIAGNOSTICS:
        modbus_msg->MbData[0] = MB_Get16(&buf[pos]);
        modbus_msg->MbData[1] = MB_Get16(&buf[pos + 2]);
        pos += 4;
        modbus_msg->Addr = 0u;
        modbus_msg->Qnt = 0u;
        break;
    default:
        modbus_msg->Addr = MB_Get16(&buf[pos]);
        modbus_msg->Qnt = MB_Get16(&buf[pos + 2]);
        pos += 4;
        break;
    }

    if (modbus_msg->FuncCode == FC_W_COILS || modbus_msg->FuncCode == FC_W_HOLD_REGS)
        modbus_msg->ByteCnt = buf[pos++];
    else
        modbus_msg->ByteCnt = 0u;

    const int expected = request_length(modbus_msg->FuncCode, modbus_msg->ByteCnt);
    if (hmodbus->RS_Message_Size < expected) {
        if (hmodbus->RS_Message_Size >= RS_MSG_SIZE_MAX) {
            /* The buffer is full and the frame still incomplete (a byte
             * count of 251 or more): it can never complete. Refuse it, so
             * that reception starts again at the beginning of the buffer. */
            set_exception_bit(modbus_msg);
            MB_Diagnostics_CommunicationErrorCnt();
            return RS_PARSE_MSG_ERR;
        }
        hmodbus->f.RX_Continue = 1;
        return RS_SKIP;
    }
    if (hmodbus->RS_Message_Size > expected) {
        MB_Diagnostics_CommunicationErrorCnt();
        return RS_PARSE_MSG_ERR;
    }

    if (modbus_msg->ByteCnt != 0u) {
        if (modbus_msg->ByteCnt > MB_DATA_BYTES) {
            set_exception_bit(modbus_msg);
            MB_Diagnostics_CommunicationErrorCnt();
            return RS_PARSE_MSG_ERR;
        }
        /* two bytes to a word, high byte first; an odd last byte is a
         * word's high byte */
        const unsigned byte_cnt = modbus_msg->ByteCnt;
        const uint8_t *src = &buf[pos];
        uint16_t *dst = modbus_msg->MbData;
        for (unsigned n = byte_cnt / 4u; n != 0u; --n) {
            dst[0] = static_cast<uint16_t>((src[0] << 8) | src[1]);
            dst[1] = static_cast<uint16_t>((src[2] << 8) | src[3]);
            src += 4;
            dst += 2;
        }
        if (byte_cnt & 2u) {
            *dst++ = static_cast<uint16_t>((src[0] << 8) | src[1]);
            src += 2;
        }
        if (byte_cnt & 1u) *dst = static_cast<uint16_t>(src[0] << 8);
        pos += static_cast<int>(byte_cnt);
    }

    const uint16_t crc = crc16(modbus_uart_buff, static_cast<uint32_t>(pos));
    modbus_msg->MbCRC = static_cast<uint16_t>(buf[pos] | (buf[pos + 1] << 8));
    if (crc != modbus_msg->MbCRC) {
        MB_Diagnostics_CommunicationErrorCnt();
        set_exception_bit(modbus_msg);
    }
    return RS_OK;
}

/* Flattened: where the whole image is optimised at once, the CRC of the
 * reply runs in line here instead of as a call, which costs as much as the
 * bytes of a short reply. */
__attribute__((flatten)) RS_StatusTypeDef MB_Slave_Collect_Message(RS_HandleTypeDef *hmodbus,
                                                                   RS_MsgTypeDef *modbus_msg,
                                                                   uint8_t *modbus_uart_buff)
{
    if (!hmodbus || !modbus_msg || !modbus_uart_buff) return RS_ERR;
    uint8_t *buf = modbus_uart_buff;
    int pos = 0;

    if (hmodbus->f.EchoResponse && hmodbus->f.MessageHandled) {
        /* the request's leading bytes stay as received */
        if (hmodbus->RS_Message_Size < 0 || hmodbus->RS_Message_Size > RS_MSG_SIZE_MAX - 2)
            return RS_COLLECT_MSG_ERR;
        pos = static_cast<int>(hmodbus->RS_Message_Size);
    } else {
        buf[pos++] = modbus_msg->MbAddr;
        const uint8_t fc = static_cast<uint8_t>(modbus_msg->FuncCode);
        buf[pos++] = fc;

        /* the data reply (1, 3 and 4) is tested for first: its path runs
         * straight through */
        if (!(fc & FC_EXCEPTION_BIT) && fc != FC_R_DEVICE_ID && fc != FC_R_DIAGNOSTICS) {
            const unsigned byte_cnt = modbus_msg->ByteCnt;
            if (byte_cnt > MB_DATA_BYTES) return RS_COLLECT_MSG_ERR;
            buf[pos++] = static_cast<uint8_t>(byte_cnt);
            /* each word split once, high byte first, through a cursor: the
             * odd word of a pair first, then two words to a turn of a loop
             * tested at its end */
            const uint16_t *src = modbus_msg->MbData;
            uint8_t *out = &buf[pos];
            const unsigned words = byte_cnt / 2u;
            if (words & 1u) {
                const uint32_t w = *src++;
                out[0] = static_cast<uint8_t>(w >> 8);
                out[1] = static_cast<uint8_t>(w);
                out += 2;
            }
            unsigned turns = words / 2u;
            if (turns != 0u) {
                do { /* loop-ok: a copy of the reply words, ends after its counted turns */
                    const uint32_t w0 = src[0];
                    const uint32_t w1 = src[1];
                    out[0] = static_cast<uint8_t>(w0 >> 8);
                    out[1] = static_cast<uint8_t>(w0);
                    out[2] = static_cast<uint8_t>(w1 >> 8);
                    out[3] = static_cast<uint8_t>(w1);
                    src += 2;
                    out += 4;
                } while (--turns != 0u);
            }
            if (byte_cnt & 1u) *out = static_cast<uint8_t>(*src >> 8);
            pos += static_cast<int>(byte_cnt);
        } else if (fc & FC_EXCEPTION_BIT) {
            buf[pos++] = static_cast<uint8_t>(modbus_msg->Except_Code);
        } else if (fc == FC_R_DEVICE_ID) {
            /* the object list must leave room for the header and the CRC */
            if (modbus_msg->ByteCnt > RS_MSG_SIZE_MAX - DEVID_REPLY_OVERHEAD) return RS_COLLECT_MSG_ERR;
            buf[pos++] = static_cast<uint8_t>(modbus_msg->DevId.MEI_Type);
            buf[pos++] = static_cast<uint8_t>(modbus_msg->DevId.ReadDevId);
            buf[pos++] = modbus_msg->DevId.Conformity;
            buf[pos++] = modbus_msg->DevId.MoreFollows;
            buf[pos++] = modbus_msg->DevId.NextObjId;
            buf[pos++] = modbus_msg->DevId.NumbOfObj;
            const uint8_t *objects = reinterpret_cast<const uint8_t *>(modbus_msg->MbData);
            for (unsigned k = 0; k < modbus_msg->ByteCnt; ++k) buf[pos++] = objects[k];
        } else {
            MB_Put16(&buf[pos], modbus_msg->MbData[0]);
            MB_Put16(&buf[pos + 2], modbus_msg->MbData[1]);
            pos += 4;
        }
    }

    const uint16_t crc = crc16(buf, static_cast<uint32_t>(pos));
    modbus_msg->MbCRC = crc;
    buf[pos++] = static_cast<uint8_t>(crc & 0xFFu);
    buf[pos++] = static_cast<uint8_t>(crc >> 8);
    hmodbus->RS_Message_Size = pos;
    return RS_OK;
}

/* ---- dispatch ----------------------------------------------------------- */
static RS_StatusTypeDef stay_silent(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg)
{
    MB_Diagnostics_SlaveNoResponseCnt();
    hmodbus->RS_STATUS = RS_SKIP;
    return RS_Handle_Receive_Start(hmodbus, modbus_msg);
}

static void mark_write_done(RS_HandleTypeDef *hmodbus, int echo_length)
{
    hmodbus->f.DataUpdated = 1;
    hmodbus->f.EchoResponse = 1;
    hmodbus->RS_Message_Size = echo_length;
}

RS_StatusTypeDef MB_Slave_Response(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg)
{
    if (!hmodbus || !modbus_msg) return RS_ERR;

    hmodbus->f.MessageHandled = 0;
    hmodbus->f.EchoResponse = 0;
    hmodbus->f.TX_Busy = 0;
    hmodbus->f.TX_Done = 0;

    MB_Diagnostics_BusMessageCnt();

    /* another slave's frame or a broadcast: neither carried out nor answered */
    if (hmodbus->ID == 0u || modbus_msg->MbAddr == 0u) return stay_silent(hmodbus, modbus_msg);

    MB_Diagnostics_SlaveMessageCnt();

    if (modbus_msg->FuncCode & FC_EXCEPTION_BIT) {
        /* CRC mismatch found by the parse: answered at once, no handler runs.
         * The code is fixed rather than whatever the previous request left. */
        modbus_msg->Except_Code = ET_ILLEGAL_DATA_VALUE;
    } else {
        uint8_t handled = 0u;
        switch (modbus_msg->FuncCode) {
        case FC_R_COILS:
            handled = MB_Process_Read_Coils(modbus_msg);
            break;
        case FC_R_HOLD_REGS:
            handled = MB_Process_Read_Hold_Regs(modbus_msg);
            break;
        case FC_R_IN_REGS:
            handled = MB_Process_Read_Input_Regs(modbus_msg);
            break;
        case FC_W_COIL:
            handled = MB_Process_Write_Single_Coil(modbus_msg);
            if (handled) mark_write_done(hmodbus, static_cast<int>(hmodbus->RS_Message_Size - 2));
            break;
        case FC_W_HOLD_REG:
            handled = MB_Process_Write_Single_Reg(modbus_msg);
            if (handled) mark_write_done(hmodbus, static_cast<int>(hmodbus->RS_Message_Size - 2));
            break;
        case FC_R_DIAGNOSTICS:
            handled = MB_Process_Diagnostics(modbus_msg);
            break;
        case FC_W_COILS:
            handled = MB_Process_Write_Miltuple_Coils(modbus_msg);
            if (handled) mark_write_done(hmodbus, 6);
            break;
        case FC_W_HOLD_REGS:
            handled = MB_Process_Write_Miltuple_Regs(modbus_msg);
            if (handled) mark_write_done(hmodbus, 6);
            break;
        case FC_R_DEVICE_ID:
            handled = MB_Process_Read_Device_Identifications(modbus_msg);
            break;
        default:
            modbus_msg->Except_Code = ET_ILLEGAL_FUNCTION;
            break;
        }
        hmodbus->f.MessageHandled = handled ? 1u : 0u;

        /* listen-only: the request has been carried out, nothing is sent */
        if (MB_GetDeviceMode() == MODBUS_LISTEN_ONLY_MODE) return stay_silent(hmodbus, modbus_msg);

        if (!hmodbus->f.MessageHandled) {
            MB_Diagnostics_ExceptionErrorCnt();
            set_exception_bit(modbus_msg);
        }
    }

    RS_StatusTypeDef st;
    if (hmodbus->f.DeferredResponse) {
        RS_Handle_Receive_Start(hmodbus, modbus_msg);
        hmodbus->f.DeferredResponse = 0;
        st = static_cast<RS_StatusTypeDef>(0);
    } else {
        st = RS_Handle_Transmit_Start(hmodbus, modbus_msg);
    }
    hmodbus->RS_STATUS = st;
    return st;
}

} /* extern "C" */
