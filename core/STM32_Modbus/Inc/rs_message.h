/* Interrupt-driven serial message transport. One handle ties a UART, a
 * watchdog timer and a frame buffer together: reception is armed into the
 * buffer, a frame ends when the line falls idle, the protocol layer decodes
 * it through RS_Parse_Message, answers it through RS_Response and builds
 * the frame to send (in the same buffer) through RS_Collect_Message. The
 * transport itself knows nothing of the protocol. */
#ifndef RS_MESSAGE_H
#define RS_MESSAGE_H

#include <stdint.h>
#include "modbus_core.h"
#include "vn_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest frame in either direction; size of every port's frame buffer. */
#define RS_MSG_SIZE_MAX 259

typedef enum MB_ENUM8 {
    RS_SLAVE_ALWAYS_WAIT = 1, /* reception re-armed after every exchange */
    RS_RESERVED = 2,          /* a receive start arms nothing */
    RS_MASTER_REQUEST = 3,    /* request, then response or time-out via pCallback */
    RS_MODE_BYTE_MAX_ = 255   /* the handle may hold any mode byte */
} RS_ModeTypeDef;

/* 0 means "no status". */
typedef enum MB_ENUM8 {
    RS_OK = 1,
    RS_ERR = 2,
    RS_ABORTED = 3,
    RS_BUSY = 4,
    RS_SKIP = 5,            /* frame not for processing, or incomplete */
    RS_TIMEOUT = 6,
    RS_COLLECT_MSG_ERR = 7, /* no frame could be built */
    RS_PARSE_MSG_ERR = 8    /* received frame refused */
} RS_StatusTypeDef;

/* Read as bits: 4 is a full abort; otherwise bit 1 aborts reception and
 * bit 0 transmission. */
typedef enum MB_ENUM8 {
    ABORT_TX = 1,
    ABORT_RX = 2,
    ABORT_RX_TX = 3,
    ABORT_RS = 4
} RS_AbortTypeDef;

typedef struct {
    uint16_t RS_Busy : 1;          /* an exchange runs */
    uint16_t RX_Ongoing : 1;       /* a frame (or a master's wait) is in progress */
    uint16_t RX_Busy : 1;          /* reception armed */
    uint16_t TX_Busy : 1;          /* transmission running */
    uint16_t RX_Done : 1;          /* a frame was closed by the idle line */
    uint16_t TX_Done : 1;          /* the last transmission completed */
    uint16_t RX_Continue : 1;      /* the decoder found the frame incomplete */
    uint16_t MessageHandled : 1;   /* the handler carried the request out */
    uint16_t EchoResponse : 1;     /* the reply is the request itself */
    uint16_t DeferredResponse : 1; /* the reply is withheld */
    uint16_t DataUpdated : 1;      /* a write request has succeeded */
    uint16_t blink : 1;            /* set by every serial interrupt of the port */
} RS_FlagsTypeDef;

typedef struct {
    uint8_t ID;                        /* own slave address; 0 in master mode */
    RS_MsgTypeDef *pMessagePtr;        /* record of the current exchange */
    uint8_t *pBufferPtr;               /* RS_MSG_SIZE_MAX-byte frame buffer */
    int32_t RS_Message_Size;           /* bytes received so far / length of the built frame */
    UART_HandleTypeDef *huart;
    TIM_HandleTypeDef *htim;           /* watchdog timer; null: no watchdog */
    RS_ModeTypeDef sRS_Mode;
    uint16_t sRS_Timeout;              /* watchdog period in timer counts; 0: no watchdog */
    void (*pCallback)(void *, void *); /* master mode: (handle, record) at the end of an exchange */
    RS_FlagsTypeDef f;
    uint32_t lastPacketTick;           /* uwTick when the last frame decoded to RS_OK */
    RS_StatusTypeDef RS_STATUS;        /* result of the last operation that stores one */
    void *rs_err;                      /* not used by the transport */
    int32_t RS_Piece_Start;            /* buffer offset of the bytes received since the last idle
                                        * gap: 0 for a frame's first piece, more when the frame was
                                        * continued (set before every RS_Parse_Message) */
    int32_t RS_Request_Start;          /* slave: buffer offset of the first piece of a continued
                                        * frame that starts like a request for this port; 0: none */
} RS_HandleTypeDef;

/* Default frame buffer of a handle bound without one. */
extern uint8_t RS_Buffer[RS_MSG_SIZE_MAX];

RS_StatusTypeDef RS_Init(RS_HandleTypeDef *hRS, UART_HandleTypeDef *huart, TIM_HandleTypeDef *htim,
                         uint8_t *pRS_BufferPtr);
RS_StatusTypeDef RS_Receive_IT(RS_HandleTypeDef *hRS, RS_MsgTypeDef *RS_msg);
RS_StatusTypeDef RS_Transmit_IT(RS_HandleTypeDef *hRS, RS_MsgTypeDef *RS_msg);
RS_StatusTypeDef RS_Handle_Receive_Start(RS_HandleTypeDef *hRS, RS_MsgTypeDef *RS_msg);
RS_StatusTypeDef RS_Handle_Transmit_Start(RS_HandleTypeDef *hRS, RS_MsgTypeDef *RS_msg);
RS_StatusTypeDef RS_Abort(RS_HandleTypeDef *hRS, RS_AbortTypeDef AbortMode);
RS_StatusTypeDef RS_Timeout_Start(RS_HandleTypeDef *hRS);
RS_StatusTypeDef RS_Timeout_Stop(RS_HandleTypeDef *hRS);
RS_StatusTypeDef RS_Timeout_Update(RS_HandleTypeDef *hRS);

/* Interrupt entries: the port's UART interrupt and its watchdog timer's. */
void RS_UART_Handler(RS_HandleTypeDef *hRS);
void RS_TIM_Handler(RS_HandleTypeDef *hRS);
RS_StatusTypeDef RS_UART_TxCpltCallback(RS_HandleTypeDef *hRS);

/* One master exchange, for application code (thread mode). On a port in
 * RS_MASTER_REQUEST mode with a watchdog, sends the request built from
 * *msg and returns RS_OK once it is under way; the outcome then arrives
 * through cb(handle, msg) from the port's interrupts: the handle's
 * RS_STATUS is RS_OK with the decoded response in *msg (the request's
 * fields overwritten), or RS_TIMEOUT when no acceptable response came
 * within the watchdog period. Any other result means nothing was sent and
 * cb will not be called: RS_ERR (null argument, not a master port, no
 * watchdog), RS_BUSY (an exchange is still running), or the transport's
 * failure (RS_COLLECT_MSG_ERR, RS_ABORTED). *msg must stay valid until cb
 * has run. */
RS_StatusTypeDef RS_Master_Request(RS_HandleTypeDef *hRS, RS_MsgTypeDef *msg, void (*cb)(void *, void *));

/* Protocol hooks (supplied by the Modbus layer). */
RS_StatusTypeDef RS_Parse_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg, uint8_t *modbus_uart_buff);
RS_StatusTypeDef RS_Collect_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg, uint8_t *modbus_uart_buff);
RS_StatusTypeDef RS_Response(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg);

#ifdef __cplusplus
}
#endif

#endif
