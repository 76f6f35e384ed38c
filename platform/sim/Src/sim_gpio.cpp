// GPIO ports, AFIO and the pin bus of the simulated board.
#include "sim_gpio.h"

#include "sim_models.h"

#include <algorithm>
#include <cstdio>

namespace vn::sim {

namespace {
constexpr std::uint32_t kGpioBase = 0x40010800u;
constexpr std::uint32_t kAfioBase = 0x40010000u;
constexpr std::uint32_t kBlock = 0x400u;

enum GpioReg : std::uint32_t { CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18 };
enum AfioReg : std::uint32_t { EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, EXTICR4 = 0x14, MAPR2 = 0x1C };

// SWJ_CFG, bits 26:24 of MAPR, is kept apart in swj_ because bus reads must not show it.
constexpr std::uint32_t kSwjMask = 7u << 24;

bool valid_pin(int pin) { return pin >= 0 && pin < 16; }

// Picks out the bytes an access covers and moves them down to bit 0.
std::uint32_t extract(std::uint32_t word, std::uint32_t offset, unsigned size)
{
    return (word & lane_mask(offset, size)) >> lane_shift(offset, size);
}
} // namespace

// ---------------------------------------------------------------- GpioModel
GpioModel::GpioModel(Board &board, int port)
    : Peripheral(board, std::string("GPIO") + static_cast<char>('A' + port),
                 kGpioBase + static_cast<std::uint32_t>(port) * kBlock, kBlock),
      port_(port)
{
    // -1 means no override; alternate-function outputs idle high.
    override_.fill(-1);
    af_.fill(1);
    for (int pin = 0; pin < 16; ++pin)
        names_[static_cast<std::size_t>(pin)] = std::string("P") + static_cast<char>('A' + port) + std::to_string(pin);
    if (port == 0) ext_pullup_ = 1u << 15; // the 1-Wire line's resistor
    // Records the starting levels without telling anyone, so refresh() later reports only real
    // changes. It has to follow the lines above, whose values line_level() reads.
    for (int pin = 0; pin < 16; ++pin) shown_[static_cast<std::size_t>(pin)] = line_level(pin, nullptr);
}

// Each pin has four bits, mode in the low two and cnf in the high two; pin 10 is crh_ shifted
// right by 8. An invalid pin gives 0, the analog setting.
std::uint32_t GpioModel::config(int pin) const
{
    if (!valid_pin(pin)) return 0;
    std::uint32_t cr = pin < 8 ? crl_ : crh_;
    return (cr >> ((static_cast<std::uint32_t>(pin) & 7u) * 4u)) & 0xFu;
}

// Works out the level from the strongest influence down: an override, the pin's own output, a
// device pulling low, the pull resistor, then a released line that reads 1. It does not check pin,
// so callers must pass 0 to 15.
int GpioModel::line_level(int pin, bool *conflict) const
{
    const auto p = static_cast<std::size_t>(pin);
    const bool pulled_low = !pulling_[p].empty();
    bool drives_high = false;
    int level;
    const std::uint32_t cfg = config(pin);
    const std::uint32_t mode = cfg & 3u, cnf = cfg >> 2;
    const int latch = static_cast<int>((odr_ >> pin) & 1u);

    if (override_[p] >= 0) {
        drives_high = override_[p] != 0;
        // An override replaces the pin's configuration, but a device pulling low still wins.
        level = pulled_low ? 0 : override_[p];
    } else if (mode != 0) { // output
        // The upper cnf bit selects the alternate function over the latch, the lower one open
        // drain. Configuration 0xB is mode 3, cnf 2: a push-pull alternate function.
        const int out = (cnf & 2u) ? af_[p] : latch;
        const bool open_drain = (cnf & 1u) != 0;
        // An open-drain pin releases the line for a 1, so a device holding it low is normal bus
        // use and no conflict.
        drives_high = out != 0 && !open_drain;
        level = (out != 0 && !pulled_low) ? 1 : 0;
    } else if (pulled_low) {
        level = 0;
    } else if (cnf == 2u) { // input with pull-up / pull-down
        // In this mode ODR chooses the resistor, 1 for up and 0 for down; an external pull-up
        // outweighs either.
        level = ((ext_pullup_ >> pin) & 1u) ? 1 : latch;
    } else { // floating or analog: released
        level = 1;
    }
    if (conflict) *conflict = drives_high && pulled_low;
    return level;
}

// Worked out afresh, not taken from shown_, so a listener that asks about another pin gets its
// present level even if refresh() has yet to report it.
int GpioModel::shown_level(int pin) const { return valid_pin(pin) ? line_level(pin, nullptr) : 0; }

std::uint32_t GpioModel::idr() const
{
    std::uint32_t v = 0;
    for (int pin = 0; pin < 16; ++pin) {
        if (config(pin) == 0) continue; // analog: the input reads 0
        if (line_level(pin, nullptr)) v |= 1u << pin;
    }
    return v;
}

std::uint32_t GpioModel::read(std::uint32_t offset, unsigned size)
{
    std::uint32_t word;
    switch (offset & ~3u) {
    case CRL: word = crl_; break;
    case CRH: word = crh_; break;
    case IDR: word = idr(); break;
    case ODR: word = odr_; break;
    case LCKR: word = lckr_; break;
    default: word = 0; break; // BSRR, BRR are write-only
    }
    return extract(word, offset, size);
}

void GpioModel::write(std::uint32_t offset, std::uint32_t value, unsigned size)
{
    // The value moved to its place in the word, so partial writes work: a half-word 0x0020 written
    // to BSRR at 0x12 becomes 0x00200000 and resets pin 5.
    const std::uint32_t v = (value << lane_shift(offset, size)) & lane_mask(offset, size);
    switch (offset & ~3u) {
    case CRL: crl_ = merge_lanes(crl_, offset, value, size); break;
    case CRH: crh_ = merge_lanes(crh_, offset, value, size); break;
    case ODR: odr_ = merge_lanes(odr_, offset, value, size) & 0xFFFFu; break;
    case BSRR: {
        const std::uint32_t set = v & 0xFFFFu, reset = v >> 16;
        // Writing 0x00010001 asks for both on pin 0 and leaves it high.
        odr_ = (odr_ & ~reset) | set; // the set half wins
        break;
    }
    case BRR: odr_ &= ~(v & 0xFFFFu); break;
    case LCKR: lckr_ = merge_lanes(lckr_, offset, value, size) & 0x1FFFFu; break; // accepted; locking is not enforced
    default: return;                                                        // IDR is read-only
    }
    // Configuration and latch writes can both move a pin, so the levels are compared again after
    // each accepted write.
    refresh();
}

// Reports level changes to the trace and the listeners. A listener may write to the same port and
// so call this again; the inner call only sets dirty_, and the outer one rescans the pins until a
// pass leaves it clear. That avoids recursion, but listeners that keep changing the port would
// keep it looping.
void GpioModel::refresh()
{
    if (notifying_) {
        dirty_ = true;
        return;
    }
    notifying_ = true;
    do {
        dirty_ = false;
        for (int pin = 0; pin < 16; ++pin) {
            const auto p = static_cast<std::size_t>(pin);
            bool conflict = false;
            const int level = line_level(pin, &conflict);
            // Counted and printed when a conflict begins, not on each refresh while it lasts.
            if (conflict && !in_conflict_[p]) {
                ++conflicts_;
                std::fprintf(stderr,
                             "valvenode-sim: bus conflict on %s at %.6f s: a device pulls the line low while the "
                             "pin drives it high\n",
                             names_[p].c_str(), to_seconds(board_.now()));
            }
            in_conflict_[p] = conflict;
            if (level == shown_[p]) continue;
            // Updated before the listeners run, so a change they cause is compared with the level
            // just reported.
            shown_[p] = level;
            const Time when = board_.now();
            if (board_.tracing()) board_.trace(names_[p], level);
            // By index: a listener may register another one.
            for (std::size_t i = 0; i < listeners_[p].size(); ++i) listeners_[p][i](when, level);
        }
    } while (dirty_);
    notifying_ = false;
}

// Affects a pin only as an input with pull, since a floating line already reads 1.
void GpioModel::set_external_pullup(int pin, bool on)
{
    if (!valid_pin(pin)) return;
    if (on) ext_pullup_ = static_cast<std::uint16_t>(ext_pullup_ | (1u << pin));
    else ext_pullup_ = static_cast<std::uint16_t>(ext_pullup_ & ~(1u << pin));
    refresh();
}

// A negative level removes the override; any other non-zero level counts as 1.
void GpioModel::set_override(int pin, int level)
{
    if (!valid_pin(pin)) return;
    override_[static_cast<std::size_t>(pin)] = level < 0 ? -1 : (level ? 1 : 0);
    refresh();
}

// The level is kept even if the pin is not an alternate-function output, and shows once the pin is
// configured as one.
void GpioModel::set_af_output(int pin, int level)
{
    if (!valid_pin(pin)) return;
    af_[static_cast<std::size_t>(pin)] = level ? 1 : 0;
    refresh();
}

// Each device pulls under its own id, and the line stays low until the last one lets go: if ids 1
// and 2 both pull and 1 releases, it is still low. Repeating a request changes nothing and skips
// the refresh.
void GpioModel::set_external_low(int pin, int id, bool low)
{
    if (!valid_pin(pin)) return;
    auto &ids = pulling_[static_cast<std::size_t>(pin)];
    auto it = std::find(ids.begin(), ids.end(), id);
    if (low && it == ids.end()) ids.push_back(id);
    else if (!low && it != ids.end()) ids.erase(it);
    else return;
    refresh();
}

// The listener is not called with the current level, only on later changes. Listeners cannot be
// removed here.
void GpioModel::add_listener(int pin, std::function<void(Time, int)> fn)
{
    if (valid_pin(pin)) listeners_[static_cast<std::size_t>(pin)].push_back(std::move(fn));
}

// ---------------------------------------------------------------- AfioModel
AfioModel::AfioModel(Board &board) : Peripheral(board, "AFIO", kAfioBase, kBlock) {}

// The full register including the debug port setting, which a bus read of MAPR hides.
std::uint32_t AfioModel::mapr() const { return (mapr_ & ~kSwjMask) | (static_cast<std::uint32_t>(swj_) << 24); }

std::uint32_t AfioModel::read(std::uint32_t offset, unsigned size)
{
    const std::uint32_t reg = offset & ~3u;
    std::uint32_t word = 0;
    if (reg == EVCR) word = evcr_;
    else if (reg == MAPR) word = mapr_ & ~kSwjMask; // SWJ_CFG is write-only
    else if (reg >= EXTICR1 && reg <= EXTICR4) word = exticr_[(reg - EXTICR1) / 4];
    else if (reg == MAPR2) word = mapr2_;
    return extract(word, offset, size);
}

void AfioModel::write(std::uint32_t offset, std::uint32_t value, unsigned size)
{
    const std::uint32_t reg = offset & ~3u;
    if (reg == EVCR) {
        evcr_ = merge_lanes(evcr_, offset, value, size) & 0xFFu;
    } else if (reg == MAPR) {
        const std::uint32_t v = merge_lanes(mapr_ & ~kSwjMask, offset, value, size);
        mapr_ = v & 0x001FFFFFu;
        // Only a write that covers the top byte may change swj_; otherwise a write to the lower
        // bytes would look like code 0. A full-word read-modify-write does set code 0 unless the
        // firmware puts the code in, because the field reads as 0.
        if (lane_mask(offset, size) & kSwjMask) {
            const int code = static_cast<int>((v >> 24) & 7u);
            if (code == 0 || code == 1 || code == 2 || code == 4) swj_ = code; // other codes: no effect
        }
    } else if (reg >= EXTICR1 && reg <= EXTICR4) {
        // Offsets 0x08 to 0x14 map to indices 0 to 3; 0x10 is index 2.
        auto &r = exticr_[(reg - EXTICR1) / 4];
        r = merge_lanes(r, offset, value, size) & 0xFFFFu;
    } else if (reg == MAPR2) {
        mapr2_ = merge_lanes(mapr2_, offset, value, size);
    }
}

// The codes give up pins step by step: 0 keeps all five, 1 frees PB4, 2 also frees PA15 and PB3,
// and 4 frees PA13 and PA14 as well.
bool AfioModel::debug_port_owns(int port, int pin) const
{
    const bool sw = swj_ != 4;                      // PA13 SWDIO, PA14 SWCLK
    const bool jtag = swj_ == 0 || swj_ == 1;       // PA15 JTDI, PB3 JTDO
    const bool njtrst = swj_ == 0;                  // PB4 NJTRST
    if (port == 0 && (pin == 13 || pin == 14)) return sw;
    if ((port == 0 && pin == 15) || (port == 1 && pin == 3)) return jtag;
    if (port == 1 && pin == 4) return njtrst;
    return false;
}

// ---------------------------------------------------------------- PinBusModel
PinBusModel::PinBusModel(Board &board) : Peripheral(board, "PINS", 0, 0) {}

// Gives null for a port outside 0 to 3 or not yet filled in. The methods below then do nothing or
// return 0, so a wrong port number passes silently.
GpioModel *PinBusModel::port(int port) const
{
    return port >= 0 && port < 4 ? ports_[static_cast<std::size_t>(port)] : nullptr;
}

int PinBusModel::level(int p, int pin) const
{
    GpioModel *g = port(p);
    return g ? g->shown_level(pin) : 0;
}

void PinBusModel::override_level(int p, int pin, int level)
{
    if (GpioModel *g = port(p)) g->set_override(pin, level);
}

void PinBusModel::af_output(int p, int pin, int level)
{
    if (GpioModel *g = port(p)) g->set_af_output(pin, level);
}

void PinBusModel::external_pull_low(int p, int pin, int id, bool low)
{
    if (GpioModel *g = port(p)) g->set_external_low(pin, id, low);
}

void PinBusModel::on_change(int p, int pin, std::function<void(Time, int)> fn)
{
    if (GpioModel *g = port(p)) g->add_listener(pin, std::move(fn));
}

unsigned PinBusModel::bus_conflicts() const
{
    unsigned n = 0;
    for (GpioModel *g : ports_)
        if (g) n += g->bus_conflicts();
    return n;
}

// The pin bus is added first because it holds the pointers to the ports, and is handed to the
// board only once all four are in place.
void add_gpio_models(Board &board)
{
    auto &bus = board.add<PinBusModel>();
    for (int p = 0; p < 4; ++p) bus.ports_[static_cast<std::size_t>(p)] = &board.add<GpioModel>(p);
    board.add<AfioModel>();
    board.set_pins(&bus);
}

} // namespace vn::sim
