/*
 * Register writes, overrides, peripheral outputs and outside pull-downs are stored in separate
 * fields, and refresh() then recomputes the affected pins through line_level(). The results are
 * cached in shown_, which IDR reads and shown_level() use, so any code that changes one of those
 * inputs must call refresh() afterwards. When a cached level flips, refresh() traces it if the pin
 * is probed and calls the pin's listeners, which may write back into the model.
 */
#include "sim/models/sim_gpio.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "chip/gpio.h"

namespace vn::sim {

namespace {
constexpr std::uint32_t kCRL = offsetof(GPIO_TypeDef, CRL), kCRH = offsetof(GPIO_TypeDef, CRH),
                        kIDR = offsetof(GPIO_TypeDef, IDR), kODR = offsetof(GPIO_TypeDef, ODR),
                        kBSRR = offsetof(GPIO_TypeDef, BSRR), kBRR = offsetof(GPIO_TypeDef, BRR),
                        kLCKR = offsetof(GPIO_TypeDef, LCKR);
constexpr std::uint32_t kPortBase[4] = {GPIOA_BASE, GPIOB_BASE, GPIOC_BASE, GPIOD_BASE};
constexpr std::uint32_t kLckrBits = 0x1FFFFu; // LCK0..15, LCKK (accepted; locking is not enforced)

bool valid_pin(int pin) { return pin >= 0 && pin < 16; }

// Bit f set for each 4-bit field f (0..7) of `x` that is not 0.
std::uint32_t nonzero_fields(std::uint32_t x)
{
    // The shifts by 1 and 2 fold a field's four bits onto its bit 0; what spills in from the field
    // above lands on bits 1 to 3 and is masked off. For x = 0x40000008 the steps give 0x10000001,
    // 0x02000001, 0x00080001 and 0x81, that is fields 0 and 7.
    std::uint32_t y = x | (x >> 1);
    y = (y | (y >> 2)) & 0x11111111u;   // each field's bit 0: any of its bits
    y = (y | (y >> 3)) & 0x03030303u;   // gather them, two...
    y = (y | (y >> 6)) & 0x000F000Fu;   // ...four...
    return (y | (y >> 12)) & 0xFFu;     // ...eight
}
} // namespace

GpioModel::GpioModel(Board &board, int port, const PortWiring &wiring)
    : Peripheral(board, std::string("GPIO") + static_cast<char>('A' + port), kPortBase[port & 3], 0x400), port_(port),
      ext_pullup_(wiring.external_pullups)
{
    // A 0 here would be an override holding the pin low, so the -1 must be in place before
    // line_level() is called below.
    override_.fill(-1);
    note_analog();
    af_.fill(1);
    signal_.fill(-1);
    for (int pin = 0; pin < 16; ++pin) {
        const auto p = static_cast<std::size_t>(pin);
        names_[p] = std::string("P") + static_cast<char>('A' + port) + std::to_string(pin);
        // Seeding shown_ with the starting level keeps the first refresh() from announcing pins
        // that merely start high.
        const int level = line_level(pin, nullptr);
        if (level) shown_ = static_cast<std::uint16_t>(shown_ | (1u << pin));
        if ((wiring.probed >> pin) & 1u) signal_[p] = board.signal(names_[p], level);
    }
}

std::uint32_t GpioModel::config(int pin) const
{
    if (!valid_pin(pin)) return 0;
    const std::uint32_t cr = pin < 8 ? crl_ : crh_;
    // Pin 10 is field 2 of CRH, so the shift is 8.
    return (cr >> ((static_cast<std::uint32_t>(pin) & 7u) * 4u)) & 0xFu;
}

inline int GpioModel::line_level(int pin, bool *conflict) const
{
    const auto p = static_cast<std::size_t>(pin);
    const bool pulled_low = (pulled_ >> pin) & 1u;
    bool drives_high = false;
    int level;
    const std::uint32_t cfg = config(pin);
    const std::uint32_t mode = cfg & 3u, cnf = cfg >> 2;
    const int latch = static_cast<int>((odr_ >> pin) & 1u);

    // An override replaces the mode and the latch but not an outside pull-down: the line still
    // goes low, and an override of 1 then counts as a conflict.
    if (override_[p] >= 0) {
        drives_high = override_[p] != 0;
        level = pulled_low ? 0 : override_[p];
    } else if (mode != 0) { // output
        const int out = (cnf & 2u) ? af_[p] : latch;
        const bool open_drain = (cnf & 1u) != 0;
        // An open-drain 1 only releases the line, so a device may pull it low without a conflict;
        // the level is still 1 when nobody pulls.
        drives_high = out != 0 && !open_drain;
        level = (out != 0 && !pulled_low) ? 1 : 0;
    } else if (pulled_low) {
        level = 0;
    } else if (cnf == 2u) { // input with pull-up / pull-down
        level = ((ext_pullup_ >> pin) & 1u) ? 1 : latch;
    } else { // floating or analog: released
        level = 1;
    }
    if (conflict) *conflict = drives_high && pulled_low;
    return level;
}

int GpioModel::shown_level(int pin) const { return valid_pin(pin) ? (shown_ >> pin) & 1 : 0; }

std::uint32_t GpioModel::idr() const { return shown_ & ~analog_; } // analog pins read 0

void GpioModel::note_analog()
{
    // Field 0 is the analog input, hence the inversion: the reset value 0x44444444 in both
    // registers gives no analog pins.
    analog_ = static_cast<std::uint16_t>(~(nonzero_fields(crl_) | nonzero_fields(crh_) << 8));
}

std::uint32_t GpioModel::read_word(std::uint32_t offset) { return offset == kIDR ? idr() : peek_word(offset); }

std::uint32_t GpioModel::peek_word(std::uint32_t offset) const
{
    switch (offset) {
    case kCRL: return crl_;
    case kCRH: return crh_;
    case kIDR: return idr();
    case kODR: return odr_;
    case kLCKR: return lckr_;
    default: return 0; // BSRR, BRR are write-only: a narrow store sets or resets only its own lanes
    }
}

void GpioModel::write_word(std::uint32_t offset, std::uint32_t v)
{
    const std::uint32_t before = odr_;
    switch (offset) {
    case kCRL:
    case kCRH: {
        // Only the pins whose field changed can show another level.
        std::uint32_t &cr = offset == kCRL ? crl_ : crh_;
        const std::uint32_t changed = cr ^ v;
        cr = v;
        std::uint32_t pins = nonzero_fields(changed);
        if (!pins) return;
        if (offset == kCRH) pins <<= 8;
        // Only the pins whose field changed can turn analog or stop being so.
        for (std::uint32_t left = pins; left; left &= left - 1) {
            const int pin = __builtin_ctz(left);
            if (config(pin) == 0u) analog_ = static_cast<std::uint16_t>(analog_ | (1u << pin));
            else analog_ = static_cast<std::uint16_t>(analog_ & ~(1u << pin));
        }
        // analog_ is updated before this call because a listener may read IDR.
        refresh(static_cast<std::uint16_t>(pins));
        return;
    }
    case kODR: odr_ = v & 0xFFFFu; break;
    // For example, 0x00030001 clears bits 0 and 1, then sets bit 0.
    case kBSRR: odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFFu); break; // the set half wins
    case kBRR: odr_ &= ~(v & 0xFFFFu); break;
    case kLCKR: lckr_ = v & kLckrBits; return;
    default: return; // IDR is read-only
    }
    // Input pins matter here too, since the latch bit selects their pull.
    if (odr_ != before) refresh(static_cast<std::uint16_t>(odr_ ^ before));
}

