// Shared helpers of the Modbus stack tests: frames with their CRC, a reset
// of the stack's globals, and serial ports on the simulated board (USART and
// timer models, the real peripheral layer, interrupts routed to the
// transport) for tests that exchange whole frames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "crc_algs.h"
#include "modbus.h"
#include "modbus_data.h"
#include "modbus_devid.h"
#include "modbus_diag.h"
#include "rs_message.h"
#include "board_rig.h"
#include "sim/serial/sim_serial.h"
#include "sim/models/sim_usart.h"
#include "sim/core/vn_sim.h"

namespace mbtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes with_crc(Bytes frame)
{
    const std::uint16_t c = crc16(frame.data(), static_cast<std::uint32_t>(frame.size()));
    frame.push_back(static_cast<std::uint8_t>(c & 0xFFu));
    frame.push_back(static_cast<std::uint8_t>(c >> 8));
    return frame;
}

// Data image and diagnostics back to their start-up state.
inline void reset_data()
{
    std::memset(&MB_DATA, 0, sizeof MB_DATA);
    std::memset(&MB_DIAG, 0, sizeof MB_DIAG);
}

// Everything of the stack: data, diagnostics, identification table, slave
// handle, record and default buffer.
inline void reset_stack()
{
    reset_data();
    std::memset(&hmodbus1, 0, sizeof hmodbus1);
    std::memset(&MODBUS_MSG, 0, sizeof MODBUS_MSG);
    std::memset(RS_Buffer, 0, sizeof RS_Buffer);
    MB_DeviceInentificationInit();
}

// A handle with its own buffer holding `frame`, for the framing operations.
struct FramePort {
    RS_HandleTypeDef h{};
    RS_MsgTypeDef msg{};
    std::uint8_t buf[RS_MSG_SIZE_MAX] = {};

    explicit FramePort(std::uint8_t id = 3) { h.ID = id; h.pBufferPtr = buf; h.pMessagePtr = &msg; }
    void load(const Bytes &frame)
    {
        std::memcpy(buf, frame.data(), frame.size());
        h.RS_Message_Size = static_cast<std::int32_t>(frame.size());
    }
    Bytes frame() const { return Bytes(buf, buf + h.RS_Message_Size); }
};

// The simulated board with both serial ports: USART1 + TIM2 (port 0, the
// slave port's pair) and USART2 + TIM4 (port 1). Clocks stay at their reset
// values (8 MHz), so the timers use prescaler 799 for 10 kHz counts.
class SimBoard {
public:
    static constexpr IRQn_Type kUsartIrq[2] = {USART1_IRQn, USART2_IRQn};
    static constexpr IRQn_Type kTimIrq[2] = {TIM2_IRQn, TIM4_IRQn};

    SimBoard()
    {
        rig_ = std::make_unique<vn::test::BoardRig>();
        board_ = &rig_->board;
        board_->host_core().set_vector(kUsartIrq[0], [] { RS_UART_Handler(ports()[0]); });
        board_->host_core().set_vector(kTimIrq[0], [] { RS_TIM_Handler(ports()[0]); });
        board_->host_core().set_vector(kUsartIrq[1], [] { RS_UART_Handler(ports()[1]); });
        board_->host_core().set_vector(kTimIrq[1], [] { RS_TIM_Handler(ports()[1]); });
        for (int i = 0; i < 2; ++i) {
            ports()[i] = nullptr;
            usart_[i] = &rig_->chip.serial(i + 1);
            line_[i] = std::make_unique<vn::sim::QueueEndpoint>(*usart_[i]);
            huart_[i].Instance = i == 0 ? USART1 : USART2;
            huart_[i].Init.BaudRate = 115200;
            huart_[i].Init.WordLength = UART_WORDLENGTH_8B;
            huart_[i].Init.StopBits = UART_STOPBITS_1;
            huart_[i].Init.Parity = UART_PARITY_NONE;
            huart_[i].Init.Mode = UART_MODE_TX_RX;
            huart_[i].Init.HwFlowCtl = UART_HWCONTROL_NONE;
            huart_[i].Init.OverSampling = UART_OVERSAMPLING_16;
            EXPECT_EQ(HAL_UART_Init(&huart_[i]), HAL_OK);
            htim_[i].Instance = i == 0 ? TIM2 : TIM4;
            htim_[i].Init.Prescaler = 799;
            htim_[i].Init.CounterMode = TIM_COUNTERMODE_UP;
            htim_[i].Init.Period = 0xFFFF;
            htim_[i].Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
            EXPECT_EQ(HAL_TIM_Base_Init(&htim_[i]), HAL_OK);
            rig_->enable_irq(kUsartIrq[i], 0);
            rig_->enable_irq(kTimIrq[i], 0);
        }
    }
    ~SimBoard()
    {
        ports()[0] = ports()[1] = nullptr;
    }

    // The transport handle that port i's interrupts serve.
    void route(int i, RS_HandleTypeDef *h) { ports()[i] = h; }

    vn::sim::Board &board() { return *board_; }
    vn::sim::QueueEndpoint &line(int i = 0) { return *line_[i]; }
    vn::sim::UsartModel &usart(int i = 0) { return *usart_[i]; }
    UART_HandleTypeDef *huart(int i = 0) { return &huart_[i]; }
    TIM_HandleTypeDef *htim(int i = 0) { return &htim_[i]; }
    vn::sim::Time char_time(int i = 0) { return usart_[i]->char_time(); }

    // Advances time with the core idle in thread mode, the way the main loop
    // would sit between interrupts: a thread-level delivery point every
    // millisecond.
    void run_for(vn::sim::Time dt)
    {
        const vn::sim::Time end = board_->now() + dt;
        while (board_->now() < end) {
            board_->advance_to(std::min(end, board_->now() + vn::sim::kMs));
            board_->spend_cycles(1);
        }
    }
    void pend_irq(IRQn_Type irq) { rig_->pend_irq(irq); }

    // Sends `request` on port i's line and returns what the port sent back
    // within `wait`.
    Bytes exchange(const Bytes &request, vn::sim::Time wait = 40 * vn::sim::kMs, int i = 0)
    {
        line_[i]->clear();
        line_[i]->send(request);
        run_for(wait);
        return line_[i]->transmitted_bytes();
    }

    // hmodbus1 bound to port 0 and started as the firmware does it.
    void start_slave(RS_HandleTypeDef *h, std::uint8_t id = 3)
    {
        route(0, h);
        ASSERT_EQ(MODBUS_FirstInit(h, huart(0), htim(0)), HAL_OK);
        ASSERT_EQ(MODBUS_Config(h, id, 5000, 0), HAL_OK);
        ASSERT_EQ(MODBUS_SlaveStart(h, nullptr), HAL_OK);
    }

private:
    static RS_HandleTypeDef **ports()
    {
        static RS_HandleTypeDef *p[2] = {nullptr, nullptr};
        return p;
    }

    std::unique_ptr<vn::test::BoardRig> rig_;
    vn::sim::Board *board_ = nullptr;
    vn::sim::UsartModel *usart_[2] = {};
    std::unique_ptr<vn::sim::QueueEndpoint> line_[2];
    UART_HandleTypeDef huart_[2] = {};
    TIM_HandleTypeDef htim_[2] = {};
};

} // namespace mbtest
