// The front panel's API: HTTP with JSON bodies on a port of its own
// (--panel PORT, --panel-bind ADDR), served on threads of its own. It serves
// the page's files (built into the runner), Chart.js from Debian's
// libjs-chart.js, the state document (GET /api/state, and as Server-Sent
// Events on /api/events) and the actions (POST /api/...), which it checks
// whole and hands to the simulation through the PlantDesk. docs/integrating.md
// lists every endpoint.
//
// Bound to anything but loopback, every request needs the token (a random
// one made at start, printed in the ready line): `Authorization: Bearer
// TOKEN` or `?token=TOKEN`; without it the answer is 401.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tools/runner/plant.h"

namespace httplib {
class Server;
}

namespace vn::runner {

// A file of the page, built into the runner (panel_files.cpp, generated).
struct PanelFile {
    const char *name; // "index.html", "panel.js", ...
    const unsigned char *data;
    std::size_t size;
};
extern const PanelFile kPanelFiles[];
extern const std::size_t kPanelFileCount;

// Where Debian's libjs-chart.js puts Chart.js.
constexpr const char *kChartJsDir = "/usr/share/javascript/chart.js";

// Loopback: 127.0.0.0/8, ::1 or localhost.
bool is_loopback(const std::string &address);

class PanelServer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0; // 0: any free port
        std::size_t sensors = 0; // board-file entries, for checking requests
    };
    PanelServer(PlantDesk &desk, Options opts);
    ~PanelServer();
    PanelServer(const PanelServer &) = delete;
    PanelServer &operator=(const PanelServer &) = delete;

    // Binds and starts serving; throws std::runtime_error (one line) when
    // the address or port cannot be had.
    void start();
    void stop();

    std::uint16_t port() const { return port_; }
    const std::string &address() const { return opts_.address; }
    // Empty when bound to loopback (no token asked for).
    const std::string &token() const { return token_; }
    // http://ADDR:PORT/ (with ?token=... when one is needed).
    std::string url() const;

private:
    void routes();

    PlantDesk &desk_;
    Options opts_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::string token_;
};

} // namespace vn::runner
