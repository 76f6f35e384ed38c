// USART model: registers, character timing, the line to the endpoint.
#include "sim_usart.h"

#include "sim_models.h"
#include "sim_serial.h"

#include <algorithm>
#include <utility>

namespace vn::sim {

namespace {

// SR
constexpr std::uint32_t kPE = 1u << 0;
constexpr std::uint32_t kFE = 1u << 1;
constexpr std::uint32_t kNE = 1u << 2;
constexpr std::uint32_t kORE = 1u << 3;
constexpr std::uint32_t kIDLE = 1u << 4;
constexpr std::uint32_t kRXNE = 1u << 5;
constexpr std::uint32_t kTC = 1u << 6;
constexpr std::uint32_t kTXE = 1u << 7;
constexpr std::uint32_t kSrMask = 0x3FFu;
// CR1
constexpr std::uint32_t kRE = 1u << 2;
constexpr std::uint32_t kTE = 1u << 3;
constexpr std::uint32_t kIDLEIE = 1u << 4;
constexpr std::uint32_t kRXNEIE = 1u << 5;
constexpr std::uint32_t kTCIE = 1u << 6;
constexpr std::uint32_t kTXEIE = 1u << 7;
constexpr std::uint32_t kPEIE = 1u << 8;
constexpr std::uint32_t kPS = 1u << 9;
constexpr std::uint32_t kPCE = 1u << 10;
constexpr std::uint32_t kM = 1u << 12;
constexpr std::uint32_t kUE = 1u << 13;
// CR3
constexpr std::uint32_t kEIE = 1u << 0;

enum : std::uint32_t { kRegSR, kRegDR, kRegBRR, kRegCR1, kRegCR2, kRegCR3, kRegGTPR, kRegCount };

// Only the receiver falls back on this. The transmitter holds its character until a bit time
// exists.
constexpr Time kFallbackBit = kSecond / 115'200; // line rate assumed while the port is unconfigured

// Clearing the lowest set bit on each pass makes the loop run once per set bit: 0b1011 takes three
// passes.
unsigned ones(std::uint32_t v)
{
    unsigned n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

} // namespace

// The signal names come from this->name() because the parameter has already been moved into the
// base.
UsartModel::UsartModel(Board &board, std::string name, std::uint32_t base, int irq, Bus bus)
    : Peripheral(board, std::move(name), base, 0x400), irq_(irq), bus_(bus), tx_signal_(this->name() + "_TX"),
      rx_signal_(this->name() + "_RX")
{
    if (board_.tracing()) {
        trace_level(tx_signal_, tx_trace_level_, board_.now(), 1);
        trace_level(rx_signal_, rx_trace_level_, board_.now(), 1);
    }
}

UsartModel::~UsartModel()
{
    // An endpoint may outlive the model. Clearing its pointer keeps its destructor from calling
    // detach() on a model that is gone.
    for (SerialEndpoint *e : endpoints_) e->usart_ = nullptr;
}

void UsartModel::attach(SerialEndpoint *endpoint)
{
    if (!endpoint || endpoint->usart_ == this) return;
    // An endpoint has one USART at a time. The old one lets go first, since detach() clears
    // usart_, which is set again below.
    if (endpoint->usart_) endpoint->usart_->detach(endpoint);
    endpoints_.push_back(endpoint);
    endpoint->usart_ = this;
}

void UsartModel::detach(SerialEndpoint *endpoint)
{
    auto it = std::find(endpoints_.begin(), endpoints_.end(), endpoint);
    if (it == endpoints_.end()) return;
    endpoints_.erase(it);
    endpoint->usart_ = nullptr;
}

// ---------------------------------------------------------------- registers
std::uint32_t UsartModel::read(std::uint32_t offset, unsigned size)
{
    std::uint32_t index = offset / 4;
    if (index >= kRegCount) return 0;
    // Any access to a register goes through reg_read() with its side effects, so even a one-byte
    // load from DR clears RXNE. A two-byte load at 0x0E gives index 3 and shift 16, the upper half
    // of CR1.
    std::uint32_t v = reg_read(index) >> (8 * (offset & 3u));
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1u);
}

void UsartModel::write(std::uint32_t offset, std::uint32_t value, unsigned size)
{
    std::uint32_t index = offset / 4;
    if (index >= kRegCount) return;
    if (size < 4 || (offset & 3u)) {
        // Narrow store: merge into the register without read side effects.
        std::uint32_t shift = 8 * (offset & 3u);
        // A byte store at 0x0D has index 3, shift 8 and mask 0xFF00, so only bits 8 to 15 of CR1
        // change. Size 4 is handled apart because shifting a 32-bit value by 32 is undefined.
        std::uint32_t mask = (size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u)) << shift;
        std::uint32_t cur = 0;
        switch (index) {
        case kRegSR: cur = sr_; break;
        // DR is two registers at one address: stores go to tdr_, loads come from rdr_.
        case kRegDR: cur = tdr_; break;
        case kRegBRR: cur = brr_; break;
        case kRegCR1: cur = cr1_; break;
        case kRegCR2: cur = cr2_; break;
        case kRegCR3: cur = cr3_; break;
        default: cur = gtpr_; break;
        }
        value = (cur & ~mask) | ((value << shift) & mask);
    }
    reg_write(index, value);
}

