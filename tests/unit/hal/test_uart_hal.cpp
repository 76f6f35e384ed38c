// The serial-port operations of the peripheral layer, run on the simulated
// USARTs: line set-up, interrupt-driven transmission and reception, errors
// and aborts, as the Modbus transport relies on them.
#include "test_uart_board.h"

#include <cstring>

// Drives the interrupt-based serial calls of the HAL against two simulated USARTs and compares
// handle state, registers, line traffic and callback times. The fixture starts the clocks, routes
// the two interrupt vectors to the global handles and clears the shared callback log; a test then
// initialises a port, attaches an endpoint to its line, starts a transfer and advances simulated
// time. Bytes move while time runs, when the USART interrupt enters the HAL handler, which calls
// back into the log. Expectations therefore hold for a chosen instant, often half a character away
// from an event so that small interrupt delays do not matter.
extern "C" void SystemClock_Config(void);

using namespace uart_test;
using vn::sim::QueueEndpoint;

namespace uart_test {

// The HAL's callbacks are plain C functions with no user argument, so the log and both handles
// have to be globals that the fixture resets.
CallbackLog callbacks;
UART_HandleTypeDef huart_a;
UART_HandleTypeDef huart_b;

namespace {
// A vector takes no argument, so each port needs its own function that names the handle to serve.
void usart1_vector() { HAL_UART_IRQHandler(&huart_a); }
void usart2_vector() { HAL_UART_IRQHandler(&huart_b); }
} // namespace

UartBoard::UartBoard()
{
    start_tick(); // the clock set-up's time-outs count milliseconds
    SystemClock_Config();
    stop_tick();
    usart1 = &chip.serial(1);
    usart2 = &chip.serial(2);
    // The vectors go in before any test calls init, which enables the interrupt in the NVIC.
    board.host_core().set_vector(USART1_IRQn, usart1_vector);
    board.host_core().set_vector(USART2_IRQn, usart2_vector);
    // The globals outlive a single test; zeroed handles keep state, counts or buffer pointers of
    // the previous test from reaching this one.
    huart_a = UART_HandleTypeDef{};
    huart_b = UART_HandleTypeDef{};
    callbacks = CallbackLog{};
}

// Also drops the hooks a test installed, so no later callback runs code belonging to a finished
// test.
UartBoard::~UartBoard() { callbacks = CallbackLog{}; }

// Fills the whole Init block before handing it to the HAL and returns the HAL's verdict unchanged,
// so tests can use it for refused settings too. Any instance other than USART1 gets the interrupt
// of USART2.
HAL_StatusTypeDef UartBoard::init(UART_HandleTypeDef &h, USART_TypeDef *instance, std::uint32_t baud,
                                  std::uint32_t word, std::uint32_t parity, std::uint32_t stop)
{
    h.Instance = instance;
    h.Init.BaudRate = baud;
    h.Init.WordLength = word;
    h.Init.StopBits = stop;
    h.Init.Parity = parity;
    h.Init.Mode = UART_MODE_TX_RX;
    h.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    h.Init.OverSampling = UART_OVERSAMPLING_16;
    // The NVIC line is opened even when the set-up below fails; the USART's own enable bits still
    // decide whether a request is raised.
    NVIC_EnableIRQ(instance == USART1 ? USART1_IRQn : USART2_IRQn);
    return HAL_UART_Init(&h);
}

} // namespace uart_test

extern "C" {
void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart)
{
    // Time and error code are copied before the hook runs. A hook may start the next transfer, and
    // the handle's ErrorCode can be cleared after the callback, so the handle alone would not show
    // what was reported.
    callbacks.tx.push_back({huart, Board::current()->now(), huart->ErrorCode});
    // The hook is optional and runs inside the interrupt, which lets a test chain a new transfer
    // from a completed one.
    if (callbacks.on_tx) callbacks.on_tx(huart);
}
void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart)
{
    callbacks.rx.push_back({huart, Board::current()->now(), huart->ErrorCode});
    if (callbacks.on_rx) callbacks.on_rx(huart);
}
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart)
{
    callbacks.error.push_back({huart, Board::current()->now(), huart->ErrorCode});
    if (callbacks.on_error) callbacks.on_error(huart);
}
}

