// A simulated board with the two USARTs (and nothing else of the chip),
// clocked as the node runs: 72 MHz core, APB1 36 MHz, APB2 72 MHz.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "sim_models.h"
#include "sim_serial.h"
#include "sim_usart.h"
#include "vn_hal.h"
#include "vn_sim.h"

namespace uart_test {

using vn::sim::Board;
using vn::sim::Time;
using vn::sim::kUs;

// 8N1 at 115 200 baud from 72 MHz: BRR 625 bus cycles per bit, 10 bits.
constexpr Time kBit115k = 625 * vn::sim::period_of(72'000'000);
constexpr Time kChar115k = 10 * kBit115k;

// The RCC registers as they read after the node's clock set-up (PLL from the
// 8 MHz crystal times 9, APB1 divided by 2), so that the peripheral layer
// derives the bus clocks that the board runs at. A plain register file: the
// RCC model itself is not part of these tests.
class RccRegisters : public vn::sim::Peripheral {
public:
    explicit RccRegisters(Board &b) : Peripheral(b, "RCC", RCC_BASE, 0x400)
    {
        regs_[0] = RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_HSEON | RCC_CR_HSERDY | RCC_CR_PLLON | RCC_CR_PLLRDY;
        regs_[1] = (2u << RCC_CFGR_SW_Pos) | (2u << RCC_CFGR_SWS_Pos) | (4u << RCC_CFGR_PPRE1_Pos) | RCC_CFGR_PLLSRC |
                   (7u << RCC_CFGR_PLLMULL_Pos);
    }
    std::uint32_t read(std::uint32_t off, unsigned) override { return off / 4 < 16 ? regs_[off / 4] : 0; }
    void write(std::uint32_t off, std::uint32_t v, unsigned) override
    {
        if (off / 4 < 16) regs_[off / 4] = v;
    }

private:
    std::uint32_t regs_[16] = {};
};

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

class UartBoard : public ::testing::Test {
protected:
    UartBoard();
    ~UartBoard() override;

    // HAL_UART_Init with the node's line settings (or the ones given), the
    // port's interrupt line enabled.
    HAL_StatusTypeDef init(UART_HandleTypeDef &h, USART_TypeDef *instance, std::uint32_t baud = 115200,
                           std::uint32_t word = UART_WORDLENGTH_8B, std::uint32_t parity = UART_PARITY_NONE,
                           std::uint32_t stop = UART_STOPBITS_1);
    // The core idles until then; an interrupt already pending is taken first.
    void run_for(Time dt) { run_until(board.now() + dt); }
    void run_until(Time t)
    {
        board.advance_to(board.now());
        board.advance_to(t);
    }

    Board board{Board::Options{}};
    vn::sim::UsartModel *usart1 = nullptr;
    vn::sim::UsartModel *usart2 = nullptr;
};

} // namespace uart_test
