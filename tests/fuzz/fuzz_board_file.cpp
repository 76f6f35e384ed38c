// libFuzzer target of the board file: the input is the file. The runner's
// parser takes the board keys and the [[sensor]] tables (the DS18B20 set-up
// of each); whatever the text, it either refuses it with a one-line message
// naming the file or gives a description from which the board assembles,
// thermometers and all, and runs for a millisecond.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/board/sim_node_board.h"
#include "tools/runner/options.h"

namespace {

[[noreturn]] void reject(const std::string &why)
{
    std::fprintf(stderr, "board file: %s\n", why.c_str());
    std::abort();
}

// The parser reads a file by its path, as the runner gives it.
const std::string &input_path()
{
    static const std::string path = [] {
        const char *dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/vn-fuzz-board-" + std::to_string(::getpid()) + ".toml";
    }();
    return path;
}

void write_input(const std::uint8_t *data, std::size_t size)
{
    const int fd = ::open(input_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) reject("cannot write " + input_path());
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) reject("cannot write " + input_path());
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    write_input(data, size);
    vn::sim::BoardDescription d;
    try {
        d = vn::runner::load_board_file(input_path());
    } catch (const vn::runner::UsageError &e) {
        const std::string &what = e.message;
        if (what.find(input_path()) == std::string::npos) reject("a refusal that does not name the file: " + what);
        if (what.find('\n') != std::string::npos) reject("a refusal of more than one line: " + what);
        return 0;
    }
    vn::sim::NodeBoard board(d); // assembles, thermometers and all
    board.core().advance_to(vn::sim::kMs);
    return 0;
}
