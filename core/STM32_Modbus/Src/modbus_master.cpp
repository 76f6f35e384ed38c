/* Modbus RTU master framing: request encoding and response decoding. Same
 * frame rules as the slave: 16-bit fields high byte first, CRC-16 low byte
 * first. Only the full image has a master port. */
#include "modbus_master.h"

#ifndef VALVENODE_LITE

#include "crc_algs.h"

extern "C" {

// Encodes a request from a message structure into a byte buffer and decodes a response from such a
// buffer back into the structure. Both directions walk the buffer with one position that starts at
// the address byte and ends at the CRC, so every branch must advance it by exactly the body it
// handles. The function code picks the body layout, and its high bit marks an exception. The CRC
// is kept in MbCRC in both directions.
static const uint8_t FC_EXCEPTION_BIT = 0x80u;
static const int CRC_BYTES = 2;


RS_StatusTypeDef MB_Master_Collect_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg,
                                           uint8_t *modbus_uart_buff)
{
    if (!hmodbus || !modbus_msg || !modbus_uart_buff) return RS_ERR;
    uint8_t *buf = modbus_uart_buff;
    int pos = 0;

    buf[pos++] = modbus_msg->MbAddr;
    buf[pos++] = static_cast<uint8_t>(modbus_msg->FuncCode);

    // With the exception bit set no body is written, leaving a frame of four bytes: address,
    // function and CRC.
    if (!(modbus_msg->FuncCode & FC_EXCEPTION_BIT)) {
        switch (modbus_msg->FuncCode) {
        case FC_R_DEVICE_ID:
            buf[pos++] = static_cast<uint8_t>(modbus_msg->DevId.MEI_Type);
            buf[pos++] = static_cast<uint8_t>(modbus_msg->DevId.ReadDevId);
            buf[pos++] = modbus_msg->DevId.NextObjId;
            break;
        case FC_R_DIAGNOSTICS:
            MB_Put16(&buf[pos], modbus_msg->MbData[0]);
            MB_Put16(&buf[pos + 2], modbus_msg->MbData[1]);
            pos += 4;
            break;
        case FC_W_COILS:
        case FC_W_HOLD_REGS: {
            // Tested before the copy, which would otherwise read past the end of MbData.
            if (modbus_msg->ByteCnt > MB_DATA_BYTES) return RS_COLLECT_MSG_ERR;
            MB_Put16(&buf[pos], modbus_msg->Addr);
            MB_Put16(&buf[pos + 2], modbus_msg->Qnt);
            pos += 4;
            buf[pos++] = modbus_msg->ByteCnt;
            /* the data area holds the data bytes in wire order */
            const uint8_t *data = reinterpret_cast<const uint8_t *>(modbus_msg->MbData);
            for (unsigned k = 0; k < modbus_msg->ByteCnt; ++k) buf[pos++] = data[k];
            break;
        }
        default:
            // Reads and single writes share one layout, with Qnt carrying either the quantity or
            // the value to write. The frame is 2 + 4 + 2 = 8 bytes.
            MB_Put16(&buf[pos], modbus_msg->Addr);
            MB_Put16(&buf[pos + 2], modbus_msg->Qnt);
            pos += 4;
            break;
        }
    }

    // Computed last because it covers everything from the address on. A CRC of 0x1234 goes out as
    // 0x34, 0x12.
    const uint16_t crc = crc16(buf, static_cast<uint32_t>(pos));
    modbus_msg->MbCRC = crc;
    buf[pos++] = static_cast<uint8_t>(crc & 0xFFu);
    buf[pos++] = static_cast<uint8_t>(crc >> 8);
    // The size includes the CRC. It is set only on success, so an early error return leaves the
    // previous size in place.
    hmodbus->RS_Message_Size = pos;
    return RS_OK;
}

