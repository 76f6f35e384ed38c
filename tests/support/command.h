// A command run through the shell to its end, as a person runs it: its exit
// status and what it wrote to standard output and error, together.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace vn::test {

struct CommandResult {
    int status; // exit status; -1 when it did not exit (a signal) or did not start
    std::string output;
};

inline CommandResult run_command(const std::string &cmd)
{
    CommandResult r{-1, {}};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace vn::test