void GpioModel::refresh(std::uint16_t which)
{
    dirty_ |= which;
    // A call from inside a listener only leaves its pins in dirty_; the outer call's loop picks
    // them up, so listeners do not nest.
    if (notifying_) return;
    notifying_ = true;
    while (dirty_) {
        unsigned pins = dirty_;
        dirty_ = 0;
        // Only the pins asked for: one at a time, lowest first.
        for (; pins; pins &= pins - 1) {
            const int pin = __builtin_ctz(pins);
            const auto p = static_cast<std::size_t>(pin);
            bool conflict = false;
            const int level = line_level(pin, &conflict);
            // Conflicts are handled before the level check below, because a pin already held low
            // can start driving high without its level changing. in_conflict_ limits the report to
            // the start of an episode.
            if (conflict && !in_conflict_[p]) report_conflict(pin);
            in_conflict_[p] = conflict;
            if (level == ((shown_ >> pin) & 1)) continue;
            // The cache flips before the listeners run, so they read the new level from the model.
            shown_ = static_cast<std::uint16_t>(shown_ ^ (1u << pin));
            const Time when = board_.now();
            if (signal_[p] >= 0 && board_.tracing()) board_.trace(signal_[p], level);
            // By index: a listener may register another one.
            for (std::size_t i = 0; i < listeners_[p].size(); ++i) listeners_[p][i](when, level);
        }
    }
    notifying_ = false;
}