// The frame length is worked out from the function code and the counts inside the frame, not from
// RS_Message_Size. Fields are filled before the CRC is tested, so they are meaningful only when
// RS_OK is returned.
RS_StatusTypeDef MB_Master_Parse_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg,
                                         uint8_t *modbus_uart_buff)
{
    if (!hmodbus || !modbus_msg || !modbus_uart_buff) return RS_ERR;
    const uint8_t *buf = modbus_uart_buff;
    int pos = 0;

    modbus_msg->MbAddr = buf[pos++]; /* not matched against the request */
    modbus_msg->FuncCode = static_cast<MB_FunctonTypeDef>(buf[pos++]);

    // An exception response also ends in RS_OK when its CRC matches, so the caller has to look at
    // the high bit of FuncCode to tell it from a normal reply.
    if (modbus_msg->FuncCode & FC_EXCEPTION_BIT) {
        modbus_msg->Except_Code = static_cast<MB_ExceptionTypeDef>(buf[pos++]);
    } else {
        switch (modbus_msg->FuncCode) {
        case FC_R_DEVICE_ID: {
            modbus_msg->DevId.MEI_Type = static_cast<MB_MEITypeDef>(buf[pos++]);
            modbus_msg->DevId.ReadDevId = static_cast<MB_ReadDevId>(buf[pos++]);
            modbus_msg->DevId.Conformity = buf[pos++];
            modbus_msg->DevId.MoreFollows = buf[pos++];
            modbus_msg->DevId.NextObjId = buf[pos++];
            modbus_msg->DevId.NumbOfObj = buf[pos++];
            /* objects as received: id, length, value bytes, next id, ... */
            uint8_t *out = reinterpret_cast<uint8_t *>(modbus_msg->MbData);
            unsigned copied = 0u;
            for (unsigned n = 0; n < modbus_msg->DevId.NumbOfObj; ++n) {
                // pos stands on the object's id, so its length is one byte further. A first object
                // with a 5-byte value starts at 8, takes 7 bytes and ends at 15, where the CRC or
                // the next object begins.
                const int length = buf[pos + 1];
                const int object_bytes = 2 + length;
                // Both limits are tested before copying: the object and the CRC must lie within
                // the frame buffer, and the copy must fit MbData.
                if (pos + object_bytes + CRC_BYTES > RS_MSG_SIZE_MAX) return RS_PARSE_MSG_ERR;
                if (copied + static_cast<unsigned>(object_bytes) > MB_DATA_BYTES) return RS_PARSE_MSG_ERR;
                for (int k = 0; k < object_bytes; ++k) out[copied++] = buf[pos++];
            }
            // Counts the id and length bytes too, as a reader needs them to step from object to
            // object.
            modbus_msg->ByteCnt = static_cast<uint8_t>(copied);
            break;
        }
        case FC_R_DIAGNOSTICS:
            modbus_msg->MbData[0] = MB_Get16(&buf[pos]);
            modbus_msg->MbData[1] = MB_Get16(&buf[pos + 2]);
            pos += 4;
            break;
        case FC_R_COILS:
        case FC_R_DISC_IN:
        case FC_R_HOLD_REGS:
        case FC_R_IN_REGS: {
            const uint8_t count = buf[pos++];
            if (count > MB_DATA_BYTES) return RS_PARSE_MSG_ERR;
            modbus_msg->ByteCnt = count;
            for (unsigned k = 0; k < count; ++k) {
                const uint8_t b = buf[pos++];
                // An even byte starts a new word and clears its low half; the odd byte fills that
                // half. Bytes 0x12, 0x34, 0x56 become 0x1234 and 0x5600.
                if ((k & 1u) == 0u)
                    modbus_msg->MbData[k / 2u] = static_cast<uint16_t>(b << 8);
                else
                    modbus_msg->MbData[k / 2u] = static_cast<uint16_t>(modbus_msg->MbData[k / 2u] | b);
            }
            break;
        }
        case FC_W_COIL:
        case FC_W_HOLD_REG:
        case FC_W_COILS:
        case FC_W_HOLD_REGS:
            // Write responses carry just the address and the quantity or value; for functions 15
            // and 16 the data is not sent back.
            modbus_msg->Addr = MB_Get16(&buf[pos]);
            modbus_msg->Qnt = MB_Get16(&buf[pos + 2]);
            pos += 4;
            break;
        // The body length of other functions is unknown, so the CRC is looked for directly after
        // the function code.
        default:
            break;
        }
    }

    const uint16_t crc = crc16(modbus_uart_buff, static_cast<uint32_t>(pos));
    modbus_msg->MbCRC = static_cast<uint16_t>(buf[pos] | (buf[pos + 1] << 8));
    return crc == modbus_msg->MbCRC ? RS_OK : RS_PARSE_MSG_ERR;
}

} /* extern "C" */

#endif /* VALVENODE_LITE */
