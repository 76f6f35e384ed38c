// The flash interface (FPEC) and the 64 KB flash array. The array is mapped
// at its chip address 0x08000000 in the host process, so the firmware reads
// it in place through plain pointers; only the model writes it. Programming
// is by half-words, only over erased locations (else PGERR, as on the chip);
// erase is by 1 KB pages or the whole array; both keep BSY up for the time
// the part takes. The array survives power-off (the state file). Host only.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/core/sim_board.h"

namespace vn::sim {

class FlashModel : public Peripheral {
public:
    static constexpr std::uint32_t kArrayBase = 0x08000000u;
    static constexpr std::uint32_t kArraySize = 0x10000u;
    static constexpr std::uint32_t kPageSize = 0x400u;
    static constexpr std::uint32_t kPages = kArraySize / kPageSize;
    // Typical programming and erase times of the part.
    static constexpr Time kProgramTime = 52 * kUs + 500 * kNs;
    static constexpr Time kPageEraseTime = 20 * kMs;
    static constexpr Time kMassEraseTime = 20 * kMs;

    // Maps the array; throws std::runtime_error when the address range is taken.
    explicit FlashModel(Board &board);
    void reset() override;
    ~FlashModel() override;

    // A half-word store of the core into the array: programs it while PG is
    // set and the interface unlocked, otherwise it has no effect.
    void store16(std::uint32_t addr, std::uint16_t value);

    const std::uint8_t *data() const { return mem_; }
    std::uint16_t half_word(std::uint32_t addr) const;
    std::vector<std::uint8_t> image() const;
    void load_image(const std::vector<std::uint8_t> &bytes); // shorter images leave the rest erased
    // State file: only pages that are not erased, as hex strings.
    void save(nlohmann::json &state) const override;
    void load(const nlohmann::json &state) override;

    bool locked() const;
    bool busy() const { return busy_; }
    std::uint32_t latency() const { return acr_ & 7u; }
    // Stores into the array that programmed nothing (PG clear or locked).
    std::uint32_t stray_stores() const { return stray_stores_; }

protected:
    std::uint32_t read_word(std::uint32_t offset) override { return peek_word(offset); }
    std::uint32_t peek_word(std::uint32_t offset) const override;
    void write_word(std::uint32_t offset, std::uint32_t value) override;

private:
    void write_cr(std::uint32_t value);
    void finish(); // end of the operation in progress
    bool page_protected(std::uint32_t page) const;
    void set_writable(bool on) const;

    std::uint8_t *mem_ = nullptr;
    std::uint32_t acr_ = 0x30u;
    std::uint32_t sr_ = 0;
    std::uint32_t cr_;
    std::uint32_t ar_ = 0;
    std::uint32_t obr_ = 0x03FFFFFCu;
    std::uint32_t wrpr_ = 0xFFFFFFFFu;
    int key_stage_ = 0;      // 1 after the first key
    bool key_fault_ = false; // wrong sequence: locked until reset
    bool busy_ = false;
    std::uint32_t op_ = 0; // FLASH_CR_PER or _MER while an erase runs, _PG while programming
    std::uint32_t op_addr_ = 0;
    Timer op_timer_;
    std::uint32_t stray_stores_ = 0;
};

} // namespace vn::sim
