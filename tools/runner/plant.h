// The simulated plant changed while it runs, and the node's state shown
// while it runs: what the front panel's API (panel_server.h) and the tests
// hand the simulation, and what the simulation shows them.
//
// Two threads meet here and nowhere else. The server's threads check a
// request completely and post an action; the simulation thread takes the
// actions between its events (Node), applies them, and publishes the state
// document, a JSON text it builds itself. Neither side ever touches the
// other's objects: the desk holds copies behind one mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vn::runner {

struct PlantAction {
    enum class Kind { Temperature, Plug, SensorFault, LineFault, Reset, Power, Pause, Resume, Speed };
    Kind kind = Kind::Reset;
    int entry = 0;             // board-file entry (0-based) of a sensor action
    double value = 0;          // degrees Celsius (Temperature), factor (Speed)
    bool flag = false;         // plugged (Plug), battery kept (Power)
    std::string fault;         // "crc", "endless_conversion", "hold_low", "none"; "noise", "lost_bytes"
    unsigned count = 0;        // characters of a line fault
};

// The known sensor faults and line faults, in the API's words.
const std::vector<std::string> &sensor_fault_names();
const std::vector<std::string> &line_fault_names();

// Most characters one line fault may cover, and the fastest speed.
constexpr unsigned kMostLineFaultChars = 100000;
constexpr double kMostSpeed = 1000.0;

// Reads an action from its path below /api/ ("sensors/2/plug", "reset")
// and its JSON body. `sensors` is the number of board-file entries. Returns
// the action, or nothing with `error` set to one line (and `status` to the
// HTTP status: 404 for an unknown path or entry, 400 for a bad body).
std::optional<PlantAction> parse_action(const std::string &path, const std::string &body, std::size_t sensors,
                                        std::string &error, int &status);

class PlantDesk {
public:
    // Server side: hands an action over; true once the simulation took it,
    // false when it did not within `wait_ms` of wall time (it is then
    // still taken, later).
    bool post(const PlantAction &a, int wait_ms = 2000);
    // The last state document published, and its version (0: none yet).
    std::string state(std::uint64_t *version = nullptr) const;
    // Waits until a version newer than `seen` is published, the desk is
    // closed, or `wait_ms` passes. False when closed.
    bool wait_state(std::uint64_t seen, int wait_ms) const;
    void close();

    // Simulation side.
    std::vector<PlantAction> take();
    void taken(); // every action taken so far has been applied
    void publish(std::string document);
    // A descriptor that becomes readable when an action is posted (the
    // simulation thread's poll wakes on it); drained by take().
    int wake_fd() const { return wake_fd_; }

    PlantDesk();
    ~PlantDesk();
    PlantDesk(const PlantDesk &) = delete;
    PlantDesk &operator=(const PlantDesk &) = delete;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<PlantAction> queue_;
    std::uint64_t posted_ = 0, applied_ = 0, taken_ = 0;
    std::string state_;
    std::uint64_t version_ = 0;
    bool closed_ = false;
    int wake_fd_ = -1;
};

} // namespace vn::runner
