// Models of the clock tree (RCC), the flash interface and its 64 KB array,
// the backup domain (PWR, BKP, RTC) and the peripherals that are set up but
// left idle (ADC1, CAN1, I2C1, SPI1). Host only.
#pragma once

#include "vn_sim.h"

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vn::sim {

class PwrModel;
class BkpModel;
class RtcModel;

// Lane helpers for 8/16/32-bit accesses to 32-bit registers.
inline std::uint32_t cm_lane_read(std::uint32_t reg, std::uint32_t offset, unsigned size)
{
    const unsigned shift = 8u * (offset & 3u);
    const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8u * size)) - 1u);
    return (reg >> shift) & mask;
}
inline std::uint32_t cm_lane_merge(std::uint32_t reg, std::uint32_t offset, std::uint32_t value, unsigned size)
{
    if (size >= 4) return value;
    const unsigned shift = 8u * (offset & 3u);
    const std::uint32_t mask = ((1u << (8u * size)) - 1u) << shift;
    return (reg & ~mask) | ((value << shift) & mask);
}

// ---------------------------------------------------------------- RCC
class RccModel : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40021000u;
    enum : std::uint32_t {
        CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
        AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24
    };
    static constexpr std::uint32_t kHseHz = 8'000'000;
    static constexpr std::uint32_t kHsiHz = 8'000'000;
    // Start-up and lock times of the oscillators and the PLL.
    static constexpr Time kHseStartup = 1 * kMs;
    static constexpr Time kHsiStartup = 2 * kUs;
    static constexpr Time kLsiStartup = 85 * kUs;
    static constexpr Time kPllLock = 200 * kUs;

    explicit RccModel(Board &board);
    ~RccModel() override;

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    // Register content as the core would read it (offsets above).
    std::uint32_t reg(std::uint32_t offset) const;
    // Frequencies that follow from the registers now.
    Clocks compute() const;

    // The backup-domain part (RCC_BDCR), for the state file; bypasses the
    // write protection of the backup domain.
    std::uint32_t bdcr() const { return bdcr_; }
    void restore_bdcr(std::uint32_t value);
    // Backup-domain reset as BDRST does it (BDCR, BKP and RTC).
    void reset_backup_domain();

private:
    bool sysclk_is(std::uint32_t src) const { return ((cfgr_ >> 2) & 3u) == src; }
    bool pll_is_sysclk() const { return sysclk_is(2); }
    bool hse_in_use() const;
    bool hsi_in_use() const;
    bool hse_ready() const { return (cr_ & (1u << 17)) != 0; }
    bool hsi_ready() const { return (cr_ & (1u << 1)) != 0; }
    bool pll_ready() const { return (cr_ & (1u << 25)) != 0; }
    bool pll_source_ready() const;
    bool source_ready(std::uint32_t sw) const;
    bool backup_writable();

    void write_cr(std::uint32_t value);
    void write_cfgr(std::uint32_t value);
    void write_bdcr(std::uint32_t value);
    void write_csr(std::uint32_t value);
    void settle();  // oscillator events, pending clock switch
    void publish(); // Clocks to the board
    void arm(Scheduler::Id &id, Time delay, std::uint32_t &reg, std::uint32_t ready_bit);
    void disarm(Scheduler::Id &id);

    std::uint32_t cr_ = 0x00000083u; // HSION, HSIRDY, HSITRIM = 16
    std::uint32_t cfgr_ = 0;
    std::uint32_t cir_ = 0;
    std::uint32_t apb2rstr_ = 0, apb1rstr_ = 0;
    std::uint32_t ahbenr_ = 0x14u; // SRAM and flash interface clocks
    std::uint32_t apb2enr_ = 0, apb1enr_ = 0;
    std::uint32_t bdcr_ = 0;
    std::uint32_t csr_ = 0x0C000000u; // pin and power-on reset flags
    std::uint32_t sw_wanted_ = 0;     // SW as last written (SWS follows once ready)
    Scheduler::Id hse_evt_ = 0, hsi_evt_ = 0, lsi_evt_ = 0, pll_evt_ = 0;
    PwrModel *pwr_ = nullptr;
};

