// valvenode-regmap: writes the register map documents, or checks that the
// committed ones are current.
//   valvenode-regmap --out DIR     write DIR/register-map.md and DIR/register-map.json
//   valvenode-regmap --check DIR   exit 1, naming the stale file, when either differs
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/regmap/regmap_docs.h"

namespace {

// Returns false only when the file can't be opened, and leaves out untouched then. Binary mode
// keeps every byte as stored, so the comparisons with rendered text are exact.
bool read_file(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

bool write_file(const std::string &path, const std::string &text)
{
    std::string old;
    if (read_file(path, old) && old == text) return true; // leave the time stamp alone
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush pushes buffered bytes out before the result is taken, so a full disk is reported
    // here and not lost in the destructor.
    return static_cast<bool>(out.flush());
}

} // namespace

int main(int argc, char **argv)
{
    // Any argument count other than two leaves the mode empty, which falls into the usage branch,
    // so argv[2] is read only when it exists.
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "--out" && mode != "--check") {
        std::cerr << "usage: valvenode-regmap --out DIR | --check DIR\n";
        return 2;
    }
    const std::string dir = argv[2];
    const std::pair<std::string, std::string> docs[] = {
        {dir + "/register-map.md", vn::regmap::render_markdown()},
        {dir + "/register-map.json", vn::regmap::render_json()},
    };
    int status = 0;
    // Writing stops at the first failure, while checking goes on after a missing or stale document
    // so that one run reports both. Exit status is 0 for success, 1 for a document problem and 2
    // for wrong usage.
    for (const auto &[path, text] : docs) {
        if (mode == "--out") {
            if (!write_file(path, text)) {
                std::cerr << "valvenode-regmap: cannot write " << path << "\n";
                return 1;
            }
            continue;
        }
        std::string committed;
        if (!read_file(path, committed)) {
            std::cerr << "valvenode-regmap: " << path << " is missing; "
                      << "run: cmake --build --preset host --target register-map-docs\n";
            status = 1;
        } else if (committed != text) {
            std::cerr << "valvenode-regmap: " << path << " is stale (it differs from tools/regmap/register_map.cpp); "
                      << "run: cmake --build --preset host --target register-map-docs\n";
            status = 1;
        }
    }
    return status;
}
