// Serial transport on the simulated board: frames closed by the idle line,
// frames in pieces, the watchdog, overruns, refused frames, transmission
// completion, the port's bookkeeping, and master exchanges.
#include "mb_test_support.h"

using namespace mbtest;
using vn::sim::kMs;
using vn::sim::kUs;

namespace {

const Bytes kReadInput0 = with_crc({0x03, 0x04, 0x00, 0x00, 0x00, 0x01});

// Reads RS_MSG_SIZE_MAX bytes, so the buffer passed in must be at least that long.
bool buffer_is_zero(const uint8_t *buf)
{
    for (int i = 0; i < RS_MSG_SIZE_MAX; ++i)
        if (buf[i]) return false;
    return true;
}

// Unlike a ready-made slave fixture, this one does not start the port: each test binds or starts
// it in the way it needs. The seeded 0x0123 appears as 01 23 in the reply to kReadInput0.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_stack();
        MB_DATA.InRegs.sens_Temp[0] = 0x0123;
    }
    Bytes reply_to_read_input0() const { return with_crc({0x03, 0x04, 0x02, 0x01, 0x23}); }
    SimBoard sim;
};

// A null handle or UART is refused and leaves the handle unbound. A null buffer is allowed and
// selects the shared RS_Buffer.
TEST_F(Transport, BindingAndArming)
{
    RS_HandleTypeDef h{};
    uint8_t own[RS_MSG_SIZE_MAX];
    EXPECT_EQ(RS_Init(nullptr, sim.huart(), sim.htim(), nullptr), RS_ERR);
    EXPECT_EQ(RS_Init(&h, nullptr, sim.htim(), nullptr), RS_ERR);
    EXPECT_EQ(h.pBufferPtr, nullptr);
    ASSERT_EQ(RS_Init(&h, sim.huart(), sim.htim(), nullptr), RS_OK);
    EXPECT_EQ(h.pBufferPtr, RS_Buffer);
    ASSERT_EQ(RS_Init(&h, sim.huart(), sim.htim(), own), RS_OK);
    EXPECT_EQ(h.pBufferPtr, own);
    EXPECT_EQ(h.huart, sim.huart());
    EXPECT_EQ(h.htim, sim.htim());

    h.sRS_Mode = RS_SLAVE_ALWAYS_WAIT;
    RS_MsgTypeDef msg{};
    ASSERT_EQ(RS_Receive_IT(&h, &msg), RS_OK);
    EXPECT_EQ(h.pMessagePtr, &msg);
    EXPECT_EQ(h.f.RX_Busy, 1u);
    EXPECT_EQ(h.f.RS_Busy, 1u);
    EXPECT_TRUE(USART1->CR1 & USART_CR1_IDLEIE);
    // A marker value: if the refused second call stored its RS_BUSY in the handle, the marker
    // would be gone.
    h.RS_STATUS = RS_TIMEOUT;
    EXPECT_EQ(RS_Receive_IT(&h, &msg), RS_BUSY);
    EXPECT_EQ(h.RS_STATUS, RS_TIMEOUT) << "a busy refusal stores nothing";
}

TEST_F(Transport, ReservedModeArmsNothing)
{
    RS_HandleTypeDef h{};
    RS_MsgTypeDef msg{};
    ASSERT_EQ(RS_Init(&h, sim.huart(), sim.htim(), nullptr), RS_OK);
    h.sRS_Mode = RS_RESERVED;
    // Set beforehand to show that the start releases the port instead of leaving it busy with
    // nothing armed.
    h.f.RS_Busy = 1;
    EXPECT_EQ(RS_Handle_Receive_Start(&h, &msg), RS_OK);
    EXPECT_EQ(h.f.RS_Busy, 0u);
    EXPECT_EQ(h.f.RX_Busy, 0u);
    // With mode 9 both starts return 0, which is compared as a plain number rather than as an
    // enumerator.
    h.sRS_Mode = static_cast<RS_ModeTypeDef>(9);
    EXPECT_EQ(static_cast<int>(RS_Handle_Receive_Start(&h, &msg)), 0);
    EXPECT_EQ(static_cast<int>(RS_Handle_Transmit_Start(&h, &msg)), 0);
}

