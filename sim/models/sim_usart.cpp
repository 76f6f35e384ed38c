// USART model: registers, character timing, the line to the endpoint.
#include "sim/models/sim_usart.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "chip/usart.h"

namespace vn::sim {

namespace {

constexpr std::uint32_t kSR = offsetof(USART_TypeDef, SR), kDR = offsetof(USART_TypeDef, DR),
                        kBRR = offsetof(USART_TypeDef, BRR), kCR1 = offsetof(USART_TypeDef, CR1),
                        kCR2 = offsetof(USART_TypeDef, CR2), kCR3 = offsetof(USART_TypeDef, CR3),
                        kGTPR = offsetof(USART_TypeDef, GTPR);
// SR
constexpr std::uint32_t kPE = USART_SR_PE, kFE = USART_SR_FE, kNE = USART_SR_NE, kORE = USART_SR_ORE,
                        kIDLE = USART_SR_IDLE, kRXNE = USART_SR_RXNE, kTC = USART_SR_TC, kTXE = USART_SR_TXE;
constexpr std::uint32_t kSrMask = 0x3FFu;
// CR1
constexpr std::uint32_t kRE = USART_CR1_RE, kTE = USART_CR1_TE, kIDLEIE = USART_CR1_IDLEIE,
                        kRXNEIE = USART_CR1_RXNEIE, kTCIE = USART_CR1_TCIE, kTXEIE = USART_CR1_TXEIE,
                        kPEIE = USART_CR1_PEIE, kPS = USART_CR1_PS, kPCE = USART_CR1_PCE, kM = USART_CR1_M,
                        kUE = USART_CR1_UE;
// CR3
constexpr std::uint32_t kEIE = USART_CR3_EIE;
// The bits each register keeps of a write (the others read 0): DR's 9 data
// bits, BRR and GTPR 16, CR1 bits 0..13, CR2 without its reserved bit 7
// and top bits, CR3 bits 0..10.
constexpr std::uint32_t kDrWritable = 0x1FFu, kBrrWritable = 0xFFFFu, kCr1Writable = 0x3FFFu,
                        kCr2Writable = 0x7F7Fu, kCr3Writable = 0x7FFu, kGtprWritable = 0xFFFFu;

constexpr Time kFallbackBit = kSecond / 115'200; // line rate assumed while the port is unconfigured

unsigned ones(std::uint32_t v)
{
    unsigned n = 0;
    // Each pass clears the lowest set bit, so the loop runs once per 1 bit: 0x58 gives 3.
    for (; v; v &= v - 1) ++n;
    return n;
}

} // namespace

// ---------------------------------------------------------------- line format
LineFormat LineFormat::of(std::uint32_t baud, unsigned data_bits, char parity, unsigned stop_halves)
{
    LineFormat f;
    f.baud = baud;
    f.bit = baud ? kSecond / baud : 0;
    f.data_bits = data_bits;
    f.parity = parity;
    f.stop_halves = stop_halves;
    return f;
}

int LineFormat::parity_bit(std::uint32_t data) const
{
    // Example: 0x07 has three ones, so 'E' returns 1 to make the total even and 'O' returns 0.
    switch (parity) {
    case 'E': return static_cast<int>(ones(data) & 1u);
    case 'O': return static_cast<int>((ones(data) & 1u) ^ 1u);
    case 'M': return 1;
    default: return 0; // 'S', 'N'
    }
}

std::string LineFormat::text() const
{
    if (!configured()) return "not configured";
    // The stop length is counted in half bits: 1 prints as 0.5, 2 as 1, 3 as 1.5 and 4 as 2.
    std::string stop = stop_halves == 1 ? "0.5" : stop_halves == 3 ? "1.5" : std::to_string(stop_halves / 2);
    return std::to_string(baud) + " " + std::to_string(data_bits) + parity + stop;
}

bool LineFormat::same_as(const LineFormat &o) const
{
    // Two unconfigured formats count as the same; a configured one never matches an unconfigured
    // one.
    if (!configured() || !o.configured()) return configured() == o.configured();
    const Time diff = bit > o.bit ? bit - o.bit : o.bit - bit;
    // Bit times may differ by up to 1 % of this side's bit, so that rounded rates still match: for
    // a bit of 10000 units, a difference of 100 passes and 101 fails.
    return diff * 100 <= bit && data_bits == o.data_bits && parity == o.parity && stop_halves == o.stop_halves;
}

LineFormat UsartModel::line_format() const
{
    LineFormat f;
    f.bit = bit_time();
    // Adding half a bit before dividing rounds the rate to the nearest whole baud.
    f.baud = f.bit ? static_cast<std::uint32_t>((kSecond + f.bit / 2) / f.bit) : 0;
    // M chooses a word of 9 bits or 8, of which PCE takes the top one for parity.
    const unsigned word = (cr1_ & kM) ? 9 : 8;
    const bool parity = (cr1_ & kPCE) != 0;
    // M with PCE gives 8 data bits plus parity; PCE without M leaves 7.
    f.data_bits = word - (parity ? 1 : 0);
    f.parity = parity ? ((cr1_ & kPS) ? 'O' : 'E') : 'N';
    // STOP: 1, 0.5, 2 or 1.5 stop bits
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};
    f.stop_halves = kStopHalves[(cr2_ & USART_CR2_STOP) >> USART_CR2_STOP_Pos];
    return f;
}

