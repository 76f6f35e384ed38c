// A debugger for the shipped image on the emulated core: GDB's remote
// serial protocol over TCP, one debugger at a time. Host only.
//
// What it offers: the M-profile registers through a target description
// (r0-r12, sp, lr, pc, xpsr; msp, psp, primask, basepri, faultmask, control),
// memory read and write (the flash only through its controller: a write
// there is refused; peripheral registers read without side effects),
// software and hardware breakpoints (both kept by the core, the image is
// never patched; inside an IT block one stops there whether the
// instruction's condition holds or not, as the FPB's do), write/read/access
// watchpoints on RAM and on peripheral registers (stopping after the
// accessing instruction, as the DWT's do), continue, single step (into a
// handler when an exception is taken; through an IT block one instruction
// at a time), interrupt (Ctrl-C), detach and kill, and the monitor commands
// `reset` (the board's reset button), `time` (simulated time) and `report`
// (the core's figures so far).
//
// Time is the board's: while the core is stopped nothing runs, so the
// simulated time stands still and the serial endpoints hold their input;
// on_hold/on_release tell the runner, whose real-time pacing then takes up
// from the stopped instant. While the core runs, the stub looks at its
// socket once per simulated millisecond (a Ctrl-C, a second debugger).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/cortex/vn_cortex.h"

namespace vn::cortex {

struct GdbOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0; // 0: any free port (tests)
};

class GdbStub final : public Core::Debugger {
public:
    // Listens at once. Throws std::runtime_error with a one-line message when
    // the address cannot be bound.
    GdbStub(Core &core, sim::Board &board, GdbOptions options);
    ~GdbStub() override;
    GdbStub(const GdbStub &) = delete;
    GdbStub &operator=(const GdbStub &) = delete;

    std::uint16_t port() const { return port_; }
    // Blocks until a debugger connects; the core then stops before its next
    // instruction (the first, when called before the run).
    void wait_for_debugger();
    // The core is stopped and the debugger talks to it.
    void stopped(const Core::DebugEvent &event) override;

    // ---- what the runner provides ----
    std::function<void()> on_reset;              // monitor reset: the board's reset button
    std::function<std::string()> on_report;      // monitor report: the core's figures (JSON text)
    std::function<void(const std::string &)> say; // one line for the person running the board
    std::function<void()> on_kill;               // k: end the run (does not return)
    std::function<void()> on_hold, on_release;   // the core stops / runs on (real-time pacing)

    // ---- the protocol, for tests ----
    // The reply to one packet's payload (without framing), as sent; empty
    // for a packet that resumes the core (its reply comes at the next stop).
    std::string handle(const std::string &payload);
    static std::string frame(const std::string &payload);
    static constexpr std::size_t kMaxPacket = 4096;

private:
    enum class Read { Packet, Interrupt, Closed, Bad, Oversize };
    void poll_running();
    void accept_pending(bool blocking);
    void refuse(int fd);
    void drop_connection();
    Read read_packet(std::string &payload);
    bool send_packet(const std::string &payload);
    bool send_raw(const std::string &bytes);
    std::string stop_reply(const Core::DebugEvent &event) const;
    std::string monitor(const std::string &command);
    std::string read_registers() const;
    std::string read_memory(const std::string &args) const;
    std::string write_memory(const std::string &args, bool binary);
    std::string point(const std::string &args, bool insert);
    std::string query(const std::string &payload);

    Core &core_;
    sim::Board &board_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string pending_;         // bytes read from the debugger not yet taken
    bool resumed_ = false;        // set by a packet that resumes the core
    bool reply_on_stop_ = false;  // a continue or step waits for its stop reply
    bool no_ack_ = false;
    Core::DebugEvent last_event_;
    std::unique_ptr<sim::Timer> poll_;
};

} // namespace vn::cortex