std::uint32_t UsartModel::reg_read(std::uint32_t index)
{
    switch (index) {
    case kRegSR:
        // First half of the clearing sequence: the snapshot decides which flags the next DR access
        // may clear.
        sr_seen_ = sr_;
        sr_read_ = true;
        return sr_;
    case kRegDR: {
        std::uint32_t v = rdr_;
        sr_ &= ~kRXNE;
        // Only flags present in the snapshot go. An IDLE raised between the SR read and this DR
        // read stays set, so the firmware can still notice it.
        if (sr_read_) sr_ &= ~(sr_seen_ & (kPE | kFE | kNE | kORE | kIDLE));
        sr_read_ = false;
        update_irq();
        return v;
    }
    case kRegBRR: return brr_;
    case kRegCR1: return cr1_;
    case kRegCR2: return cr2_;
    case kRegCR3: return cr3_;
    case kRegGTPR: return gtpr_;
    default: return 0;
    }
}

void UsartModel::reg_write(std::uint32_t index, std::uint32_t value)
{
    switch (index) {
    case kRegSR:
        // RXNE and TC clear by writing 0; the other flags are read-only.
        sr_ &= (value | ~(kRXNE | kTC)) & kSrMask;
        break;
    case kRegDR:
        tdr_ = static_cast<std::uint16_t>(value & 0x1FFu);
        // A second write before the shifter has taken the first replaces it in tdr_. TXE drops
        // here and rises again within try_start_tx() if the character can start at once.
        tdr_full_ = true;
        sr_ &= ~kTXE;
        // TC also clears by sequence: an SR read that saw it, then a DR write.
        if (sr_read_ && (sr_seen_ & kTC)) sr_ &= ~kTC;
        sr_read_ = false;
        try_start_tx();
        break;
    case kRegBRR: brr_ = value & 0xFFFFu; break;
    case kRegCR1: {
        std::uint32_t before = cr1_;
        cr1_ = value & 0x3FFFu;
        // A character written while the transmitter was off waits in tdr_; a newly set UE or TE
        // may let it go.
        if ((cr1_ & ~before) & (kUE | kTE)) try_start_tx();
        break;
    }
    case kRegCR2: cr2_ = value & 0x7F7Fu; break;
    case kRegCR3: cr3_ = value & 0x7FFu; break;
    case kRegGTPR: gtpr_ = value & 0xFFFFu; break;
    default: break;
    }
    update_irq();
}

void UsartModel::update_irq()
{
    // The level is worked out afresh from flags and enables, so it holds until its cause is
    // cleared, and code that changes sr_, cr1_ or cr3_ has to end up here. ORE counts twice: under
    // RXNEIE and, with the other errors, under EIE.
    bool level = ((sr_ & (kRXNE | kORE)) && (cr1_ & kRXNEIE)) || ((sr_ & kIDLE) && (cr1_ & kIDLEIE)) ||
                 ((sr_ & kTXE) && (cr1_ & kTXEIE)) || ((sr_ & kTC) && (cr1_ & kTCIE)) ||
                 ((sr_ & kPE) && (cr1_ & kPEIE)) || ((sr_ & (kFE | kNE | kORE)) && (cr3_ & kEIE));
    board_.nvic().set_irq_level(irq_, level);
}

// ---------------------------------------------------------------- timing
std::uint32_t UsartModel::bus_clock() const
{
    return bus_ == Bus::Apb2 ? board_.clocks().pclk2 : board_.clocks().pclk1;
}

bool UsartModel::enabled() const { return (cr1_ & kUE) != 0; }

// BRR holds the divider in sixteenths and a bit lasts 16 divided clocks, so one bit is BRR clock
// periods: 625 at 72 MHz gives 115200 baud. Returns 0 when there is no usable rate, which callers
// must check.
Time UsartModel::bit_time() const
{
    std::uint32_t clk = bus_clock();
    if (brr_ < 16 || clk == 0) return 0;
    return static_cast<Time>(brr_) * period_of(clk);
}

