// The calendar's register blocks in the Modbus image: the input block that
// shows the clock and the holding block's apply-and-status handshake.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "calendar_fixture.h"

namespace {

using namespace calendar_test;

// A node after start-up: RTC set up (1 January 2000, 00:00:00) and the
// service run once, as the start-up does before the first pass.
struct ServiceRig : NodeRig {
    MB_DataStructureTypeDef img{};
    ServiceRig()
    {
        MX_RTC_Init();
        RTC_ModbusService(&img);
    }
    MB_RtcCalendarRegsTypeDef &hold() { return img.HoldRegs.rtc; }
    MB_RtcCalendarRegsTypeDef &in() { return img.InRegs.rtc; }
    void master_writes(const MB_RtcCalendarRegsTypeDef &regs)
    {
        const uint16_t status = hold().status; // the request leaves status alone
        hold() = regs;
        hold().status = status;
    }
};

struct Fields {
    uint16_t hours, minutes, seconds, date, month, year, weekday;
};
Fields fields(const MB_RtcCalendarRegsTypeDef &r)
{
    return Fields{r.hours, r.minutes, r.seconds, r.date, r.month, r.year, r.weekday};
}
bool same(const Fields &a, const Fields &b)
{
    return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds && a.date == b.date &&
           a.month == b.month && a.year == b.year && a.weekday == b.weekday;
}

struct RequestCase {
    const char *what;
    MB_RtcCalendarRegsTypeDef written; // status is left as it was
    uint16_t status;                   // afterwards
    uint16_t apply;                    // afterwards
    bool set;                          // the RTC took the calendar
    Fields read_back;                  // when set: both blocks (seconds may run on by one)
};

const RequestCase kRequests[] = {
    {"30 February refused", {12, 0, 0, 30, 2, 2024, 0, 1, 0}, 2, 0, false, {}},
    {"hours 24 refused", {24, 0, 0, 1, 1, 2024, 0, 1, 0}, 2, 0, false, {}},
    {"year 2100 refused", {0, 0, 0, 1, 1, 2100, 0, 1, 0}, 2, 0, false, {}},
    {"two-digit year", {12, 30, 0, 15, 6, 25, 0, 1, 0}, 1, 0, true, {12, 30, 0, 15, 6, 2025, 0}},
    {"weekday written wrong", {8, 0, 0, 15, 6, 2025, 5, 1, 0}, 1, 0, true, {8, 0, 0, 15, 6, 2025, 0}},
    {"month 257 is January", {0, 0, 0, 15, 257, 2024, 0, 1, 0}, 1, 0, true, {0, 0, 0, 15, 1, 2024, 1}},
    {"apply 2 left alone", {12, 0, 0, 15, 6, 2025, 0, 2, 0}, 0, 2, false, {}},
    {"apply 0: no request", {12, 0, 0, 15, 6, 2025, 0, 0, 0}, 0, 0, false, {}},
};

TEST(RtcService, RequestsAreTakenOnceAndAnsweredInStatus)
{
    for (const RequestCase &c : kRequests) {
        SCOPED_TRACE(c.what);
        ServiceRig rig;
        rig.idle(1 * kSecond);
        rig.master_writes(c.written);
        RTC_ModbusService(&rig.img);

        EXPECT_EQ(rig.hold().apply, c.apply);
        EXPECT_EQ(rig.hold().status, c.status);
        EXPECT_EQ(rig.in().apply, 0);
        EXPECT_EQ(rig.in().status, 0);
        if (c.set) {
            Fields hold = fields(rig.hold()), in = fields(rig.in());
            EXPECT_LE(hold.seconds, c.read_back.seconds + 1);
            EXPECT_LE(in.seconds, c.read_back.seconds + 1);
            hold.seconds = in.seconds = c.read_back.seconds;
            EXPECT_TRUE(same(hold, c.read_back)) << "holding block shows the calendar read back";
            EXPECT_TRUE(same(in, c.read_back)) << "input block shows the new clock";
        } else {
            Fields as_written = fields(c.written);
            EXPECT_TRUE(same(fields(rig.hold()), as_written)) << "holding block keeps what the master wrote";
            EXPECT_EQ(rig.in().year, 2000);
            EXPECT_EQ(rig.in().date, 1);
            EXPECT_GE(rig.in().seconds, 1) << "input block follows the clock";
            EXPECT_LE(rig.in().seconds, 2);
        }
        // Between requests the holding calendar stays; the input block runs on.
        const Fields hold_before = fields(rig.hold());
        const uint16_t seconds_before = rig.in().seconds;
        rig.idle(2 * kSecond);
        RTC_ModbusService(&rig.img);
        EXPECT_TRUE(same(fields(rig.hold()), hold_before));
        EXPECT_EQ(rig.hold().status, c.status);
        EXPECT_EQ(rig.in().seconds, seconds_before + 2);
    }
    RTC_ModbusService(nullptr); // does nothing
}

TEST(RtcService, FailuresToSetOrReadShowStatusThree)
{
    // Setting fails: the RTC clock has stopped, so the counter write never completes.
    {
        ServiceRig rig;
        rig.stop_rtc_clock();
        rig.idle(kMs);
        rig.master_writes({12, 0, 0, 15, 6, 2025, 0, 1, 0});
        RTC_ModbusService(&rig.img);
        EXPECT_EQ(rig.hold().apply, 0);
        EXPECT_EQ(rig.hold().status, 3);
        EXPECT_EQ(rig.hold().year, 2025) << "the master's calendar stays";
        EXPECT_EQ(rig.in().status, 0) << "the clock can still be read";
        EXPECT_EQ(rig.in().year, 2000);
    }
    // Reading fails: past midnight the read must rewrite the counter and cannot.
    {
        ServiceRig rig;
        rig.master_writes({23, 59, 59, 31, 12, 2024, 0, 1, 0});
        RTC_ModbusService(&rig.img);
        ASSERT_EQ(rig.hold().status, 1);
        rig.idle(2 * kSecond);
        rig.stop_rtc_clock();
        const MB_RtcCalendarRegsTypeDef in_before = rig.in();
        rig.master_writes({8, 0, 0, 1, 3, 2025, 0, 1, 0});
        rig.hold().apply = 5; // not a request: only the read runs
        RTC_ModbusService(&rig.img);
        EXPECT_EQ(rig.in().status, 3);
        EXPECT_EQ(rig.hold().status, 3);
        EXPECT_EQ(rig.hold().apply, 5);
        EXPECT_TRUE(same(fields(rig.in()), fields(in_before))) << "the rest of the input block stays";
        EXPECT_EQ(rig.dr(2), 0x180C) << "nothing saved";
    }
}

// A request written by the slave port while the service is setting the RTC
// for the previous one is neither cleared nor overwritten: it is served by
// the next service.
TEST(RtcService, ARequestArrivingDuringAnotherIsKeptForTheNextService)
{
    ServiceRig rig;
    rig.master_writes({10, 0, 0, 1, 5, 2025, 0, 1, 0});
    // The counter write of the first request waits three RTC clock cycles
    // (75 us); the slave port writes the second request meanwhile.
    MB_RtcCalendarRegsTypeDef &hold = rig.hold();
    rig.board.events().post(rig.board.now() + 40 * kUs, [&hold] {
        hold = MB_RtcCalendarRegsTypeDef{20, 0, 0, 2, 6, 2026, 0, 1, hold.status};
    });
    RTC_ModbusService(&rig.img);
    EXPECT_EQ(rig.in().year, 2025) << "the first request was set";
    EXPECT_EQ(rig.hold().apply, 1) << "the second one is still pending";
    EXPECT_EQ(rig.hold().year, 2026);
    EXPECT_EQ(rig.hold().hours, 20);
    EXPECT_EQ(rig.hold().status, 1);

    RTC_ModbusService(&rig.img);
    EXPECT_EQ(rig.hold().apply, 0);
    EXPECT_EQ(rig.hold().status, 1);
    EXPECT_EQ(rig.in().year, 2026);
    EXPECT_EQ(rig.in().month, 6);
    EXPECT_EQ(rig.in().hours, 20);
}

// The service keeps a flag that only a reset clears, so this case runs in a
// fresh process of this test program: that process is its power-up.
TEST(RtcService, AfterAResetTheHoldingBlockShowsTheClockWithStatusZero)
{
    if (std::getenv("VN_CALENDAR_FRESH_PROCESS") == nullptr) {
        const std::string cmd = "VN_CALENDAR_FRESH_PROCESS=1 '" + std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=RtcService.AfterAResetTheHoldingBlockShowsTheClockWithStatusZero 2>&1";
        std::string output;
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    NodeRig rig;
    MX_RTC_Init();
    rig.idle(3 * kSecond);
    MB_DataStructureTypeDef img{};
    img.HoldRegs.rtc.hours = 99; // whatever the master wrote before the first service
    RTC_ModbusService(&img);
    EXPECT_EQ(img.HoldRegs.rtc.status, 0);
    EXPECT_EQ(img.HoldRegs.rtc.apply, 0);
    EXPECT_TRUE(same(fields(img.HoldRegs.rtc), fields(img.InRegs.rtc)));
    EXPECT_GE(img.InRegs.rtc.seconds, 2);
    EXPECT_LE(img.InRegs.rtc.seconds, 3);
    EXPECT_EQ(img.InRegs.rtc.year, 2000);
    EXPECT_EQ(img.InRegs.rtc.weekday, 6);
    EXPECT_EQ(img.InRegs.rtc.status, 0);
}

TEST(RtcService, BlockCopiesIgnoreNullPointers)
{
    MB_RtcCalendarRegsTypeDef regs{1, 2, 3, 4, 5, 2006, 0, 1, 7};
    RTC_CalendarTypeDef cal{};
    RTC_ReadCalendarFromRegs(&regs, &cal);
    EXPECT_EQ(cal.year, 2006);
    EXPECT_EQ(cal.seconds, 3);
    RTC_WriteCalendarToRegs(&regs, &cal, 2);
    EXPECT_EQ(regs.apply, 0);
    EXPECT_EQ(regs.status, 2);
    RTC_ReadCalendarFromRegs(nullptr, &cal);
    RTC_ReadCalendarFromRegs(&regs, nullptr);
    RTC_WriteCalendarToRegs(nullptr, &cal, 1);
    RTC_WriteCalendarToRegs(&regs, nullptr, 1);
    EXPECT_EQ(regs.status, 2);
}

} // namespace
