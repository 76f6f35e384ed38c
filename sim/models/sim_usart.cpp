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

constexpr Time kFallbackBit = kSecond / 115'200; // line rate assumed while the port is unconfigured

unsigned ones(std::uint32_t v)
{
    unsigned n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

} // namespace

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
    if (usart_) usart_->detach(this);
}

UsartModel::~UsartModel()
{
    for (UsartLink *l : links_) l->usart_ = nullptr;
}

void UsartModel::attach(UsartLink *link)
{
    if (!link || link->usart_ == this) return;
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
        sr_seen_ = sr_;
        sr_read_ = true;
        return sr_;
    case kDR: {
        const std::uint32_t v = rdr_;
        sr_ &= ~kRXNE;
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
        tdr_ = static_cast<std::uint16_t>(value & 0x1FFu);
        tdr_full_ = true;
        sr_ &= ~kTXE;
        if (sr_read_ && (sr_seen_ & kTC)) sr_ &= ~kTC;
        sr_read_ = false;
        try_start_tx();
        break;
    case kBRR: brr_ = value & 0xFFFFu; break;
    case kCR1: {
        const std::uint32_t before = cr1_;
        cr1_ = value & 0x3FFFu;
        if ((cr1_ & ~before) & (kUE | kTE)) try_start_tx();
        break;
    }
    case kCR2: cr2_ = value & 0x7F7Fu; break;
    case kCR3: cr3_ = value & 0x7FFu; break;
    case kGTPR: gtpr_ = value & 0xFFFFu; break;
    default: return;
    }
    update_irq();
}

void UsartModel::update_irq()
{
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
    const std::uint32_t bits = kUE | kRE | kRXNEIE;
    return (cr1_ & bits) == bits;
}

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
    return (clk + brr_ / 2) / brr_;
}

Time UsartModel::frame_time(Time bit) const
{
    // in half bits: start + data bits, then 1, 0.5, 2 or 1.5 stop bits
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};
    unsigned data = (cr1_ & kM) ? 9 : 8;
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
    Time bit = bit_time();
    return frame_time(bit ? bit : kFallbackBit);
}

// ---------------------------------------------------------------- transmitter
void UsartModel::try_start_tx()
{
    if (shift_busy_ || !tdr_full_ || !(cr1_ & kUE) || !(cr1_ & kTE)) return;
    Time bit = bit_time();
    if (!bit) return;
    shift_ = tdr_;
    tdr_full_ = false;
    shift_busy_ = true;
    sr_ |= kTXE;
    Time start = board_.now();
    if (tx_signal_ >= 0) trace_frame(tx_signal_, tx_trace_level_, start, bit, shift_);
    tx_done_.at(start + frame_time(bit));
}

void UsartModel::tx_done()
{
    shift_busy_ = false;
    ++sent_;
    std::uint16_t value = shift_;
    try_start_tx();
    if (!shift_busy_ && (sr_ & kTXE)) sr_ |= kTC;
    update_irq();
    std::uint32_t mask = ((cr1_ & kPCE) && !(cr1_ & kM)) ? 0x7Fu : 0xFFu;
    auto b = static_cast<std::uint8_t>(value & mask);
    // A link may detach itself (or others) from its callback.
    std::vector<UsartLink *> targets = links_;
    for (UsartLink *l : targets)
        if (std::find(links_.begin(), links_.end(), l) != links_.end()) l->on_tx_byte(b, board_.now());
}

// ---------------------------------------------------------------- receiver
void UsartModel::receive(const std::uint8_t *data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) rx_queue_.push_back(RxChar{data[i], 0});
    if (!rx_active_ && !rx_queue_.empty()) start_rx_char();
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
    rx_queue_.push_back(RxChar{value, sr_errors & (kPE | kFE | kNE)});
    if (!rx_active_) start_rx_char();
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
    rx_done_.at(start + frame_time(bit));
}

void UsartModel::rx_done()
{
    rx_active_ = false;
    if ((cr1_ & kUE) && (cr1_ & kRE)) {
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
                unsigned parity = (ones(v) + ((cr1_ & kPS) ? 1u : 0u)) & 1u;
                v = static_cast<std::uint16_t>(v | (parity << top));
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
    const unsigned data = (cr1_ & kM) ? 9 : 8;
    std::uint32_t word = value & ((1u << data) - 1u);
    if (cr1_ & kPCE) {
        word &= (1u << (data - 1)) - 1u;
        const unsigned parity = (ones(word) + ((cr1_ & kPS) ? 1u : 0u)) & 1u;
        word |= parity << (data - 1);
    }
    // start bit, data LSB first, then the stop level (the line stays high after it)
    for (unsigned i = 0; i <= data + 1; ++i) {
        const int level = i == 0 ? 0 : i <= data ? static_cast<int>((word >> (i - 1)) & 1u) : 1;
        if (level == last_level) continue;
        last_level = level;
        board_.trace_at(signal, start + i * bit, level);
    }
}

void UsartModel::report(nlohmann::json &report) const
{
    report["usarts"][name()] = {{"baud", baud()}, {"enabled", enabled()}};
}

} // namespace vn::sim