std::uint32_t UsartModel::baud() const
{
    std::uint32_t clk = bus_clock();
    if (!enabled() || brr_ < 16 || clk == 0) return 0;
    // Adding half the divisor rounds to nearest: 36 MHz with BRR 312 gives 115385, where plain
    // division would give 115384.
    return (clk + brr_ / 2) / brr_;
}

Time UsartModel::frame_time(Time bit) const
{
    // in half bits: start + data bits, then 1, 0.5, 2 or 1.5 stop bits
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};
    unsigned data = (cr1_ & kM) ? 9 : 8;
    // Parity takes the place of a data bit and adds no length. Eight data bits and one stop bit
    // make 18 + 2 = 20 halves, or 10 bits; nine data bits and two stop bits make 24, or 12 bits.
    unsigned halves = 2 * (1 + data) + kStopHalves[(cr2_ >> 12) & 3u];
    return bit * halves / 2;
}

Time UsartModel::char_time() const
{
    Time bit = bit_time();
    return bit ? frame_time(bit) : 0;
}

Time UsartModel::rx_char_time() const
{
    // Unlike char_time() this is never zero for want of a rate, so queued input keeps moving while
    // the port is unconfigured.
    Time bit = bit_time();
    return frame_time(bit ? bit : kFallbackBit);
}

// ---------------------------------------------------------------- transmitter
void UsartModel::try_start_tx()
{
    // Callers may try at any moment: nothing happens unless the shifter is free, a character waits
    // and both enables are set. The interrupt level is left to the caller.
    if (shift_busy_ || !tdr_full_ || !(cr1_ & kUE) || !(cr1_ & kTE)) return;
    Time bit = bit_time();
    if (!bit) return;
    // Moving the character to the shifter empties tdr_, so TXE rises at the start of the frame and
    // the firmware can queue the next character while this one is on the line.
    shift_ = tdr_;
    tdr_full_ = false;
    shift_busy_ = true;
    sr_ |= kTXE;
    Time start = board_.now();
    if (board_.tracing()) trace_frame(tx_signal_, tx_trace_level_, start, bit, shift_);
    board_.events().at(start + frame_time(bit), [this] { tx_done(); });
}

void UsartModel::tx_done()
{
    shift_busy_ = false;
    ++sent_;
    // Kept aside because try_start_tx() may load the next character into shift_.
    std::uint16_t value = shift_;
    try_start_tx();
    // TC means that nothing follows. It stays low if the next character has just started, or if
    // one still waits in tdr_ (TXE clear) with the transmitter off.
    if (!shift_busy_ && (sr_ & kTXE)) sr_ |= kTC;
    update_irq();
    // With parity in an 8-bit frame bit 7 is the parity position, so endpoints get seven data
    // bits: 0xC1 arrives as 0x41. A 9-bit word is cut to its low eight.
    std::uint32_t mask = ((cr1_ & kPCE) && !(cr1_ & kM)) ? 0x7Fu : 0xFFu;
    auto b = static_cast<std::uint8_t>(value & mask);
    // An endpoint may detach itself (or others) from its callback.
    std::vector<SerialEndpoint *> targets = endpoints_;
    // The copy keeps the loop valid while the list changes. The lookup compares pointers only, so
    // an endpoint destroyed by an earlier callback is skipped without being touched.
    for (SerialEndpoint *e : targets)
        if (std::find(endpoints_.begin(), endpoints_.end(), e) != endpoints_.end()) e->on_tx_byte(b, board_.now());
}

// ---------------------------------------------------------------- receiver
void UsartModel::receive(const std::uint8_t *data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) rx_queue_.push_back(RxChar{data[i], 0});
    // If a character is already arriving, rx_done() picks up the new ones in turn. Starting here
    // as well would put two on the line at once.
    if (!rx_active_ && !rx_queue_.empty()) start_rx_char();
}

void UsartModel::receive_at(Time when, std::vector<std::uint8_t> data)
{
    if (when <= board_.now()) {
        receive(data);
        return;
    }
    // The event owns the bytes, because the caller's vector is gone by the time it runs.
    board_.events().at(when, [this, d = std::move(data)] { receive(d); });
}

void UsartModel::receive_faulty(std::uint8_t value, std::uint32_t sr_errors)
{
    // ORE is not accepted from outside; rx_done() derives it from RXNE.
    rx_queue_.push_back(RxChar{value, sr_errors & (kPE | kFE | kNE)});
    if (!rx_active_) start_rx_char();
}

