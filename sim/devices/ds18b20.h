// The DS18B20 digital thermometer on the simulated 1-Wire line: standard
// speed, external power, a timed state machine driven by the line's edges.
//
// Line side (typical values of the datasheet's windows):
// - Reset: the line low for 480 us or more. At the rising edge the device
//   drops any transfer, waits 30 us and pulls low for 120 us (presence);
//   slots during that time pass it by.
// - Slots begin at a falling edge the device did not cause. A write slot
//   (device receiving) is sampled 30 us after the edge: low = 0, high = 1.
//   A read slot (device sending) answering 0 holds the line low from the
//   edge to 30 us; answering 1 leaves it released. Until its sample or
//   release the device is busy with the slot and takes no new one, so a
//   master that times its slots outside the windows gets what the part
//   would make of them (a write-0 released before the sample is a 1).
// - A falling edge while the device itself pulls low (presence, a 0 it
//   sends, a held line) is its own and starts nothing.
//
// Commands: ROM 0x33 Read, 0x55 Match, 0xCC Skip, 0xF0 Search, 0xEC Alarm
// Search (bit, complement, then the master's direction; a device whose bit
// differs waits for the next reset; Alarm Search only with the alarm flag);
// function 0x44 Convert T, 0xBE Read Scratchpad, 0x4E Write Scratchpad,
// 0x48 Copy Scratchpad, 0xB8 Recall E2, 0xB4 Read Power Supply. Anything
// else sends the device back to wait for a reset.
//
// Conversion takes the datasheet's maximum for the resolution (93.75,
// 187.5, 375, 750 ms) and goes on across resets (a Convert T meanwhile
// joins the running one); read slots after Convert T answer 0 until it ends. The temperature register then takes the profile's
// value at that moment, rounded to the resolution with the undefined low
// bits 0, and the alarm flag is set when its whole degrees lie above TH or
// at or below TL. Copy Scratchpad writes TH, TL and configuration to EEPROM
// in 10 ms (read slots 0 meanwhile); Recall E2 is immediate.
//
// Power-on (and each plug-in): scratchpad 50 05 TH TL config FF 0C 10 CRC
// with TH, TL and configuration from EEPROM (factory 4B 46 7F).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices/line_device.h"
#include "tools/modbus/rom_code.h"

namespace vn::sim {

// 64-bit ROM code in bus order: family, 48-bit serial (least significant
// byte first), CRC-8 of the first seven bytes. Spelt and read in the host
// tools' one notation (tools/modbus/rom_code.h).
using RomCode = modbus::RomBytes;

// Dallas/Maxim CRC-8: x^8 + x^5 + x^4 + 1, reflected (0x8C), initial 0.
inline std::uint8_t dallas_crc8(const std::uint8_t *data, std::size_t n) { return modbus::rom_crc8(data, n); }
// A family-0x28 code whose serial number follows from `seed`, CRC included.
RomCode rom_from_seed(std::uint64_t seed);
// "28-00000a1b2c3d-a6": family, serial most significant byte first, CRC.
inline std::string rom_to_string(const RomCode &rom) { return modbus::format_rom(rom); }
// Reads "28-00000a1b2c3d" (CRC computed) or "28-00000a1b2c3d-a6" (CRC must
// be right), hex digits of either case; throws std::runtime_error (one line).
RomCode rom_from_string(const std::string &text);

// Temperature in degrees Celsius over simulated time since power-up,
// through points: linear between them or held from one to the next, and
// the end values outside. With `repeat` the pattern starts again every
// points.back().first (the first point is then at 0).
struct TemperatureProfile {
    enum class Shape { Linear, Steps };
    Shape shape = Shape::Linear;
    std::vector<std::pair<Time, double>> points{{0, 20.0}};
    bool repeat = false;

    double at(Time t) const;
    static TemperatureProfile constant(double celsius);
    static TemperatureProfile ramp(double from, double to, Time start, Time end);
};

// [from, to) of simulated time.
struct TimeWindow {
    Time from = 0;
    Time to = kNever;
    bool contains(Time t) const { return t >= from && t < to; }
};

enum class Ds18b20FaultKind {
    Crc,               // Read Scratchpad sends the CRC byte inverted
    EndlessConversion, // no conversion ends inside the window; one due there ends as it closes
    HoldLow,           // the device holds the line low throughout the window
    LateSample,        // write slots are sampled at `sample_at` after their edge
};

struct Ds18b20Fault {
    Ds18b20FaultKind kind = Ds18b20FaultKind::Crc;
    TimeWindow window;
    Time sample_at = 60 * kUs;
};

struct Ds18b20Setup {
    RomCode rom = rom_from_seed(1);
    TemperatureProfile temperature;
    std::vector<TimeWindow> plugged{TimeWindow{}}; // in order, disjoint; empty: never on the bus
    std::vector<Ds18b20Fault> faults;
};

// Throws std::runtime_error (one line) for a profile without points or with
// times out of order, values outside -55..125 C, windows that are empty,
// plug windows out of order or overlapping, a late sample outside 1..120 us.
void check_ds18b20_setup(const Ds18b20Setup &setup);

// `count` (0..64) sensors with distinct valid codes (seeds 1..count) and
// distinct temperatures spread over 18..26 C, each drifting slowly up and
// down by a degree so a person watching sees them move. Throws
// std::runtime_error for a count outside 0..64.
std::vector<Ds18b20Setup> default_ds18b20_sensors(int count);

class Ds18b20 final : public LineDevice {
public:
    static constexpr Time kResetMin = 480 * kUs;
    static constexpr Time kPresenceWait = 30 * kUs;
    static constexpr Time kPresenceLow = 120 * kUs;
    static constexpr Time kSampleAt = 30 * kUs;
    static constexpr Time kReadHold = 30 * kUs;
    static constexpr Time kCopyTime = 10 * kMs;
    static Time conversion_time(int bits); // 9..12