void GpioModel::report_conflict(int pin)
{
    // One count for the whole port; reset() leaves it as it is.
    ++conflicts_;
    char when[32];
    std::snprintf(when, sizeof when, "%.6f", to_seconds(board_.now()));
    board_.notice("bus conflict on " + names_[static_cast<std::size_t>(pin)] + " at " + when +
                  " s: a device pulls the line low while the pin drives it high");
}

void GpioModel::set_override(int pin, int level)
{
    if (!valid_pin(pin)) return;
    // line_level() returns this value as the level, so it has to be exactly 0 or 1 unless
    // released.
    override_[static_cast<std::size_t>(pin)] = level < 0 ? -1 : (level ? 1 : 0);
    refresh(static_cast<std::uint16_t>(1u << pin));
}

void GpioModel::set_af_output(int pin, int level)
{
    if (!valid_pin(pin)) return;
    // The level is kept even while the pin is not an alternate-function output, and shows once the
    // pin is configured as one.
    af_[static_cast<std::size_t>(pin)] = level ? 1 : 0;
    refresh(static_cast<std::uint16_t>(1u << pin));
}

void GpioModel::set_external_low(int pin, int id, bool low)
{
    if (!valid_pin(pin)) return;
    auto &ids = pulling_[static_cast<std::size_t>(pin)];
    auto it = std::find(ids.begin(), ids.end(), id);
    // Each id is listed at most once, so repeated calls change nothing. If devices 1 and 2 both
    // pull and 1 lets go, the pin's bit in pulled_ stays set until 2 does too.
    if (low && it == ids.end()) ids.push_back(id);
    else if (!low && it != ids.end()) ids.erase(it);
    else return;
    if (ids.empty()) pulled_ = static_cast<std::uint16_t>(pulled_ & ~(1u << pin));
    else pulled_ = static_cast<std::uint16_t>(pulled_ | (1u << pin));
    refresh(static_cast<std::uint16_t>(1u << pin));
}

void GpioModel::add_listener(int pin, std::function<void(Time, int)> fn)
{
    // The listener is not told the present level, only later changes.
    if (valid_pin(pin)) listeners_[static_cast<std::size_t>(pin)].push_back(std::move(fn));
}

void GpioModel::report(nlohmann::json &report) const
{
    auto &pins = report["pins"];
    // The object is created only if absent, so several ports can add their pins to the same
    // report.
    if (pins.is_null()) pins = nlohmann::json::object();
    for (int pin = 0; pin < 16; ++pin)
        pins[names_[static_cast<std::size_t>(pin)]] = {{"mode", mode(pin)}, {"cnf", cnf(pin)}, {"odr", (odr_ >> pin) & 1u}};
    if (conflicts_) report["bus_conflicts"][name()] = conflicts_;
}

void GpioModel::reset()
{
    // Every pin a floating input again. What else decides a pin stays: the
    // devices outside the chip, the peripherals' own outputs, and the RTC's
    // output on PC13 (the backup domain keeps it).
    crl_ = crh_ = 0x44444444u;
    odr_ = 0;
    lckr_ = 0;
    note_analog();
    // Covers all 16 pins, so listeners hear of each level the reset changes.
    refresh();
}

} // namespace vn::sim