void UsartModel::start_rx_char()
{
    // Callers ensure that the queue is not empty and that no character is in progress.
    rx_cur_ = rx_queue_.front();
    rx_queue_.pop_front();
    rx_active_ = true;
    if (idle_event_) {
        board_.events().cancel(idle_event_); // a start bit ends the idle period
        idle_event_ = 0;
    }
    Time start = board_.now();
    Time bit = bit_time();
    if (!bit) bit = kFallbackBit;
    if (board_.tracing()) trace_frame(rx_signal_, rx_trace_level_, start, bit, rx_cur_.value);
    board_.events().at(start + frame_time(bit), [this] { rx_done(); });
}

void UsartModel::rx_done()
{
    rx_active_ = false;
    if ((cr1_ & kUE) && (cr1_ & kRE)) {
        // The previous character was not read in time. It stays in rdr_ and the new one is dropped
        // together with its line errors; overruns count as lost too.
        if (sr_ & kRXNE) {
            sr_ |= kORE;
            ++overruns_;
            ++lost_;
        } else {
            std::uint16_t v = rx_cur_.value;
            if (cr1_ & kPCE) {
                // DR shows the parity bit in the top data position.
                unsigned top = (cr1_ & kM) ? 8 : 7;
                v &= static_cast<std::uint16_t>((1u << top) - 1u);
                // Endpoints supply no parity bit, so it is computed here. For 0x41 in an 8-bit
                // frame (top = 7) there are two ones: even parity leaves 0x41, odd parity gives
                // 0xC1.
                unsigned parity = (ones(v) + ((cr1_ & kPS) ? 1u : 0u)) & 1u;
                v = static_cast<std::uint16_t>(v | (parity << top));
            }
            rdr_ = v;
            sr_ |= kRXNE | rx_cur_.errors;
            ++received_;
        }
    } else {
        // With the receiver off a character still takes its time on the line, but only the count
        // shows it.
        ++lost_;
    }
    if (!rx_queue_.empty()) {
        start_rx_char();
    } else {
        // IDLE needs a full character time of silence. start_rx_char() cancels this event if
        // another character begins first, so a gapless burst raises IDLE once, after its end.
        idle_event_ = board_.events().at(board_.now() + rx_char_time(), [this] { idle_detected(); });
    }
    update_irq();
}

void UsartModel::idle_detected()
{
    idle_event_ = 0;
    if ((cr1_ & kUE) && (cr1_ & kRE)) {
        sr_ |= kIDLE;
        update_irq();
    }
}

// ---------------------------------------------------------------- traces
void UsartModel::trace_level(const std::string &signal, int &last_level, Time when, int level)
{
    // Updated at once even for a future edge, because trace_frame() lays out the whole frame ahead
    // of time.
    last_level = level;
    if (when <= board_.now()) {
        board_.trace_at(signal, when, level);
    } else {
        // The event keeps a pointer, so `signal` must outlive it; callers pass the model's own
        // member strings.
        const std::string *s = &signal;
        board_.events().at(when, [this, s, when, level] { board_.trace_at(*s, when, level); });
    }
}

void UsartModel::trace_frame(const std::string &signal, int &last_level, Time start, Time bit, std::uint16_t value)
{
    if (last_level < 0) {
        last_level = 1;
        if (start > 0) board_.trace_at(signal, 0, 1); // the line idled high until now
    }
    unsigned data = (cr1_ & kM) ? 9 : 8;
    std::uint32_t word = value & ((1u << data) - 1u);
    if (cr1_ & kPCE) {
        word &= (1u << (data - 1)) - 1u;
        unsigned parity = (ones(word) + ((cr1_ & kPS) ? 1u : 0u)) & 1u;
        word |= parity << (data - 1);
    }
    // start bit, data LSB first, then the stop level (the line stays high after it)
    int prev = last_level;
    // Only changes of level are recorded. 0x00 in an 8-bit frame without parity gives two edges:
    // down at the start and up nine bits later.
    for (unsigned i = 0; i <= data + 1; ++i) {
        int level = i == 0 ? 0 : i <= data ? static_cast<int>((word >> (i - 1)) & 1u) : 1;
        if (level != prev) trace_level(signal, last_level, start + i * bit, level);
        prev = level;
    }
}

// ---------------------------------------------------------------- assembly
void add_usart_models(Board &board)
{
    // The bus selects the clock behind bit_time(), so the same BRR value gives different rates on
    // the two ports when PCLK1 and PCLK2 differ.
    board.add<UsartModel>("USART1", 0x40013800u, 37, UsartModel::Bus::Apb2);
    board.add<UsartModel>("USART2", 0x40004400u, 38, UsartModel::Bus::Apb1);
}

} // namespace vn::sim
