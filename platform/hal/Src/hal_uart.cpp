/* Serial ports (USART1, USART2): line set-up and interrupt-driven transfers
 * at register level.
 *
 * Transfers run from the port's interrupt: a transmission feeds DR on every
 * TXE and waits for TC after the last byte, so gState stays BUSY_TX until
 * the last stop bit has left the line; a reception takes a byte on every
 * RXNE. Errors seen in SR are gathered into ErrorCode. An overrun ends the
 * reception; parity, framing and noise errors are reported through the
 * error callback and the reception goes on. Reading SR and then DR clears
 * PE, FE, NE, ORE and IDLE, so the handler reads DR whenever it has seen an
 * error flag, even when no byte is waiting. */
#include "vn_hal.h"

namespace {

constexpr uint32_t kSrErrors = USART_SR_PE | USART_SR_FE | USART_SR_NE | USART_SR_ORE;
constexpr uint32_t kDataSources = USART_SR_RXNE | USART_SR_TC | USART_SR_TXE;
static_assert(USART_SR_RXNE == USART_CR1_RXNEIE && USART_SR_TC == USART_CR1_TCIE && USART_SR_TXE == USART_CR1_TXEIE,
              "each data source's flag and its interrupt enable share a bit");

/* BRR for 16x oversampling. USARTDIV = fck / (16 * baud) is held as a
 * 12-bit mantissa and a 4-bit fraction in sixteenths; the fraction is
 * rounded to the nearest sixteenth and a fraction that rounds up to 16
 * carries into the mantissa. 0 when the rate cannot be made. */
uint32_t usart_brr(uint32_t fck, uint32_t baud)
{
    if (baud == 0u || fck == 0u) return 0u;
    uint32_t mantissa = fck / (16u * baud);
    uint32_t rest = fck - mantissa * 16u * baud;      /* < 16 * baud */
    uint32_t fraction = (rest + baud / 2u) / baud;    /* sixteenths, 0..16 */
    if (fraction >= 16u) {
        mantissa += 1u;
        fraction -= 16u;
    }
    if (mantissa == 0u || mantissa > 0xFFFu) return 0u;
    return (mantissa << 4) | fraction;
}

bool nine_bit_data(const UART_HandleTypeDef *huart)
{
    return huart->Init.WordLength == UART_WORDLENGTH_9B && huart->Init.Parity == UART_PARITY_NONE;
}

/* One byte (or 9-bit word) from DR into the reception buffer. */
void receive_byte(UART_HandleTypeDef *huart)
{
    USART_TypeDef *u = huart->Instance;
    uint32_t dr = u->DR;
    if (huart->RxState != HAL_UART_STATE_BUSY_RX || huart->RxXferCount == 0u) {
        /* Nobody waits for it: drop the byte and stop asking for more. */
        u->CR1 &= ~USART_CR1_RXNEIE;
        return;
    }
    if (nine_bit_data(huart)) {
        huart->pRxBuffPtr[0] = (uint8_t)(dr & 0xFFu);
        huart->pRxBuffPtr[1] = (uint8_t)((dr >> 8) & 0x01u);
        huart->pRxBuffPtr += 2;
    } else {
        uint32_t mask = 0xFFu;
        if (huart->Init.Parity != UART_PARITY_NONE && huart->Init.WordLength == UART_WORDLENGTH_8B) mask = 0x7Fu;
        *huart->pRxBuffPtr++ = (uint8_t)(dr & mask);
    }
    huart->RxXferCount = (uint16_t)(huart->RxXferCount - 1u);
    if (huart->RxXferCount == 0u) {
        u->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
        u->CR3 &= ~USART_CR3_EIE;
        huart->RxState = HAL_UART_STATE_READY;
        HAL_UART_RxCpltCallback(huart);
    }
}

void end_reception(UART_HandleTypeDef *huart)
{
    USART_TypeDef *u = huart->Instance;
    u->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
    u->CR3 &= ~USART_CR3_EIE;
    huart->RxState = HAL_UART_STATE_READY;
}

void transmit_byte(UART_HandleTypeDef *huart)
{
    USART_TypeDef *u = huart->Instance;
    if (huart->gState != HAL_UART_STATE_BUSY_TX || huart->TxXferCount == 0u) {
        u->CR1 &= ~USART_CR1_TXEIE;
        return;
    }
    if (nine_bit_data(huart)) {
        u->DR = ((uint32_t)huart->pTxBuffPtr[0] | ((uint32_t)huart->pTxBuffPtr[1] << 8)) & 0x1FFu;
        huart->pTxBuffPtr += 2;
    } else {
        u->DR = (uint32_t)*huart->pTxBuffPtr++;
    }
    huart->TxXferCount = (uint16_t)(huart->TxXferCount - 1u);
    if (huart->TxXferCount == 0u) {
        /* Last byte handed over: wait for it to leave the shift register. */
        u->CR1 &= ~USART_CR1_TXEIE;
        u->CR1 |= USART_CR1_TCIE;
    }
}

void end_transmission(UART_HandleTypeDef *huart)
{
    huart->Instance->CR1 &= ~USART_CR1_TCIE;
    huart->gState = HAL_UART_STATE_READY;
    HAL_UART_TxCpltCallback(huart);
}

} // namespace

