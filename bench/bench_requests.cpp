// Host cost of one slave request: parse, dispatch (the handler reading or
// writing the data image) and the reply built over the request, ending in
// the transmission start on the simulated USART (two register accesses).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "frames.h"
#include "modbus.h"
#include "modbus_data.h"
#include "modbus_devid.h"
#include "modbus_slave.h"
#include "rs_message.h"
#include "board_rig.h"
#include "sim/core/vn_sim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a write request for slave 3 at address 0, filled with pattern data. The quantity goes out
// high byte first, and the caller must pass a matching byte_count: 123 registers need 246, 800
// coils need 100.
Bytes write_frame(std::uint8_t fn, std::uint16_t qnt, std::uint8_t byte_count)
{
    Bytes f = {3, fn, 0, 0, static_cast<std::uint8_t>(qnt >> 8), static_cast<std::uint8_t>(qnt), byte_count};
    for (unsigned i = 0; i < byte_count; ++i) f.push_back(static_cast<std::uint8_t>(i * 7));
    return vn::test::rtu(f);
}

void request(benchmark::State &state, Bytes frame)
{
    vn::test::BoardRig rig;
    MB_DeviceInentificationInit();
    // The data image is global and the write requests change it, so each run starts again from
    // zeros.
    std::memset(&MB_DATA, 0, sizeof MB_DATA);

    UART_HandleTypeDef huart{};
    huart.Instance = USART1;
    RS_HandleTypeDef h{};
    RS_MsgTypeDef msg{};
    static std::uint8_t buf[RS_MSG_SIZE_MAX];
    h.ID = 3;
    h.pBufferPtr = buf;
    h.huart = &huart;
    h.sRS_Mode = RS_SLAVE_ALWAYS_WAIT;

    for (auto _ : state) {
        // The reply is built in buf over the request and leaves its own length in RS_Message_Size,
        // so both are restored on every iteration.
        std::memcpy(buf, frame.data(), frame.size());
        h.RS_Message_Size = static_cast<std::int32_t>(frame.size());
        h.pMessagePtr = &msg;
        // Nothing here waits for the previous reply to finish sending, so the port is marked idle
        // by hand before the next request.
        huart.gState = HAL_UART_STATE_READY;
        h.f.TX_Busy = 0;
        if (MB_Slave_Parse_Message(&h, &msg, buf) != RS_OK) state.SkipWithError("frame refused");
        MB_Slave_Response(&h, &msg);
        benchmark::DoNotOptimize(buf);
    }
    if (h.RS_Message_Size < 5) state.SkipWithError("no reply built");
    state.counters["reply_bytes"] = static_cast<double>(h.RS_Message_Size);
}

} // namespace

// 125 registers is the Modbus limit for one read and gives a 255-byte reply: 3 header bytes, 250
// of data, 2 of CRC.
BENCHMARK_CAPTURE(request, fc03_read_125_holding, vn::test::rtu({3, 3, 0, 0, 0, 125}));
BENCHMARK_CAPTURE(request, fc04_read_125_input, vn::test::rtu({3, 4, 0, 0, 0, 125}));
BENCHMARK_CAPTURE(request, fc16_write_123_holding, write_frame(16, 123, 246));
BENCHMARK_CAPTURE(request, fc01_read_1000_coils, vn::test::rtu({3, 1, 0, 0, 0x03, 0xE8}));
BENCHMARK_CAPTURE(request, fc15_write_800_coils, write_frame(15, 800, 100));
BENCHMARK_CAPTURE(request, fc08_return_query_data, vn::test::rtu({3, 8, 0, 0, 0x12, 0x34}));
BENCHMARK_CAPTURE(request, fc43_basic_identification, vn::test::rtu({3, 0x2B, 0x0E, 1, 0}));

BENCHMARK_MAIN();
