// USART1/USART2 of the simulated board, with STM32F1 register semantics.
//
// Registers: SR (PE FE NE ORE IDLE RXNE TC TXE; reset 0xC0), DR (a write
// fills the transmit data register, a read gives the received character and
// clears RXNE), BRR, CR1, CR2, CR3, GTPR. Reading SR and then DR clears the
// PE, FE, NE, ORE and IDLE flags that the SR read showed; reading SR and
// then writing DR clears TC; RXNE and TC also clear by writing 0 to them.
//
// Timing: one character is 1 start bit, 8 or 9 (M) data bits and the stop
// bits of CR2, at a bit time of BRR cycles of the bus clock (APB2 for
// USART1, APB1 for USART2): 8N1 at 115 200 baud is 86.8 us.
//
// Transmitter: DR goes to the shift register at once when that is empty
// (TXE stays set); otherwise it waits in the data register (TXE clear)
// until the shift register is free. TC is set when a character's stop bit
// ends and nothing waits behind it. Each character reaches every attached
// endpoint at the moment its stop bit ends.
//
// Receiver: characters offered by an endpoint queue up and come in one per
// character time, the first at once when the line is idle. A completed
// character sets RXNE (with its error flags), or ORE if RXNE is still set
// (that character is lost); with RE or UE off it is lost. IDLE is set one
// character time after the last character when no other has started, once
// per idle period. While the port is not configured, offered characters
// still take the time of 8N1 at 115 200 baud on the line (and are lost).
//
// When the board wires the port to a connector, both lines are offered to
// traces as bit-level waveforms ("USART1_TX", "USART1_RX"): idle high,
// start bit low, data LSB first, stop bits high. A character's levels are
// all reported when it starts, each with the time it takes on the wire.
#pragma once

#include "sim/core/sim_board.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vn::sim {

class UsartModel;

// The settings of one end of a serial line: what a USART's registers say
// (UsartModel::line_format(), the one reader of BRR, M, PCE, PS and STOP),
// or what a program set on a terminal.
struct LineFormat {
    Time bit = 0;             // one bit on the line; 0: not configured
    std::uint32_t baud = 0;   // for messages
    unsigned data_bits = 8;   // 5..9, without the parity bit
    char parity = 'N';        // 'N' none, 'E' even, 'O' odd, 'M' mark, 'S' space
    unsigned stop_halves = 2; // stop bits in half bits: 1, 2, 3 or 4 (0.5, 1, 1.5, 2)

    bool configured() const { return bit != 0; }
    unsigned word_bits() const { return data_bits + (parity == 'N' ? 0u : 1u); }
    // start bit, data, parity, stop bits
    Time frame_time() const { return bit * (2 * (1 + word_bits()) + stop_halves) / 2; }
    // The parity bit a transmitter sends after `data` (0 without parity).
    int parity_bit(std::uint32_t data) const;
    // "115200 8N1", "9600 7E2", "115200 8N1.5"
    std::string text() const;
    // Same settings; bauds within 1 % count as the same.
    bool same_as(const LineFormat &other) const;

    static LineFormat of(std::uint32_t baud, unsigned data_bits, char parity, unsigned stop_halves);
};

// What is wired to a USART's pins from outside the chip (a serial endpoint,
// a test's line): it hears every character the USART sends. A link belongs
// to one USART at a time; the USART tells it which (usart()), and a link
// that goes away lets go of its USART.
class UsartLink {
public:
    UsartLink() = default;
    virtual ~UsartLink();
    UsartLink(const UsartLink &) = delete;
    UsartLink &operator=(const UsartLink &) = delete;

    // A character the USART has sent; `when` is the end of its stop bit.
    virtual void on_tx_byte(std::uint8_t b, Time when) = 0;
    // The USART this link is attached to (nullptr when detached, or when
    // the board has gone).
    UsartModel *usart() const { return usart_; }

private:
    friend class UsartModel;
    UsartModel *usart_ = nullptr;
};

class UsartModel : public Peripheral {
public:
    // index 1 or 2: USARTx at its reference-manual address with its
    // interrupt line, clocked from APB2 (USART1) or APB1 (USART2); `probed`:
    // its lines are offered to traces.
    UsartModel(Board &board, int index, bool probed);
    ~UsartModel() override;
    void reset() override;

