// libFuzzer target of the slave port's request path: framing across pieces,
// the watchdog, dispatch, every handler and the reply build, driven the way
// the line drives it. The input is a list of chunks that arrive on USART1 of
// a small simulated board (USART and timer models, the real peripheral layer,
// the slave port set up as the firmware sets it up); the port's own
// interrupt handlers take the bytes in, chunk by chunk, with the idle gaps
// the input chooses.
//
// Input: repeated chunks of
//   gap     one byte: silence before the chunk, gap * gap * 10 us (0 to 650 ms:
//           0 joins the chunk to the previous one, a few units end a piece on
//           the idle line, 224 and up outlast the 500 ms watchdog)
//   control one byte: bits 0-6 the number of data bytes that follow (fewer
//           when the input ends), bit 7 one more character that arrives with
//           a framing error after them
//   data    the chunk's bytes
//
// Every reply the port sends must be a well-formed frame from address 3 with
// a right CRC, of the layout its function byte calls for; anything else ends
// the run with the reply printed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frames.h"
#include "modbus.h"
#include "modbus_data.h"
#include "modbus_devid.h"
#include "modbus_diag.h"
#include "rs_message.h"
#include "board_rig.h"
#include "sim/serial/sim_serial.h"
#include "sim/models/sim_usart.h"
#include "sim/core/vn_sim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vn::sim::Time;

constexpr std::uint8_t kSlaveAddress = 3;
constexpr int kUsart1Irq = 37;
constexpr int kTim2Irq = 28;

[[noreturn]] void reject(const char *why, const Bytes &reply)
{
    std::fprintf(stderr, "bad reply (%s): %s\n", why, vn::test::hex(reply).c_str());
    std::abort();
}

// The object list of a device-identification reply: id, length, value, ...
// exactly filling the bytes between the header and the CRC.
bool objects_fill(const Bytes &r, std::size_t from, std::size_t to)
{
    std::size_t i = from;
    while (i < to) {
        if (i + 2 > to) return false;
        i += 2u + r[i + 1];
    }
    return i == to;
}

void check_reply(const Bytes &r)
{
    if (r.size() < 5) reject("shorter than an exception frame", r);
    if (r.size() > RS_MSG_SIZE_MAX) reject("longer than the frame buffer", r);
    if (r[0] != kSlaveAddress) reject("not from address 3", r);
    const Bytes body(r.begin(), r.end() - 2);
    const std::uint16_t crc = vn::test::crc16_bitwise(body);
    if (r[r.size() - 2] != (crc & 0xFFu) || r[r.size() - 1] != (crc >> 8)) reject("CRC", r);

    const std::uint8_t fc = r[1];
    const std::size_t n = r.size();
    if (fc & 0x80u) {
        if (n != 5) reject("exception frame length", r);
        if (r[2] < 1 || r[2] > 4) reject("exception code", r);
        return;
    }
    switch (fc) {
    case 1:
    case 3:
    case 4:
        if (n != 5u + r[2]) reject("byte count against length", r);
        if (fc != 1 && (r[2] & 1u)) reject("odd byte count of registers", r);
        return;
    case 5:
    case 6:
    case 8:
    case 15:
    case 16:
        if (n != 8) reject("echo or diagnostics length", r);
        return;
    case 43:
        if (n < 10) reject("device identification header", r);
        if (r[4] != 0x82) reject("conformity", r);
        if (!objects_fill(r, 8, n - 2)) reject("object list", r);
        return;
    default:
        reject("function the port does not answer", r);
    }
}

// The stack's globals as after a reset.
void reset_firmware()
{
    std::memset(&MB_DATA, 0, sizeof MB_DATA);
    std::memset(&MB_DIAG, 0, sizeof MB_DIAG);
    std::memset(&hmodbus1, 0, sizeof hmodbus1);
    std::memset(&MODBUS_MSG, 0, sizeof MODBUS_MSG);
    std::memset(RS_Buffer, 0, sizeof RS_Buffer);
}

