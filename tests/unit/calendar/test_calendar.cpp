// Calendar arithmetic and checks, reading and setting the calendar, and the
// date kept in backup registers 1..3 across resets, on the simulated RTC.
#include <functional>
#include <string>

#include "calendar_fixture.h"

// Stands in for the application's handler. Throwing takes control out of the firmware call that
// reported the failure, so the handler does not return to it and the test that expects the failure
// can catch the exception.
extern "C" void Error_Handler(void)
{
    throw calendar_test::ErrorHandlerCalled{};
}

namespace {

using namespace calendar_test;

// ---------------------------------------------------------------- arithmetic

// RTC_NormalizeYear as one number: result * 1000 + the out-parameter, which
// starts at 77 so that "untouched" shows.
int normalize(uint16_t year)
{
    uint8_t out = 77;
    return RTC_NormalizeYear(year, &out) * 1000 + out;
}

// The arguments follow the field order of RTC_CalendarTypeDef, so the day comes before the month,
// and the weekday is passed as 0. Sixteen-bit parameters let values such as 256 and 257 reach the
// check whole.
int valid(uint16_t h, uint16_t mi, uint16_t s, uint16_t d, uint16_t mo, uint16_t y)
{
    const RTC_CalendarTypeDef c{h, mi, s, d, mo, y, 0};
    return RTC_CalendarIsValid(&c);
}

struct ArithCase {
    const char *what;
    // A callable rather than a stored result lets functions with different parameters share one
    // table, and the call is made while the test runs, not while the table is built.
    std::function<int()> call;
    int expected;
};

// In the normalize rows 1099 means a result of 1 with 99 stored, and 77 means a result of 0 with
// the out-parameter untouched. The rows for month 257 and hours 256 pin down a difference: the
// month is judged by its low byte (257 & 0xFF = 1), while hours are refused although their low
// byte would be 0.
const ArithCase kArithmetic[] = {
    {"leap 2000", [] { return RTC_IsLeapYearFull(2000); }, 1},
    {"leap 2024", [] { return RTC_IsLeapYearFull(2024); }, 1},
    {"leap 2100", [] { return RTC_IsLeapYearFull(2100); }, 0},
    {"leap 2023", [] { return RTC_IsLeapYearFull(2023); }, 0},
    {"days 2024-02", [] { return RTC_DaysInMonth(2024, 2); }, 29},
    {"days 2023-02", [] { return RTC_DaysInMonth(2023, 2); }, 28},
    {"days 2023-04", [] { return RTC_DaysInMonth(2023, 4); }, 30},
    {"days 2023-12", [] { return RTC_DaysInMonth(2023, 12); }, 31},
    {"days month 0", [] { return RTC_DaysInMonth(2023, 0); }, 0},
    {"days month 13", [] { return RTC_DaysInMonth(2023, 13); }, 0},
    {"normalize 0", [] { return normalize(0); }, 1000},
    {"normalize 99", [] { return normalize(99); }, 1099},
    {"normalize 2000", [] { return normalize(2000); }, 1000},
    {"normalize 2099", [] { return normalize(2099); }, 1099},
    {"normalize 100 refused", [] { return normalize(100); }, 77},
    {"normalize 1999 refused", [] { return normalize(1999); }, 77},
    {"normalize 2100 refused", [] { return normalize(2100); }, 77},
    {"normalize into null", [] { return RTC_NormalizeYear(2024, nullptr); }, 0},
    {"date 24-02-29 (two-digit year)", [] { return RTC_IsDateValid(24, 2, 29); }, 1},
    {"date 2023-02-29", [] { return RTC_IsDateValid(2023, 2, 29); }, 0},
    {"date 2023-01-00", [] { return RTC_IsDateValid(2023, 1, 0); }, 0},
    {"date 2023-01-31", [] { return RTC_IsDateValid(2023, 1, 31); }, 1},
    {"date 2023-13-01", [] { return RTC_IsDateValid(2023, 13, 1); }, 0},
    {"date year 100", [] { return RTC_IsDateValid(100, 1, 1); }, 0},
    {"calendar 23:59:59 2099-12-31", [] { return valid(23, 59, 59, 31, 12, 2099); }, 1},
    {"calendar hours 24", [] { return valid(24, 0, 0, 1, 1, 2024); }, 0},
    {"calendar minutes 60", [] { return valid(0, 60, 0, 1, 1, 2024); }, 0},
    {"calendar seconds 60", [] { return valid(0, 0, 60, 1, 1, 2024); }, 0},
    {"calendar month 13", [] { return valid(0, 0, 0, 1, 13, 2024); }, 0},
    {"calendar month 257 is January", [] { return valid(0, 0, 0, 15, 257, 2024); }, 1},
    {"calendar hours 256 counts whole", [] { return valid(256, 0, 0, 1, 1, 2024); }, 0},
    {"calendar year 1999", [] { return valid(0, 0, 0, 1, 1, 1999); }, 0},
    {"calendar null", [] { return RTC_CalendarIsValid(nullptr); }, 0},
};

TEST(CalendarArithmetic, LeapYearsMonthLengthsYearsDatesAndCalendars)
{
    // The expectation does not stop the loop, so one run reports every row that fails, by its
    // name.
    for (const ArithCase &c : kArithmetic) EXPECT_EQ(c.call(), c.expected) << c.what;
}

// ---------------------------------------------------------------- start-up and restore

// The backup domain of a node that has been running: RTC counter at
// `counter` seconds and backup registers 1..3 as given.
Kept kept_with(uint16_t dr1, uint16_t dr2, uint16_t dr3, uint32_t counter)
{
    NodeRig rig;
    // Start-up has to come before the register writes: it sets up the handle they use, and on a
    // board with no saved date it writes its own default date, which would replace the test's
    // values.
    MX_RTC_Init();
    HAL_RTCEx_BKUPWrite(&hrtc, RTC_BKP_DR1, dr1);
    HAL_RTCEx_BKUPWrite(&hrtc, RTC_BKP_DR2, dr2);
    HAL_RTCEx_BKUPWrite(&hrtc, RTC_BKP_DR3, dr3);
    Kept kept = rig.keep();
    // The counter is set in the saved document, so a node can have been away for days without
    // simulating them.
    kept["backup"]["rtc"]["cnt"] = counter;
    return kept;
}

// One start-up from kept registers. dr1 is the marker, dr2 holds the year in its high byte and the
// month in its low byte, and dr3 holds the date and the weekday the same way: 0x180C is year 24,
// month 12, and 0x1F02 is the 31st, weekday 2, counted from Sunday as 0.
struct RestoreCase {
    const char *what;
    uint16_t dr1, dr2, dr3;
    bool restored;
    uint8_t year, month, date, weekday; // hrtc.DateToUpdate right after start-up
};

// A bad marker or an impossible date rejects the whole saved date, and the default, Saturday 1
// January 2000, takes its place. A bad weekday alone does not: the date is kept and the weekday
// starts as 1 until a read computes it.
const RestoreCase kRestore[] = {
    {"31 December 2024, a Tuesday", 0x32A5, 0x180C, 0x1F02, true, 24, 12, 31, 2},
    {"weekday 9 comes back as 1", 0x32A5, 0x180C, 0x1F09, true, 24, 12, 31, 1},
    {"no marker", 0x0000, 0x180C, 0x1F02, false, 0, 1, 1, 6},
    {"corrupted marker", 0x32A4, 0x180C, 0x1F02, false, 0, 1, 1, 6},
    {"30 February", 0x32A5, 0x1802, 0x1E04, false, 0, 1, 1, 6},
    {"month 13", 0x32A5, 0x180D, 0x0101, false, 0, 1, 1, 6},
    {"date 0", 0x32A5, 0x1801, 0x0001, false, 0, 1, 1, 6},
    {"year byte 100", 0x32A5, 0x6401, 0x0101, false, 0, 1, 1, 6},
};

TEST(CalendarRestore, StartUpRestoresAValidSavedDateElseStartsAt2000AndSavesIt)
{
    for (const RestoreCase &c : kRestore) {
        SCOPED_TRACE(c.what);
        // The counter stands at 18030 s, which is 05:00:30, so the bound of 31 seconds below
        // leaves one second for start-up.
        const Kept kept = kept_with(c.dr1, c.dr2, c.dr3, 5 * 3600 + 30);
        NodeRig rig(&kept);
        MX_RTC_Init();
        EXPECT_EQ(hrtc.DateToUpdate.Year, c.year);
        EXPECT_EQ(hrtc.DateToUpdate.Month, c.month);
        EXPECT_EQ(hrtc.DateToUpdate.Date, c.date);
        EXPECT_EQ(hrtc.DateToUpdate.WeekDay, c.weekday);
        if (c.restored) {
            // Registers left as they were, time of day runs on from the counter.
            EXPECT_EQ(rig.dr(1), c.dr1);
            EXPECT_EQ(rig.dr(2), c.dr2);
            EXPECT_EQ(rig.dr(3), c.dr3);
            // The registers are compared before this read because the read itself saves the
            // weekday: in the row with weekday 9, dr3 goes from 0x1F09 to 0x1F02 here.
            const RTC_CalendarTypeDef now = calendar_now();
            EXPECT_EQ(now.hours, 5);
            EXPECT_EQ(now.minutes, 0);
            EXPECT_LE(now.seconds, 31);
            EXPECT_EQ(now.weekday, 2) << "a read gives the weekday of the date";
            EXPECT_EQ(rig.dr(3), 0x1F02) << "and saves it";
        } else {
            EXPECT_EQ(rig.dr(1), 0x32A5);
            EXPECT_EQ(rig.dr(2), 0x0001); // year 0, January
            EXPECT_EQ(rig.dr(3), 0x0106); // the 1st, a Saturday
            // Had the kept counter of 18030 s survived, the seconds would read 30 or more.
            EXPECT_LE(calendar_now().seconds, 1); // the counter restarts from 0
        }
    }
}

struct AwayCase {
    const char *what;
    // Whole days move into the date and the rest stays as time of day. From 31 December 2024, 86
    // 525 s is one day and 125 s, giving 1 January 00:02; 86 000 s is less than a day, so the date
    // stays and the time is 23:53.
    uint32_t counter; // seconds gathered since the saved date's midnight
    uint16_t year, month, date, weekday, hours, minutes;
    uint16_t dr2, dr3;
};

// The node was off (on its backup battery) while the counter ran on.
const AwayCase kAway[] = {
    {"over the new year", 86'400 + 125, 2025, 1, 1, 3, 0, 2, 0x1901, 0x0103},
    {"three days and an hour", 3 * 86'400 + 3600, 2025, 1, 3, 5, 1, 0, 0x1901, 0x0305},
    {"still the same day", 86'000, 2024, 12, 31, 2, 23, 53, 0x180C, 0x1F02},
};

TEST(CalendarRestore, DaysTheCounterGatheredWhileOffMoveIntoTheDateAtTheFirstRead)
{
    for (const AwayCase &c : kAway) {
        SCOPED_TRACE(c.what);
        const Kept kept = kept_with(0x32A5, 0x180C, 0x1F02, c.counter);
        NodeRig rig(&kept);
        MX_RTC_Init();
        const RTC_CalendarTypeDef now = calendar_now();
        EXPECT_EQ(now.year, c.year);
        EXPECT_EQ(now.month, c.month);
        EXPECT_EQ(now.date, c.date);
        EXPECT_EQ(now.weekday, c.weekday);
        EXPECT_EQ(now.hours, c.hours);
        EXPECT_EQ(now.minutes, c.minutes);
        EXPECT_EQ(rig.dr(2), c.dr2);
        EXPECT_EQ(rig.dr(3), c.dr3);
        // The days must leave the counter once they are in the date, or the next read would add
        // them again.
        EXPECT_LT(rig.rtc().counter(), 86'400u);
    }
}

TEST(CalendarRestore, AnRtcThatCannotStartStopsTheNode)
{
    NodeRig rig;
    rig.stop_rtc_clock();
    rig.idle(kMs);
    EXPECT_THROW(MX_RTC_Init(), ErrorHandlerCalled);
}

// ---------------------------------------------------------------- get and set

TEST(CalendarSetGet, SetComputesTheWeekdaySavesTheDateAndReadsBack)
{
    NodeRig rig;
    MX_RTC_Init();
    // The full and the two-digit form of the year must both read back as 2025.
    for (uint16_t year : {uint16_t{2025}, uint16_t{25}}) {
        const RTC_CalendarTypeDef june{12, 30, 0, 15, 6, year, 5}; // a Sunday, written as 5
        ASSERT_EQ(RTC_CalendarSet(&june), HAL_OK);
        rig.idle(2 * kSecond);
        const RTC_CalendarTypeDef now = calendar_now();
        EXPECT_EQ(now.year, 2025);
        EXPECT_EQ(now.month, 6);
        EXPECT_EQ(now.date, 15);
        EXPECT_EQ(now.weekday, 0);
        EXPECT_EQ(now.hours, 12);
        EXPECT_EQ(now.minutes, 30);
        EXPECT_GE(now.seconds, 1);
        EXPECT_LE(now.seconds, 2);
        // 0x19 is year 25 and 0x06 is June; below, 0x0F00 is the 15th with weekday 0, so the 5
        // passed in was replaced by the computed Sunday.
        EXPECT_EQ(rig.dr(2), 0x1906);
        EXPECT_EQ(rig.dr(3), 0x0F00);
    }

    // Refused: nothing changes, nothing is saved.
    for (const RTC_CalendarTypeDef &bad : {RTC_CalendarTypeDef{0, 0, 0, 30, 2, 2024, 0},
                                           RTC_CalendarTypeDef{24, 0, 0, 1, 1, 2024, 0},
                                           RTC_CalendarTypeDef{0, 0, 0, 1, 1, 2100, 0}}) {
        EXPECT_EQ(RTC_CalendarSet(&bad), HAL_ERROR);
    }
    EXPECT_EQ(RTC_CalendarSet(nullptr), HAL_ERROR);
    EXPECT_EQ(RTC_CalendarGet(nullptr), HAL_ERROR);
    // Still the date from the accepted set, in the calendar and in the register, after the refused
    // calls.
    EXPECT_EQ(calendar_now().date, 15);
    EXPECT_EQ(rig.dr(2), 0x1906);
}

TEST(CalendarSetGet, AReadThatFailsReportsAnErrorAndSavesNothing)
{
    NodeRig rig;
    MX_RTC_Init();
    const RTC_CalendarTypeDef late{23, 59, 59, 31, 12, 2024, 0};
    ASSERT_EQ(RTC_CalendarSet(&late), HAL_OK);
    rig.idle(2 * kSecond); // past midnight: the next read must rewrite the counter
    rig.stop_rtc_clock();  // and that write can no longer complete
    RTC_CalendarTypeDef c{};
    EXPECT_EQ(RTC_CalendarGet(&c), HAL_ERROR);
    // The saved date must stay at 31 December while the counter still holds the finished day. If
    // the date moved on alone, a later read would count that day twice.
    EXPECT_EQ(rig.dr(2), 0x180C);
    EXPECT_EQ(rig.dr(3), 0x1F02);
}

// Time of a second boundary of the RTC counter, found to within 10 ns; the
// others follow every whole second (prescaler 39 999 on 40 kHz).
Time find_second_boundary(NodeRig &rig)
{
    // Advances the board in steps until the counter changes, and returns a time at or less than
    // one step after the change.
    const auto first_change = [&rig](Time step) {
        const uint32_t c = rig.rtc().counter();
        while (rig.rtc().counter() == c) rig.board.advance_to(rig.board.now() + step);
        return rig.board.now();
    };
    rig.idle(2 * kSecond); // past the shorter first period of the reset prescaler
    Time t = first_change(kMs);
    // One step back and one second on lands just before the next boundary, so the finer scan
    // covers only one coarse step: about 1000 steps of 1 us here, then about 100 of 10 ns, instead
    // of a whole second at 10 ns.
    rig.board.advance_to(t - kMs + kSecond);
    t = first_change(kUs);
    rig.board.advance_to(t - kUs + kSecond);
    return first_change(10 * vn::sim::kNs);
}

// Midnight between the date read and the time read would pair 31 December
// with 00:00:00. The read starts at every point of the last 4 us before the
// second boundary, in steps shorter than one register access.
TEST(CalendarSetGet, AReadAcrossMidnightNeverPairsTheOldDateWithTheNewDay)
{
    NodeRig rig;
    MX_RTC_Init();
    const Time boundary0 = find_second_boundary(rig);
    int old_day = 0, new_day = 0;
    for (Time lead = 0; lead < 4 * kUs; lead += 50 * vn::sim::kNs) {
        const RTC_CalendarTypeDef late{23, 59, 59, 31, 12, 2024, 0};
        ASSERT_EQ(RTC_CalendarSet(&late), HAL_OK);
        // Number of the first boundary later than 2 ms from now, counted from boundary0. At 3.4 s
        // past it, 3.402 s divides to 3, plus 1 gives 4. The 2 ms margin keeps the target ahead of
        // the present even after the lead of under 4 us is taken off.
        const Time seconds_on = (rig.board.now() + 2 * kMs - boundary0) / kSecond + 1;
        rig.board.advance_to(boundary0 + seconds_on * kSecond - lead);
        const RTC_CalendarTypeDef now = calendar_now();
        const int second_of_day = now.hours * 3600 + now.minutes * 60 + now.seconds;
        // Either day is a correct answer, but only with its own time and saved registers: the 31st
        // with second 86 399, or the 1st with second 0.
        if (now.date == 31) {
            ++old_day;
            EXPECT_EQ(second_of_day, 86'399) << "lead " << lead;
            EXPECT_EQ(rig.dr(2), 0x180C);
        } else {
            ++new_day;
            EXPECT_EQ(now.date, 1) << "lead " << lead;
            EXPECT_EQ(now.year, 2025);
            EXPECT_EQ(second_of_day, 0) << "lead " << lead;
            EXPECT_EQ(rig.dr(2), 0x1901);
        }
    }
    // Both outcomes must occur, which shows that the sweep of starting points reached both sides
    // of midnight; otherwise the loop could pass having seen one day only.
    EXPECT_GT(old_day, 0);
    EXPECT_GT(new_day, 0);
}

} // namespace