    void report(nlohmann::json &report) const override;

    // ---- the line side ----
    // Every attached link takes the transmitted characters. A link belongs
    // to one USART at a time: attaching it here detaches it from another.
    // Attaching nullptr or an attached link does nothing.
    void attach(UsartLink *link);
    void detach(UsartLink *link);
    const std::vector<UsartLink *> &links() const { return links_; }
    Board &board() const { return board_; }

    // Characters arriving on RX now, paced at the line rate.
    void receive(const std::uint8_t *data, std::size_t n);
    void receive(const std::vector<std::uint8_t> &data) { receive(data.data(), data.size()); }
    // The same, starting at virtual time `when` (now, if that has passed).
    void receive_at(Time when, std::vector<std::uint8_t> data);
    void receive_at(Time when, const std::uint8_t *data, std::size_t n)
    {
        receive_at(when, std::vector<std::uint8_t>(data, data + n));
    }
    // One character that arrives damaged: `sr_errors` of USART_SR_PE, _FE, _NE
    // are raised with it.
    void receive_faulty(std::uint8_t value, std::uint32_t sr_errors);
    // Trouble on the RX line for the next `count` characters offered:
    // noise damages each (one data bit flipped, NE raised with it), a lost
    // character never reaches the receiver. A new call replaces what is left.
    enum class LineDamage { Noise, Lost };
    void damage_next(LineDamage kind, unsigned count);
    unsigned damage_left() const { return damage_left_; }

    // ---- state ----
    bool enabled() const;        // UE
    // UE, RE and RXNEIE: the firmware takes characters as they arrive.
    bool listening() const;
    std::uint32_t baud() const;  // 0 when not enabled or not configured
    Time bit_time() const;       // 0 when not configured
    Time char_time() const;      // one character with the current frame settings; 0 when not configured
    // What BRR and the bus clock, M, PCE, PS and STOP set now; the model's
    // timing, its parity, its traces, the wire and the runner all read the
    // line through it. Not configured (bit 0) while BRR is not set.
    LineFormat line_format() const;
    int irq() const { return irq_; }
    bool rx_line_busy() const { return rx_active_; }
    std::size_t rx_backlog() const { return rx_queue_.size(); }
    bool tx_line_busy() const { return shift_busy_; }

    std::uint64_t bytes_sent() const { return sent_; }
    std::uint64_t bytes_received() const { return received_; } // characters that reached DR
    std::uint64_t overruns() const { return overruns_; }
    std::uint64_t bytes_lost() const { return lost_; }          // receiver off, or overrun

protected:
    std::uint32_t read_word(std::uint32_t offset) override;
    std::uint32_t peek_word(std::uint32_t offset) const override;
    void write_word(std::uint32_t offset, std::uint32_t value) override;

private:
    struct RxChar {
        std::uint16_t value;
        std::uint32_t errors;
    };

    std::uint32_t bus_clock() const;
    Time rx_char_time() const;
    void try_start_tx();
    void tx_done();
    void start_rx_char();
    void rx_done();
    void idle_detected();
    void update_irq();
    void trace_frame(int signal, int &last_level, Time start, Time bit, std::uint16_t value);

    void offer(RxChar c);

    int irq_;
    bool apb2_;
    LineDamage damage_ = LineDamage::Noise;
    unsigned damage_left_ = 0;
    int tx_signal_ = -1, rx_signal_ = -1;
    std::vector<UsartLink *> links_;

    std::uint32_t sr_ = 0xC0u;
    std::uint32_t brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    std::uint32_t sr_seen_ = 0; // SR as last read, for the SR-then-DR sequences
    bool sr_read_ = false;

    // transmitter
    std::uint16_t tdr_ = 0, shift_ = 0;
    bool tdr_full_ = false;
    bool shift_busy_ = false;

    // receiver
    std::uint16_t rdr_ = 0;
    std::deque<RxChar> rx_queue_;
    RxChar rx_cur_{0, 0};
    bool rx_active_ = false;
    Timer tx_done_, rx_done_, idle_;

    std::uint64_t sent_ = 0, received_ = 0, overruns_ = 0, lost_ = 0;
    int tx_trace_level_ = 1, rx_trace_level_ = 1;
};

} // namespace vn::sim
