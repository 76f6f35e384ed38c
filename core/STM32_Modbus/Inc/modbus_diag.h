/* Modbus bus diagnostics: eight event counters, the diagnostic register,
 * the device mode (normal or listen-only) and the function 08 handler. */
#ifndef MODBUS_DIAG_H
#define MODBUS_DIAG_H

#include <stdint.h>
#include "modbus_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MB_ENUM8 {
    MODBUS_NORMAL_MODE = 0,
    MODBUS_LISTEN_ONLY_MODE = 1
} MB_DeviceModeTypeDef;

typedef struct {
    uint16_t BusMessage;          /* every frame handed to the dispatcher (wraps) */
    uint16_t BusCommunicationErr; /* too long, byte count above 250, CRC mismatch */
    uint16_t BusExceptionErr;     /* refused requests answered with an exception */
    uint16_t SlaveMessage;        /* frames addressed to this slave */
    uint16_t SlaveNoResponse;     /* frames left unanswered */
    uint16_t SlaveNAK;            /* requests whose function byte has bit 7 set */
    uint16_t SlaveBusy;           /* no busy condition in this node */
    uint16_t BusCharacterOverrun; /* receive overruns, either serial port */
} MB_DiagnosticsCountersTypeDef;

typedef struct {
    uint16_t DiagnosticRegister; /* bit 0: overrun flag; bits 1..15: application */
    MB_DeviceModeTypeDef DeviceMode;
    MB_DiagnosticsCountersTypeDef Counters;
} MB_DiagnosticsInfoTypeDef;

/* Diagnostics sub-functions served by function 08. */
#define MB_DIAG_RETURN_QUERY_DATA          0u
#define MB_DIAG_RESTART_COMMUNICATIONS     1u
#define MB_DIAG_RETURN_DIAGNOSTIC_REGISTER 2u
#define MB_DIAG_FORCE_LISTEN_ONLY          4u
#define MB_DIAG_CLEAR_COUNTERS             10u
#define MB_DIAG_BUS_MESSAGE_COUNT          11u
#define MB_DIAG_BUS_COMM_ERROR_COUNT       12u
#define MB_DIAG_BUS_EXCEPTION_ERROR_COUNT  13u
#define MB_DIAG_SLAVE_MESSAGE_COUNT        14u
#define MB_DIAG_SLAVE_NO_RESPONSE_COUNT    15u
#define MB_DIAG_SLAVE_NAK_COUNT            16u
#define MB_DIAG_SLAVE_BUSY_COUNT           17u
#define MB_DIAG_BUS_CHAR_OVERRUN_COUNT     18u
#define MB_DIAG_CLEAR_OVERRUN              20u

extern MB_DiagnosticsInfoTypeDef MB_DIAG;

/* Register 0, normal mode, all counters 0. */
void MB_DiagnosticsInit(void);

void MB_Diagnostics_BusMessageCnt(void);
void MB_Diagnostics_CommunicationErrorCnt(void);
void MB_Diagnostics_ExceptionErrorCnt(void);
void MB_Diagnostics_SlaveMessageCnt(void);
void MB_Diagnostics_SlaveNoResponseCnt(void);
void MB_Diagnostics_SlaveNAKCnt(void);
void MB_Diagnostics_SlaveBusyCnt(void);
void MB_Diagnostics_CharacterOverrunCnt(void); /* also sets bit 0 of the register */

MB_DeviceModeTypeDef MB_GetDeviceMode(void);

/* Bits 1..15 of the diagnostic register, for the application. WriteBit
 * returns bit_num, or 0 when refused (bit 0 and numbers outside 1..15). */
int MB_Diagnostics_WriteBit(int bit_num, int bit_state);
int MB_Diagnostics_GetBit(int bit_num);

/* Function 08. Sub-function in MbData[0], data in MbData[1]; 1 when the
 * record holds a normal reply, 0 otherwise. */
uint8_t MB_Process_Diagnostics(RS_MsgTypeDef *modbus_msg);

#ifdef __cplusplus
}
#endif

#endif
