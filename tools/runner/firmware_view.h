// The running firmware as the runner sees it, whichever way it runs: the
// host-built firmware's own variables, or the shipped image's copies in the
// emulated core's RAM. Two layers:
//
//   FirmwareMemory   where a variable of the firmware is (by its name and,
//                    for the host build, the variable itself); the board
//                    tests' FIRMWARE(node, var) reads through it too
//   FirmwareView     what the runner shows of it, typed: the tick, the
//                    slave port's figures, the data image and, through the
//                    register map, its points by name (sensor count, ROM
//                    codes in the node's order, the calendar)
//
// The status line, the report and a front panel read the same view, so a
// figure is computed once. The data image is read by its own size, so a
// runner of one image that boots the other image's ELF reads it right: the
// register map says which image a data image of that size is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vn::cortex {
class Core;
}

namespace vn::runner {

class FirmwareMemory {
public:
    explicit FirmwareMemory(cortex::Core *core = nullptr) : core_(core) {}

    // The emulated core runs an image (else the host-built firmware runs).
    bool emulated() const { return core_ != nullptr; }

    // The `size` bytes of variable `name` as the running firmware holds
    // them: `host` itself for the host build, the image's copy in RAM when
    // the emulated core runs an image. Null when the image has no variable
    // of that name in RAM, or one of another size; `why`, when given, then
    // says which in one line.
    void *locate(const char *name, void *host, std::size_t size, std::string *why = nullptr) const;

    // The whole variable at whatever size the running firmware has it (an
    // image may be another build's: the lite image's data image is shorter).
    struct Bytes {
        const std::uint8_t *data = nullptr;
        std::size_t size = 0;
    };
    Bytes whole(const char *name, const void *host, std::size_t host_size) const;

    template <typename T>
    T *find(const char *name, T &host, std::string *why = nullptr) const
    {
        return static_cast<T *>(locate(name, const_cast<std::remove_cv_t<T> *>(&host), sizeof(T), why));
    }
    // A copy taken now; zeros when the image lacks the variable.
    template <typename T>
    std::remove_cv_t<T> copy(const char *name, T &host) const
    {
        std::remove_cv_t<T> out{};
        if (const void *p = locate(name, const_cast<std::remove_cv_t<T> *>(&host), sizeof(T)))
            std::memcpy(static_cast<void *>(&out), p, sizeof out);
        return out;
    }

private:
    cortex::Core *core_;
};

// The slave port's figures, from the firmware's diagnostics counters.
struct SlavePortFigures {
    std::uint32_t served = 0;       // requests for this node answered or acted on
    std::uint32_t exceptions = 0;   // exception replies
    std::uint32_t crc_errors = 0;   // frames with a bad CRC
    std::uint32_t overruns = 0;     // characters lost to overrun
    unsigned last_function = 0;     // the last request's function code; 0 before the first
};

struct CalendarReading {
    unsigned year = 0, month = 0, date = 0, hours = 0, minutes = 0, seconds = 0;
    std::string text() const; // "2026-02-28 10:00:00"
};

// A copy of the data image (the node's Modbus registers and coils) taken at
// one moment, read by the register map's names.
class DataImage {
public:
    DataImage() = default;
    explicit DataImage(std::vector<std::uint16_t> words);

    const std::vector<std::uint16_t> &words() const { return words_; }
    // The register map's image this data image is (regmap::Images::full or
    // lite), by its size; 0 when it is of neither.
    unsigned image() const { return image_; }

    // Item `idx` of point `name` (the row's first index for a single
    // point): a register's word, a coil's bit; nothing when this image has
    // no such point or item.
    std::optional<std::uint16_t> point(std::string_view name, int idx = 0) const;

    unsigned sensor_count() const; // the node's count of listed sensors, 0..32
    // The ROM codes of the node's sensors, in its order (index 1 first).
    std::vector<std::array<std::uint8_t, 8>> sensor_codes() const;
    // The calendar as the node shows it; nothing when the image keeps none
    // or the calendar service has not filled it yet.
    std::optional<CalendarReading> calendar() const;

    // Every point by its name, table by table: {"input": {"temperature":
    // [...], "sensor-count": 3, ...}, "coil": {...}, "holding": {...}}.
    // Items of an indexed point in index order; ROM codes in the board
    // file's notation; reserved rows and windows onto other blocks left out.
    nlohmann::json named() const;

private:
    std::vector<std::uint16_t> words_;
    unsigned image_ = 0;
};

class FirmwareView {
public:
    explicit FirmwareView(cortex::Core *core = nullptr) : memory_(core) {}

    const FirmwareMemory &memory() const { return memory_; }

    std::uint32_t tick() const;             // uwTick: milliseconds since start
    std::uint32_t main_loop_passes() const; // passes of the main loop
    SlavePortFigures slave_port() const;
    DataImage data() const;

private:
    FirmwareMemory memory_;
};

} // namespace vn::runner
