// GPIO ports A..D, the AFIO block and the board's pin bus: what every pin of
// the simulated STM32F103 shows, as its configuration, its output latch,
// on-chip functions and outside devices decide it together. Host only.
#pragma once

#include "vn_sim.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vn::sim {

// One GPIO port: CRL, CRH, IDR, ODR, BSRR, BRR, LCKR with the F1 semantics.
//
// The level a pin shows (its line level):
//  - output, push-pull: the ODR bit; open drain: low when the bit is 0,
//    released otherwise;
//  - alternate-function output: the level the peripheral presents
//    (PinBus::af_output, idle high by default), push-pull or open drain;
//  - input with pull: the pull the ODR bit selects, unless the line has an
//    external pull-up resistor (which beats the weak internal pull-down);
//  - floating or analog input: released;
//  - a released line reads high (pull-up resistor or idle bias);
//  - wired-AND: any outside device pulling low makes the line low; a device
//    pulling low while the pin actively drives high is a bus conflict,
//    counted and reported once per episode on stderr;
//  - an override (another on-chip function driving the pin, such as the
//    RTC second pulse on PC13) decides the level regardless of the latch.
// IDR shows the line levels, except that analog pins read 0 (their input
// Schmitt trigger is off).
class GpioModel : public Peripheral {
public:
    // port 0..3 = GPIOA..GPIOD at their reference-manual addresses
    GpioModel(Board &board, int port);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    // ---- reports and tests ----
    std::uint32_t config(int pin) const; // the 4-bit field: MODE | CNF << 2
    int mode(int pin) const { return static_cast<int>(config(pin) & 3u); }
    int cnf(int pin) const { return static_cast<int>(config(pin) >> 2); }
    std::uint32_t odr() const { return odr_; }
    std::uint32_t lckr() const { return lckr_; }
    int shown_level(int pin) const; // the line level (0 or 1)
    int port() const { return port_; }
    unsigned bus_conflicts() const { return conflicts_; }
    const std::string &pin_name(int pin) const { return names_[static_cast<std::size_t>(pin & 15)]; }

    // Board description: a pull-up resistor on the line outside the chip
    // (the 1-Wire line PA15 has one from the start).
    void set_external_pullup(int pin, bool on);

    // ---- the pin bus ----
    void set_override(int pin, int level); // -1 releases
    void set_af_output(int pin, int level);
    void set_external_low(int pin, int id, bool low);
    void add_listener(int pin, std::function<void(Time, int)> fn);

private:
    int line_level(int pin, bool *conflict) const;
    std::uint32_t idr() const;
    // Recomputes every pin, reports conflicts, and tells listeners and traces
    // about each change. A change caused from inside a listener is delivered
    // after the current one has reached every listener.
    void refresh();

    int port_;
    std::uint32_t crl_ = 0x44444444u, crh_ = 0x44444444u;
    std::uint32_t odr_ = 0, lckr_ = 0;
    std::uint16_t ext_pullup_ = 0;
    std::array<int, 16> override_{};
    std::array<int, 16> af_{};
    std::array<std::vector<int>, 16> pulling_;
    std::array<int, 16> shown_{};
    std::array<bool, 16> in_conflict_{};
    std::array<std::vector<std::function<void(Time, int)>>, 16> listeners_;
    std::array<std::string, 16> names_;
    unsigned conflicts_ = 0;
    bool notifying_ = false;
    bool dirty_ = false;
};

// AFIO: EVCR, MAPR (remaps and the debug-port configuration), EXTICR1..4, MAPR2.
class AfioModel : public Peripheral {
public:
    explicit AfioModel(Board &board);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    // MAPR as written, with the debug-port configuration in force in SWJ_CFG
    // (those bits are write-only on the chip and read back as 0 there).
    std::uint32_t mapr() const;
    std::uint32_t evcr() const { return evcr_; }
    std::uint32_t exticr(int i) const { return exticr_[static_cast<std::size_t>(i & 3)]; }
    std::uint32_t mapr2() const { return mapr2_; }
    bool remapped_usart1() const { return (mapr_ >> 2) & 1u; }
    bool remapped_i2c1() const { return (mapr_ >> 1) & 1u; }
    bool remapped_spi1() const { return mapr_ & 1u; }
    // SWJ_CFG in force: 0 full SWJ (reset), 1 without NJTRST, 2 serial-wire
    // only (JTAG off), 4 both off. Writes of other codes change nothing.
    int swj_cfg() const { return swj_; }
    // Whether the debug port still owns a pin (PA13/PA14 for serial wire,
    // PA15/PB3/PB4 for JTAG), so that its GPIO set-up does not reach it on the chip.
    bool debug_port_owns(int port, int pin) const;

private:
    std::uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
    std::array<std::uint32_t, 4> exticr_{};
    int swj_ = 0;
};

// The board's PinBus: dispatches to the four ports. Owned by the board as a
// peripheral without registers ("PINS").
class PinBusModel : public Peripheral, public PinBus {
public:
    explicit PinBusModel(Board &board);

    std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
    void write(std::uint32_t, std::uint32_t, unsigned) override {}

    int level(int port, int pin) const override;
    void override_level(int port, int pin, int level) override;
    void af_output(int port, int pin, int level) override;
    void external_pull_low(int port, int pin, int id, bool low) override;
    void on_change(int port, int pin, std::function<void(Time, int)> fn) override;

    GpioModel *port(int port) const;
    unsigned bus_conflicts() const; // all ports

private:
    friend void add_gpio_models(Board &board);
    std::array<GpioModel *, 4> ports_{};
};

} // namespace vn::sim