// ---------------------------------------------------------------- FLASH
// The flash interface (FPEC) and the 64 KB array. The array is mapped at its
// chip address 0x08000000 in the host process, so the firmware reads it in
// place through plain pointers; only the model writes it.
class FlashModel : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40022000u;
    static constexpr std::uint32_t kArrayBase = 0x08000000u;
    static constexpr std::uint32_t kArraySize = 0x10000u;
    static constexpr std::uint32_t kPageSize = 0x400u;
    static constexpr std::uint32_t kPages = kArraySize / kPageSize;
    static constexpr std::uint32_t kKey1 = 0x45670123u;
    static constexpr std::uint32_t kKey2 = 0xCDEF89ABu;
    // Typical programming and erase times of the part.
    static constexpr Time kProgramTime = 52 * kUs + 500 * kNs;
    static constexpr Time kPageEraseTime = 20 * kMs;
    static constexpr Time kMassEraseTime = 20 * kMs;
    enum : std::uint32_t { ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, AR = 0x14, OBR = 0x1C, WRPR = 0x20 };

    // Maps the array; throws std::runtime_error when the address range is taken.
    explicit FlashModel(Board &board);
    ~FlashModel() override;

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    // A half-word store of the core into the array: programs it while PG is
    // set and the interface unlocked, otherwise it has no effect.
    void store16(std::uint32_t addr, std::uint16_t value);

    const std::uint8_t *data() const { return mem_; }
    std::uint16_t half_word(std::uint32_t addr) const;
    std::vector<std::uint8_t> image() const;
    void load_image(const std::vector<std::uint8_t> &bytes); // shorter images leave the rest erased
    // State file: only pages that are not erased, as hex strings.
    nlohmann::json save() const;
    void load(const nlohmann::json &state);

    bool locked() const { return (cr_ & kLock) != 0; }
    bool busy() const { return busy_; }
    std::uint32_t latency() const { return acr_ & 7u; }
    // Stores into the array that programmed nothing (PG clear or locked).
    std::uint32_t stray_stores() const { return stray_stores_; }

private:
    static constexpr std::uint32_t kPg = 1u << 0, kPer = 1u << 1, kMer = 1u << 2, kStrt = 1u << 6, kLock = 1u << 7;
    static constexpr std::uint32_t kBsy = 1u << 0, kPgerr = 1u << 2, kWrprterr = 1u << 4, kEop = 1u << 5;

    void write_cr(std::uint32_t value);
    void finish(); // end of the operation in progress
    bool page_protected(std::uint32_t page) const;
    void set_writable(bool on) const;

    std::uint8_t *mem_ = nullptr;
    std::uint32_t acr_ = 0x30u;
    std::uint32_t sr_ = 0;
    std::uint32_t cr_ = kLock;
    std::uint32_t ar_ = 0;
    std::uint32_t obr_ = 0x03FFFFFCu;
    std::uint32_t wrpr_ = 0xFFFFFFFFu;
    int key_stage_ = 0;        // 1 after the first key
    bool key_fault_ = false;   // wrong sequence: locked until reset
    bool busy_ = false;
    std::uint32_t op_ = 0;     // kPer or kMer while an erase runs
    std::uint32_t op_addr_ = 0;
    Scheduler::Id op_evt_ = 0;
    std::uint32_t stray_stores_ = 0;
};

// ---------------------------------------------------------------- PWR
class PwrModel : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40007000u;
    static constexpr std::uint32_t kDbp = 1u << 8;
    enum : std::uint32_t { CR = 0x00, CSR = 0x04 };

    explicit PwrModel(Board &board);
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    // Write access to the backup domain (RCC_BDCR, BKP, RTC) enabled.
    bool dbp() const { return (cr_ & kDbp) != 0; }

private:
    std::uint32_t cr_ = 0;
    std::uint32_t csr_ = 0;
};

// ---------------------------------------------------------------- BKP
class BkpModel : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40006C00u;
    static constexpr unsigned kDataRegisters = 42;
    enum : std::uint32_t { RTCCR = 0x2C, CR = 0x30, CSR = 0x34 };

    explicit BkpModel(Board &board);
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    // Data register n (1..42); 0 for other numbers.
    std::uint16_t dr(unsigned n) const;
    void set_dr(unsigned n, std::uint16_t value); // bypasses the write protection
    std::uint32_t rtccr() const { return rtccr_; }
    std::uint32_t cr() const { return cr_; }
    // Offset of data register n (1..42), 0 if none.
    static std::uint32_t dr_offset(unsigned n);

    void reset_domain();
    nlohmann::json save() const;
    void load(const nlohmann::json &state);

private:
    int dr_index(std::uint32_t offset) const; // 0-based, -1 if not a data register
    std::uint32_t reg_value(std::uint32_t offset) const;
    void set_rtccr(std::uint32_t value);

    std::array<std::uint16_t, kDataRegisters> dr_{};
    std::uint32_t rtccr_ = 0, cr_ = 0, csr_ = 0;
    PwrModel *pwr_ = nullptr;
};