UsartModel::UsartModel(Board &board, int index, bool probed)
    : Peripheral(board, "USART" + std::to_string(index), index == 1 ? USART1_BASE : USART2_BASE, 0x400),
      irq_(index == 1 ? USART1_IRQn : USART2_IRQn), apb2_(index == 1), tx_done_(board.events(), [this] { tx_done(); }),
      rx_done_(board.events(), [this] { rx_done(); }), idle_(board.events(), [this] { idle_detected(); })
{
    if (probed) {
        tx_signal_ = board.signal(name() + "_TX", 1);
        rx_signal_ = board.signal(name() + "_RX", 1);
    }
}

UsartLink::~UsartLink()
{
    // usart_ is null once the model has detached the link or been destroyed, so link and model may
    // go in either order.
    if (usart_) usart_->detach(this);
}

UsartModel::~UsartModel()
{
    // The model does not own its links. Clearing their pointers stops a link that outlives it from
    // calling detach() on a destroyed object.
    for (UsartLink *l : links_) l->usart_ = nullptr;
}

void UsartModel::attach(UsartLink *link)
{
    if (!link || link->usart_ == this) return;
    // A link belongs to one model at a time, so it leaves the old list first. The check above
    // keeps it from being listed twice here.
    if (link->usart_) link->usart_->detach(link);
    links_.push_back(link);
    link->usart_ = this;
}

void UsartModel::detach(UsartLink *link)
{
    auto it = std::find(links_.begin(), links_.end(), link);
    if (it == links_.end()) return;
    links_.erase(it);
    link->usart_ = nullptr;
}

// ---------------------------------------------------------------- registers
std::uint32_t UsartModel::peek_word(std::uint32_t offset) const
{
    switch (offset) {
    case kSR: return sr_;
    // Peeking shows the transmit side of DR, while read_word() returns the received character and
    // clears flags.
    case kDR: return tdr_;
    case kBRR: return brr_;
    case kCR1: return cr1_;
    case kCR2: return cr2_;
    case kCR3: return cr3_;
    case kGTPR: return gtpr_;
    default: return 0;
    }
}

std::uint32_t UsartModel::read_word(std::uint32_t offset)
{
    switch (offset) {
    case kSR:
        // First half of the clearing sequence: the flags seen here are the ones a following DR
        // access may clear.
        sr_seen_ = sr_;
        sr_read_ = true;
        return sr_;
    case kDR: {
        const std::uint32_t v = rdr_;
        sr_ &= ~kRXNE;
        // Only flags that the last SR read showed are cleared, so an error raised between the SR
        // and DR reads stays visible to software.
        if (sr_read_) sr_ &= ~(sr_seen_ & (kPE | kFE | kNE | kORE | kIDLE));
        sr_read_ = false;
        update_irq();
        return v;
    }
    default: return peek_word(offset);
    }
}

void UsartModel::write_word(std::uint32_t offset, std::uint32_t value)
{
    switch (offset) {
    case kSR:
        // RXNE and TC clear by writing 0; the other flags are read-only.
        sr_ &= (value | ~(kRXNE | kTC)) & kSrMask;
        break;
    case kDR:
        tdr_ = static_cast<std::uint16_t>(value & kDrWritable);
        tdr_full_ = true;
        sr_ &= ~kTXE;
        if (sr_read_ && (sr_seen_ & kTC)) sr_ &= ~kTC;
        sr_read_ = false;
        // An idle, enabled transmitter takes the byte at once and sets TXE again. Otherwise it
        // waits in tdr_, where another DR write before the transfer replaces it.
        try_start_tx();
        break;
    case kBRR: brr_ = value & kBrrWritable; break;
    case kCR1: {
        const std::uint32_t before = cr1_;
        cr1_ = value & kCr1Writable;
        // A byte written to DR before the transmitter was enabled starts when UE or TE goes from 0
        // to 1.
        if ((cr1_ & ~before) & (kUE | kTE)) try_start_tx();
        break;
    }
    case kCR2: cr2_ = value & kCr2Writable; break;
    case kCR3: cr3_ = value & kCr3Writable; break;
    case kGTPR: gtpr_ = value & kGtprWritable; break;
    default: return;
    }
    update_irq();
}

