// Slave request dispatch end to end on the simulated board: request bytes
// into USART1, the transport, decoding, the handlers and the reply bytes out
// of it, with the bus counters each exchange leaves.
#include "mb_test_support.h"

using namespace mbtest;

namespace {

// Each test gets a new simulated board with hmodbus1 already listening as a slave. The tests then
// talk to it through sim.exchange, which sends request bytes and returns the reply bytes, empty
// when the port stayed silent. The requests meant for the port carry address 0x03.
class SlaveDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The port, MB_DATA and MB_DIAG are globals that outlive the fixture, so the reset comes
        // before the port is started on the new board.
        reset_stack();
        sim.start_slave(&hmodbus1);
    }
    SimBoard sim;
};

// The order of the fields is the order of the five numbers in the table rows below: {1, 0, 1, 1,
// 0} reads as one bus message, no communication error, one exception error, one slave message and
// no unanswered request.
struct Counters {
    uint16_t bus, comm, exc, slave, noresp;
};

// Returns a copy, so the numbers compared are those at the moment of the call even if the port
// counts on afterwards.
Counters counters()
{
    const auto &c = MB_DIAG.Counters;
    return {c.BusMessage, c.BusCommunicationErr, c.BusExceptionErr, c.SlaveMessage, c.SlaveNoResponse};
}

// The expected counters are absolute values after this one exchange, which holds because the loop
// resets the data before each row.
struct Exchange {
    const char *what;
    Bytes request;
    Bytes reply; // empty: no reply
    Counters after;
};

// The rows show which counter each outcome moves. A foreign or broadcast frame counts as a bus
// message and as not answered, but not as a slave message. A damaged CRC is answered with
// exception 3 and counts as a communication error, not as an exception error. A frame that is too
// long is not even a bus message. Exception replies carry the function with bit 7 set, so a
// refused 0x06 comes back as 0x86.
TEST_F(SlaveDispatch, RequestsAndReplies)
{
    const Exchange cases[] = {
        {"function 2 has no handler", {0x03, 0x02, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x28}, {0x03, 0x82, 0x01, 0x20, 0xA0},
         {1, 0, 1, 1, 0}},
        {"write to the broadcast address", with_crc({0x00, 0x06, 0x00, 0x00, 0x00, 0x2A}), {}, {1, 0, 0, 0, 1}},
        {"another slave's request", with_crc({0x07, 0x03, 0x00, 0x00, 0x00, 0x01}), {}, {1, 0, 0, 0, 1}},
        {"write to a refused register", with_crc({0x03, 0x06, 0x00, 0xD1, 0x00, 0x01}), {0x03, 0x86, 0x02, 0x62, 0x61},
         {1, 0, 1, 1, 0}},
        {"read input register 0", with_crc({0x03, 0x04, 0x00, 0x00, 0x00, 0x01}), with_crc({0x03, 0x04, 0x02, 0x00, 0xD7}),
         {1, 0, 0, 1, 0}},
        {"write single register", {0x03, 0x06, 0x00, 0x64, 0x00, 0x0A, 0x49, 0xF0},
         {0x03, 0x06, 0x00, 0x64, 0x00, 0x0A, 0x49, 0xF0}, {1, 0, 0, 1, 0}},
        {"write multiple registers",
         with_crc({0x03, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x15, 0x00, 0x16}),
         with_crc({0x03, 0x10, 0x00, 0x00, 0x00, 0x02}), {1, 0, 0, 1, 0}},
        {"write single coil", with_crc({0x03, 0x05, 0x00, 0x14, 0xFF, 0x00}), with_crc({0x03, 0x05, 0x00, 0x14, 0xFF, 0x00}),
         {1, 0, 0, 1, 0}},
        {"write multiple coils", with_crc({0x03, 0x0F, 0x00, 0x14, 0x00, 0x0A, 0x02, 0xCD, 0x01}),
         with_crc({0x03, 0x0F, 0x00, 0x14, 0x00, 0x0A}), {1, 0, 0, 1, 0}},
        {"read coils", with_crc({0x03, 0x01, 0x00, 0x80, 0x00, 0x10}), with_crc({0x03, 0x01, 0x02, 0x05, 0x80}),
         {1, 0, 0, 1, 0}},
        {"damaged CRC", {0x03, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xE9}, {0x03, 0x83, 0x03, 0xA0, 0xF1}, {1, 1, 0, 1, 0}},
        {"too long for its function", {0x03, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xE8, 0x00}, {}, {0, 1, 0, 0, 0}},
        {"exception function byte", with_crc({0x03, 0x83, 0x00, 0x00, 0x00, 0x01}), {}, {0, 0, 0, 0, 0}},
        {"device identification",
         with_crc({0x03, 0x2B, 0x0E, 0x04, 0x06}), with_crc({0x03, 0x2B, 0x0E, 0x04, 0x82, 0x00, 0x07, 0x01, 0x06, 0x00}),
         {1, 0, 0, 1, 0}},
        {"diagnostics echo", with_crc({0x03, 0x08, 0x00, 0x00, 0x12, 0x34}), with_crc({0x03, 0x08, 0x00, 0x00, 0x12, 0x34}),
         {1, 0, 0, 1, 0}},
    };
    for (const Exchange &c : cases) {
        // The two seeds below follow the reset so that it cannot wipe them.
        reset_data();
        // 215 is 0x00D7, sent high byte first as the 00 D7 of the input register row.
        MB_DATA.InRegs.sens_Temp[0] = 215;
        // Coil 0x80 is bit 0 of this word and coil bytes go low byte first, so 0x8005 is read back
        // as 05 80.
        MB_DATA.Coils.status_tSens[0].all = 0x8005;
        EXPECT_EQ(sim.exchange(c.request), c.reply) << c.what;
        const Counters n = counters();
        EXPECT_EQ(n.bus, c.after.bus) << c.what;
        EXPECT_EQ(n.comm, c.after.comm) << c.what;
        EXPECT_EQ(n.exc, c.after.exc) << c.what;
        EXPECT_EQ(n.slave, c.after.slave) << c.what;
        EXPECT_EQ(n.noresp, c.after.noresp) << c.what;
        // the port is armed again for the next request either way
        sim.run_for(600 * vn::sim::kMs);
        EXPECT_EQ(hmodbus1.f.RX_Busy, 1u) << c.what;
        EXPECT_EQ(hmodbus1.f.TX_Busy, 0u) << c.what;
    }
}

