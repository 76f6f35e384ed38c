// RTC, calendar date in the handle, backup registers and the backup domain's
// persistence, through the peripheral layer over the RCC, PWR, BKP and RTC
// models.
#include <cstring>

#include "test_clock_fixture.h"

namespace {
// Counted at file level because the C hooks receive nothing but the RTC handle. RtcRig sets both
// counters to zero for each test.
int g_rtc_msp_calls = 0;
int g_rtc_events = 0;
// Lets the interrupt vector, a lambda without captures, reach the handle of the running test; null
// outside the interrupt test.
RTC_HandleTypeDef *g_irq_handle = nullptr;
} // namespace

// The calendar's low-level hook as the firmware has it: backup access, the
// backup interface clock and the RTC clock enable.
extern "C" void HAL_RTC_MspInit(RTC_HandleTypeDef *hrtc)
{
    ++g_rtc_msp_calls;
    if (hrtc->Instance == RTC) {
        // Has to come before the RTC enable: that bit lies in the backup domain, which ignores
        // stores while access is closed.
        HAL_PWR_EnableBkUpAccess();
        __HAL_RCC_BKP_CLK_ENABLE();
        __HAL_RCC_RTC_ENABLE();
    }
}
extern "C" void HAL_RTCEx_RTCEventCallback(RTC_HandleTypeDef *hrtc)
{
    (void)hrtc;
    ++g_rtc_events;
}

