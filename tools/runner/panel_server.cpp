/*
 * Puts the front panel on HTTP. The handlers run on the server library's threads and reach the
 * simulation through the PlantDesk alone, reading its published document or posting an action to
 * it. start() registers the handlers and binds the port on the caller's thread, then leaves the
 * listening to a thread of its own. A request passes the token check first, then its route; an
 * error that ends with no body gets a JSON one from the error handler. The token and the options
 * are settled in the constructor, so the handlers read them without a lock.
 */
#include "tools/runner/panel_server.h"

#include <arpa/inet.h>

#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vn::runner {

namespace {

// Building the text through the JSON library escapes quotes and backslashes in `why`, which may
// quote the request's own path or values.
std::string error_body(const std::string &why) { return nlohmann::json{{"error", why}}.dump() + "\n"; }

void fail(httplib::Response &res, int status, const std::string &why)
{
    res.status = status;
    res.set_content(error_body(why), "application/json");
}

// Gives 32 hex digits with four random bits in each, 128 bits in all. Hex digits need no escaping
// in the query string that url() builds.
std::string make_token()
{
    std::random_device rd; // the kernel's random source
    std::string t;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) t += hex[rd() & 15u];
    return t;
}

// Equal without telling by its time where they differ.
bool same_secret(const std::string &a, const std::string &b)
{
    // A token has a fixed length of 32, so returning early here tells nothing about its digits. A
    // request that gave no token ends here too.
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    // Differing bits pile up in d and the loop always runs to the end: '3' against '1' sets bit 1,
    // and no later character can clear it.
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

const char *content_type(const std::string &name)
{
    // The length test comes first because the sizes are unsigned: for a name shorter than the
    // ending, the subtraction would wrap to a huge offset and compare() would throw.
    auto ends = [&](const char *ext) {
        const std::string e(ext);
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

const PanelFile *panel_file(const std::string &name)
{
    for (std::size_t i = 0; i < kPanelFileCount; ++i)
        if (name == kPanelFiles[i].name) return &kPanelFiles[i];
    return nullptr;
}

bool read_file(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

} // namespace

bool is_loopback(const std::string &address)
{
    if (address == "localhost" || address == "::1") return true;
    in_addr a{};
    return ::inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

PanelServer::PanelServer(PlantDesk &desk, Options opts) : desk_(desk), opts_(std::move(opts))
{
    if (!is_loopback(opts_.address)) token_ = make_token();
}

PanelServer::~PanelServer() { stop(); }

std::string PanelServer::url() const
{
    // A wildcard address means "every interface" and is nothing a browser can be sent to, so the
    // link names the local host instead.
    const std::string host = opts_.address == "0.0.0.0" || opts_.address == "::" ? "127.0.0.1" : opts_.address;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port_) + "/" +
           (token_.empty() ? "" : "?token=" + token_);
}

void PanelServer::start()
{
    http_ = std::make_unique<httplib::Server>();
    routes();
    // Both ways of binding end in one number: the asked port, the one the system picked, or a
    // value below 1 for failure. Binding here and not on the new thread lets the failure reach the
    // caller as an exception.
    const int port = opts_.port ? (http_->bind_to_port(opts_.address, opts_.port) ? opts_.port : -1)
                                : http_->bind_to_any_port(opts_.address);
    if (port <= 0)
        throw std::runtime_error("--panel: cannot listen on " + opts_.address + ":" +
                                 (opts_.port ? std::to_string(opts_.port) : std::string("a free port")) +
                                 " (address in use or not this host's)");
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { http_->listen_after_bind(); });
}

void PanelServer::stop()
{
    // This has to come before the join: a handler waiting in wait_state() or post() wakes when the
    // desk closes, and the server's threads can finish. Nothing here opens the desk again, but a
    // second stop(), as from the destructor, does no harm.
    desk_.close(); // event streams end
    if (http_) http_->stop();
    if (thread_.joinable()) thread_.join();
}

// Handlers that capture `this` run long after routes() returns, so the object must outlive the
// server thread; the destructor's stop() sees to that.
void PanelServer::routes()
{
    httplib::Server &s = *http_;
    // The token, before anything else is looked at.
    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        // Unhandled means "carry on to the routes", Handled means the response is complete as it
        // stands.
        if (token_.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string given;
        const std::string auth = req.get_header_value("Authorization");
        // The header wins over the parameter: with a wrong Bearer value, a right ?token= is not
        // looked at. 7 is the length of "Bearer " with its space.
        if (auth.rfind("Bearer ", 0) == 0) given = auth.substr(7);
        else if (req.has_param("token")) given = req.get_param_value("token");
        if (same_secret(given, token_)) return httplib::Server::HandlerResponse::Unhandled;
        fail(res, 401, given.empty() ? "this panel needs its token (Authorization: Bearer TOKEN or ?token=TOKEN)"
                                     : "wrong token");
        return httplib::Server::HandlerResponse::Handled;
    });

    // Captured by copy in the handlers below, as this local is gone when they run. Built-in files
    // go first; a request's name is never made into a path on disk, since the two Chart.js paths
    // are fixed.
    auto page_file = [](const std::string &name, httplib::Response &res) {
        if (const PanelFile *f = panel_file(name)) {
            // The size is passed along because an image may hold zero bytes, where a plain C
            // string would end.
            res.set_content(std::string(reinterpret_cast<const char *>(f->data), f->size), content_type(name));
            return;
        }
        if (name == "chart.js" || name == "chart.min.js") {
            // Either name is served from whichever file is there, the minified one first, so
            // chart.js may well answer with the contents of chart.min.js.
            std::string js;
            if (read_file(std::string(kChartJsDir) + "/chart.min.js", js) ||
                read_file(std::string(kChartJsDir) + "/chart.js", js)) {
                res.set_content(js, content_type(name));
                return;
            }
            fail(res, 404, std::string("Chart.js is not installed (Debian package libjs-chart.js, ") + kChartJsDir + ")");
            return;
        }
        fail(res, 404, "no file /assets/" + name);
    };
    s.Get("/", [page_file](const httplib::Request &, httplib::Response &res) {
        if (!panel_file("index.html")) {
            fail(res, 404, "this runner was built without the front panel page (tools/runner/panel/index.html)");
            return;
        }
        page_file("index.html", res);
    });
    s.Get("/index.html", [page_file](const httplib::Request &, httplib::Response &res) { page_file("index.html", res); });
    // The pattern admits no slash, so /assets/a/b matches no route and gets its 404 from the error
    // handler.
    s.Get(R"(/assets/([A-Za-z0-9_.-]+))", [page_file](const httplib::Request &req, httplib::Response &res) {
        page_file(req.matches[1], res);
    });

    s.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
        const std::string doc = desk_.state();
        if (doc.empty()) {
            fail(res, 503, "the node has not published its state yet");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(doc + "\n", "application/json");
    });
    s.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        // The version this client was last sent. It lives behind a shared pointer because the
        // provider below is called again for each chunk and must find the value it left. From 0,
        // the first call sends a document already published at once.
        auto seen = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider("text/event-stream", [this, seen](std::size_t, httplib::DataSink &sink) {
            // Each new document as it is published (every 200 ms or so, at
            // once after an action); a comment line keeps an idle link open.
            if (!desk_.wait_state(*seen, 1000)) {
                sink.done();
                return false;
            }
            std::uint64_t version = 0;
            const std::string doc = desk_.state(&version);
            std::string chunk;
            // wait_state() also returns true on a timeout, so the version tells the two apart. A
            // client at 5 when the desk is at 7 gets one event, the newest. The document must be a
            // single line, as a line break would end the data field.
            if (version > *seen && !doc.empty()) chunk = "event: state\ndata: " + doc + "\n\n";
            else chunk = ": idle\n\n";
            *seen = version;
            // A failed write returns false, which ends the stream once the client has gone.
            return sink.write(chunk.data(), chunk.size());
        });
    });

    s.Post(R"(/api/(.+))", [this](const httplib::Request &req, httplib::Response &res) {
        std::string error;
        int status = 400;
        // The match is the path after /api/, such as sensors/2/plug. On failure parse_action() has
        // set both the text and the status, 400 or 404.
        const auto action = parse_action(req.matches[1], req.body, opts_.sensors, error, status);
        if (!action) {
            fail(res, status, error);
            return;
        }
        if (!desk_.post(*action)) {
            // Taken all the same, when the simulation comes to it.
            res.status = 202;
            res.set_content(nlohmann::json{{"ok", true}, {"pending", true}}.dump() + "\n", "application/json");
            return;
        }
        res.set_content("{\"ok\":true}\n", "application/json");
    });

    // Everything else: one line, in JSON like the API's other errors.
    s.set_error_handler([this](const httplib::Request &req, httplib::Response &res) {
        // Errors answered by fail() already carry their text and must not be overwritten.
        if (!res.body.empty()) return;
        const bool api = req.path.rfind("/api/", 0) == 0;
        std::string why;
        // parse_action() serves as a probe here, and nothing is posted. With the body {} a known
        // path gives an action (reset) or a 400 for a missing key (power), and only an unknown
        // path or sensor entry gives 404. So GET /api/reset is answered 405 and GET /api/nothing
        // 404.
        int status = 0;
        // An action's path asked with another method, or no such path at all.
        const bool action = api && (parse_action(req.path.substr(5), "{}", opts_.sensors, why, status) || status != 404);
        if (res.status == 404 && api && !action)
            fail(res, 404, "no such endpoint: " + req.path);
        else if (res.status == 404 && api && req.method == "GET")
            fail(res, 405, "/api" + req.path.substr(4) + " takes POST (GET serves /api/state and /api/events)");
        else if (res.status == 404 && api)
            fail(res, 405, req.method + " is not an action's method (actions are POST)");
        else
            fail(res, res.status,
                 res.status == 404 ? "no such page: " + req.path
                 : res.status == 400 && req.method == "POST"
                     ? "bad request: an action's body needs its Content-Length (curl -d '{}')"
                     : "bad request");
    });
}

} // namespace vn::runner