TEST_F(SlaveDispatch, WritesTakeEffectOnlyWhenAddressedAndAccepted)
{
    // Carried out, this frame would have stored 42 in the first holding register.
    sim.exchange(with_crc({0x00, 0x06, 0x00, 0x00, 0x00, 0x2A}));
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[0], 0) << "broadcasts are not carried out";
    EXPECT_EQ(hmodbus1.f.DataUpdated, 0u);

    sim.exchange(with_crc({0x03, 0x06, 0x00, 0xD1, 0x00, 0x01}));
    EXPECT_EQ(hmodbus1.f.DataUpdated, 0u) << "a refused write updates nothing";

    // Register 0x64 is 100, where set_hyst starts. DataUpdated was still 0 just before, so the 1
    // checked below comes from this write.
    sim.exchange(with_crc({0x03, 0x10, 0x00, 0x64, 0x00, 0x02, 0x04, 0x00, 0x03, 0x00, 0x04}));
    EXPECT_EQ(MB_DATA.HoldRegs.set_hyst[0], 3);
    EXPECT_EQ(MB_DATA.HoldRegs.set_hyst[1], 4);
    EXPECT_EQ(hmodbus1.f.DataUpdated, 1u);

    // Ten coils from 20 on: 20 = 16 + 4, so they start at bit 4 of word 1. The data bytes CD 01
    // form 0x01CD, which lands shifted left by four as 0x1CD0.
    sim.exchange(with_crc({0x03, 0x0F, 0x00, 0x14, 0x00, 0x0A, 0x02, 0xCD, 0x01}));
    EXPECT_EQ(MB_DATA.Coils.coils[1].all, 0x01CD << 4);
}