namespace {

using namespace clockmem_test;

// Clock rig with a calendar handle of its own. Constructing it touches no RTC register; a test
// calls start() for a running calendar, or skips it to see what happens without a clock.
struct RtcRig : ClockRig {
    RTC_HandleTypeDef h{};
    RtcRig()
    {
        h.Instance = RTC;
        // Leaves the prescaler to the layer, which derives it from the RTC clock: 40 kHz gives
        // 39'999, so one count is 40'000 cycles, or one second.
        h.Init.AsynchPrediv = RTC_AUTO_1_SECOND;
        h.Init.OutPut = RTC_OUTPUTSOURCE_NONE;
        g_rtc_msp_calls = 0;
        g_rtc_events = 0;
    }
    // Node clocks, then the RTC set-up.
    HAL_StatusTypeDef start(uint32_t output = RTC_OUTPUTSOURCE_NONE)
    {
        // The order matters: HAL_RTC_Init needs the RTC clock selected and its oscillator running,
        // and the clock set-up provides both. A failed clock set-up gives the same HAL_ERROR as a
        // failed RTC set-up.
        if (!configure_node_clocks()) return HAL_ERROR;
        h.Init.OutPut = output;
        return HAL_RTC_Init(&h);
    }
    // Afterwards the counter holds the seconds of the day and the handle the date: 23:59:50 is
    // stored as 86'390. The Monday is only a filler, since HAL_RTC_SetDate works out the weekday.
    // A failed ASSERT leaves this function only, not the calling test.
    void set(uint8_t year, uint8_t month, uint8_t date, uint8_t hours, uint8_t minutes, uint8_t seconds)
    {
        RTC_TimeTypeDef t{hours, minutes, seconds};
        RTC_DateTypeDef d{RTC_WEEKDAY_MONDAY, month, date, year};
        ASSERT_EQ(HAL_RTC_SetTime(&h, &t, RTC_FORMAT_BIN), HAL_OK);
        ASSERT_EQ(HAL_RTC_SetDate(&h, &d, RTC_FORMAT_BIN), HAL_OK);
    }
};

TEST(RtcInit, AutomaticPrescalerMakesTheCounterCountSecondsOfTheLsi)
{
    RtcRig rig;
    ASSERT_EQ(rig.start(RTC_OUTPUTSOURCE_SECOND), HAL_OK); // pulse output with no pin bus attached
    EXPECT_EQ(g_rtc_msp_calls, 1);
    EXPECT_EQ(static_cast<int>(rig.h.State), static_cast<int>(HAL_RTC_STATE_READY));
    EXPECT_EQ(rig.board.clocks().rtc, 40'000u);
    EXPECT_EQ(rig.rtc().prescaler(), 39'999u);
    EXPECT_EQ(rig.h.DateToUpdate.Year, 0u);
    EXPECT_EQ(rig.h.DateToUpdate.Month, 1u);
    EXPECT_EQ(rig.h.DateToUpdate.Date, 1u);
    EXPECT_EQ(rig.h.DateToUpdate.WeekDay, 6u); // 1 January 2000 was a Saturday

    rig.idle(2 * kSecond); // past the first, shorter prescaler period of the reset value
    // Differences from c0 are compared because the time spent on set-up has already moved the
    // counter.
    const uint32_t c0 = rig.rtc().counter();
    rig.idle(10 * kSecond);
    EXPECT_EQ(rig.rtc().counter() - c0, 10u);
    rig.idle(3600 * kSecond);
    EXPECT_EQ(rig.rtc().counter() - c0, 3610u);
    EXPECT_LE(rig.rtc().divider(), 39'999u);

    // Initialising again does not call the hook again.
    ASSERT_EQ(HAL_RTC_Init(&rig.h), HAL_OK);
    EXPECT_EQ(g_rtc_msp_calls, 1);
}

TEST(RtcInit, FailsWhenTheRtcClockDoesNotRun)
{
    {
        // start() is not called, so HAL_RTC_Init meets a board on which nothing has prepared the
        // RTC clock.
        RtcRig rig; // LSI off, no RTC clock selected
        EXPECT_EQ(HAL_RTC_Init(&rig.h), HAL_ERROR);
        EXPECT_EQ(static_cast<int>(rig.h.State), static_cast<int>(HAL_RTC_STATE_ERROR));
    }
    RtcRig lsi_selected_but_off;
    HAL_PWR_EnableBkUpAccess();
    // Selecting the LSI is not enough: LSION is never set here, so the RTC still gets no clock and
    // the set-up fails again. Backup access had to be opened first for the selection to be taken.
    RCC->BDCR = RCC_RTCCLKSOURCE_LSI;
    EXPECT_EQ(HAL_RTC_Init(&lsi_selected_but_off.h), HAL_ERROR);
    EXPECT_EQ(HAL_RTC_Init(nullptr), HAL_ERROR);
}

TEST(RtcRegisters, CounterTakesAWriteOnlyThroughConfigurationMode)
{
    RtcRig rig;
    ASSERT_EQ(rig.start(), HAL_OK);
    rig.idle(2 * kSecond);
    const uint32_t c0 = rig.rtc().counter();

    RTC->CNTL = 0x1234; // outside configuration mode: ignored
    EXPECT_EQ(rig.rtc().counter(), c0);

    // Entering configuration mode allows the writes; both halves are held back until CNF is
    // cleared, so the counter never shows a mix of old and new halves.
    RTC->CRL = RTC->CRL | RTC_CRL_CNF;
    RTC->CNTH = 0x0001;
    RTC->CNTL = 0x0002;
    EXPECT_EQ(rig.rtc().counter(), c0); // carried out when configuration mode ends
    RTC->CRL = RTC->CRL & ~RTC_CRL_CNF;
    EXPECT_EQ(RTC->CRL & RTC_CRL_RTOFF, 0u);
    // Three cycles of 25 us are 75 us, so 80 us is enough for the write to finish and RTOFF to
    // return to 1.
    rig.idle(80 * kUs); // three RTC clock cycles
    EXPECT_EQ(RTC->CRL & RTC_CRL_RTOFF, RTC_CRL_RTOFF);
    EXPECT_EQ(rig.rtc().counter(), 0x00010002u);
    EXPECT_EQ(static_cast<uint32_t>(RTC->CNTH), 0x0001u);
    EXPECT_EQ(static_cast<uint32_t>(RTC->PRLL), 0u); // the prescaler load register reads as 0

    // With backup access closed, nothing is written.
    HAL_PWR_DisableBkUpAccess();
    // The same sequence as above, now without backup access: the low half must still be 0x0002 and
    // not 0x7777.
    RTC->CRL = RTC_CRL_CNF;
    RTC->CNTL = 0x7777;
    RTC->CRL = 0;
    rig.idle(80 * kUs);
    EXPECT_EQ(rig.rtc().counter() & 0xFFFFu, 0x0002u);
}

// Start date and time, the seconds to let pass, and the expected reading in the fields beginning
// with e_. Years count from 2000, and weekday 0 is Sunday.
struct MidnightCase {
    uint8_t year, month, date, hours, minutes, seconds;
    uint32_t advance_s;
    uint8_t e_year, e_month, e_date, e_weekday, e_hours, e_minutes, e_seconds;
};

class RtcMidnight : public ::testing::TestWithParam<MidnightCase> {};

TEST_P(RtcMidnight, ReadingMovesWholeDaysFromTheCounterIntoTheDate)
{
    const MidnightCase &c = GetParam();
    RtcRig rig;
    ASSERT_EQ(rig.start(), HAL_OK);
    // The first case traced: 23:59:58 is count 86'398, and three seconds later it is 86'401.
    // Reading takes out one whole day, which moves the date to 1 January and leaves 1, that is
    // 00:00:01.
    rig.set(c.year, c.month, c.date, c.hours, c.minutes, c.seconds);
    rig.idle(Time{c.advance_s} * kSecond);

    RTC_DateTypeDef d{};
    RTC_TimeTypeDef t{};
    ASSERT_EQ(HAL_RTC_GetDate(&rig.h, &d, RTC_FORMAT_BIN), HAL_OK);
    ASSERT_EQ(HAL_RTC_GetTime(&rig.h, &t, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(d.Year, c.e_year);
    EXPECT_EQ(d.Month, c.e_month);
    EXPECT_EQ(d.Date, c.e_date);
    EXPECT_EQ(d.WeekDay, c.e_weekday);
    EXPECT_EQ(t.Hours, c.e_hours);
    EXPECT_EQ(t.Minutes, c.e_minutes);
    EXPECT_EQ(t.Seconds, c.e_seconds);
    // The reads have taken the whole days out of the counter, so less than a day is left in it.
    EXPECT_LT(rig.rtc().counter(), 86'400u);
    // A second read a day later moves on by exactly one day.
    rig.idle(86'400 * kSecond);
    ASSERT_EQ(HAL_RTC_GetTime(&rig.h, &t, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(t.Seconds, c.e_seconds);
    // Only the time was read here, yet the handle's date has moved: HAL_RTC_GetTime carries days
    // over as well. The remainder turns Saturday (6) into Sunday (0).
    EXPECT_EQ(rig.h.DateToUpdate.WeekDay, (c.e_weekday + 1) % 7);
}

// Several days are carried in one read: 12:00:00 is 43'200, and 3 * 86'400 + 5 more gives 302'405,
// which is three days and 43'205, or 12:00:05 on 18 June.
INSTANTIATE_TEST_SUITE_P(
    Dates, RtcMidnight,
    ::testing::Values(MidnightCase{24, 12, 31, 23, 59, 58, 3, 25, 1, 1, 3, 0, 0, 1},       // new year
                      MidnightCase{24, 2, 28, 23, 59, 59, 1, 24, 2, 29, 4, 0, 0, 0},        // leap day
                      MidnightCase{23, 2, 28, 23, 59, 59, 1, 23, 3, 1, 3, 0, 0, 0},         // no leap day
                      MidnightCase{99, 12, 31, 23, 59, 59, 1, 0, 1, 1, 6, 0, 0, 0},         // 2099 -> 2000
                      MidnightCase{25, 6, 15, 12, 0, 0, 3 * 86'400 + 5, 25, 6, 18, 3, 12, 0, 5},
                      MidnightCase{23, 2, 28, 6, 30, 0, 2 * 86'400, 23, 3, 2, 4, 6, 30, 0})); // days past a month end

TEST(RtcCalendar, SetDateComputesTheWeekdayAndRefusesImpossibleDates)
{
    RtcRig rig;
    ASSERT_EQ(rig.start(), HAL_OK);
    struct Valid {
        uint8_t year, month, date, weekday;
    };
    // None of these dates is a Monday, so the weekday passed in is wrong each time and the
    // expected one must have been computed. 29 February 2000 has to be accepted, as 2000 was a
    // leap year.
    for (const Valid &v : {Valid{25, 6, 15, 0}, Valid{24, 2, 29, 4}, Valid{0, 1, 1, 6}, Valid{99, 12, 31, 4},
                           Valid{24, 12, 31, 2}, Valid{0, 2, 29, 2}}) {
        RTC_DateTypeDef d{RTC_WEEKDAY_MONDAY, v.month, v.date, v.year};
        ASSERT_EQ(HAL_RTC_SetDate(&rig.h, &d, RTC_FORMAT_BIN), HAL_OK);
        // The weekday is also written back into the caller's structure, not only into the handle.
        EXPECT_EQ(d.WeekDay, v.weekday) << int(v.year) << "-" << int(v.month) << "-" << int(v.date);
        EXPECT_EQ(rig.h.DateToUpdate.WeekDay, v.weekday);
        EXPECT_EQ(rig.h.DateToUpdate.Date, v.date);
    }
    // Compared after the refusals: a rejected date must leave the handle as the last valid call
    // set it.
    const RTC_DateTypeDef kept = rig.h.DateToUpdate;
    // The fields are in the order weekday, month, date, year, so the first entry is 29 February
    // 2023 and the fourth 31 April 2024.
    for (const RTC_DateTypeDef &bad : {RTC_DateTypeDef{1, 2, 29, 23}, RTC_DateTypeDef{1, 13, 1, 24},
                                       RTC_DateTypeDef{1, 0, 1, 24}, RTC_DateTypeDef{1, 4, 31, 24},
                                       RTC_DateTypeDef{1, 1, 1, 100}, RTC_DateTypeDef{1, 1, 0, 24}}) {
        // A copy, because HAL_RTC_SetDate takes a pointer it may write through and the list
        // elements are const.
        RTC_DateTypeDef d = bad;
        EXPECT_EQ(HAL_RTC_SetDate(&rig.h, &d, RTC_FORMAT_BIN), HAL_ERROR)
            << int(bad.Year) << "-" << int(bad.Month) << "-" << int(bad.Date);
    }
    EXPECT_EQ(std::memcmp(&kept, &rig.h.DateToUpdate, sizeof kept), 0);

    // Each entry has one field just past its highest value, with the other two valid.
    for (const RTC_TimeTypeDef &bad : {RTC_TimeTypeDef{24, 0, 0}, RTC_TimeTypeDef{0, 60, 0}, RTC_TimeTypeDef{0, 0, 60}}) {
        RTC_TimeTypeDef t = bad;
        EXPECT_EQ(HAL_RTC_SetTime(&rig.h, &t, RTC_FORMAT_BIN), HAL_ERROR);
    }
}

TEST(RtcCalendar, BcdValuesConvertBothWays)
{
    RtcRig rig;
    ASSERT_EQ(rig.start(), HAL_OK);
    RTC_TimeTypeDef t{0x23, 0x59, 0x58};
    RTC_DateTypeDef d{0, 0x12, 0x31, 0x24};
    ASSERT_EQ(HAL_RTC_SetTime(&rig.h, &t, RTC_FORMAT_BCD), HAL_OK);
    ASSERT_EQ(HAL_RTC_SetDate(&rig.h, &d, RTC_FORMAT_BCD), HAL_OK);
    // The handle keeps the date in binary whatever format the caller uses: 0x24 goes in and 24 is
    // stored. Only the values exchanged with the caller are BCD.
    EXPECT_EQ(rig.h.DateToUpdate.Year, 24u);
    EXPECT_EQ(rig.h.DateToUpdate.Month, 12u);
    EXPECT_EQ(rig.h.DateToUpdate.Date, 31u);

    RTC_TimeTypeDef got{};
    ASSERT_EQ(HAL_RTC_GetTime(&rig.h, &got, RTC_FORMAT_BCD), HAL_OK);
    EXPECT_EQ(got.Hours, 0x23u);
    EXPECT_EQ(got.Minutes, 0x59u);
    EXPECT_EQ(got.Seconds, 0x58u);
    // From 23:59:58 this passes midnight and the year's end, so the carry of a day is checked in
    // BCD output too.
    rig.idle(3 * kSecond);
    RTC_DateTypeDef gd{};
    ASSERT_EQ(HAL_RTC_GetDate(&rig.h, &gd, RTC_FORMAT_BCD), HAL_OK);
    EXPECT_EQ(gd.Year, 0x25u);
    EXPECT_EQ(gd.Month, 0x01u);
    EXPECT_EQ(gd.Date, 0x01u);
    EXPECT_EQ(gd.WeekDay, 3u);

    // The digit A is not decimal. Taken as tens and units it would make 10 + 10 = 20, an hour
    // within range, so a range check on the converted value alone would let it through.
    RTC_TimeTypeDef bad{0x1A, 0, 0};
    EXPECT_EQ(HAL_RTC_SetTime(&rig.h, &bad, RTC_FORMAT_BCD), HAL_ERROR);
    // 7 is neither of the two formats.
    EXPECT_EQ(HAL_RTC_GetTime(&rig.h, &got, 7), HAL_ERROR);
}

TEST(RtcCalendar, SettingTheDateDropsDaysTheCounterGatheredBefore)
{
    RtcRig rig;
    ASSERT_EQ(rig.start(), HAL_OK);
    rig.set(24, 5, 10, 10, 0, 0);
    // 10:00:00 is 36'000; with two days and 7 seconds the counter reaches 208'807. Setting the
    // date discards the two days but keeps the remainder 36'007, hence 10:00:07 on the new date.
    rig.idle(2 * 86'400 * kSecond + 7 * kSecond); // nobody reads meanwhile
    RTC_DateTypeDef d{RTC_WEEKDAY_MONDAY, 1, 1, 25};
    ASSERT_EQ(HAL_RTC_SetDate(&rig.h, &d, RTC_FORMAT_BIN), HAL_OK);
    RTC_DateTypeDef gd{};
    RTC_TimeTypeDef t{};
    ASSERT_EQ(HAL_RTC_GetDate(&rig.h, &gd, RTC_FORMAT_BIN), HAL_OK);
    ASSERT_EQ(HAL_RTC_GetTime(&rig.h, &t, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(gd.Date, 1u);
    EXPECT_EQ(gd.Month, 1u);
    EXPECT_EQ(gd.Year, 25u);
    EXPECT_EQ(t.Hours, 10u);
    EXPECT_EQ(t.Seconds, 7u);
}

TEST(RtcCalendar, SettingTheTimeKeepsDaysTheCounterGatheredInTheDate)
{
    RtcRig rig;
    ASSERT_EQ(rig.start(), HAL_OK);
    rig.set(24, 5, 10, 10, 0, 0);
    rig.idle(2 * 86'400 * kSecond + 7 * kSecond); // nobody reads meanwhile
    RTC_TimeTypeDef t{8, 15, 0};
    // The two days waiting in the counter must reach the date before the counter is overwritten
    // with 8:15:00 (29'700); otherwise the date would stay at 10 May.
    ASSERT_EQ(HAL_RTC_SetTime(&rig.h, &t, RTC_FORMAT_BIN), HAL_OK);
    RTC_DateTypeDef gd{};
    ASSERT_EQ(HAL_RTC_GetDate(&rig.h, &gd, RTC_FORMAT_BIN), HAL_OK);
    ASSERT_EQ(HAL_RTC_GetTime(&rig.h, &t, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(gd.Date, 12u);
    EXPECT_EQ(gd.Month, 5u);
    EXPECT_EQ(gd.WeekDay, 0u); // 12 May 2024 was a Sunday
    EXPECT_EQ(t.Hours, 8u);
    EXPECT_EQ(t.Minutes, 15u);
}

TEST(RtcCalendar, ReadingTheDateGivesTheWeekdayOfTheDateWhateverTheHandleHeld)
{
    RtcRig rig;
    ASSERT_EQ(rig.start(), HAL_OK);
    // Written straight into the handle, past HAL_RTC_SetDate, so nothing has corrected the
    // weekday. The read has to return Tuesday (2) and repair the handle as well.
    rig.h.DateToUpdate = RTC_DateTypeDef{1, 12, 31, 24}; // 31 December 2024 restored with a wrong weekday
    RTC_DateTypeDef gd{};
    ASSERT_EQ(HAL_RTC_GetDate(&rig.h, &gd, RTC_FORMAT_BIN), HAL_OK);
    EXPECT_EQ(gd.WeekDay, 2u);
    EXPECT_EQ(rig.h.DateToUpdate.WeekDay, 2u);
}

TEST(RtcCalendar, WritesGiveUpAfterASecondWhenTheRtcClockStops)
{
    RtcRig rig;
    ASSERT_EQ(rig.start(), HAL_OK);
    // Stops the LSI while it is the RTC's clock. A counter write needs RTC clock cycles to finish,
    // so from here on RTOFF cannot come back.
    RCC->CSR = RCC->CSR & ~RCC_CSR_LSION;
    rig.idle(kMs);
    const Time t0 = rig.board.now();
    RTC_TimeTypeDef t{1, 2, 3};
    EXPECT_EQ(HAL_RTC_SetTime(&rig.h, &t, RTC_FORMAT_BIN), HAL_ERROR); // the write never completes
    const Time waited = rig.board.now() - t0;
    EXPECT_GE(waited, 1 * kSecond);
    // The margin of 10 ms allows for the tick's step and the work around the wait.
    EXPECT_LE(waited, 1 * kSecond + 10 * kMs);
    EXPECT_EQ(static_cast<int>(rig.h.State), static_cast<int>(HAL_RTC_STATE_ERROR));
    const Time t1 = rig.board.now();
    EXPECT_EQ(HAL_RTC_SetTime(&rig.h, &t, RTC_FORMAT_BIN), HAL_ERROR); // nor does the next one start
    // The second call must not add up several time-outs either; it gives up within the same limit.
    EXPECT_LE(rig.board.now() - t1, 1 * kSecond + 10 * kMs);
}

TEST(RtcOutput, SecondPulseOnTheTamperPinOneRtcClockLong)
{
    RtcRig rig;
    struct Event {
        Time when;
        int level;
    };
    std::vector<Event> pc13; // what the tamper pin shows
    rig.chip.port('C').add_listener(13, [&pc13](Time when, int level) { pc13.push_back({when, level}); });
    HAL_PWR_EnableBkUpAccess();
    // Set beforehand, so that the cleared bit checked after the set-up proves that HAL_RTC_Init
    // releases the pin.
    BKP->CR = BKP_CR_TPE; // the tamper function has to give the pin up

    ASSERT_EQ(rig.start(RTC_OUTPUTSOURCE_SECOND), HAL_OK);
    EXPECT_EQ(BKP->CR & BKP_CR_TPE, 0u);
    // Of the three bits only ASOE and ASOS may be set: the output is on and carries the second
    // pulse, not the calibration clock.
    EXPECT_EQ(rig.bkp().rtccr() & (BKP_RTCCR_ASOE | BKP_RTCCR_ASOS | BKP_RTCCR_CCO), 0x300u);
    ASSERT_FALSE(pc13.empty());
    EXPECT_EQ(pc13.back().level, 0); // the pin shows the output, low between pulses

    pc13.clear();
    // Runs past the first, shorter prescaler period; the edges recorded so far are dropped, so
    // that the next three seconds hold full periods only.
    rig.idle(2 * kSecond);
    pc13.clear();
    rig.idle(3 * kSecond);
    // Three pulses with two edges each. Even entries are rising edges and odd ones falling.
    ASSERT_EQ(pc13.size(), 6u);
    // 1 s / 40'000 = 25 us, the expected width of a pulse.
    const Time rtc_cycle = kSecond / 40'000;
    for (std::size_t i = 0; i < 6; i += 2) {
        EXPECT_EQ(pc13[i].level, 1);
        EXPECT_EQ(pc13[i + 1].level, 0);
        EXPECT_EQ(pc13[i + 1].when - pc13[i].when, rtc_cycle);
        // The first pulse has no earlier one to measure from; later rising edges must be exactly
        // one second apart.
        if (i >= 2) {
            EXPECT_EQ(pc13[i].when - pc13[i - 2].when, kSecond);
        }
    }

    // Output off: the pin goes back to its GPIO (a floating input, released high) and stays quiet.
    BKP->RTCCR = 0;
    // Six edges from before plus the one caused by releasing the pin.
    ASSERT_EQ(pc13.size(), 7u);
    EXPECT_EQ(pc13.back().level, 1);
    rig.idle(2 * kSecond);
    EXPECT_EQ(pc13.size(), 7u);
}

TEST(RtcInterrupt, SecondsReachTheEventCallbackAndOverflowIsClearedWithoutIt)
{
    RtcRig rig;
    ASSERT_EQ(rig.start(), HAL_OK);
    g_irq_handle = &rig.h;
    rig.board.host_core().set_vector(RTC_IRQn, [] { HAL_RTCEx_RTCIRQHandler(g_irq_handle); });
    HAL_NVIC_SetPriority(RTC_IRQn, 1, 0);
    HAL_NVIC_EnableIRQ(RTC_IRQn);

    // Enables the second and overflow interrupts in the RTC; the line enabled in the NVIC above is
    // needed as well.
    RTC->CRH = RTC_CRH_SECIE | RTC_CRH_OWIE;
    // Lets the start settle before the counter of events is zeroed, so that exactly three events
    // fit the next three seconds.
    rig.idle(2 * kSecond);
    g_rtc_events = 0;
    rig.idle(3 * kSecond);
    EXPECT_EQ(g_rtc_events, 3);
    // The handler has to clear the flags; a flag left set with its interrupt enabled would keep
    // the line raised.
    EXPECT_FALSE(rig.board.nvic().irq_level(RTC_IRQn));
    EXPECT_EQ(RTC->CRL & (RTC_CRL_SECF | RTC_CRL_OWF), 0u);

    // The second in which the counter wraps is an overflow, not an event.
    RTC_TimeTypeDef t{0, 0, 0};
    ASSERT_EQ(HAL_RTC_SetTime(&rig.h, &t, RTC_FORMAT_BIN), HAL_OK);
    // Puts the counter at 0xFFFFFFFF, one count before the wrap, through configuration mode.
    RTC->CRL = RTC->CRL | RTC_CRL_CNF;
    RTC->CNTH = 0xFFFF;
    RTC->CNTL = 0xFFFF;
    RTC->CRL = RTC->CRL & ~RTC_CRL_CNF;
    // Longer than the three RTC cycles the write takes, yet far shorter than the second that
    // follows.
    rig.idle(100 * kUs);
    g_rtc_events = 0;
    rig.idle(1 * kSecond);
    // The wrap took place and both flags are clear, although the callback did not run; the next
    // ordinary second calls it again.
    EXPECT_EQ(rig.rtc().counter(), 0u);
    EXPECT_EQ(g_rtc_events, 0);
    EXPECT_EQ(RTC->CRL & (RTC_CRL_SECF | RTC_CRL_OWF), 0u);
    rig.idle(1 * kSecond);
    EXPECT_EQ(g_rtc_events, 1);
    // The handle belongs to the rig, which ends with this test; the global must not keep pointing
    // at it.
    g_irq_handle = nullptr;
}

TEST(BackupRegisters, WritableOnlyWithBackupAccessAndSixteenBitsWide)
{
    ClockRig rig;
    // Access is still closed, so the write is dropped and the register keeps 0. The backup
    // register calls are made with a null handle here and have to work without one.
    HAL_RTCEx_BKUPWrite(nullptr, RTC_BKP_DR1, 0x32A5);
    EXPECT_EQ(rig.bkp().dr(1), 0u);
    EXPECT_EQ(HAL_RTCEx_BKUPRead(nullptr, RTC_BKP_DR1), 0u);

    HAL_PWR_EnableBkUpAccess();
    EXPECT_TRUE(rig.pwr().dbp());
    // Each register gets its own value, so a write that lands in a neighbour is noticed.
    for (uint32_t n = RTC_BKP_DR1; n <= RTC_BKP_DR10; ++n) HAL_RTCEx_BKUPWrite(nullptr, n, 0x1000u + n);
    for (uint32_t n = RTC_BKP_DR1; n <= RTC_BKP_DR10; ++n) {
        EXPECT_EQ(rig.bkp().dr(n), 0x1000u + n);
        EXPECT_EQ(HAL_RTCEx_BKUPRead(nullptr, n), 0x1000u + n);
    }
    // Only the low 16 bits are kept: 0x12345 becomes 0x2345.
    HAL_RTCEx_BKUPWrite(nullptr, RTC_BKP_DR2, 0x12345u);
    EXPECT_EQ(HAL_RTCEx_BKUPRead(nullptr, RTC_BKP_DR2), 0x2345u);
    // Register numbers 0x10.. are DR11.. at offset 0x40; others name nothing.
    HAL_RTCEx_BKUPWrite(nullptr, 0x10, 0xAAAA);
    EXPECT_EQ(rig.bkp().dr(11), 0xAAAAu);
    HAL_RTCEx_BKUPWrite(nullptr, 0, 0x5555);
    // Decimal 11 is 0x0B, in the gap between DR10 and number 0x10, so it does not mean DR11. The
    // loop below confirms that 0x5555 reached none of the registers.
    HAL_RTCEx_BKUPWrite(nullptr, 11, 0x5555);
    EXPECT_EQ(HAL_RTCEx_BKUPRead(nullptr, 11), 0u);
    for (unsigned n = 1; n <= vn::sim::BkpModel::kDataRegisters; ++n) EXPECT_NE(rig.bkp().dr(n), 0x5555u) << n;

    HAL_PWR_DisableBkUpAccess();
    HAL_RTCEx_BKUPWrite(nullptr, RTC_BKP_DR3, 0xFFFF);
    // DR3 still holds the value from the loop above, 0x1000 + 3: closing access stops writes but
    // not reads.
    EXPECT_EQ(HAL_RTCEx_BKUPRead(nullptr, RTC_BKP_DR3), 0x1003u);
}

TEST(BackupState, RegistersAndCounterSurviveAResetOfTheBoard)
{
    nlohmann::json saved;
    {
        RtcRig rig;
        ASSERT_EQ(rig.start(), HAL_OK);
        rig.set(24, 12, 31, 23, 59, 50);
        HAL_RTCEx_BKUPWrite(&rig.h, RTC_BKP_DR1, 0x32A5);
        HAL_RTCEx_BKUPWrite(&rig.h, RTC_BKP_DR2, 0x180C);
        HAL_RTCEx_BKUPWrite(&rig.h, RTC_BKP_DR3, 0x1F02);
        rig.idle(5 * kSecond);
        rig.node.save(saved);
        // 23:59:50 is 86'390, and five seconds later the counter is at 86'395, still short of
        // midnight.
        EXPECT_EQ(saved.at("backup").at("rtc").at("cnt").get<uint32_t>(), 86'395u);
    }
    RtcRig rig;
    // Loaded before start(), so that the set-up below meets a backup domain that is already in
    // use, as after a real reset.
    rig.node.load(saved);
    EXPECT_EQ(rig.rtc().prescaler(), 39'999u);
    EXPECT_EQ(rig.rtc().counter(), 86'395u);
    EXPECT_EQ(HAL_RTCEx_BKUPRead(&rig.h, RTC_BKP_DR1), 0x32A5u);
    EXPECT_EQ(HAL_RTCEx_BKUPRead(&rig.h, RTC_BKP_DR3), 0x1F02u);

    // Start-up again: the RTC clock is already chosen, so nothing is reset,
    // and the counter runs on from where it stood.
    ASSERT_EQ(rig.start(), HAL_OK);
    EXPECT_EQ(HAL_RTCEx_BKUPRead(&rig.h, RTC_BKP_DR2), 0x180Cu);
    rig.idle(3 * kSecond);
    // 86'395 plus three seconds is 86'398; one count more is allowed. A counter restarted from 0
    // or set again would be far outside this range.
    EXPECT_GE(rig.rtc().counter(), 86'398u);
    EXPECT_LE(rig.rtc().counter(), 86'399u);
    nlohmann::json again;
    rig.node.save(again);
    // Only the backup registers are compared, since the counter has moved on since the first save.
    EXPECT_EQ(again.at("backup").at("bkp"), saved.at("backup").at("bkp"));
}

} // namespace
