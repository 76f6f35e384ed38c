// The node's calendar: shown from the input block, set through the holding
// block and its apply/status handshake (write the calendar and apply = 1 in
// one request, wait until apply reads 0, then read the status).
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "tools/ctl/commands.h"
#include "tools/ctl/errors.h"

namespace vn::ctl {

namespace {

// Fields run from the largest unit to the smallest, and from_regs and host_calendar fill them by
// position, so a change of order here must be made there too. Months and days count from 1, so a
// default Calendar fails valid().
struct Calendar {
    int year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0;
};

const char *const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly; parse and valid both test the month
// before they call this.
int days_in_month(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long days_from_civil(int y, int m, int d)
{
    // January and February count as the end of the year before, which puts the leap day last in
    // its year, where it shifts no other month.
    y -= m <= 2;
    // Division truncates towards zero, so a negative year is moved down by 399 first to land in
    // the right 400-year block.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    // Months count from March as 0 here, and the fraction yields the days before each: April is 1,
    // (153 + 2) / 5 = 31, the length of March.
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year block has 146097 days. For 1970-01-01 the year becomes 1969, era 4 and doe
    // 135080; 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// Counts from Sunday as 0, matching kWeekdays. Day 0 was a Thursday, hence 11, which is 4 modulo 7
// and also keeps dates before 1970 positive: day -1 gives 10 % 7 = 3, Wednesday.
int weekday(const Calendar &c) { return static_cast<int>((days_from_civil(c.year, c.month, c.day) % 7 + 11) % 7); }

// Takes no account of a time zone, so the result serves for the difference between two calendars
// kept in the same one.
long seconds_of(const Calendar &c)
{
    return days_from_civil(c.year, c.month, c.day) * 86400L + c.hours * 3600L + c.minutes * 60L + c.seconds;
}

// The month test has to stay ahead of days_in_month: the && chain stops there before a bad month
// can index the table.
bool valid(const Calendar &c)
{
    return c.year >= 2000 && c.year <= 2099 && c.month >= 1 && c.month <= 12 && c.day >= 1 &&
           c.day <= days_in_month(c.year, c.month) && c.hours >= 0 && c.hours <= 23 && c.minutes >= 0 &&
           c.minutes <= 59 && c.seconds >= 0 && c.seconds <= 59;
}

std::string text(const Calendar &c)
{
    // Also formats blocks that failed valid(). Six register values of five digits each, with five
    // separators, make 35 characters, which still fit.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hours, c.minutes,
                  c.seconds);
    return buf;
}

// Registers hours, minutes, seconds, date, month, year (the order of both blocks).
Calendar from_regs(const std::vector<std::uint16_t> &w) { return Calendar{w[5], w[4], w[3], w[0], w[1], w[2]}; }

Calendar parse(const std::string &s)
{
    Calendar c;
    char sep = 0, tail = 0;
    // A complete time converts exactly seven items, six numbers and the separator. The last %c is
    // there to catch trailing text: "10:00:00x" converts eight and is refused, while a time
    // without seconds stops short of seven.
    const int n = std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &c.year, &c.month, &c.day, &sep, &c.hours,
                              &c.minutes, &c.seconds, &tail);
    if (n != 7 || (sep != ' ' && sep != 'T'))
        throw CtlError{exit_bad_value, "'" + s + "' is not a time; write it as \"2026-12-17 10:00:00\""};
    // Name the field that is wrong, not only the range the node keeps.
    static const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    std::string problem;
    // The first failing field decides the message. The month is settled before the day, because
    // the day's test and message index tables by month: 2026-02-30 reports that February 2026 has
    // 28 days. The tests for negatives matter since %2d accepts "-1".
    if (c.year < 2000 || c.year > 2099) problem = "the node keeps years 2000 to 2099";
    else if (c.month < 1 || c.month > 12) problem = "there is no month " + std::to_string(c.month);
    else if (c.day < 1 || c.day > days_in_month(c.year, c.month))
        problem = std::string(kMonths[c.month - 1]) + " " + std::to_string(c.year) + " has " +
                  std::to_string(days_in_month(c.year, c.month)) + " days";
    else if (c.hours > 23 || c.hours < 0) problem = "hours run from 0 to 23";
    else if (c.minutes > 59 || c.minutes < 0) problem = "minutes run from 0 to 59";
    else if (c.seconds > 59 || c.seconds < 0) problem = "seconds run from 0 to 59";
    if (!problem.empty()) throw CtlError{exit_bad_value, "'" + s + "' is not a time the node keeps: " + problem};
    return c;
}

Calendar host_calendar(std::time_t t, bool utc)
{
    std::tm tm{};
    if (utc)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    // struct tm counts years from 1900 and months from 0.
    return Calendar{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void need_calendar(Node &node) { check_image(node, parse_points({"clock-set-hours"})); }

// The name must exist in the register map, as the row found is used without a test.
unsigned holding(const char *name) { return regmap::find(name, 0)->address; }

// The handshake; returns the calendar read back from the holding block.
Calendar request(Node &node, const Calendar &c, milliseconds wait)
{
    need_calendar(node);
    const unsigned first = holding("clock-set-hours"), apply = holding("clock-set-apply"),
                   status = holding("clock-set-status");
    // Eight consecutive registers go out in one request, so their order here must be the map's,
    // with the weekday seventh and apply last. 2026-12-17 10:00:00 is sent as 10, 0, 0, 17, 12,
    // 2026, 4, 1.
    node.link().write_registers(first, {std::uint16_t(c.hours), std::uint16_t(c.minutes), std::uint16_t(c.seconds),
                                        std::uint16_t(c.day), std::uint16_t(c.month), std::uint16_t(c.year),
                                        std::uint16_t(weekday(c)), 1});
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The coil-like apply register is read before the deadline is looked at, so even a wait of 0
    // gets one reading. The steady clock keeps the wait unaffected by changes to the host's time.
    while (node.link().read_holding(apply, 1)[0] != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw CtlError{exit_not_done, "the node did not take the calendar within " + std::to_string(wait.count()) +
                                              " ms (holding register " + std::to_string(apply) +
                                              ", apply, still reads 1)"};
        std::this_thread::sleep_for(milliseconds(50));
    }
    // One read spans the calendar through to the status, so both come from the same reply; the
    // status sits at its distance from the first register.
    const std::vector<std::uint16_t> w = node.link().read_holding(first, status - first + 1);
    switch (w[status - first]) {
    case 1: return from_regs(w);
    case 2: throw CtlError{exit_not_done, "the node refused " + text(c) + ": not a valid calendar (status 2)"};
    case 3: throw CtlError{exit_not_done, "the node could not set its clock (status 3)"};
    default:
        throw CtlError{exit_not_done,
                       "the node took the calendar but reports status " + std::to_string(w[status - first])};
    }
}

} // namespace

int cmd_clock_show(Node &node)
{
    const std::vector<Selection> block = parse_points({"clock-hours"});
    check_image(node, block);
    const unsigned first = block[0].row->address;
    // Of the nine registers, 0 to 5 hold the calendar, 6 the weekday and 8 the clock status.
    const std::vector<std::uint16_t> w = node.link().read_input(first, 9);
    const Calendar c = from_regs(w);
    if (!valid(c))
        throw CtlError{exit_not_done, "the node's calendar block reads " + text(c) +
                                          ", not a time: the node has not filled it (clock status " +
                                          std::to_string(w[8]) + ")"};
    // This weekday is the node's own register, not one worked out from the date; a value above 6
    // prints as "?".
    std::cout << "clock: " << text(c) << " " << (w[6] < 7 ? kWeekdays[w[6]] : "?") << "\n";
    std::cout << "status: " << w[8]
              << (w[8] == 0   ? " (read correctly)"
                  : w[8] == 3 ? " (reading the clock failed)"
                              : "")
              << "\n";
    return exit_ok;
}

int cmd_clock_set(Node &node, const std::string &when, milliseconds wait)
{
    const Calendar c = parse(when);
    const Calendar now = request(node, c, wait);
    // The time printed is the one read back from the node, and its weekday is computed from that
    // date.
    std::cout << "clock set: " << text(now) << " " << kWeekdays[weekday(now)] << "\n";
    return exit_ok;
}

int cmd_clock_sync(Node &node, bool utc, milliseconds wait)
{
    // Checked here as well as in request, so that the check comes before the wait for the next
    // second.
    need_calendar(node);
    // Write on a whole second of the host, so the seconds written are exact when sent.
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Rounds up: at 10:00:00.3 the target is 10:00:01, and that target, not a fresh clock reading,
    // is what gets sent after the sleep.
    const auto next = ceil<seconds>(now);
    std::this_thread::sleep_until(next);
    request(node, host_calendar(system_clock::to_time_t(next), utc), wait);
    // Reads the input block, where the node shows its clock, instead of the holding block that was
    // just written.
    const std::vector<std::uint16_t> w = node.link().read_input(regmap::find("clock-hours", 0)->address, 6);
    // Taken after the node's reply, so the time of that exchange counts into the difference. A
    // positive difference means the node is ahead; its size does not alter the exit status.
    const Calendar host = host_calendar(system_clock::to_time_t(system_clock::now()), utc);
    const Calendar node_now = from_regs(w);
    std::cout << "clock synchronised to the host's " << (utc ? "UTC" : "local time") << ": node " << text(node_now)
              << ", host " << text(host) << " (difference " << seconds_of(node_now) - seconds_of(host) << " s)\n";
    return exit_ok;
}

} // namespace vn::ctl
