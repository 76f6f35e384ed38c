#include "tools/runner/vcd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vn::runner {

namespace {
constexpr std::size_t kWindowLimit = 4096;        // changes held before the writer catches up on its own
constexpr std::size_t kHandOverBytes = 64 * 1024; // text kept before it goes to the system
constexpr sim::Time kHandOverAge = 100 * sim::kMs;
std::string code_of(std::size_t i) { return std::string(1, static_cast<char>('!' + i)); }
} // namespace

VcdWriter::VcdWriter(const sim::Board &board) : board_(board) {}

VcdWriter::~VcdWriter()
{
    if (fd_ >= 0) ::close(fd_);
}

bool VcdWriter::open(const std::string &path, std::string &error)
{
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error = "--vcd " + path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    return true;
}

void VcdWriter::declare(int id, const std::string &name, int initial)
{
    if (id < 0 || started_) return;
    if (signals_.size() <= static_cast<std::size_t>(id)) signals_.resize(static_cast<std::size_t>(id) + 1);
    signals_[static_cast<std::size_t>(id)] = {name, initial ? 1 : 0};
}

void VcdWriter::change(int id, sim::Time when, int level)
{
    if (id < 0 || static_cast<std::size_t>(id) >= (started_ ? dumped_ : signals_.size())) return;
    // Nothing reaches back before the board's time; were it to, it joins the
    // first tick still open rather than rewrite the past.
    when = std::max(when, written_until_);
    pending_.push_back({when, order_++, id, level ? 1 : 0});
    if (pending_.size() >= kWindowLimit) advance();
}

void VcdWriter::advance()
{
    const sim::Time now_tick = board_.now() / kTick * kTick;
    if (now_tick > written_until_) emit(now_tick, sim::kNever);
    write_out(false);
}

bool VcdWriter::begin(std::string &error)
{
    if (!started_) start();
    write_out(true);
    if (error_.empty()) return true;
    error = "--vcd " + path_ + ": cannot write: " + error_;
    return false;
}

bool VcdWriter::close(sim::Time end, std::string &error)
{
    const sim::Time last_tick = end / kTick * kTick;
    emit(last_tick + kTick, end);
    if (!started_) start();
    text_ += '#' + std::to_string(end / kTick + 1) + '\n';
    write_out(true);
    if (fd_ >= 0 && ::close(fd_) != 0 && error_.empty()) error_ = std::strerror(errno);
    fd_ = -1;
    if (error_.empty()) return true;
    error = "--vcd " + path_ + ": cannot write: " + error_;
    return false;
}

void VcdWriter::start()
{
    started_ = true;
    dumped_ = signals_.size();
    text_ += "$date simulated $end\n$version valvenode-sim $end\n$timescale 100 ns $end\n$scope module board $end\n";
    for (std::size_t i = 0; i < dumped_; ++i) text_ += "$var wire 1 " + code_of(i) + ' ' + signals_[i].first + " $end\n";
    text_ += "$upscope $end\n$enddefinitions $end\n";
    shown_.assign(dumped_, 0);
    for (std::size_t s = 0; s < dumped_; ++s) shown_[s] = signals_[s].second;
}

// Writes out the changes before `before` (a tick boundary) that lie at or
// before `end`, one value per signal per tick: the last change within a tick
// wins.
void VcdWriter::emit(sim::Time before, sim::Time end)
{
    std::stable_sort(pending_.begin(), pending_.end(), [](const Change &a, const Change &b) {
        return a.when != b.when ? a.when < b.when : a.order < b.order;
    });
    std::size_t i = 0;
    if (!started_) start();
    if (!initial_written_) {
        initial_written_ = true;
        // The initial values, with whatever changed within the first tick folded in.
        for (; i < pending_.size() && pending_[i].when < kTick && pending_[i].when <= end; ++i)
            shown_[static_cast<std::size_t>(pending_[i].signal)] = pending_[i].level;
        text_ += "#0\n$dumpvars\n";
        for (std::size_t s = 0; s < dumped_; ++s) text_ += std::to_string(shown_[s]) + code_of(s) + '\n';
        text_ += "$end\n";
    }
    std::vector<int> last(dumped_, -1);
    while (i < pending_.size() && pending_[i].when < before && pending_[i].when <= end) {
        const sim::Time tick = pending_[i].when / kTick;
        std::fill(last.begin(), last.end(), -1);
        for (; i < pending_.size() && pending_[i].when / kTick == tick && pending_[i].when <= end; ++i)
            last[static_cast<std::size_t>(pending_[i].signal)] = pending_[i].level;
        bool stamped = false;
        for (std::size_t s = 0; s < dumped_; ++s) {
            if (last[s] < 0 || last[s] == shown_[s]) continue;
            if (!stamped) text_ += '#' + std::to_string(tick) + '\n';
            stamped = true;
            shown_[s] = last[s];
            text_ += std::to_string(shown_[s]) + code_of(s) + '\n';
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
    if (end != sim::kNever) pending_.clear(); // the dump ends here
    written_until_ = std::max(written_until_, before);
}

void VcdWriter::write_out(bool force)
{
    if (text_.empty()) return;
    if (!force && text_.size() < kHandOverBytes && board_.now() - handed_at_ < kHandOverAge) return;
    handed_at_ = board_.now();
    std::size_t done = 0;
    while (fd_ >= 0 && error_.empty() && done < text_.size()) {
        const ssize_t n = ::write(fd_, text_.data() + done, text_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? std::strerror(errno) : "nothing written";
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    text_.clear(); // after a failure the rest of the dump is dropped, and reported at the end
}

} // namespace vn::runner
