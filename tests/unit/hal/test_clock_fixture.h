// Shared rig of the clock, flash and backup-domain tests: a board with the
// clock and memory models, a millisecond tick driven from the board's event
// queue (standing in for the TIM3 tick), and the clock tree of the node.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "sim_clock_memory.h"
#include "sim_models.h"
#include "vn_hal.h"

namespace clockmem_test {

using vn::sim::Board;
using vn::sim::kMs;
using vn::sim::kSecond;
using vn::sim::kUs;
using vn::sim::Time;

// The millisecond tick: an interrupt every millisecond of virtual time whose
// handler calls HAL_IncTick, as the firmware's TIM3 tick does. It uses an
// interrupt line of its own, so that the core wakes from __WFI for it and
// the tests are free to do what they like with the real lines.
class TickDriver {
public:
    static constexpr int kLine = 60;

    explicit TickDriver(Board &board) : board_(board)
    {
        board_.set_vector(kLine, &TickDriver::isr);
        board_.nvic().write(0x100 + 4 * (kLine / 32), 1u << (kLine % 32), 4); // NVIC_ISER
    }
    ~TickDriver() { stop(); }
    TickDriver(const TickDriver &) = delete;
    TickDriver &operator=(const TickDriver &) = delete;

    void start()
    {
        if (!id_) arm();
    }
    void stop()
    {
        if (id_) board_.events().cancel(id_);
        id_ = 0;
    }

private:
    static void isr() { HAL_IncTick(); }
    void arm()
    {
        id_ = board_.events().at(board_.now() + kMs, [this] {
            id_ = 0;
            board_.nvic().set_pending(kLine);
            arm();
        });
    }
    Board &board_;
    vn::sim::Scheduler::Id id_ = 0;
};

inline Board::Options options_with_crystal(bool crystal)
{
    Board::Options o;
    o.crystal = crystal;
    return o;
}

struct ClockRig {
    Board board;
    TickDriver tick{board};

    explicit ClockRig(Board::Options opts = Board::Options{}) : board(opts)
    {
        reset_hal_globals();
        vn::sim::add_clock_and_memory_models(board);
        tick.start();
    }
    ~ClockRig() { reset_hal_globals(); }

    static void reset_hal_globals()
    {
        uwTick = 0;
        uwTickPrio = 16;
        uwTickFreq = HAL_TICK_FREQ_DEFAULT;
        SystemCoreClock = 8'000'000;
    }

    vn::sim::RccModel &rcc() { return *board.get<vn::sim::RccModel>("RCC"); }
    vn::sim::FlashModel &flash() { return *board.get<vn::sim::FlashModel>("FLASH"); }
    vn::sim::BkpModel &bkp() { return *board.get<vn::sim::BkpModel>("BKP"); }
    vn::sim::RtcModel &rtc() { return *board.get<vn::sim::RtcModel>("RTC"); }
    vn::sim::PwrModel &pwr() { return *board.get<vn::sim::PwrModel>("PWR"); }

    // Lets virtual time pass with the core idle. Long spans go without the
    // millisecond events; the tick count is brought forward afterwards.
    void idle(Time span)
    {
        const Time end = board.now() + span;
        if (span <= 2 * kSecond) {
            board.advance_to(end);
            return;
        }
        tick.stop();
        const Time start = board.now();
        board.advance_to(end);
        uwTick = uwTick + static_cast<std::uint32_t>((end - start) / kMs);
        tick.start();
    }
};

// The node's clock tree: 8 MHz crystal, PLL x9 = 72 MHz, APB1 /2, APB2 /1,
// two wait states, LSI for the RTC, ADC at APB2 / 6.
struct BootResult {
    HAL_StatusTypeDef osc, clk, periph;
};
inline BootResult configure_node_clocks()
{
    RCC_OscInitTypeDef osc{};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_LSI |
                         RCC_OSCILLATORTYPE_LSE;
    osc.HSEState = RCC_HSE_ON;
    osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    osc.LSEState = RCC_LSE_OFF;
    osc.HSIState = RCC_HSI_ON;
    osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
    osc.LSIState = RCC_LSI_ON;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLMUL = RCC_PLL_MUL9;
    BootResult r{};
    r.osc = HAL_RCC_OscConfig(&osc);
    if (r.osc != HAL_OK) return r;

    RCC_ClkInitTypeDef clk{};
    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    r.clk = HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2);
    if (r.clk != HAL_OK) return r;

    RCC_PeriphCLKInitTypeDef per{};
    per.PeriphClockSelection = RCC_PERIPHCLK_RTC | RCC_PERIPHCLK_ADC;
    per.RTCClockSelection = RCC_RTCCLKSOURCE_LSI;
    per.AdcClockSelection = RCC_ADCPCLK2_DIV6;
    r.periph = HAL_RCCEx_PeriphCLKConfig(&per);
    return r;
}

// Records what the RTC and other on-chip functions force onto pins.
class FakePins : public vn::sim::PinBus {
public:
    struct Event {
        Time when;
        int level;
    };
    explicit FakePins(Board &board) : board_(board) {}
    int level(int port, int pin) const override
    {
        auto it = overrides_.find({port, pin});
        return it == overrides_.end() ? 0 : it->second;
    }
    void override_level(int port, int pin, int level) override
    {
        overrides_[{port, pin}] = level;
        if (port == 2 && pin == 13) pc13.push_back({board_.now(), level});
    }
    void af_output(int, int, int) override {}
    void external_pull_low(int, int, int, bool) override {}
    void on_change(int, int, std::function<void(Time, int)>) override {}

    std::vector<Event> pc13;

private:
    Board &board_;
    std::map<std::pair<int, int>, int> overrides_;
};

} // namespace clockmem_test