// USART1 and TIM2 on a fresh board, routed to hmodbus1, the slave port set
// up and started with address 3 and a 5000-count watchdog.
struct Port {
    vn::test::BoardRig rig;
    vn::sim::Board &board = rig.board;
    vn::sim::UsartModel *usart = nullptr;
    std::unique_ptr<vn::sim::QueueEndpoint> line;
    UART_HandleTypeDef huart{};
    TIM_HandleTypeDef htim{};

    Port()
    {
        board.host_core().set_vector(kUsart1Irq, [] { RS_UART_Handler(&hmodbus1); });
        board.host_core().set_vector(kTim2Irq, [] { RS_TIM_Handler(&hmodbus1); });
        usart = &rig.chip.serial(1);
        line = std::make_unique<vn::sim::QueueEndpoint>(*usart);

        huart.Instance = USART1;
        huart.Init.BaudRate = 115200;
        huart.Init.WordLength = UART_WORDLENGTH_8B;
        huart.Init.StopBits = UART_STOPBITS_1;
        huart.Init.Parity = UART_PARITY_NONE;
        huart.Init.Mode = UART_MODE_TX_RX;
        huart.Init.HwFlowCtl = UART_HWCONTROL_NONE;
        huart.Init.OverSampling = UART_OVERSAMPLING_16;
        htim.Instance = TIM2;
        htim.Init.Prescaler = 799; // 10 kHz counts from the 8 MHz reset clock
        htim.Init.CounterMode = TIM_COUNTERMODE_UP;
        htim.Init.Period = 0xFFFF;
        htim.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
        if (HAL_UART_Init(&huart) != HAL_OK || HAL_TIM_Base_Init(&htim) != HAL_OK) std::abort();
        HAL_NVIC_SetPriority(USART1_IRQn, 0, 0);
        HAL_NVIC_SetPriority(TIM2_IRQn, 0, 0);
        HAL_NVIC_EnableIRQ(USART1_IRQn);
        HAL_NVIC_EnableIRQ(TIM2_IRQn);

        if (MODBUS_FirstInit(&hmodbus1, &huart, &htim) != HAL_OK) std::abort();
        if (MODBUS_Config(&hmodbus1, kSlaveAddress, 5000, 0) != HAL_OK) std::abort();
        if (MODBUS_SlaveStart(&hmodbus1, nullptr) != HAL_OK) std::abort();
    }
};

// Transmitted characters grouped into replies: the characters of one reply
// leave back to back, and replies are separated at least by a request.
std::vector<Bytes> replies(const vn::sim::QueueEndpoint &q, Time char_time)
{
    std::vector<Bytes> out;
    Time last = 0;
    for (const auto &b : q.transmitted()) {
        if (out.empty() || b.when - last > char_time + char_time / 2) out.emplace_back();
        out.back().push_back(b.value);
        last = b.when;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    reset_firmware();
    Port port;
    const Time char_time = port.usart->char_time();

    Time at = port.board.now() + vn::sim::kMs;
    std::size_t i = 0;
    while (i + 2 <= size) {
        const unsigned gap = data[i];
        const std::uint8_t control = data[i + 1];
        i += 2;
        const std::size_t n = std::min<std::size_t>(control & 0x7Fu, size - i);
        at += static_cast<Time>(gap) * gap * 10 * vn::sim::kUs;
        port.line->send(Bytes(data + i, data + i + n), at);
        at += static_cast<Time>(n) * char_time;
        i += n;
        if (control & 0x80u) {
            vn::sim::UsartModel *usart = port.usart;
            port.board.events().post(at, [usart] { usart->receive_faulty(0x00, USART_SR_FE); });
            at += char_time;
        }
    }
    // Long enough for the last reply to leave and a stalled frame's watchdog to end it.
    port.board.advance_to(at + 600 * vn::sim::kMs);

    for (const Bytes &r : replies(*port.line, char_time)) check_reply(r);
    return 0;
}