extern "C" {

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *huart) { (void)huart; }
__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart) { (void)huart; }
__attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) { (void)huart; }
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) { (void)huart; }

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart)
{
    if (huart == NULL || huart->Instance == NULL) return HAL_ERROR;
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;
    USART_TypeDef *u = huart->Instance;

    u->CR1 &= ~USART_CR1_UE;

    uint32_t cr2 = u->CR2;
    cr2 &= ~(USART_CR2_STOP | USART_CR2_LINEN | USART_CR2_CLKEN);
    cr2 |= huart->Init.StopBits & USART_CR2_STOP;
    u->CR2 = cr2;

    const uint32_t frame = USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;
    uint32_t cr1 = u->CR1;
    cr1 &= ~frame;
    cr1 |= (huart->Init.WordLength | huart->Init.Parity | huart->Init.Mode) & frame;
    u->CR1 = cr1;

    uint32_t cr3 = u->CR3;
    cr3 &= ~(USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
    cr3 |= huart->Init.HwFlowCtl & (USART_CR3_RTSE | USART_CR3_CTSE);
    u->CR3 = cr3;

    uint32_t fck = (u == USART1) ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
    uint32_t brr = usart_brr(fck, huart->Init.BaudRate);
    if (brr == 0u) {
        huart->ErrorCode = HAL_UART_ERROR_NONE;
        huart->gState = HAL_UART_STATE_ERROR;
        return HAL_ERROR;
    }
    u->BRR = brr;

    u->CR1 |= USART_CR1_UE;

    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size)
{
    if (huart == NULL) return HAL_ERROR;
    if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
    if (pData == NULL || Size == 0u) return HAL_ERROR;
    huart->pTxBuffPtr = (uint8_t *)pData;
    huart->TxXferSize = Size;
    huart->TxXferCount = Size;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    huart->Instance->CR1 |= USART_CR1_TXEIE;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size)
{
    if (huart == NULL) return HAL_ERROR;
    if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
    if (pData == NULL || Size == 0u) return HAL_ERROR;
    huart->pRxBuffPtr = pData;
    huart->RxXferSize = Size;
    huart->RxXferCount = Size;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->RxState = HAL_UART_STATE_BUSY_RX;
    USART_TypeDef *u = huart->Instance;
    u->CR1 |= USART_CR1_PEIE;
    u->CR3 |= USART_CR3_EIE;
    u->CR1 |= USART_CR1_RXNEIE;
    return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef *huart)
{
    if (huart == NULL || huart->Instance == NULL) return;
    USART_TypeDef *u = huart->Instance;
    const uint32_t sr = u->SR;
    const uint32_t cr1 = u->CR1;

    if ((sr & kSrErrors) != 0u) {
        const uint32_t cr3 = u->CR3;
        uint32_t code = 0u;
        if ((sr & USART_SR_PE) && (cr1 & USART_CR1_PEIE)) code |= HAL_UART_ERROR_PE;
        if ((sr & USART_SR_NE) && (cr3 & USART_CR3_EIE)) code |= HAL_UART_ERROR_NE;
        if ((sr & USART_SR_FE) && (cr3 & USART_CR3_EIE)) code |= HAL_UART_ERROR_FE;
        if ((sr & USART_SR_ORE) && ((cr1 & USART_CR1_RXNEIE) || (cr3 & USART_CR3_EIE))) code |= HAL_UART_ERROR_ORE;

        if (code != 0u) {
            /* The byte that came with the error (on an overrun: the one
             * received before it) is still taken; reading DR after SR also
             * clears the error flags. */
            if ((sr & USART_SR_RXNE) && (cr1 & USART_CR1_RXNEIE)) {
                receive_byte(huart);
            } else {
                uint32_t discard = u->DR;
                (void)discard;
            }
            huart->ErrorCode |= code;
            if (huart->ErrorCode & HAL_UART_ERROR_ORE) {
                end_reception(huart);
                HAL_UART_ErrorCallback(huart);
            } else {
                HAL_UART_ErrorCallback(huart);
                huart->ErrorCode = HAL_UART_ERROR_NONE;
            }
            return;
        }
        /* Errors whose interrupts are off stay flagged until a reception
         * is armed; the other sources are served as usual. */
    }

    /* RXNE, TC and TXE sit in SR at the bits of their enables in CR1: one
     * mask finds the sources that are due, and an interrupt with none of
     * them (the idle line) leaves at once. */
    const uint32_t due = sr & cr1 & kDataSources;
    if (due == 0u) return;
    if (due & USART_SR_RXNE) {
        receive_byte(huart);
    } else if (due & USART_SR_TXE) {
        transmit_byte(huart);
    } else {
        end_transmission(huart);
    }
}

HAL_StatusTypeDef HAL_UART_AbortTransmit(UART_HandleTypeDef *huart)
{
    if (huart == NULL || huart->Instance == NULL) return HAL_ERROR;
    huart->Instance->CR1 &= ~(USART_CR1_TXEIE | USART_CR1_TCIE);
    huart->TxXferCount = 0u;
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart)
{
    if (huart == NULL || huart->Instance == NULL) return HAL_ERROR;
    end_reception(huart);
    huart->RxXferCount = 0u;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Abort(UART_HandleTypeDef *huart)
{
    if (huart == NULL || huart->Instance == NULL) return HAL_ERROR;
    USART_TypeDef *u = huart->Instance;
    u->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE | USART_CR1_TXEIE | USART_CR1_TCIE);
    u->CR3 &= ~USART_CR3_EIE;
    huart->TxXferCount = 0u;
    huart->RxXferCount = 0u;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_OK;
}

} /* extern "C" */
