// GPIO ports A..D of the simulated STM32F103: CRL, CRH, IDR, ODR, BSRR,
// BRR, LCKR with the F1 semantics, and what every pin shows as its
// configuration, its output latch, on-chip functions and the devices
// outside the chip decide it together. Host only.
//
// The level a pin shows (its line level):
//  - output, push-pull: the ODR bit; open drain: low when the bit is 0,
//    released otherwise;
//  - alternate-function output: the level the peripheral presents
//    (set_af_output, idle high by default), push-pull or open drain;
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
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/sim_board.h"

namespace vn::sim {

// What the board around the chip does to a port's pins.
struct PortWiring {
    std::uint16_t external_pullups = 0; // a resistor to the supply on the line
    std::uint16_t probed = 0;           // pins offered to traces
};

class GpioModel final : public Peripheral {
public:
    // port 0..3 = GPIOA..GPIOD at their reference-manual addresses
    GpioModel(Board &board, int port, const PortWiring &wiring);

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
    void report(nlohmann::json &report) const override;
    void reset() override;

    // ---- what else decides a pin ----
    void set_override(int pin, int level); // -1 releases
    void set_af_output(int pin, int level);
    // An outside device (`id` tells devices apart) pulls the line low or lets go.
    void set_external_low(int pin, int id, bool low);
    // Told of every change of the level a pin shows, at its time. A change
    // caused from inside a listener reaches the listeners after the current one.
    void add_listener(int pin, std::function<void(Time, int)> fn);

protected:
    std::uint32_t read_word(std::uint32_t offset) override;
    std::uint32_t peek_word(std::uint32_t offset) const override;
    void write_word(std::uint32_t offset, std::uint32_t value) override;

private:
    int line_level(int pin, bool *conflict) const;
    std::uint32_t idr() const;
    void note_analog(); // every pin (a write to CRL or CRH updates the pins it changed)
    // Recomputes the pins in `which`, reports conflicts, tells listeners and traces.
    void refresh(std::uint16_t which = 0xFFFFu);
    [[gnu::noinline, gnu::cold]] void report_conflict(int pin);

    int port_;
    std::uint32_t crl_ = 0x44444444u, crh_ = 0x44444444u;
    std::uint32_t odr_ = 0, lckr_ = 0;
    std::uint16_t ext_pullup_ = 0;
    std::array<int, 16> override_{};
    std::array<int, 16> af_{};
    std::array<std::vector<int>, 16> pulling_;
    std::uint16_t pulled_ = 0; // the pins some device pulls low, a bit per pin
    std::uint16_t shown_ = 0;  // the line levels, a bit per pin
    std::uint16_t analog_ = 0; // pins configured as analog inputs (field 0)
    std::array<bool, 16> in_conflict_{};
    std::array<std::vector<std::function<void(Time, int)>>, 16> listeners_;
    std::array<std::string, 16> names_;
    std::array<int, 16> signal_{}; // trace signal id, -1 when not probed
    unsigned conflicts_ = 0;
    bool notifying_ = false;
    std::uint16_t dirty_ = 0;
};

// One pin of one port: what a model or a device outside the chip is wired to.
struct PinRef {
    GpioModel *port = nullptr;
    int pin = 0;
};

} // namespace vn::sim