// ---------------------------------------------------------------- RTC
// A seconds counter fed by the RTC clock through the 20-bit prescaler,
// running in virtual time while the RCC publishes a non-zero RTC clock.
class RtcModel : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x40002800u;
    static constexpr int kIrq = 3; // RTC global interrupt
    static constexpr int kPulsePort = 2, kPulsePin = 13; // tamper pin PC13
    enum : std::uint32_t { CRH = 0x00, CRL = 0x04, PRLH = 0x08, PRLL = 0x0C, DIVH = 0x10, DIVL = 0x14,
                           CNTH = 0x18, CNTL = 0x1C, ALRH = 0x20, ALRL = 0x24 };
    static constexpr std::uint32_t kSecf = 1u << 0, kAlrf = 1u << 1, kOwf = 1u << 2, kRsf = 1u << 3,
                                   kCnf = 1u << 4, kRtoff = 1u << 5;

    explicit RtcModel(Board &board);
    ~RtcModel() override;
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    void clocks_changed() override;

    std::uint32_t counter() const { return cnt_; }
    std::uint32_t prescaler() const { return prl_; }
    std::uint32_t divider() const;
    std::uint32_t alarm() const { return alr_; }
    bool running() const { return hz_ != 0; }
    bool write_in_progress() const { return write_busy_; }

    // BKP_RTCCR changed: the second/alarm pulse output on PC13.
    void output_changed();
    void reset_domain();
    nlohmann::json save() const;
    void load(const nlohmann::json &state);

private:
    bool writable();
    void start();
    void stop();
    void schedule_tick();
    void tick();
    void pulse();
    void drive(int level);
    void begin_write();
    void complete_write();
    void update_irq();
    void schedule_rsf();
    void cancel(Scheduler::Id &id);

    std::uint32_t crh_ = 0;
    std::uint32_t crl_ = 0; // SECF, ALRF, OWF, RSF, CNF (RTOFF from write_busy_)
    std::uint32_t prl_ = 0x8000u;
    std::uint32_t div_ = 0x8000u; // while stopped
    std::uint32_t cnt_ = 0;
    std::uint32_t alr_ = 0xFFFFFFFFu;
    std::map<std::uint32_t, std::uint16_t> staged_; // PRL/CNT/ALR halves written in configuration mode
    bool write_busy_ = false;
    bool rsf_pending_ = false;
    std::uint32_t hz_ = 0;
    Time period_ = 0;    // one RTC clock cycle
    Time next_tick_ = 0; // next counter increment while running
    Scheduler::Id tick_evt_ = 0, write_evt_ = 0, rsf_evt_ = 0, pulse_evt_ = 0;
    bool output_on_ = false;    // ASOE: the pin belongs to the RTC output
    bool output_second_ = false; // ASOS: second pulse (else alarm pulse)
    PwrModel *pwr_ = nullptr;
    BkpModel *bkp_ = nullptr;
};

// ---------------------------------------------------------------- idle peripherals
// A register file that accepts and records the configuration written to it.
class RegisterFileModel : public Peripheral {
public:
    struct Reg {
        const char *name;
        std::uint32_t offset;
        std::uint32_t reset;
        std::uint32_t writable; // bits software may change
    };
    RegisterFileModel(Board &board, std::string name, std::uint32_t base, std::vector<Reg> regs);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    // Current value of a named register (throws std::out_of_range for unknown names).
    std::uint32_t reg(const std::string &name) const;
    std::uint32_t reg_at(std::uint32_t offset) const;
    std::uint32_t write_count() const { return writes_; }
    // Every named register and its value, for reports.
    nlohmann::json snapshot() const;

protected:
    // Hook after a write of a known register has been stored.
    virtual void after_write(std::uint32_t offset, std::uint32_t old_value) { (void)offset, (void)old_value; }
    std::uint32_t &slot(std::uint32_t offset);
    void reset_registers();

private:
    std::vector<Reg> regs_;
    std::map<std::uint32_t, std::uint32_t> values_; // known registers and anything else written
    std::uint32_t writes_ = 0;
};

class AdcModel : public RegisterFileModel {
public:
    static constexpr std::uint32_t kBase = 0x40012400u;
    explicit AdcModel(Board &board);

protected:
    void after_write(std::uint32_t offset, std::uint32_t old_value) override;
};

class CanModel : public RegisterFileModel {
public:
    static constexpr std::uint32_t kBase = 0x40006400u;
    explicit CanModel(Board &board);
    bool in_init_mode() const { return (reg_at(0x04) & 1u) != 0; }
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

protected:
    void after_write(std::uint32_t offset, std::uint32_t old_value) override;
};

class I2cModel : public RegisterFileModel {
public:
    static constexpr std::uint32_t kBase = 0x40005400u;
    explicit I2cModel(Board &board);

protected:
    void after_write(std::uint32_t offset, std::uint32_t old_value) override;
};

class SpiModel : public RegisterFileModel {
public:
    static constexpr std::uint32_t kBase = 0x40013000u;
    explicit SpiModel(Board &board);
};

// ---------------------------------------------------------------- persistent state
// What survives a reset on the chip: the backup domain (BKP registers, RTC
// counter, prescaler and alarm, the RCC_BDCR bits) and the flash array.
nlohmann::json save_backup_domain(Board &board);
void load_backup_domain(Board &board, const nlohmann::json &state);
nlohmann::json save_flash(Board &board);
void load_flash(Board &board, const nlohmann::json &state);

} // namespace vn::sim