TEST_F(Transport, AbortModes)
{
    RS_HandleTypeDef h{};
    ASSERT_EQ(RS_Init(&h, sim.huart(), sim.htim(), nullptr), RS_OK);
    // Raises the flags and marks both ends of the shared buffer before each abort, so what an
    // abort leaves alone is as visible as what it clears. The sums below count flags: four for
    // reception, two for transmission.
    auto all_set = [&] {
        h.f.RS_Busy = h.f.RX_Ongoing = h.f.RX_Continue = h.f.RX_Busy = h.f.RX_Done = h.f.TX_Busy = h.f.TX_Done = 1;
        RS_Buffer[0] = RS_Buffer[RS_MSG_SIZE_MAX - 1] = 0x5A;
    };
    all_set();
    EXPECT_EQ(RS_Abort(&h, ABORT_RX), RS_ABORTED);
    EXPECT_EQ(h.f.RX_Ongoing + h.f.RX_Continue + h.f.RX_Busy + h.f.RX_Done, 0u);
    EXPECT_EQ(h.f.TX_Busy + h.f.TX_Done, 2u);
    EXPECT_EQ(RS_Buffer[0], 0x5A);
    all_set();
    EXPECT_EQ(RS_Abort(&h, ABORT_TX), RS_ABORTED);
    EXPECT_EQ(h.f.RX_Ongoing + h.f.RX_Continue + h.f.RX_Busy + h.f.RX_Done, 4u);
    EXPECT_EQ(h.f.TX_Busy + h.f.TX_Done, 0u);
    all_set();
    EXPECT_EQ(RS_Abort(&h, ABORT_RX_TX), RS_ABORTED);
    EXPECT_EQ(h.f.RX_Busy + h.f.TX_Busy, 0u);
    // Aborting both directions still keeps the buffer. ABORT_RS below clears the same flags and
    // also wipes the buffer.
    EXPECT_EQ(RS_Buffer[RS_MSG_SIZE_MAX - 1], 0x5A);
    all_set();
    EXPECT_EQ(RS_Abort(&h, ABORT_RS), RS_ABORTED);
    EXPECT_EQ(h.f.RX_Ongoing + h.f.RX_Continue + h.f.RX_Busy + h.f.RX_Done + h.f.TX_Busy + h.f.TX_Done, 0u);
    EXPECT_EQ(h.f.RS_Busy, 1u) << "no abort changes RS_Busy";
    EXPECT_TRUE(buffer_is_zero(RS_Buffer));
    EXPECT_EQ(h.RS_STATUS, RS_ABORTED);
}

TEST_F(Transport, ReplyThenNextRequest)
{
    sim.start_slave(&hmodbus1);
    EXPECT_EQ(sim.exchange(kReadInput0), reply_to_read_input0());
    EXPECT_EQ(hmodbus1.f.TX_Done, 1u);
    EXPECT_EQ(hmodbus1.f.TX_Busy, 0u);
    EXPECT_EQ(hmodbus1.f.RX_Busy, 1u) << "re-armed after the last reply byte";
    EXPECT_EQ(hmodbus1.f.blink, 1u);
    EXPECT_FALSE(TIM2->CR1 & TIM_CR1_CEN) << "the watchdog stops with a decoded frame";
    // A new value makes the second reply differ, so a repeat of the first one could not pass.
    MB_DATA.InRegs.sens_Temp[0] = 0x0456;
    EXPECT_EQ(sim.exchange(kReadInput0), with_crc({0x03, 0x04, 0x02, 0x04, 0x56}));
}