namespace {

// ---------------------------------------------------------------- set-up
struct LineCase {
    const char *name;
    // Also picks the bus clock: USART1 is fed with 72 MHz, USART2 with 36 MHz.
    bool port1;
    std::uint32_t baud, word, parity, stop;
    // Expected divider in sixteenths, which equals bus clock / baud rounded to nearest: 72 MHz /
    // 9600 = 7500 = 0x1D4C.
    std::uint32_t brr;
    std::uint32_t cr1_frame; // M, PCE, PS
    // Already shifted to the STOP field's place, as it is compared with the masked register.
    std::uint32_t cr2_stop;
};

class UartInit : public UartBoard, public ::testing::WithParamInterface<LineCase> {};

TEST_P(UartInit, AppliesLineSettingsAndBaudFromTheBusClock)
{
    const LineCase &c = GetParam();
    UART_HandleTypeDef &h = c.port1 ? huart_a : huart_b;
    USART_TypeDef *u = c.port1 ? USART1 : USART2;
    vn::sim::UsartModel *model = c.port1 ? usart1 : usart2;

    ASSERT_EQ(init(h, u, c.baud, c.word, c.parity, c.stop), HAL_OK);

    // Rounding costs some accuracy: 36 MHz / 115200 = 312.5 becomes 313, which gives about 115016
    // baud, 0.16 % slow and still inside the tolerance below.
    EXPECT_EQ(u->BRR, c.brr);
    const std::uint32_t frame = USART_CR1_M | USART_CR1_PCE | USART_CR1_PS;
    // Masking the frame bits together with the enables also catches a bit that is set but should
    // be clear, such as PS left on without parity.
    EXPECT_EQ(u->CR1 & (frame | USART_CR1_UE | USART_CR1_TE | USART_CR1_RE),
              c.cr1_frame | USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
    EXPECT_EQ(u->CR2 & USART_CR2_STOP, c.cr2_stop);
    EXPECT_EQ(h.gState, HAL_UART_STATE_READY);
    EXPECT_EQ(h.RxState, HAL_UART_STATE_READY);
    EXPECT_EQ(h.ErrorCode, HAL_UART_ERROR_NONE);
    // The line runs within 0.2 % of the asked rate.
    EXPECT_NEAR(double(model->baud()), double(c.baud), c.baud * 0.002);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UartInit,
    ::testing::Values(
        // USARTDIV 39.0625 at 72 MHz: mantissa 39, fraction 1
        LineCase{"usart1_115200_8n1", true, 115200, UART_WORDLENGTH_8B, UART_PARITY_NONE, UART_STOPBITS_1, 0x271, 0, 0},
        // 19.53125 at 36 MHz: the fraction 8.5 rounds up to 9
        LineCase{"usart2_115200_8n1", false, 115200, UART_WORDLENGTH_8B, UART_PARITY_NONE, UART_STOPBITS_1, 0x139, 0, 0},
        // 468.75 at 72 MHz
        LineCase{"usart1_9600_9e2", true, 9600, UART_WORDLENGTH_9B, UART_PARITY_EVEN, UART_STOPBITS_2, 0x1D4C,
                 USART_CR1_M | USART_CR1_PCE, 2u << USART_CR2_STOP_Pos},
        // 117.1875 at 36 MHz, odd parity
        LineCase{"usart2_19200_9o1", false, 19200, UART_WORDLENGTH_9B, UART_PARITY_ODD, UART_STOPBITS_1, 0x753,
                 USART_CR1_M | USART_CR1_PCE | USART_CR1_PS, 0},
        // 1.0 at 36 MHz: the fastest rate, 2.25 Mbaud
        LineCase{"usart2_2250000", false, 2'250'000, UART_WORDLENGTH_8B, UART_PARITY_NONE, UART_STOPBITS_1, 0x10, 0, 0}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

TEST_F(UartBoard, InitRefusesWhatCannotBeSet)
{
    EXPECT_EQ(HAL_UART_Init(nullptr), HAL_ERROR);
    UART_HandleTypeDef none{};
    EXPECT_EQ(HAL_UART_Init(&none), HAL_ERROR); // no register block
    // A rate of zero has no divider, so it must be turned down before any division.
    EXPECT_EQ(init(huart_a, USART1, 0), HAL_ERROR);
    // 36 MHz / 4 Mbaud gives a BRR of 9, below the 16 that stands for a USARTDIV of 1.0.
    EXPECT_EQ(init(huart_b, USART2, 4'000'000), HAL_ERROR); // faster than APB1 / 16
    // A refused set-up must not leave the peripheral switched on.
    EXPECT_FALSE(usart1->enabled());
    EXPECT_FALSE(usart2->enabled());
}

// ---------------------------------------------------------------- transmission
TEST_F(UartBoard, TransmissionSendsBackToBackAndCompletesAfterTheLastStopBit)
{
    ASSERT_EQ(init(huart_a, USART1), HAL_OK);
    QueueEndpoint line(*usart1);
    const std::uint8_t frame[] = {0x03, 0x04, 0x00, 0x00, 0x00, 0x01, 0x31, 0xE8};
    const std::size_t n = sizeof frame;

    Time t0 = board.now();
    ASSERT_EQ(HAL_UART_Transmit_IT(&huart_a, frame, n), HAL_OK);
    EXPECT_EQ(huart_a.gState, HAL_UART_STATE_BUSY_TX);

    // Halfway through the last character every byte has been handed over,
    // but the transfer is not over until that character has left the line.
    run_until(t0 + (n - 1) * kChar115k + kChar115k / 2);
    // The count falls when a byte is written to the data register, not when it leaves the line.
    // The eighth byte is written while the seventh is still being shifted out, so at 7.5
    // characters the count is 0 with seven characters sent.
    EXPECT_EQ(huart_a.TxXferCount, 0u);
    EXPECT_EQ(huart_a.gState, HAL_UART_STATE_BUSY_TX);
    EXPECT_EQ(line.transmitted().size(), n - 1);
    EXPECT_TRUE(callbacks.tx.empty());

    run_until(t0 + (n + 2) * kChar115k);
    ASSERT_EQ(line.transmitted_bytes(), std::vector<std::uint8_t>(frame, frame + n));
    const auto &sent = line.transmitted();
    // The first character starts within a few microseconds (interrupt entry),
    // the rest follow without a gap.
    EXPECT_GE(sent[0].when, t0 + kChar115k);
    EXPECT_LT(sent[0].when, t0 + kChar115k + 5 * kUs);
    for (std::size_t i = 1; i < n; ++i) EXPECT_EQ(sent[i].when - sent[i - 1].when, kChar115k) << "byte " << i;

    ASSERT_EQ(callbacks.tx.size(), 1u);
    // Completion hangs on the transmission-complete flag, so the callback cannot come before the
    // last stop bit; the 5 us allow for interrupt entry.
    EXPECT_GE(callbacks.tx[0].when, sent[n - 1].when);
    EXPECT_LT(callbacks.tx[0].when, sent[n - 1].when + 5 * kUs);
    EXPECT_EQ(huart_a.gState, HAL_UART_STATE_READY);
    // TXE and TC stay set on an idle transmitter, so an enable left on would request the interrupt
    // again without end.
    EXPECT_EQ(USART1->CR1 & (USART_CR1_TXEIE | USART_CR1_TCIE), 0u);
    EXPECT_FALSE(board.nvic().irq_level(USART1_IRQn));
    EXPECT_EQ(usart1->bytes_sent(), n);

    // A second transfer is accepted once the first is over.
    line.clear();
    ASSERT_EQ(HAL_UART_Transmit_IT(&huart_a, frame, 2), HAL_OK);
    run_for(3 * kChar115k);
    EXPECT_EQ(line.transmitted_bytes(), std::vector<std::uint8_t>(frame, frame + 2));
    EXPECT_EQ(callbacks.tx.size(), 2u);
}

// ---------------------------------------------------------------- refusals
struct Refusal {
    const char *name;
    bool transmit;     // which operation is asked
    bool busy;         // with a transfer of the same direction running
    bool null_buffer;
    std::uint16_t size;
    HAL_StatusTypeDef expected;
};

class UartRefusal : public UartBoard, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UartRefusal, StartIsRefusedAndTheRunningTransferUntouched)
{
    const Refusal &c = GetParam();
    ASSERT_EQ(init(huart_a, USART1), HAL_OK);
    QueueEndpoint line(*usart1);
    // The two buffers differ in content, 0xA5 against zeros, so the line shows which one was
    // really sent.
    static std::uint8_t running[16], other[16];
    std::memset(running, 0xA5, sizeof running);
    if (c.busy) {
        HAL_StatusTypeDef started =
            c.transmit ? HAL_UART_Transmit_IT(&huart_a, running, 4) : HAL_UART_Receive_IT(&huart_a, running, 4);
        ASSERT_EQ(started, HAL_OK);
        // Half a character puts the refused call in the middle of the running transfer.
        run_for(kChar115k / 2);
    }
    // A copy of the handle from just before the call. A start that stored its pointer or size
    // before noticing the refusal would show up as a difference below.
    const UART_HandleTypeDef before = huart_a;

    std::uint8_t *buf = c.null_buffer ? nullptr : other;
    HAL_StatusTypeDef r = c.transmit ? HAL_UART_Transmit_IT(&huart_a, buf, c.size) : HAL_UART_Receive_IT(&huart_a, buf, c.size);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(huart_a.gState, before.gState);
    EXPECT_EQ(huart_a.RxState, before.RxState);
    EXPECT_EQ(huart_a.pTxBuffPtr, before.pTxBuffPtr);
    EXPECT_EQ(huart_a.pRxBuffPtr, before.pRxBuffPtr);
    EXPECT_EQ(huart_a.TxXferCount, before.TxXferCount);
    EXPECT_EQ(huart_a.RxXferCount, before.RxXferCount);

    if (c.busy && c.transmit) {
        run_for(6 * kChar115k);
        EXPECT_EQ(line.transmitted_bytes(), std::vector<std::uint8_t>(4, 0xA5)); // the first transfer, whole
    }
    if (c.busy && !c.transmit) {
        // Four bytes complete the running reception. Had the refused call for eight taken over,
        // the bytes would lie in the other buffer and no callback would have come.
        line.send({1, 2, 3, 4});
        run_for(6 * kChar115k);
        EXPECT_EQ(std::vector<std::uint8_t>(running, running + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
        EXPECT_EQ(callbacks.rx.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, UartRefusal,
    ::testing::Values(Refusal{"receive_while_receiving", false, true, false, 8, HAL_BUSY},
                      Refusal{"transmit_while_transmitting", true, true, false, 8, HAL_BUSY},
                      Refusal{"receive_into_nothing", false, false, true, 8, HAL_ERROR},
                      Refusal{"receive_zero_bytes", false, false, false, 0, HAL_ERROR},
                      Refusal{"transmit_nothing", true, false, true, 8, HAL_ERROR},
                      Refusal{"transmit_zero_bytes", true, false, false, 0, HAL_ERROR}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- reception
TEST_F(UartBoard, ReceptionCountsDownAtTheLineRateAndCompletes)
{
    ASSERT_EQ(init(huart_a, USART1), HAL_OK);
    QueueEndpoint line(*usart1);
    std::uint8_t buf[5] = {};
    ASSERT_EQ(HAL_UART_Receive_IT(&huart_a, buf, 5), HAL_OK);
    EXPECT_EQ(huart_a.RxState, HAL_UART_STATE_BUSY_RX);
    EXPECT_EQ(huart_a.RxXferSize, 5u);

    // Three bytes offered at once come in one character time apart.
    Time t0 = board.now() + 100 * kUs;
    line.send({0x11, 0x22, 0x33}, t0);
    run_until(t0 + kChar115k * 5 / 2);
    // Characters end at t0 + 1, 2 and 3 character times, so at 2.5 two are in and 5 - 2 = 3
    // remain; at 3.5 it is 2.
    EXPECT_EQ(huart_a.RxXferCount, 3u);
    run_until(t0 + kChar115k * 7 / 2);
    EXPECT_EQ(huart_a.RxXferCount, 2u);
    EXPECT_EQ(huart_a.RxState, HAL_UART_STATE_BUSY_RX);
    EXPECT_TRUE(callbacks.rx.empty());

    line.send({0x44, 0x55});
    run_for(3 * kChar115k);
    EXPECT_EQ(huart_a.RxXferCount, 0u);
    EXPECT_EQ(huart_a.RxState, HAL_UART_STATE_READY);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 5), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55}));
    ASSERT_EQ(callbacks.rx.size(), 1u);
    EXPECT_EQ(callbacks.rx[0].huart, &huart_a);
    // With the enables dropped, a byte that arrives later raises no interrupt and cannot be
    // written past the end of the buffer.
    EXPECT_EQ(USART1->CR1 & (USART_CR1_RXNEIE | USART_CR1_PEIE), 0u);
    EXPECT_EQ(USART1->CR3 & USART_CR3_EIE, 0u);

    // A byte with no reception armed stays in the data register and is
    // taken by the next reception.
    line.send({0x66});
    run_for(2 * kChar115k);
    EXPECT_FALSE(board.nvic().irq_level(USART1_IRQn));
    ASSERT_EQ(HAL_UART_Receive_IT(&huart_a, buf, 1), HAL_OK);
    // A microsecond is enough: the byte is already waiting, so arming the interrupt makes it fire
    // at once.
    run_for(kUs);
    EXPECT_EQ(buf[0], 0x66);
    EXPECT_EQ(callbacks.rx.size(), 2u);
}

TEST_F(UartBoard, OverrunEndsReceptionWithErrorCodeAndClearsTheFlag)
{
    ASSERT_EQ(init(huart_a, USART1), HAL_OK);
    QueueEndpoint line(*usart1);
    std::uint8_t buf[8] = {};
    ASSERT_EQ(HAL_UART_Receive_IT(&huart_a, buf, 8), HAL_OK);

    // The handler cannot run while three characters come in.
    __disable_irq();
    line.send({0xA1, 0xA2, 0xA3});
    run_for(4 * kChar115k);
    EXPECT_TRUE(USART1->SR & USART_SR_ORE);
    // 0xA1 fills the data register; 0xA2 and 0xA3 each find it still full and count as one overrun
    // apiece.
    EXPECT_EQ(usart1->overruns(), 2u);
    // The held-back interrupt is taken here, so the checks that follow need no further simulated
    // time.
    __enable_irq();

    ASSERT_EQ(callbacks.error.size(), 1u);
    EXPECT_EQ(callbacks.error[0].error_code, HAL_UART_ERROR_ORE);
    EXPECT_EQ(huart_a.ErrorCode, HAL_UART_ERROR_ORE); // left for the caller to see
    EXPECT_EQ(huart_a.RxState, HAL_UART_STATE_READY);
    EXPECT_EQ(buf[0], 0xA1); // the byte that waited in the data register
    // One byte was stored before reception ended: 8 - 1 = 7.
    EXPECT_EQ(huart_a.RxXferCount, 7u);
    EXPECT_TRUE(callbacks.rx.empty());
    EXPECT_EQ(USART1->SR & (USART_SR_ORE | USART_SR_RXNE), 0u);
    EXPECT_EQ(USART1->CR1 & USART_CR1_RXNEIE, 0u);
    EXPECT_FALSE(board.nvic().irq_level(USART1_IRQn));

    // Re-armed, reception works again from a clean state.
    ASSERT_EQ(HAL_UART_Receive_IT(&huart_a, buf, 2), HAL_OK);
    EXPECT_EQ(huart_a.ErrorCode, HAL_UART_ERROR_NONE);
    line.send({0xB1, 0xB2});
    run_for(3 * kChar115k);
    EXPECT_EQ(buf[0], 0xB1);
    EXPECT_EQ(buf[1], 0xB2);
    EXPECT_EQ(callbacks.rx.size(), 1u);
    EXPECT_EQ(callbacks.error.size(), 1u);
}

TEST_F(UartBoard, FramingErrorIsReportedAndReceptionGoesOn)
{
    ASSERT_EQ(init(huart_a, USART1), HAL_OK);
    QueueEndpoint line(*usart1);
    std::uint8_t buf[3] = {};
    ASSERT_EQ(HAL_UART_Receive_IT(&huart_a, buf, 3), HAL_OK);

    // The character carries a framing error but still has a value, which the handler stores.
    usart1->receive_faulty(0x5A, USART_SR_FE);
    line.send({0x01, 0x02});
    run_for(4 * kChar115k);

    ASSERT_EQ(callbacks.error.size(), 1u);
    EXPECT_EQ(callbacks.error[0].error_code, HAL_UART_ERROR_FE);
    // Unlike an overrun, this error does not end the transfer, and the handle's code is cleared
    // after the callback; the logged copy above is the lasting evidence.
    EXPECT_EQ(huart_a.ErrorCode, HAL_UART_ERROR_NONE);
    ASSERT_EQ(callbacks.rx.size(), 1u);
    // The faulty byte takes one of the three places, so two good ones complete the reception.
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 3), (std::vector<std::uint8_t>{0x5A, 0x01, 0x02}));
    EXPECT_EQ(USART1->SR & USART_SR_FE, 0u);
}

// ---------------------------------------------------------------- aborts
struct AbortCase {
    const char *name;
    // The three abort calls share this signature, so one test body covers them and the two flags
    // say what to expect.
    HAL_StatusTypeDef (*op)(UART_HandleTypeDef *);
    bool stops_tx, stops_rx;
};

class UartAbort : public UartBoard, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(UartAbort, StopsItsDirectionsAndLeavesTheOther)
{
    const AbortCase &c = GetParam();
    ASSERT_EQ(init(huart_a, USART1), HAL_OK);
    QueueEndpoint line(*usart1);
    static const std::uint8_t out[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::uint8_t in[4] = {};
    ASSERT_EQ(HAL_UART_Receive_IT(&huart_a, in, 4), HAL_OK);
    ASSERT_EQ(HAL_UART_Transmit_IT(&huart_a, out, sizeof out), HAL_OK);
    line.send({0xC1});
    // At 1.5 characters 0xC1 has been received and the second output character is on the wire, so
    // both directions are stopped in mid-transfer.
    run_for(kChar115k * 3 / 2);
    huart_a.ErrorCode = HAL_UART_ERROR_NE; // as if an error had been left behind

    EXPECT_EQ(c.op(&huart_a), HAL_OK);
    const std::uint32_t cr1 = USART1->CR1;
    if (c.stops_tx) {
        EXPECT_EQ(huart_a.gState, HAL_UART_STATE_READY);
        EXPECT_EQ(huart_a.TxXferCount, 0u);
        EXPECT_EQ(cr1 & (USART_CR1_TXEIE | USART_CR1_TCIE), 0u);
    } else {
        EXPECT_EQ(huart_a.gState, HAL_UART_STATE_BUSY_TX);
    }
    if (c.stops_rx) {
        EXPECT_EQ(huart_a.RxState, HAL_UART_STATE_READY);
        EXPECT_EQ(huart_a.RxXferCount, 0u);
        EXPECT_EQ(cr1 & (USART_CR1_RXNEIE | USART_CR1_PEIE), 0u);
        EXPECT_EQ(USART1->CR3 & USART_CR3_EIE, 0u);
    } else {
        EXPECT_EQ(huart_a.RxState, HAL_UART_STATE_BUSY_RX);
    }
    // The left-behind error code is checked just for the abort of both directions; the one-way
    // aborts make no statement about it.
    if (c.stops_tx && c.stops_rx) {
        EXPECT_EQ(huart_a.ErrorCode, HAL_UART_ERROR_NONE);
    }

    // Three more bytes fill the four-byte buffer if reception survived; if it was aborted, they
    // must leave the buffer alone.
    line.send({0xC2, 0xC3, 0xC4});
    // Twelve characters outlast the ten-byte transmission, so a surviving transfer has time to
    // finish.
    run_for(12 * kChar115k);
    // What had already reached the USART still leaves the line (at most the
    // character on the wire and the one waiting behind it); nothing after it.
    if (c.stops_tx) {
        // One character was already out, one was on the wire and one may have been waiting: at
        // most three.
        EXPECT_LE(line.transmitted().size(), 3u);
        EXPECT_TRUE(callbacks.tx.empty());
    } else {
        EXPECT_EQ(line.transmitted().size(), 10u);
        EXPECT_EQ(callbacks.tx.size(), 1u);
    }
    if (c.stops_rx) {
        EXPECT_TRUE(callbacks.rx.empty());
        // 0xC1 came in before the abort and may stay in in[0]; in[1] still being zero shows that
        // 0xC2 was not stored.
        EXPECT_EQ(in[1], 0u);
    } else {
        EXPECT_EQ(callbacks.rx.size(), 1u);
        EXPECT_EQ(std::vector<std::uint8_t>(in, in + 4), (std::vector<std::uint8_t>{0xC1, 0xC2, 0xC3, 0xC4}));
    }
}

INSTANTIATE_TEST_SUITE_P(Aborts, UartAbort,
                         ::testing::Values(AbortCase{"both", HAL_UART_Abort, true, true},
                                           AbortCase{"transmit", HAL_UART_AbortTransmit, true, false},
                                           AbortCase{"receive", HAL_UART_AbortReceive, false, true}),
                         [](const ::testing::TestParamInfo<AbortCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- both ports
TEST_F(UartBoard, PortsRunIndependentlyOnTheirOwnBusClocks)
{
    ASSERT_EQ(init(huart_a, USART1), HAL_OK);
    ASSERT_EQ(init(huart_b, USART2), HAL_OK);
    QueueEndpoint line1(*usart1), line2(*usart2);
    static const std::uint8_t a[] = {'a', 'b', 'c'}, b[] = {'x', 'y', 'z'};
    ASSERT_EQ(HAL_UART_Transmit_IT(&huart_a, a, 3), HAL_OK);
    ASSERT_EQ(HAL_UART_Transmit_IT(&huart_b, b, 3), HAL_OK);
    run_for(5 * kChar115k);
    EXPECT_EQ(line1.transmitted_bytes(), std::vector<std::uint8_t>(a, a + 3));
    EXPECT_EQ(line2.transmitted_bytes(), std::vector<std::uint8_t>(b, b + 3));
    // USART2: BRR 313 at 36 MHz, 10 bits of 313 APB1 cycles each.
    ASSERT_EQ(line2.transmitted().size(), 3u);
    // The spacing is 3130 cycles at 36 MHz, about 86.94 us, against 6250 cycles at 72 MHz, about
    // 86.81 us, on USART1. A port timed from the wrong bus clock would miss it.
    EXPECT_EQ(line2.transmitted()[2].when - line2.transmitted()[1].when, 10 * 313 * vn::sim::period_of(36'000'000));
    ASSERT_EQ(callbacks.tx.size(), 2u);
    // Two entries with different handles mean one completion per port; their order is left open.
    EXPECT_NE(callbacks.tx[0].huart, callbacks.tx[1].huart);
}

} // namespace