void UsartModel::update_irq()
{
    // The level is worked out afresh from the flags and enables, so code that changes either must
    // call this afterwards. ORE raises the line through RXNEIE as well as EIE.
    bool level = ((sr_ & (kRXNE | kORE)) && (cr1_ & kRXNEIE)) || ((sr_ & kIDLE) && (cr1_ & kIDLEIE)) ||
                 ((sr_ & kTXE) && (cr1_ & kTXEIE)) || ((sr_ & kTC) && (cr1_ & kTCIE)) ||
                 ((sr_ & kPE) && (cr1_ & kPEIE)) || ((sr_ & (kFE | kNE | kORE)) && (cr3_ & kEIE));
    board_.nvic().set_irq_level(irq_, level);
}

// ---------------------------------------------------------------- timing
std::uint32_t UsartModel::bus_clock() const
{
    return apb2_ ? board_.clocks().pclk2 : board_.clocks().pclk1;
}

bool UsartModel::enabled() const { return (cr1_ & kUE) != 0; }

bool UsartModel::listening() const
{
    // All three bits are required: a receiver polled without its RXNE interrupt does not count as
    // listening.
    const std::uint32_t bits = kUE | kRE | kRXNEIE;
    return (cr1_ & bits) == bits;
}

Time UsartModel::bit_time() const
{
    std::uint32_t clk = bus_clock();
    if (brr_ < 16 || clk == 0) return 0;
    // BRR is the number of bus clock cycles per bit: 625 on a 72 MHz bus gives 115200 baud. Values
    // below 16 yield 0, which callers treat as unconfigured.
    return static_cast<Time>(brr_) * period_of(clk);
}

std::uint32_t UsartModel::baud() const
{
    std::uint32_t clk = bus_clock();
    if (!enabled() || brr_ < 16 || clk == 0) return 0;
    // Rounded to nearest: 36 MHz with BRR 313 reports 115016, where plain division would give
    // 115015.
    return (clk + brr_ / 2) / brr_;
}

Time UsartModel::char_time() const { return line_format().frame_time(); }

// An unconfigured receiver still takes a character's time on the line.
Time UsartModel::rx_char_time() const
{
    LineFormat f = line_format();
    if (!f.configured()) f.bit = kFallbackBit;
    return f.frame_time();
}

// ---------------------------------------------------------------- transmitter
void UsartModel::try_start_tx()
{
    // Called after a DR write, on a rising UE or TE and at the end of a character, so it checks
    // the conditions itself. If one fails, a waiting byte stays in tdr_.
    if (shift_busy_ || !tdr_full_ || !(cr1_ & kUE) || !(cr1_ & kTE)) return;
    Time bit = bit_time();
    if (!bit) return;
    shift_ = tdr_;
    tdr_full_ = false;
    shift_busy_ = true;
    sr_ |= kTXE;
    Time start = board_.now();
    if (tx_signal_ >= 0) trace_frame(tx_signal_, tx_trace_level_, start, bit, shift_);
    tx_done_.at(start + line_format().frame_time());
}

void UsartModel::tx_done()
{
    shift_busy_ = false;
    ++sent_;
    // Copied first because try_start_tx() may load the next byte into shift_.
    std::uint16_t value = shift_;
    try_start_tx();
    // TC means that nothing is left to send: it stays clear if another character has started or
    // one is still waiting in DR with TXE clear.
    if (!shift_busy_ && (sr_ & kTXE)) sr_ |= kTC;
    update_irq();
    const LineFormat f = line_format();
    // Links receive at most 8 bits: 7 data bits give the mask 0x7F, and the ninth bit of a 9-bit
    // character is dropped.
    auto b = static_cast<std::uint8_t>(value & ((1u << std::min(f.data_bits, 8u)) - 1u));
    // A link may detach itself (or others) from its callback.
    std::vector<UsartLink *> targets = links_;
    // Iterating over the copy survives changes to links_, and the search skips a link that an
    // earlier callback detached and perhaps destroyed.
    for (UsartLink *l : targets)
        if (std::find(links_.begin(), links_.end(), l) != links_.end()) l->on_tx_byte(b, board_.now());
}

// ---------------------------------------------------------------- receiver
void UsartModel::receive(const std::uint8_t *data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) offer(RxChar{data[i], 0});
    // If a character is already arriving, rx_done() works through the queue instead.
    if (!rx_active_ && !rx_queue_.empty()) start_rx_char();
}

void UsartModel::damage_next(LineDamage kind, unsigned count)
{
    damage_ = kind;
    damage_left_ = count;
}

