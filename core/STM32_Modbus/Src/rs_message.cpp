/* Serial message transport: interrupt reception closed by the idle line,
 * interrupt transmission, and the watchdog timer that discards a stalled
 * frame (slave) or bounds the wait for a response (master). */
#include "rs_message.h"

#include "modbus_diag.h"

extern "C" {

uint8_t RS_Buffer[RS_MSG_SIZE_MAX];

static const RS_StatusTypeDef RS_NO_STATUS = static_cast<RS_StatusTypeDef>(0);

static bool is_master(const RS_HandleTypeDef *hRS) { return hRS->sRS_Mode >= RS_MASTER_REQUEST; }

static void clear_buffer(RS_HandleTypeDef *hRS)
{
    if (!hRS->pBufferPtr) return;
    for (int i = 0; i < RS_MSG_SIZE_MAX; ++i) hRS->pBufferPtr[i] = 0;
}

/* ---- binding ------------------------------------------------------------ */
RS_StatusTypeDef RS_Init(RS_HandleTypeDef *hRS, UART_HandleTypeDef *huart, TIM_HandleTypeDef *htim,
                         uint8_t *pRS_BufferPtr)
{
    if (!hRS || !huart) return RS_ERR;
    hRS->huart = huart;
    hRS->htim = htim;
    hRS->pBufferPtr = pRS_BufferPtr ? pRS_BufferPtr : RS_Buffer;
    return RS_OK;
}

/* ---- reception ---------------------------------------------------------- */
RS_StatusTypeDef RS_Receive_IT(RS_HandleTypeDef *hRS, RS_MsgTypeDef *RS_msg)
{
    if (!hRS || !hRS->huart || !hRS->pBufferPtr || !RS_msg) return RS_ERR;
    if (hRS->f.RX_Busy) return RS_BUSY;

    hRS->f.RS_Busy = 1;
    hRS->f.RX_Busy = 1;
    hRS->f.RX_Done = 0;
    hRS->pMessagePtr = RS_msg;

    /* A continued frame appends to the bytes already received. A frame that
     * has filled the whole buffer without being complete can never be: it
     * is dropped and reception starts again at the beginning, so that the
     * port never waits on a buffer with no space left. */
    if (!hRS->f.RX_Continue || hRS->RS_Message_Size < 0 || hRS->RS_Message_Size >= RS_MSG_SIZE_MAX) {
        hRS->f.RX_Continue = 0;
        hRS->RS_Message_Size = 0;
    }

    hRS->huart->Instance->CR1 |= static_cast<uint32_t>(USART_CR1_IDLEIE);

    RS_StatusTypeDef st = RS_OK;
    if (HAL_UART_Receive_IT(hRS->huart, hRS->pBufferPtr + hRS->RS_Message_Size,
                            static_cast<uint16_t>(RS_MSG_SIZE_MAX - hRS->RS_Message_Size)) != HAL_OK) {
        RS_Abort(hRS, ABORT_RS);
        st = RS_ABORTED;
    }
    hRS->RS_STATUS = st;
    return st;
}

RS_StatusTypeDef RS_Handle_Receive_Start(RS_HandleTypeDef *hRS, RS_MsgTypeDef *RS_msg)
{
    if (!hRS) return RS_ERR;
    switch (hRS->sRS_Mode) {
    case RS_SLAVE_ALWAYS_WAIT:
        return RS_Receive_IT(hRS, RS_msg);
    case RS_RESERVED:
        hRS->f.RS_Busy = 0;
        return RS_OK;
    case RS_MASTER_REQUEST:
        /* A response is received into an empty buffer, so that one cut
         * short cannot borrow the request's bytes (an echo reply is
         * byte-for-byte the request). */
        if (!hRS->f.RX_Busy && !hRS->f.RX_Continue) clear_buffer(hRS);
        RS_Timeout_Start(hRS);
        return RS_Receive_IT(hRS, RS_msg);
    default:
        return RS_NO_STATUS;
    }
}

/* ---- transmission ------------------------------------------------------- */
RS_StatusTypeDef RS_Transmit_IT(RS_HandleTypeDef *hRS, RS_MsgTypeDef *RS_msg)
{
    if (!hRS || !hRS->huart || !hRS->pBufferPtr || !RS_msg) return RS_ERR;
    if (hRS->f.TX_Busy) return RS_BUSY;

    RS_StatusTypeDef st = RS_Collect_Message(hRS, RS_msg, hRS->pBufferPtr);
    if (st != RS_OK) {
        RS_Abort(hRS, ABORT_RS);
        RS_Handle_Receive_Start(hRS, hRS->pMessagePtr);
        hRS->RS_STATUS = st;
        return st;
    }

    hRS->f.RS_Busy = 1;
    hRS->f.TX_Busy = 1;
    hRS->f.TX_Done = 0;
    hRS->pMessagePtr = RS_msg;

    if (hRS->RS_Message_Size <= 0 || hRS->RS_Message_Size > RS_MSG_SIZE_MAX) {
        RS_Abort(hRS, ABORT_RS);
        hRS->RS_STATUS = RS_ERR;
        return RS_ERR;
    }

    st = RS_OK;
    if (HAL_UART_Transmit_IT(hRS->huart, hRS->pBufferPtr, static_cast<uint16_t>(hRS->RS_Message_Size)) != HAL_OK) {
        RS_Abort(hRS, ABORT_RS);
        st = RS_ABORTED;
    }
    hRS->RS_STATUS = st;
    return st;
}

RS_StatusTypeDef RS_Handle_Transmit_Start(RS_HandleTypeDef *hRS, RS_MsgTypeDef *RS_msg)
{
    if (!hRS) return RS_ERR;
    switch (hRS->sRS_Mode) {
    case RS_SLAVE_ALWAYS_WAIT:
    case RS_RESERVED:
    case RS_MASTER_REQUEST: {
        RS_StatusTypeDef st = RS_Transmit_IT(hRS, RS_msg);
        if (st != RS_OK && !is_master(hRS)) RS_Handle_Receive_Start(hRS, RS_msg);
        return st;
    }
    default:
        return RS_NO_STATUS;
    }
}

RS_StatusTypeDef RS_UART_TxCpltCallback(RS_HandleTypeDef *hRS)
{
    if (!hRS) return RS_ERR;
    hRS->f.TX_Busy = 0;
    hRS->f.TX_Done = 1;
    return RS_Handle_Receive_Start(hRS, hRS->pMessagePtr);
}

/* ---- aborts ------------------------------------------------------------- */
RS_StatusTypeDef RS_Abort(RS_HandleTypeDef *hRS, RS_AbortTypeDef AbortMode)
{
    if (!hRS) return RS_ERR;
    RS_Timeout_Stop(hRS);

    const unsigned mode = static_cast<unsigned>(AbortMode);
    if (mode & ABORT_RS) {
        if (hRS->huart) HAL_UART_Abort(hRS->huart);
        hRS->f.RX_Ongoing = 0;
        hRS->f.RX_Continue = 0;
        hRS->f.RX_Busy = 0;
        hRS->f.RX_Done = 0;
        hRS->f.TX_Busy = 0;
        hRS->f.TX_Done = 0;
        clear_buffer(hRS);
    } else {
        if (mode & ABORT_RX) {
            if (hRS->huart) HAL_UART_AbortReceive(hRS->huart);
            hRS->f.RX_Ongoing = 0;
            hRS->f.RX_Continue = 0;
            hRS->f.RX_Busy = 0;
            hRS->f.RX_Done = 0;
        }
        if (mode & ABORT_TX) {
            if (hRS->huart) HAL_UART_AbortTransmit(hRS->huart);
            hRS->f.TX_Busy = 0;
            hRS->f.TX_Done = 0;
        }
    }
    hRS->RS_STATUS = RS_ABORTED;
    return RS_ABORTED;
}

/* ---- watchdog ----------------------------------------------------------- */
RS_StatusTypeDef RS_Timeout_Start(RS_HandleTypeDef *hRS)
{
    if (!hRS) return RS_ERR;
    if (hRS->htim) {
        TIM_TypeDef *tim = hRS->htim->Instance;
        tim->CNT = 0u;
        if (hRS->sRS_Timeout != 0u) {
            tim->ARR = hRS->sRS_Timeout;
            /* A stale update flag (e.g. from the timer's set-up) would end
             * the period at once. */
            tim->SR = static_cast<uint32_t>(~TIM_SR_UIF);
            HAL_TIM_Base_Start_IT(hRS->htim);
        }
    }
    /* A frame (or a master's wait) is in progress from here on, with or
     * without a watchdog: a port without one still closes its frames on the
     * idle line, it only never discards a stalled one. */
    hRS->f.RX_Ongoing = 1;
    return RS_OK;
}

RS_StatusTypeDef RS_Timeout_Stop(RS_HandleTypeDef *hRS)
{
    if (!hRS) return RS_ERR;
    if (!hRS->htim) return RS_OK;
    if (hRS->sRS_Timeout != 0u) HAL_TIM_Base_Stop_IT(hRS->htim);
    TIM_TypeDef *tim = hRS->htim->Instance;
    tim->CNT = 0u;
    tim->SR = static_cast<uint32_t>(~TIM_SR_UIF);
    return RS_OK;
}

RS_StatusTypeDef RS_Timeout_Update(RS_HandleTypeDef *hRS)
{
    if (!hRS) return RS_ERR;
    if (hRS->htim) hRS->htim->Instance->CNT = 0u;
    return RS_OK;
}

/* ---- interrupts --------------------------------------------------------- */
static void close_frame(RS_HandleTypeDef *hRS)
{
    UART_HandleTypeDef *huart = hRS->huart;
    /* the bytes kept from earlier pieces of a continued frame come first */
    hRS->RS_Piece_Start = hRS->RS_Message_Size;
    hRS->RS_Message_Size += static_cast<int32_t>(huart->RxXferSize) - static_cast<int32_t>(huart->RxXferCount);
    if (hRS->RS_Message_Size < 1) return;

    HAL_UART_AbortReceive(huart);
    hRS->f.RX_Ongoing = 0;
    hRS->f.RX_Continue = 0;
    hRS->f.RX_Busy = 0;
    hRS->f.RX_Done = 0;
    hRS->f.RX_Done = 1;

    RS_MsgTypeDef *msg = hRS->pMessagePtr;
    hRS->RS_STATUS = RS_Parse_Message(hRS, msg, hRS->pBufferPtr);
    if (hRS->RS_STATUS == RS_OK) {
        RS_Timeout_Stop(hRS);
        hRS->lastPacketTick = uwTick;
        if (!is_master(hRS)) {
            RS_Response(hRS, msg);
        } else {
            hRS->f.RS_Busy = 0;
            if (hRS->pCallback) hRS->pCallback(hRS, msg);
        }
    } else {
        /* continues the frame when the decoder asked for more, else afresh */
        RS_Handle_Receive_Start(hRS, msg);
    }
}

void RS_UART_Handler(RS_HandleTypeDef *hRS)
{
    if (!hRS || !hRS->huart) return;
    UART_HandleTypeDef *huart = hRS->huart;
    USART_TypeDef *usart = huart->Instance;
    hRS->f.blink = 1;

    const uint32_t cr1 = usart->CR1;
    const uint32_t sr = usart->SR;
    const bool idle = (sr & USART_SR_IDLE) && (cr1 & USART_CR1_IDLEIE);
    if (idle) {
        /* the idle flag clears by reading SR (done above), then DR */
        const uint32_t dr = usart->DR;
        (void)dr;
    }
    /* one call services the port for every kind of interrupt */
    HAL_UART_IRQHandler(huart);
    bool close;
    if (idle) {
        hRS->f.RX_Continue = 0;
        close = hRS->f.RX_Busy && hRS->f.RX_Ongoing;
    } else {
        if (huart->ErrorCode != HAL_UART_ERROR_NONE) {
            if (huart->ErrorCode & HAL_UART_ERROR_ORE) MB_Diagnostics_CharacterOverrunCnt();
            RS_Abort(hRS, ABORT_RS);
            RS_Handle_Receive_Start(hRS, hRS->pMessagePtr);
            return;
        }
        if (static_cast<uint32_t>(huart->RxXferCount) + 1u == huart->RxXferSize && hRS->f.RX_Busy)
            RS_Timeout_Start(hRS);
        /* every byte, and every transmit interrupt, restarts the silence measurement */
        RS_Timeout_Update(hRS);
        /* A continued frame's new piece has filled the room the earlier
         * pieces left. The bytes together may not be one request (a stale
         * piece before a new one): they are judged now, before the piece's
         * next byte, so that a new request can move to the start of the
         * buffer and go on receiving into the room it frees. */
        close = hRS->f.RX_Busy && hRS->RS_Message_Size > 0 && huart->RxXferSize != 0u && huart->RxXferCount == 0u &&
                !is_master(hRS);
    }
    /* one place closes a frame, for the idle line and for a full buffer alike */
    if (close) close_frame(hRS);
    /* The end of a reply may be served together with the idle line of bytes
     * that arrived while it went out (a master talking over the reply): it
     * completes here in either case, or reception would never be armed again. */
    if (huart->TxXferCount == 0u && hRS->f.TX_Busy && huart->gState != HAL_UART_STATE_BUSY_TX)
        RS_UART_TxCpltCallback(hRS);
}

void RS_TIM_Handler(RS_HandleTypeDef *hRS)
{
    if (!hRS || !hRS->htim) return;
    TIM_TypeDef *tim = hRS->htim->Instance;
    const uint32_t sr = tim->SR;
    const uint32_t dier = tim->DIER;
    HAL_TIM_IRQHandler(hRS->htim);
    /* Only a real expiry ends the frame: the line may have been pended by an
     * update that the receive path cleared (watchdog stopped) before this
     * handler could run. */
    if (!((sr & TIM_SR_UIF) && (dier & TIM_DIER_UIE))) return;

    RS_Abort(hRS, ABORT_RS);
    hRS->RS_STATUS = RS_TIMEOUT;
    if (is_master(hRS)) {
        hRS->f.RS_Busy = 0;
        if (hRS->pCallback) hRS->pCallback(hRS, hRS->pMessagePtr);
    } else {
        RS_Handle_Receive_Start(hRS, hRS->pMessagePtr);
    }
}

/* ---- master exchange ---------------------------------------------------- */
RS_StatusTypeDef RS_Master_Request(RS_HandleTypeDef *hRS, RS_MsgTypeDef *msg, void (*cb)(void *, void *))
{
    if (!hRS || !msg || !hRS->huart || !hRS->pBufferPtr) return RS_ERR;
    if (hRS->sRS_Mode != RS_MASTER_REQUEST) return RS_ERR;
    /* without a watchdog an unanswered request would never be reported */
    if (!hRS->htim || hRS->sRS_Timeout == 0u) return RS_ERR;

    /* the port's interrupts must not run while the exchange is set up */
    const uint32_t masked = __get_PRIMASK();
    __disable_irq();

    RS_StatusTypeDef st;
    if (hRS->f.RS_Busy || hRS->f.TX_Busy || hRS->f.RX_Busy) {
        st = RS_BUSY;
    } else {
        hRS->pCallback = cb;
        hRS->pMessagePtr = msg;
        st = RS_Handle_Transmit_Start(hRS, msg);
        if (st != RS_OK) {
            /* nothing goes out: leave the port idle, no wait, no callback */
            RS_Abort(hRS, ABORT_RS);
            hRS->f.RS_Busy = 0;
            hRS->RS_STATUS = st;
        }
    }

    if (!masked) __enable_irq();
    return st;
}

} /* extern "C" */