    explicit Ds18b20(Ds18b20Setup setup); // checks the setup (check_ds18b20_setup)

    void attach(LineDeviceHost &host) override;
    void line_changed(Time when, int level) override;
    void wake(unsigned timer, Time when) override;
    void rejoin(const LineMissed &missed) override;
    void slot_sampled(int bit, Time when) override;
    // {"th": 75, "tl": 70, "config": 127}: the EEPROM. load restores it as at
    // power-on, into the scratchpad's TH, TL and configuration too.
    void save(nlohmann::json &state) const override;
    void load(const nlohmann::json &state) override;
    nlohmann::json report() const override;

    const Ds18b20Setup &setup() const { return setup_; }
    bool plugged() const { return plugged_; }
    bool pulling() const { return pull_ != 0; }
    int resolution_bits() const { return 9 + ((cfg_ >> 5) & 3); }
    // The nine bytes Read Scratchpad would send now (without the CRC fault).
    std::array<std::uint8_t, 9> scratchpad() const;
    std::uint64_t conversions() const { return conversions_; }
    std::uint64_t slots() const;
    std::uint64_t resets() const { return resets_; }

private:
    enum class Step : std::uint8_t {
        Idle,            // waits for a reset; slots pass it by
        Presence,        // reset seen: presence wait and pulse
        RomCommand,      // receiving the ROM command
        MatchRom,        // receiving a code, leaving at the first bit that differs
        Search,          // per bit: send it, send its complement, take the direction
        FunctionCommand, // receiving the function command
        WriteScratchpad, // receiving TH, TL, configuration
        Sending,         // sending out_ (Read ROM, Read Scratchpad)
        Converting,      // read slots: 0 while converting, 1 when done
        Copying,         // read slots: 0 while the EEPROM write runs
    };
    // Its timers, each a wake-up of its own on the board's queue: the next
    // plug or held-line window edge, the presence pulse's start and end, the
    // slot's sample or release, the end of a conversion, of an EEPROM write.
    enum Timer : unsigned { kBoundary, kPresence, kSlot, kConversion, kCopy, kTimers };
    static_assert(kTimers <= LineDeviceHost::kDeviceTimers);
    enum Pull : std::uint8_t { kPullPresence = 1, kPullData = 2, kPullHold = 4 };
    struct Entry;

    void power_on();
    void plug_in(Time t);
    void unplug();
    void apply_schedule(Time t);
    Time next_boundary(Time t) const;
    bool fault_at(Ds18b20FaultKind kind, Time t, const Ds18b20Fault **which = nullptr) const;
    void pull(Pull reason, bool low);
    void settle_hearing();
    bool can_receive_with_line() const;
    int answer() const; // a read slot's bit while converting or copying
    void set_timer(Timer timer, Time when)
    {
        if (timers_[timer] == when) return;
        timers_[timer] = when;
        if (host_) host_->wake_at(timer, when);
    }
    void fire(Timer timer, Time t);

    void reset_seen(Time t);
    void slot_started(Time t);
    bool sending() const;
    int next_bit_to_send();
    void bit_received(int bit, Time t);
    void byte_received(std::uint8_t byte, Time t);
    void rom_command(std::uint8_t cmd);
    void function_command(std::uint8_t cmd, Time t);
    void start_sending(const std::uint8_t *data, std::size_t n, Step after);
    void enter(Step step);
    void end_conversion(Time t);
    int rom_bit(int n) const { return (setup_.rom[n / 8] >> (n % 8)) & 1; }

    Ds18b20Setup setup_;
    LineDeviceHost *host_ = nullptr;
    bool plugged_ = false;
    std::uint8_t pull_ = 0;
    Time low_since_ = kNever;  // start of the current low period of the line
    bool slot_in_low_ = false; // that low period began as a slot this device took
    Time slot_busy_until_ = 0;
    bool slot_samples_ = false; // the pending kSlot event samples (else it releases)

    Step step_ = Step::Idle;
    Step after_send_ = Step::Idle;
    int bit_ = 0;            // bit position within the transfer
    int search_phase_ = 0;   // 0 code bit, 1 complement, 2 direction
    std::uint8_t shift_ = 0; // byte being received
    int bytes_in_ = 0;       // bytes of Write Scratchpad taken
    std::array<std::uint8_t, 9> out_{};
    int out_bits_ = 0;

    std::array<Time, kTimers> timers_{}; // what each timer is armed for (kNever: not)
    int depth_ = 0;
    bool presence_low_ = false;
    bool converting_ = false;
    int conv_bits_ = 12;
    bool copying_ = false;
    std::array<std::uint8_t, 3> copy_{};

    std::int16_t temp_raw_ = 0x0550;
    std::uint8_t th_ = 0x4B, tl_ = 0x46, cfg_ = 0x7F;
    std::uint8_t ee_th_ = 0x4B, ee_tl_ = 0x46, ee_cfg_ = 0x7F;
    bool alarm_ = false;

    std::uint64_t conversions_ = 0, slots_ = 0, resets_ = 0;
    // Which edges the host tells it (LineDeviceHost): every one; only a
    // reset's end (idle or unplugged); none, its read slots answered with
    // the line's responders (converting or copying); none, its write slots
    // sampled by the line's receivers (taking a command or a code).
    enum class Hearing : std::uint8_t { All, Quiet, Responder, Receiver };
    Hearing hearing_ = Hearing::All;
};

} // namespace vn::sim
