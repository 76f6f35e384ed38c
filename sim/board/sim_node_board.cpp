/*
 * Builds one simulated node from a board description and drives it as a whole. The constructor
 * adds every model to a Board, which owns them, and keeps plain pointers in the chip struct, the
 * line and the sensor list. Saving, loading and reporting then walk the Board's own model list,
 * while a power cycle handles the backup domain and thermometers before the ordinary reset.
 */
#include "sim/board/sim_node_board.h"

#include "sim/models/sim_adc.h"
#include "sim/models/sim_afio.h"
#include "sim/models/sim_bkp.h"
#include "sim/models/sim_can.h"
#include "sim/models/sim_flash.h"
#include "sim/models/sim_gpio.h"
#include "sim/models/sim_i2c.h"
#include "sim/devices/sim_onewire_line.h"
#include "sim/models/sim_pwr.h"
#include "sim/models/sim_rcc.h"
#include "sim/models/sim_rtc.h"
#include "sim/models/sim_spi.h"
#include "sim/models/sim_tim.h"
#include "sim/models/sim_usart.h"

namespace vn::sim {

namespace {
// Port indices count from A = 0, matching the gpio array, so port('C') is gpio[2].
constexpr int kPortA = 0, kPortC = 2;
constexpr std::uint16_t pin(int n) { return static_cast<std::uint16_t>(1u << n); }

// The board around the chip.
PortWiring wiring_of(int port)
{
    // Ports B and D keep the default wiring.
    PortWiring w;
    if (port == kPortA) {
        w.external_pullups = pin(15);     // the 1-Wire line's resistor
        // 0x8000 | 0x0400 = 0x8400, one bit per pin.
        w.probed = pin(15) | pin(10);     // 1-Wire line, 5 V relay drive
    } else if (port == kPortC) {
        w.probed = pin(13);               // status lamp (and the RTC's second pulse)
    }
    return w;
}
} // namespace

NodeBoard::NodeBoard(const BoardDescription &description) : description_(description)
{
    Board::Options core;
    core.access_cycles = description.access_cycles;
    core_ = std::make_unique<Board>(core);
    Board &b = *core_;

    chip_.pwr = &b.add<PwrModel>();
    // Must precede the RTC and the 1-Wire line: port() dereferences its array entry, which is null
    // until this loop has run.
    for (int p = 0; p < 4; ++p) chip_.gpio[static_cast<std::size_t>(p)] = &b.add<GpioModel>(p, wiring_of(p));
    chip_.afio = &b.add<AfioModel>();
    chip_.rtc = &b.add<RtcModel>(description.backup_battery, *chip_.pwr, PinRef{&chip_.port('C'), 13});
    chip_.bkp = &b.add<BkpModel>(description.backup_battery, *chip_.pwr, *chip_.rtc);
    RccModel::Config rcc;
    rcc.crystal = description.crystal;
    rcc.lsi_hz = description.lsi_hz;
    rcc.backup_battery = description.backup_battery;
    chip_.rcc = &b.add<RccModel>(rcc, *chip_.pwr, *chip_.bkp, *chip_.rtc);
    chip_.flash = &b.add<FlashModel>();
    for (int t = 1; t <= 4; ++t) chip_.tim[static_cast<std::size_t>(t - 1)] = &b.add<TimModel>(t);
    chip_.usart[0] = &b.add<UsartModel>(1, true); // the Modbus connector
    chip_.usart[1] = &b.add<UsartModel>(2, false);
    chip_.adc = &b.add<AdcModel>();
    chip_.can = &b.add<CanModel>();
    chip_.i2c = &b.add<I2cModel>();
    chip_.spi = &b.add<SpiModel>();

    onewire_ = &b.add<OneWireLine>(PinRef{&chip_.port('A'), 15});
    for (const Ds18b20Setup &setup : description.sensors) sensors_.push_back(&b.add<Ds18b20Model>(*onewire_, setup));
}

void NodeBoard::power_cycle(bool battery)
{
    // Decided by the argument alone; the description's backup_battery is not consulted here.
    if (!battery) chip_.rcc->backup_power_lost();
    // The reset below leaves the thermometers running, so their loss of supply is applied
    // separately.
    for (Ds18b20Model *s : sensors_) s->device().power_cycle();
    reset();
}

void NodeBoard::save(nlohmann::json &state) const
{
    // The list also holds the NVIC, which Board's constructor adds ahead of the models made here.
    for (const auto &m : core_->models()) m->save(state);
}

void NodeBoard::load(const nlohmann::json &state)
{
    for (const auto &m : core_->models()) m->load(state);
}

void NodeBoard::report(nlohmann::json &report) const
{
    for (const auto &m : core_->models()) m->report(report);
}

} // namespace vn::sim