void UsartModel::offer(RxChar c)
{
    if (damage_left_) {
        --damage_left_;
        if (damage_ == LineDamage::Lost) return;
        // Damage other than Lost flips bit 4 and flags noise: 0x41 arrives as 0x51 with NE.
        c.value = static_cast<std::uint16_t>(c.value ^ 0x10u);
        c.errors |= kNE;
    }
    rx_queue_.push_back(c);
}

void UsartModel::receive_at(Time when, std::vector<std::uint8_t> data)
{
    if (when <= board_.now()) {
        receive(data);
        return;
    }
    board_.events().post(when, [this, d = std::move(data)] { receive(d); });
}

void UsartModel::receive_faulty(std::uint8_t value, std::uint32_t sr_errors)
{
    // ORE is masked out because rx_done() decides on overruns itself.
    offer(RxChar{value, sr_errors & (kPE | kFE | kNE)});
    if (!rx_active_ && !rx_queue_.empty()) start_rx_char();
}

void UsartModel::start_rx_char()
{
    rx_cur_ = rx_queue_.front();
    rx_queue_.pop_front();
    rx_active_ = true;
    idle_.cancel(); // a start bit ends the idle period
    Time start = board_.now();
    Time bit = bit_time();
    if (!bit) bit = kFallbackBit;
    if (rx_signal_ >= 0) trace_frame(rx_signal_, rx_trace_level_, start, bit, rx_cur_.value);
    rx_done_.at(start + rx_char_time());
}

void UsartModel::rx_done()
{
    rx_active_ = false;
    if ((cr1_ & kUE) && (cr1_ & kRE)) {
        // On an overrun rdr_ keeps the unread character; the new one is dropped along with its
        // error flags.
        if (sr_ & kRXNE) {
            sr_ |= kORE;
            ++overruns_;
            ++lost_;
        } else {
            std::uint16_t v = rx_cur_.value;
            const LineFormat f = line_format();
            if (f.parity != 'N') {
                // DR shows the parity bit in the top data position.
                v &= static_cast<std::uint16_t>((1u << f.data_bits) - 1u);
                // Example with 7 data bits and even parity: 0x43 has three ones, so the parity bit
                // is 1 and DR reads 0xC3.
                v = static_cast<std::uint16_t>(v | (unsigned(f.parity_bit(v)) << f.data_bits));
            }
            rdr_ = v;
            sr_ |= kRXNE | rx_cur_.errors;
            ++received_;
        }
    } else {
        ++lost_;
    }
    if (!rx_queue_.empty()) {
        start_rx_char();
    } else {
        // IDLE needs one full character time of silence after the last character; start_rx_char()
        // cancels the timer if another begins first.
        idle_.at(board_.now() + rx_char_time());
    }
    update_irq();
}

void UsartModel::idle_detected()
{
    if ((cr1_ & kUE) && (cr1_ & kRE)) {
        sr_ |= kIDLE;
        update_irq();
    }
}

// ---------------------------------------------------------------- traces
void UsartModel::trace_frame(int signal, int &last_level, Time start, Time bit, std::uint16_t value)
{
    const LineFormat f = line_format();
    const unsigned data = f.word_bits();
    std::uint32_t word = value & ((1u << f.data_bits) - 1u);
    if (f.parity != 'N') word |= unsigned(f.parity_bit(word)) << f.data_bits;
    // start bit, data LSB first, then the stop level (the line stays high after it)
    for (unsigned i = 0; i <= data + 1; ++i) {
        // For an 8-bit word i runs from 0 to 9: 0 is the start bit, 1 to 8 the word and 9 the stop
        // level.
        const int level = i == 0 ? 0 : i <= data ? static_cast<int>((word >> (i - 1)) & 1u) : 1;
        // last_level belongs to the caller and lasts between frames, so only real level changes
        // are recorded.
        if (level == last_level) continue;
        last_level = level;
        board_.trace_at(signal, start + i * bit, level);
    }
}

void UsartModel::report(nlohmann::json &report) const
{
    report["usarts"][name()] = {{"baud", baud()}, {"enabled", enabled()}};
}

void UsartModel::reset()
{
    // A character being sent is cut off; one arriving on the line goes on
    // arriving (the master does not know) and is lost to a disabled receiver.
    tx_done_.cancel();
    idle_.cancel();
    shift_busy_ = false;
    tdr_full_ = false;
    tdr_ = shift_ = rdr_ = 0;
    // TXE and TC start out set, matching the empty data and shift registers.
    sr_ = 0xC0u;
    brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    sr_seen_ = 0;
    sr_read_ = false;
    update_irq();
}

} // namespace vn::sim