TEST_F(Transport, LastPacketTickFollowsDecodedFrames)
{
    sim.start_slave(&hmodbus1);
    // The HAL tick is set by hand and stays put while the board runs, which makes the exact
    // comparisons possible. It is a global, so the test puts it back to 0 at the end.
    uwTick = 1234;
    sim.exchange(kReadInput0);
    EXPECT_EQ(hmodbus1.lastPacketTick, 1234u);
    uwTick = 5678;
    sim.exchange(with_crc({0x09, 0x04, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(hmodbus1.lastPacketTick, 5678u) << "decoded, though for another slave";
    uwTick = 9999;
    sim.exchange({0x03, 0x04, 0x00});
    EXPECT_EQ(hmodbus1.lastPacketTick, 5678u) << "an incomplete frame does not count";
    uwTick = 0;
}

// Pieces separated by idle gaps within the watchdog period make one frame.
TEST_F(Transport, FrameInPieces)
{
    // The eight bytes arrive as 3 + 2 + 3 with 100 ms gaps. Each gap ends a piece on the idle
    // line, but the parser finds the frame short, keeps the bytes and sets RX_Continue, so
    // RS_Message_Size grows from 3 to 5.
    sim.start_slave(&hmodbus1);
    sim.line().send(Bytes(kReadInput0.begin(), kReadInput0.begin() + 3));
    sim.run_for(100 * kMs);
    EXPECT_EQ(hmodbus1.f.RX_Continue, 1u);
    EXPECT_EQ(hmodbus1.RS_Message_Size, 3);
    EXPECT_TRUE(sim.line().transmitted().empty());
    sim.line().send(Bytes(kReadInput0.begin() + 3, kReadInput0.begin() + 5));
    sim.run_for(100 * kMs);
    EXPECT_EQ(hmodbus1.RS_Message_Size, 5);
    EXPECT_EQ(sim.exchange(Bytes(kReadInput0.begin() + 5, kReadInput0.end())), reply_to_read_input0());
    EXPECT_EQ(MB_DIAG.Counters.BusMessage, 1) << "decoded once";
}

// A frame that stops is thrown away after 5000 counts (500 ms) without a byte.
TEST_F(Transport, WatchdogDropsAStalledFrame)
{
    sim.start_slave(&hmodbus1);
    sim.line().send({0x03, 0x04, 0x00});
    // The period runs from the last of the three bytes, so at 495 ms the piece must still be
    // there. The further 10 ms carry the test past the expiry.
    sim.run_for(495 * kMs);
    EXPECT_EQ(hmodbus1.RS_Message_Size, 3);
    EXPECT_EQ(RS_Buffer[0], 0x03);
    sim.run_for(10 * kMs);
    EXPECT_TRUE(buffer_is_zero(RS_Buffer));
    EXPECT_EQ(hmodbus1.RS_Message_Size, 0);
    EXPECT_EQ(hmodbus1.f.RX_Busy, 1u);
    EXPECT_EQ(hmodbus1.f.RX_Continue, 0u);
    EXPECT_EQ(hmodbus1.RS_STATUS, RS_OK) << "the status of the re-arming";
    EXPECT_EQ(sim.exchange(kReadInput0), reply_to_read_input0());
}

// Each byte restarts the silence measurement: bytes 400 ms apart are one frame.
TEST_F(Transport, EveryByteRestartsTheWatchdog)
{
    sim.start_slave(&hmodbus1);
    // Seven of the eight bytes are sent here, spread over 2.8 s, more than five watchdog periods.
    // The last one goes through exchange, which collects the reply.
    for (size_t i = 0; i + 1 < kReadInput0.size(); ++i) {
        sim.line().send({kReadInput0[i]});
        sim.run_for(400 * kMs);
    }
    EXPECT_EQ(sim.exchange({kReadInput0.back()}), reply_to_read_input0());
}

// The silence is measured from the last byte, not from the first: a frame
// longer than the watchdog period survives while its bytes keep coming.
TEST_F(Transport, LongFrameOutlastsAShortPeriod)
{
    // Started step by step because the short period has to be configured between initialisation
    // and start. The timer counts in steps of 0.1 ms, so 10 counts make 1 ms.
    sim.route(0, &hmodbus1);
    ASSERT_EQ(MODBUS_FirstInit(&hmodbus1, sim.huart(), sim.htim()), HAL_OK);
    ASSERT_EQ(MODBUS_Config(&hmodbus1, 3, 10, 0), HAL_OK); // 1 ms
    ASSERT_EQ(MODBUS_SlaveStart(&hmodbus1, nullptr), HAL_OK);
    // Twenty registers (0x14) in 40 data bytes (0x28), 49 bytes with the CRC. They hold 1 to 20,
    // so set_Temp[19] must end up as 20.
    Bytes write = {0x03, 0x10, 0x00, 0x00, 0x00, 0x14, 0x28};
    for (int i = 0; i < 20; ++i) {
        write.push_back(0x00);
        write.push_back(static_cast<uint8_t>(i + 1));
    }
    write = with_crc(write);
    // Checks the premise of the test: the frame spends more than three watchdog periods on the
    // line.
    ASSERT_GT(write.size() * sim.char_time(), 3 * kMs);
    EXPECT_EQ(sim.exchange(write), with_crc({0x03, 0x10, 0x00, 0x00, 0x00, 0x14}));
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[19], 20);
}

TEST_F(Transport, OverrunRestartsReception)
{
    sim.start_slave(&hmodbus1);
    sim.board().host_core().set_primask(true); // the port's interrupt held off: characters pile up
    sim.line().send(kReadInput0);
    // Three characters arrive while nobody reads the data register, so a later one overruns an
    // unread one.
    sim.run_for(3 * sim.char_time());
    sim.board().host_core().set_primask(false);
    sim.run_for(2 * kMs);
    EXPECT_EQ(MB_DIAG.Counters.BusCharacterOverrun, 1);
    EXPECT_EQ(MB_DIAG.DiagnosticRegister & 1u, 1u);
    EXPECT_EQ(hmodbus1.f.RX_Busy, 1u);
    // Long enough for the watchdog to throw away the rest of the damaged frame, which would
    // otherwise sit in front of the next request.
    sim.run_for(600 * kMs);
    EXPECT_TRUE(sim.line().transmitted().empty()) << "the damaged frame is not answered";
    EXPECT_EQ(sim.exchange(kReadInput0), reply_to_read_input0());
}

// A refused frame restarts reception at the beginning of the buffer with the
// watchdog still running; its expiry clears the idle reception again.
TEST_F(Transport, RefusedFrameThenWatchdog)
{
    sim.start_slave(&hmodbus1);
    // Nine bytes where function 4 takes eight, so the parser refuses the frame instead of waiting
    // for more.
    Bytes too_long = kReadInput0;
    too_long.push_back(0x00);
    EXPECT_TRUE(sim.exchange(too_long).empty());
    EXPECT_EQ(MB_DIAG.Counters.BusCommunicationErr, 1);
    EXPECT_EQ(hmodbus1.RS_Message_Size, 0);
    EXPECT_EQ(hmodbus1.f.RX_Busy, 1u);
    EXPECT_TRUE(TIM2->CR1 & TIM_CR1_CEN) << "the watchdog still runs";
    // The watchdog now expires with no frame in progress. The port must come out of that armed and
    // with an empty buffer.
    sim.run_for(500 * kMs);
    EXPECT_TRUE(buffer_is_zero(RS_Buffer));
    EXPECT_EQ(hmodbus1.f.RX_Busy, 1u);
    EXPECT_EQ(sim.exchange(kReadInput0), reply_to_read_input0());
}

// A write whose byte count can never fit the buffer fills it and is dropped;
// the port goes on receiving.
TEST_F(Transport, OversizedFrameIsDroppedAndThePortKeepsReceiving)
{
    sim.start_slave(&hmodbus1);
    // The count 0xFE announces 254 data bytes, a frame of 263 bytes for a buffer of 259.
    Bytes huge = {0x03, 0x10, 0x00, 0x00, 0x00, 0x7F, 0xFE};
    huge.resize(7 + 254 + 2, 0x00);
    EXPECT_TRUE(sim.exchange(huge, 100 * kMs).empty());
    // A lower bound, because bytes arriving after the drop start a new reception that may count
    // errors of its own.
    EXPECT_GE(MB_DIAG.Counters.BusCommunicationErr, 1);
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[0], 0);
    // Gives the watchdog time to drop the tail of the oversized frame before a good request
    // follows.
    sim.run_for(600 * kMs);
    EXPECT_EQ(hmodbus1.f.RX_Busy, 1u);
    EXPECT_EQ(sim.exchange(kReadInput0), reply_to_read_input0());
}

// A port without a watchdog still closes its frames on the idle line.
TEST_F(Transport, PortWithoutWatchdogStillAnswers)
{
    sim.route(0, &hmodbus1);
    // No timer is bound here. The second exchange below shows that re-arming after a reply does
    // not depend on one either.
    ASSERT_EQ(MODBUS_FirstInit(&hmodbus1, sim.huart(), nullptr), HAL_OK);
    ASSERT_EQ(MODBUS_SlaveStart(&hmodbus1, nullptr), HAL_OK);
    EXPECT_EQ(sim.exchange(kReadInput0), reply_to_read_input0());
    EXPECT_EQ(sim.exchange(kReadInput0), reply_to_read_input0());

    hmodbus1.htim = sim.htim();
    hmodbus1.sRS_Timeout = 0; // a timer but no period: no watchdog either
    EXPECT_EQ(sim.exchange(kReadInput0), reply_to_read_input0());
    EXPECT_FALSE(TIM2->CR1 & TIM_CR1_CEN);
}

// An update pended in the NVIC after the receive path stopped the watchdog
// is not an expiry: the reply goes out whole.
TEST_F(Transport, StaleTimerInterruptDoesNotAbort)
{
    sim.start_slave(&hmodbus1);
    sim.line().clear();
    sim.line().send(kReadInput0);
    // Eight character times for the request and two more for the idle line to be noticed, which
    // stops the test in the middle of the reply.
    sim.run_for(kReadInput0.size() * sim.char_time() + 2 * sim.char_time());
    ASSERT_EQ(hmodbus1.f.TX_Busy, 1u) << "the reply is going out";
    // Pends the interrupt while the watchdog is stopped. The handler must not take the call alone
    // as an expiry, or it would abort the transmission under way.
    sim.pend_irq(SimBoard::kTimIrq[0]);
    sim.run_for(20 * kMs);
    EXPECT_EQ(sim.line().transmitted_bytes(), reply_to_read_input0());
    EXPECT_EQ(hmodbus1.f.TX_Done, 1u);
}

// ---- master exchanges on the second port --------------------------------
struct Outcome {
    int calls = 0;
    RS_StatusTypeDef status = static_cast<RS_StatusTypeDef>(0);
    void *handle = nullptr;
    void *record = nullptr;
    vn::sim::Time when = 0;
};
// The callback is a plain function that receives just the handle and the record, so its results
// and the board clock go through globals.
Outcome g_outcome;
vn::sim::Board *g_board = nullptr;

// Copies RS_STATUS during the call, since the port may change it later, and notes the simulated
// time for the timeout test.
void on_exchange_end(void *handle, void *record)
{
    ++g_outcome.calls;
    g_outcome.handle = handle;
    g_outcome.record = record;
    g_outcome.status = static_cast<RS_HandleTypeDef *>(handle)->RS_STATUS;
    g_outcome.when = g_board->now();
}

// A master on the second port with a scripted slave at the far end of its line. The test sets
// answer, starts a request and lets the board run. The result then arrives through on_exchange_end
// in g_outcome.
class MasterExchange : public Transport {
protected:
    void SetUp() override
    {
        Transport::SetUp();
        g_outcome = Outcome{};
        g_board = &sim.board();
        sim.route(1, &master);
        ASSERT_EQ(MODBUS_FirstInit(&master, sim.huart(1), sim.htim(1)), HAL_OK);
        // Set after the initialisation, which takes no buffer argument. With its own buffer the
        // master does not share RS_Buffer with a slave on the first port.
        master.pBufferPtr = master_buffer;
        ASSERT_EQ(MODBUS_Config(&master, 0, 5000, 1), HAL_OK);
        // the far end answers every complete request with `answer`
        sim.line(1).on_byte = [this](uint8_t b, vn::sim::Time) {
            heard.push_back(b);
            // Fires at the moment the count reaches expect_len, then answers 2 ms later. A test
            // that wants a second answer must clear heard first, or the count runs on past the
            // mark. An empty answer plays a silent slave.
            if (heard.size() == expect_len && !answer.empty()) sim.line(1).send(answer, sim.board().now() + 2 * kMs);
        };
    }
    // The board is destroyed with the fixture, so the pointer must not outlast the test.
    void TearDown() override { g_board = nullptr; }

    RS_MsgTypeDef read_request()
    {
        RS_MsgTypeDef m{};
        m.MbAddr = 3;
        m.FuncCode = FC_R_HOLD_REGS;
        m.Addr = 0;
        m.Qnt = 2;
        return m;
    }

    RS_HandleTypeDef master{};
    uint8_t master_buffer[RS_MSG_SIZE_MAX] = {};
    Bytes heard, answer;
    // Length of a read or single write request including the CRC.
    size_t expect_len = 8;
};

// The response is decoded into the same record that held the request, so the caller must keep the
// record alive until the callback.
TEST_F(MasterExchange, ResponseIsReportedThroughTheCallback)
{
    answer = {0x03, 0x03, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x19, 0xF0};
    RS_MsgTypeDef m = read_request();
    ASSERT_EQ(RS_Master_Request(&master, &m, on_exchange_end), RS_OK);
    EXPECT_EQ(master.f.RS_Busy, 1u);
    sim.run_for(50 * kMs);
    EXPECT_EQ(heard, (Bytes{0x03, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC5, 0xE9}));
    ASSERT_EQ(g_outcome.calls, 1);
    EXPECT_EQ(g_outcome.status, RS_OK);
    EXPECT_EQ(g_outcome.handle, &master);
    EXPECT_EQ(g_outcome.record, &m);
    EXPECT_EQ(m.ByteCnt, 4);
    EXPECT_EQ(m.MbData[0], 20);
    EXPECT_EQ(m.MbData[1], 10);
    EXPECT_EQ(master.f.RS_Busy, 0u);
    EXPECT_EQ(master.f.RX_Busy, 0u) << "idle after the exchange";
    EXPECT_FALSE(TIM4->CR1 & TIM_CR1_CEN);
    EXPECT_TRUE(buffer_is_zero(RS_Buffer)) << "the master port uses its own buffer";

    // the next exchange on the same port
    heard.clear();
    // An exception reply also ends with RS_OK, because the exchange itself worked. The refusal
    // shows in the function code with bit 7 set and in the exception code.
    answer = {0x03, 0x83, 0x02, 0x61, 0x31};
    m = read_request();
    ASSERT_EQ(RS_Master_Request(&master, &m, on_exchange_end), RS_OK);
    sim.run_for(50 * kMs);
    ASSERT_EQ(g_outcome.calls, 2);
    EXPECT_EQ(g_outcome.status, RS_OK);
    EXPECT_EQ(m.FuncCode, FC_ERR_R_HOLD_REGS);
    EXPECT_EQ(m.Except_Code, ET_ILLEGAL_DATA_ADDRESS);
}

// The wait is the time to send eight bytes plus the 500 ms period, hence a little over 500 ms and
// under 505.
TEST_F(MasterExchange, SilenceEndsInATimeout)
{
    RS_MsgTypeDef m = read_request();
    const vn::sim::Time start = sim.board().now();
    ASSERT_EQ(RS_Master_Request(&master, &m, on_exchange_end), RS_OK);
    sim.run_for(450 * kMs);
    EXPECT_EQ(g_outcome.calls, 0);
    sim.run_for(100 * kMs);
    ASSERT_EQ(g_outcome.calls, 1);
    EXPECT_EQ(g_outcome.status, RS_TIMEOUT);
    const vn::sim::Time waited = g_outcome.when - start;
    EXPECT_GT(waited, 500 * kMs);
    EXPECT_LT(waited, 505 * kMs);
    EXPECT_EQ(master.f.RS_Busy, 0u);
    EXPECT_EQ(master.f.RX_Busy, 0u);
    sim.run_for(1000 * kMs);
    EXPECT_EQ(g_outcome.calls, 1) << "one outcome per request";
}

// An echo reply cut short cannot borrow the request's bytes from the buffer.
TEST_F(MasterExchange, TruncatedEchoIsNotAccepted)
{
    // The six bytes equal the start of the request. If the request's CRC still lay behind them in
    // the buffer and were counted as received, the cut reply would pass as complete.
    answer = {0x03, 0x06, 0x00, 0x64, 0x00, 0x0A}; // the echo without its CRC
    RS_MsgTypeDef m{};
    m.MbAddr = 3;
    m.FuncCode = FC_W_HOLD_REG;
    m.Addr = 100;
    m.Qnt = 10;
    ASSERT_EQ(RS_Master_Request(&master, &m, on_exchange_end), RS_OK);
    sim.run_for(700 * kMs);
    ASSERT_EQ(g_outcome.calls, 1);
    EXPECT_EQ(g_outcome.status, RS_TIMEOUT);
}

TEST_F(MasterExchange, Refusals)
{
    RS_MsgTypeDef m = read_request();
    EXPECT_EQ(RS_Master_Request(nullptr, &m, on_exchange_end), RS_ERR);
    EXPECT_EQ(RS_Master_Request(&master, nullptr, on_exchange_end), RS_ERR);
    // The first port is started as a slave to show that a working port in the wrong mode is
    // refused as well.
    sim.start_slave(&hmodbus1);
    EXPECT_EQ(RS_Master_Request(&hmodbus1, &m, on_exchange_end), RS_ERR) << "not a master port";

    ASSERT_EQ(RS_Master_Request(&master, &m, on_exchange_end), RS_OK);
    RS_MsgTypeDef second = read_request();
    // The refusal must not disturb the running request: nobody answers it, so it ends in one
    // timeout and the callback count reaches 1.
    EXPECT_EQ(RS_Master_Request(&master, &second, on_exchange_end), RS_BUSY);
    sim.run_for(600 * kMs);
    EXPECT_EQ(g_outcome.calls, 1);

    // a request that cannot be built: nothing sent, no wait, no callback
    heard.clear();
    RS_MsgTypeDef bad{};
    bad.MbAddr = 3;
    bad.FuncCode = FC_W_HOLD_REGS;
    // One byte above the largest count that can be built, so the request fails before anything is
    // sent and the port is released at once.
    bad.ByteCnt = 251;
    EXPECT_EQ(RS_Master_Request(&master, &bad, on_exchange_end), RS_COLLECT_MSG_ERR);
    EXPECT_EQ(master.f.RS_Busy, 0u);
    EXPECT_EQ(master.f.RX_Busy, 0u);
    sim.run_for(600 * kMs);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(g_outcome.calls, 1);

    // Without a period a silent slave would leave the caller waiting forever, so the request is
    // refused at the start.
    master.sRS_Timeout = 0;
    EXPECT_EQ(RS_Master_Request(&master, &m, on_exchange_end), RS_ERR) << "no watchdog, no guaranteed outcome";
    // The refusals must also leave interrupts enabled.
    EXPECT_FALSE(sim.board().cpu().primask());
}

} // namespace
