// The simulated board clocked as the node runs it (the firmware's own clock
// set-up: 72 MHz core, APB1 36 MHz, APB2 72 MHz), for the serial-port tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "board_rig.h"
#include "sim/serial/sim_serial.h"
#include "vn_hal.h"

namespace uart_test {

using vn::sim::Board;
using vn::sim::Time;
using vn::sim::kUs;

// 8N1 at 115 200 baud from 72 MHz: BRR 625 bus cycles per bit, 10 bits.
constexpr Time kBit115k = 625 * vn::sim::period_of(72'000'000);
constexpr Time kChar115k = 10 * kBit115k;

// What the peripheral layer's completion callbacks saw (they are defined
// once for the test program, in test_uart_hal.cpp).
struct CallbackLog {
    struct Call {
        UART_HandleTypeDef *huart;
        Time when;
        std::uint32_t error_code;
    };
    std::vector<Call> tx, rx, error;
    std::function<void(UART_HandleTypeDef *)> on_tx, on_rx, on_error;
};
extern CallbackLog callbacks;

// Handles served by the USART1 and USART2 interrupt vectors of the test board.
extern UART_HandleTypeDef huart_a;
extern UART_HandleTypeDef huart_b;

class UartBoard : public ::testing::Test, public vn::test::BoardRig {
protected:
    UartBoard();
    ~UartBoard() override;

    // HAL_UART_Init with the node's line settings (or the ones given), the
    // port's interrupt line enabled.
    HAL_StatusTypeDef init(UART_HandleTypeDef &h, USART_TypeDef *instance, std::uint32_t baud = 115200,
                           std::uint32_t word = UART_WORDLENGTH_8B, std::uint32_t parity = UART_PARITY_NONE,
                           std::uint32_t stop = UART_STOPBITS_1);
    vn::sim::UsartModel *usart1 = nullptr;
    vn::sim::UsartModel *usart2 = nullptr;
};

} // namespace uart_test
