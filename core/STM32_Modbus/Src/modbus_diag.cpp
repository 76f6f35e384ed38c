/* Modbus bus diagnostics: counters, diagnostic register, device mode and
 * the function 08 handler. */
#include "modbus_diag.h"

#include "vn_chip.h"

extern "C" {

// Keeps bus counters, a 16-bit diagnostic register and the device mode in one global record, and
// answers function 08 from it. The slave code bumps the counters as frames pass, and a request's
// sub-function in MbData[0] selects a value to return, a reset or a mode change. A reply repeats
// the sub-function and puts the result in MbData[1]. The dispatcher reads the device mode after
// the handler has run, so a mode change made here already decides whether that same request is
// answered.
MB_DiagnosticsInfoTypeDef MB_DIAG;

static const uint16_t COUNTER_MAX = 0xFFFFu;
static const uint16_t OVERRUN_FLAG = 0x0001u;
static const uint16_t RESTART_CLEAR_ALL = 0xFF00u;

// Stops at 65535 instead of wrapping, so a full counter cannot be mistaken for a small one.
static inline __attribute__((always_inline)) void count_saturating(uint16_t *counter)
{
    if (*counter < COUNTER_MAX) ++*counter;
}

// Leaves the diagnostic register and device mode alone, which is what separates a plain restart
// from a full one.
static void clear_counters(void)
{
    MB_DIAG.Counters.BusMessage = 0u;
    MB_DIAG.Counters.BusCommunicationErr = 0u;
    MB_DIAG.Counters.BusExceptionErr = 0u;
    MB_DIAG.Counters.SlaveMessage = 0u;
    MB_DIAG.Counters.SlaveNoResponse = 0u;
    MB_DIAG.Counters.SlaveNAK = 0u;
    MB_DIAG.Counters.SlaveBusy = 0u;
    MB_DIAG.Counters.BusCharacterOverrun = 0u;
}

void MB_DiagnosticsInit(void)
{
    MB_DIAG.DiagnosticRegister = 0u;
    MB_DIAG.DeviceMode = MODBUS_NORMAL_MODE;
    clear_counters();
}

void MB_Diagnostics_BusMessageCnt(void)
{
    MB_DIAG.Counters.BusMessage = static_cast<uint16_t>(MB_DIAG.Counters.BusMessage + 1u); /* wraps */
}
void MB_Diagnostics_CommunicationErrorCnt(void) { count_saturating(&MB_DIAG.Counters.BusCommunicationErr); }
void MB_Diagnostics_ExceptionErrorCnt(void) { count_saturating(&MB_DIAG.Counters.BusExceptionErr); }
void MB_Diagnostics_SlaveMessageCnt(void) { count_saturating(&MB_DIAG.Counters.SlaveMessage); }
void MB_Diagnostics_SlaveNoResponseCnt(void) { count_saturating(&MB_DIAG.Counters.SlaveNoResponse); }
void MB_Diagnostics_SlaveNAKCnt(void) { count_saturating(&MB_DIAG.Counters.SlaveNAK); }
void MB_Diagnostics_SlaveBusyCnt(void) { count_saturating(&MB_DIAG.Counters.SlaveBusy); }

void MB_Diagnostics_CharacterOverrunCnt(void)
{
    // At the ceiling the flag needs no new write: each increment sets it, and the code that clears
    // it also zeroes this counter.
    if (MB_DIAG.Counters.BusCharacterOverrun < COUNTER_MAX) {
        ++MB_DIAG.Counters.BusCharacterOverrun;
        MB_DIAG.DiagnosticRegister = static_cast<uint16_t>(MB_DIAG.DiagnosticRegister | OVERRUN_FLAG);
    }
}

MB_DeviceModeTypeDef MB_GetDeviceMode(void) { return MB_DIAG.DeviceMode; }

// Bit 0 is refused because it belongs to the overrun flag. That also keeps the result clear: 0
// means refused, while a successful write returns its bit number, 1 to 15.
int MB_Diagnostics_WriteBit(int bit_num, int bit_state)
{
    if (bit_num < 1 || bit_num > 15) return 0;
    const uint16_t bit = static_cast<uint16_t>(1u << bit_num);
    /* main loop: keep the serial interrupts' update of bit 0 out of the
     * read-modify-write */
    const uint32_t masked = __get_PRIMASK();
    __disable_irq();
    if (bit_state)
        MB_DIAG.DiagnosticRegister = static_cast<uint16_t>(MB_DIAG.DiagnosticRegister | bit);
    else
        MB_DIAG.DiagnosticRegister = static_cast<uint16_t>(MB_DIAG.DiagnosticRegister & ~bit);
    // Interrupts come back on only if they were on at entry, so a caller that had already masked
    // them stays masked.
    if (!masked) __enable_irq();
    return bit_num;
}

// Bit 0 can be read here though it cannot be written. A number out of range gives 0, the same as a
// clear bit.
int MB_Diagnostics_GetBit(int bit_num)
{
    if (bit_num < 0 || bit_num > 15) return 0;
    return (MB_DIAG.DiagnosticRegister >> bit_num) & 1;
}

uint8_t MB_Process_Diagnostics(RS_MsgTypeDef *modbus_msg)
{
    if (!modbus_msg) return 0u;
    const uint16_t sub = modbus_msg->MbData[0];
    const uint16_t data = modbus_msg->MbData[1];

    /* listen-only: only a restart is served; silence otherwise */
    if (MB_DIAG.DeviceMode == MODBUS_LISTEN_ONLY_MODE && sub != MB_DIAG_RESTART_COMMUNICATIONS) return 0u;

    uint16_t reply;
    switch (sub) {
    case MB_DIAG_RETURN_QUERY_DATA:
        reply = data;
        break;
    case MB_DIAG_RESTART_COMMUNICATIONS:
        // The mode returns to normal before the dispatcher checks it, so a restart received in
        // listen-only mode is answered. Data 0xFF00 also clears the diagnostic register; other
        // data clears just the counters.
        MB_DIAG.DeviceMode = MODBUS_NORMAL_MODE;
        if (data == RESTART_CLEAR_ALL)
            MB_DiagnosticsInit();
        else
            clear_counters();
        reply = data;
        break;
    case MB_DIAG_RETURN_DIAGNOSTIC_REGISTER:
        reply = MB_DIAG.DiagnosticRegister;
        break;
    case MB_DIAG_FORCE_LISTEN_ONLY:
        MB_DIAG.DeviceMode = MODBUS_LISTEN_ONLY_MODE;
        return 0u; /* entering listen-only is not answered */
    case MB_DIAG_CLEAR_COUNTERS:
        // Clears the diagnostic register along with the counters. Listen-only requests were turned
        // away above, so the mode reset does not end that mode here.
        MB_DiagnosticsInit();
        reply = 0u;
        break;
    case MB_DIAG_BUS_MESSAGE_COUNT:
        reply = MB_DIAG.Counters.BusMessage;
        break;
    case MB_DIAG_BUS_COMM_ERROR_COUNT:
        reply = MB_DIAG.Counters.BusCommunicationErr;
        break;
    case MB_DIAG_BUS_EXCEPTION_ERROR_COUNT:
        reply = MB_DIAG.Counters.BusExceptionErr;
        break;
    case MB_DIAG_SLAVE_MESSAGE_COUNT:
        reply = MB_DIAG.Counters.SlaveMessage;
        break;
    case MB_DIAG_SLAVE_NO_RESPONSE_COUNT:
        reply = MB_DIAG.Counters.SlaveNoResponse;
        break;
    case MB_DIAG_SLAVE_NAK_COUNT:
        reply = MB_DIAG.Counters.SlaveNAK;
        break;
    case MB_DIAG_SLAVE_BUSY_COUNT:
        reply = MB_DIAG.Counters.SlaveBusy;
        break;
    case MB_DIAG_BUS_CHAR_OVERRUN_COUNT:
        reply = MB_DIAG.Counters.BusCharacterOverrun;
        break;
    case MB_DIAG_CLEAR_OVERRUN:
        // Counter and flag are cleared together, so a set flag keeps matching a nonzero overrun
        // count.
        MB_DIAG.Counters.BusCharacterOverrun = 0u;
        MB_DIAG.DiagnosticRegister = static_cast<uint16_t>(MB_DIAG.DiagnosticRegister & ~OVERRUN_FLAG);
        reply = 0u;
        break;
    default:
        // The dispatcher sets the same bit when a handler returns 0; setting it twice changes
        // nothing.
        modbus_msg->FuncCode = static_cast<MB_FunctonTypeDef>(modbus_msg->FuncCode | 0x80u);
        modbus_msg->Except_Code = ET_ILLEGAL_FUNCTION;
        return 0u;
    }

    modbus_msg->MbData[0] = sub;
    modbus_msg->MbData[1] = reply;
    // Two 16-bit words. The slave's encoder writes both words for function 08 without consulting
    // this count.
    modbus_msg->ByteCnt = 4u;
    return 1u;
}

} /* extern "C" */