// Diagnostics sub-function 4 enters the silent mode and sub-function 1 leaves it. In between,
// requests run their handlers and are counted as not answered.
TEST_F(SlaveDispatch, ListenOnlyCarriesOutButDoesNotAnswer)
{
    EXPECT_TRUE(sim.exchange(with_crc({0x03, 0x08, 0x00, 0x04, 0x00, 0x00})).empty()) << "entering is not answered";
    // Taken after the entering request, so that the difference checked below is due to the write
    // alone.
    const uint16_t silent_before = MB_DIAG.Counters.SlaveNoResponse;

    EXPECT_TRUE(sim.exchange(with_crc({0x03, 0x06, 0x00, 0x05, 0x00, 0x63})).empty());
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[5], 0x63) << "the write is carried out";
    EXPECT_EQ(MB_DIAG.Counters.SlaveNoResponse, silent_before + 1);
    EXPECT_TRUE(sim.exchange(with_crc({0x03, 0x01, 0x00, 0x00, 0x00, 0x08})).empty());
    EXPECT_TRUE(sim.exchange(with_crc({0x03, 0x08, 0x00, 0x0B, 0x00, 0x00})).empty());

    // a damaged frame is still answered, without counting an exception error
    const uint16_t exc_before = MB_DIAG.Counters.BusExceptionErr;
    // The right CRC ends in E8. The E9 makes the frame damaged, and that reply goes out even in
    // the silent mode.
    EXPECT_EQ(sim.exchange({0x03, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xE9}), (Bytes{0x03, 0x83, 0x03, 0xA0, 0xF1}));
    EXPECT_EQ(MB_DIAG.Counters.BusExceptionErr, exc_before);

    // leaving is answered with the request's data; counting starts afresh
    EXPECT_EQ(sim.exchange(with_crc({0x03, 0x08, 0x00, 0x01, 0x00, 0x00})),
              with_crc({0x03, 0x08, 0x00, 0x01, 0x00, 0x00}));
    // The restart cleared the counters, so this request is the first one counted and reports 1.
    EXPECT_EQ(sim.exchange(with_crc({0x03, 0x08, 0x00, 0x0B, 0x00, 0x00})),
              with_crc({0x03, 0x08, 0x00, 0x0B, 0x00, 0x01}));
}

// Sub-function 0x0A clears the counters and is not itself counted. The foreign request, the read
// and the 0x0B query then make three bus messages. The slave message query also answers 3: the
// read, the 0x0B query and itself.
TEST_F(SlaveDispatch, BusMessageCountIncludesTheAskingRequest)
{
    sim.exchange(with_crc({0x03, 0x08, 0x00, 0x0A, 0x00, 0x00}));
    sim.exchange(with_crc({0x09, 0x03, 0x00, 0x00, 0x00, 0x01}));
    sim.exchange(with_crc({0x03, 0x04, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(sim.exchange(with_crc({0x03, 0x08, 0x00, 0x0B, 0x00, 0x00})),
              with_crc({0x03, 0x08, 0x00, 0x0B, 0x00, 0x03}));
    EXPECT_EQ(sim.exchange(with_crc({0x03, 0x08, 0x00, 0x0E, 0x00, 0x00})),
              with_crc({0x03, 0x08, 0x00, 0x0E, 0x00, 0x03})) << "slave messages: not the foreign one";
}

TEST_F(SlaveDispatch, DeferredReplyIsWithheldOnce)
{
    // The flag holds for one reply: the next request is processed but not answered, the flag is
    // cleared and reception is armed again.
    hmodbus1.f.DeferredResponse = 1;
    EXPECT_TRUE(sim.exchange(with_crc({0x03, 0x04, 0x00, 0x00, 0x00, 0x01})).empty());
    EXPECT_EQ(hmodbus1.f.DeferredResponse, 0u);
    EXPECT_EQ(hmodbus1.f.RX_Busy, 1u);
    // Seven bytes are address, function, byte count, one register and the CRC.
    EXPECT_EQ(sim.exchange(with_crc({0x03, 0x04, 0x00, 0x00, 0x00, 0x01})).size(), 7u);
}

} // namespace
