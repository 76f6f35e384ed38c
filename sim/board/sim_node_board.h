// The node's board, assembled from its description in one place: the
// STM32F103's models, made in dependency order and each handed what it
// depends on, and the wiring of the board around the chip. Host only.
//
//   what                          kind          depends on
//   Board (time, events, core)    core          -
//   NVIC                          chip          Board
//   PWR                           chip          -
//   GPIOA..D                      chip          wiring: PA15 pull-up (1-Wire line);
//                                               PA15, PA10, PC13 offered to traces
//   AFIO                          chip          -
//   RTC                           chip          PWR (backup access), PC13 (tamper pin), battery
//   BKP                           chip          PWR, RTC (output control), battery
//   RCC                           chip          PWR, BKP + RTC (backup-domain reset), crystal, LSI, battery
//   FLASH                         chip          -
//   TIM1..TIM4                    chip          clocks (RCC, through the Board)
//   USART1, USART2                chip          clocks; USART1's lines offered to traces
//   ADC1, CAN1, I2C1, SPI1        chip          -
//   1-Wire line                   board         PA15 (GPIOA): the wired AND, bus conflicts, level changes;
//                                               the state document's and the report's "sensors"
//   DS18B20, one per sensor       device        1-Wire line; Ds18b20Setup of the description; EEPROM
//                                               kept by the line under its ROM code
//
// The Board owns every model and its events; models hear of clock changes
// through the Board and keep their own timers.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "sim/core/sim_board.h"
#include "sim/board/sim_board_description.h"

namespace vn::sim {

class RccModel;
class FlashModel;
class PwrModel;
class BkpModel;
class RtcModel;
class GpioModel;
class AfioModel;
class TimModel;
class UsartModel;
class AdcModel;
class CanModel;
class I2cModel;
class SpiModel;
class OneWireLine;
class Ds18b20Model;

// The chip's models, by what they are.
struct Chip {
    PwrModel *pwr = nullptr;
    std::array<GpioModel *, 4> gpio{}; // A..D
    AfioModel *afio = nullptr;
    RtcModel *rtc = nullptr;
    BkpModel *bkp = nullptr;
    RccModel *rcc = nullptr;
    FlashModel *flash = nullptr;
    std::array<TimModel *, 4> tim{};     // TIM1..TIM4 at [0..3]
    std::array<UsartModel *, 2> usart{}; // USART1, USART2
    AdcModel *adc = nullptr;
    CanModel *can = nullptr;
    I2cModel *i2c = nullptr;
    SpiModel *spi = nullptr;

    GpioModel &port(char letter) const { return *gpio[static_cast<std::size_t>(letter - 'A')]; }
    TimModel &timer(int index) const { return *tim[static_cast<std::size_t>(index - 1)]; }
    UsartModel &serial(int index) const { return *usart[static_cast<std::size_t>(index - 1)]; }
};

class NodeBoard {
public:
    explicit NodeBoard(const BoardDescription &description);

    Board &core() { return *core_; }
    const Board &core() const { return *core_; }
    Chip &chip() { return chip_; }
    const Chip &chip() const { return chip_; }
    const BoardDescription &description() const { return description_; }
    // Outside the chip: the 1-Wire line and its thermometers, in the description's order.
    OneWireLine &onewire() { return *onewire_; }
    const OneWireLine &onewire() const { return *onewire_; }
    const std::vector<Ds18b20Model *> &sensors() const { return sensors_; }

    // The models' hooks, over every model in the order they were made.
    void save(nlohmann::json &state) const;
    void load(const nlohmann::json &state);
    void report(nlohmann::json &report) const;
    // The reset button (NRST): see Board::reset. The thermometers, the
    // 1-Wire line and whatever is attached to the serial lines carry on.
    void reset() { core_->reset(); }

private:
    BoardDescription description_;
    std::unique_ptr<Board> core_;
    Chip chip_;
    OneWireLine *onewire_ = nullptr;
    std::vector<Ds18b20Model *> sensors_;
};

} // namespace vn::sim
