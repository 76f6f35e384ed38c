// Shared rig of the sensor-bus and application tests: a simulated board with
// the GPIO and timer models at the node's 72 MHz clocks, TIM1 set up as the
// bus's microsecond clock, a millisecond tick, a probe on the PA15 line, and
// the firmware's globals back at their reset state. The line carries no
// device: it shows the pull-up, or low where the test holds it low.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dallas.h"
#include "main.h"
#include "modbus_core.h"
#include "onewire_port.h"
#include "board_rig.h"
#include "vn_hal.h"

namespace sensors_test {

using vn::sim::Board;
using vn::sim::kMs;
using vn::sim::kUs;
using vn::sim::Time;

// Every global the sensor bus and the application keep, zeroed as at reset.
inline void reset_globals()
{
    std::memset(&OW, 0, sizeof OW);
    std::memset(&DS, 0, sizeof DS);
    std::memset(&hdallas, 0, sizeof hdallas);
    std::memset(sens, 0, sizeof sens);
    std::memset(temp_sense, 0, sizeof temp_sense);
    std::memset(&flag, 0, sizeof flag);
    std::memset(roms, 0, sizeof roms);
    std::memset(&MB_DATA, 0, sizeof MB_DATA);
    _debug_init = 0;
    init_sens = 0;
    uwTick = 0;
}

// One level change of the bus line, with the core's interrupt mask then.
struct Edge {
    Time when;
    int level;
    bool masked;
};

class BusRig : public vn::test::BoardRig {
public:
    BusRig()
    {
        reset_globals();
        vn::sim::Clocks c;
        c.sysclk = c.hclk = c.pclk2 = c.tim_apb1 = c.tim_apb2 = 72'000'000;
        c.pclk1 = 36'000'000;
        board.set_clocks(c);

        htim1.Instance = TIM1;
        htim1.Init.Prescaler = 0;
        htim1.Init.Period = 0xFFFF;
        EXPECT_EQ(HAL_TIM_Base_Init(&htim1), HAL_OK);

        start_tick();
        porta().add_listener(15, [this](Time t, int level) { edges.push_back({t, level, board.cpu().primask()}); });
    }
    ~BusRig() { reset_globals(); }
    BusRig(const BusRig &) = delete;
    BusRig &operator=(const BusRig &) = delete;

    // The bus bound as the handle layer binds it, without its start-up pulses.
    void bind()
    {
        ASSERT_EQ(HAL_TIM_Base_Start(&htim1), HAL_OK);
        hdallas.onewire = &OW;
        hdallas.ds_devices = &DS;
        OW.DataPin = GPIO_PIN_15;
        OW.DataPort = GPIOA;
    }

    // Something on the line holds it low (a short, a stuck device).
    void hold_low(bool low) { porta().set_external_low(15, 1, low); }
    int line() const { return chip.port('A').shown_level(15); }
    vn::sim::GpioModel &porta() { return chip.port('A'); }

    // Low pulses of the line in microseconds, in order.
    std::vector<double> low_pulses_us() const
    {
        std::vector<double> out;
        for (std::size_t i = 1; i < edges.size(); ++i)
            if (edges[i - 1].level == 0 && edges[i].level == 1)
                out.push_back(static_cast<double>(edges[i].when - edges[i - 1].when) / kUs);
        return out;
    }

    TIM_HandleTypeDef htim1{};
    std::vector<Edge> edges;
};

// A valid DS18B20 code: family 0x28, serial, CRC-8 of the first seven bytes.
inline constexpr std::uint8_t kValidRom[8] = {0x28, 0xFF, 0x64, 0x1E, 0x0F, 0x12, 0x34, 0x96};

inline std::uint64_t rom_value(const std::uint8_t rom[8])
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(rom[i]) << (8 * i);
    return v;
}

} // namespace sensors_test
