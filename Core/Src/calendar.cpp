/* Calendar arithmetic and checks, reading and setting the calendar in the
 * RTC, and the date kept in backup data registers 1 to 3 across resets.
 *
 * Every successful read saves the date it found, so the registers follow
 * the clock; they are written only when their content changes, that is once
 * a day in steady running (at the first read after midnight). */
#include "rtc.h"

#ifndef VALVENODE_LITE

namespace {

const uint8_t days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool same_date(const RTC_DateTypeDef &a, const RTC_DateTypeDef &b)
{
    return a.Year == b.Year && a.Month == b.Month && a.Date == b.Date;
}

} /* namespace */

extern "C" {

uint8_t RTC_NormalizeYear(uint16_t year, uint8_t *normalized_year)
{
    if (normalized_year == NULL) return 0u;
    if (year <= 99u) {
        *normalized_year = static_cast<uint8_t>(year);
        return 1u;
    }
    if (year >= 2000u && year <= 2099u) {
        *normalized_year = static_cast<uint8_t>(year - 2000u);
        return 1u;
    }
    return 0u;
}

uint8_t RTC_IsLeapYearFull(uint16_t year)
{
    return ((year % 4u == 0u && year % 100u != 0u) || year % 400u == 0u) ? 1u : 0u;
}

uint8_t RTC_DaysInMonth(uint16_t year, uint8_t month)
{
    if (month == 0u || month > 12u) return 0u;
    if (month == 2u && RTC_IsLeapYearFull(year) != 0u) return 29u;
    return days_in_month[month - 1u];
}

uint8_t RTC_IsDateValid(uint16_t year, uint8_t month, uint8_t date)
{
    uint8_t normalized = 0u;
    if (RTC_NormalizeYear(year, &normalized) == 0u) return 0u;
    const uint16_t full_year = year <= 99u ? static_cast<uint16_t>(year + 2000u) : year;
    return (date >= 1u && date <= RTC_DaysInMonth(full_year, month)) ? 1u : 0u;
}

uint8_t RTC_CalendarIsValid(const RTC_CalendarTypeDef *calendar)
{
    if (calendar == NULL) return 0u;
    if (calendar->hours > 23u || calendar->minutes > 59u || calendar->seconds > 59u) return 0u;
    /* Month and date count by their low bytes, the year whole. */
    return RTC_IsDateValid(calendar->year, static_cast<uint8_t>(calendar->month),
                           static_cast<uint8_t>(calendar->date));
}

HAL_StatusTypeDef RTC_CalendarGet(RTC_CalendarTypeDef *calendar)
{
    if (calendar == NULL) return HAL_ERROR;
    RTC_DateTypeDef date = {};
    RTC_TimeTypeDef time = {};
    if (HAL_RTC_GetDate(&hrtc, &date, RTC_FORMAT_BIN) != HAL_OK) return HAL_ERROR;
    if (HAL_RTC_GetTime(&hrtc, &time, RTC_FORMAT_BIN) != HAL_OK) return HAL_ERROR;
    /* Midnight passing between the two reads would pair the old date with
     * the new day's time. The date is read once more; if it moved on, the
     * time is read again with it (a second midnight is a day away). */
    RTC_DateTypeDef again = {};
    if (HAL_RTC_GetDate(&hrtc, &again, RTC_FORMAT_BIN) != HAL_OK) return HAL_ERROR;
    if (!same_date(date, again)) {
        date = again;
        if (HAL_RTC_GetTime(&hrtc, &time, RTC_FORMAT_BIN) != HAL_OK) return HAL_ERROR;
    }

    RTC_SaveDateToBackup(&date);

    calendar->hours = time.Hours;
    calendar->minutes = time.Minutes;
    calendar->seconds = time.Seconds;
    calendar->date = date.Date;
    calendar->month = date.Month;
    calendar->year = static_cast<uint16_t>(date.Year + 2000u);
    calendar->weekday = date.WeekDay;
    return HAL_OK;
}

HAL_StatusTypeDef RTC_CalendarSet(const RTC_CalendarTypeDef *calendar)
{
    if (calendar == NULL || RTC_CalendarIsValid(calendar) == 0u) return HAL_ERROR;
    uint8_t year = 0u;
    if (RTC_NormalizeYear(calendar->year, &year) == 0u) return HAL_ERROR;

    RTC_TimeTypeDef time = {};
    time.Hours = static_cast<uint8_t>(calendar->hours);
    time.Minutes = static_cast<uint8_t>(calendar->minutes);
    time.Seconds = static_cast<uint8_t>(calendar->seconds);
    RTC_DateTypeDef date = {};
    date.WeekDay = RTC_WEEKDAY_MONDAY; /* the peripheral layer computes the real one */
    date.Month = static_cast<uint8_t>(calendar->month);
    date.Date = static_cast<uint8_t>(calendar->date);
    date.Year = year;

    if (HAL_RTC_SetTime(&hrtc, &time, RTC_FORMAT_BIN) != HAL_OK) return HAL_ERROR;
    if (HAL_RTC_SetDate(&hrtc, &date, RTC_FORMAT_BIN) != HAL_OK) return HAL_ERROR;
    RTC_SaveDateToBackup(&date);
    return HAL_OK;
}

void RTC_SaveDateToBackup(const RTC_DateTypeDef *date)
{
    if (date == NULL) return;
    const uint32_t ym = static_cast<uint32_t>(date->Month) + 256u * date->Year;
    const uint32_t dw = static_cast<uint32_t>(date->WeekDay) + 256u * date->Date;
    if (HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_REG_YM) != ym || HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_REG_DW) != dw) {
        HAL_RTCEx_BKUPWrite(&hrtc, RTC_BKP_REG_YM, ym);
        HAL_RTCEx_BKUPWrite(&hrtc, RTC_BKP_REG_DW, dw);
    }
    if (HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_REG_MARKER) != RTC_BKP_MARKER) {
        HAL_RTCEx_BKUPWrite(&hrtc, RTC_BKP_REG_MARKER, RTC_BKP_MARKER);
    }
}

uint8_t RTC_RestoreDateFromBackup(void)
{
    if (HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_REG_MARKER) != RTC_BKP_MARKER) return 0u;
    const uint32_t ym = HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_REG_YM);
    const uint32_t dw = HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_REG_DW);
    const uint8_t year = static_cast<uint8_t>(ym >> 8);
    const uint8_t month = static_cast<uint8_t>(ym & 0xFFu);
    const uint8_t date = static_cast<uint8_t>(dw >> 8);
    uint8_t weekday = static_cast<uint8_t>(dw & 0xFFu);
    /* A year byte above 99 does not normalise and is refused here too. */
    if (RTC_IsDateValid(year, month, date) == 0u) return 0u;
    if (weekday >= 7u) weekday = RTC_WEEKDAY_MONDAY;

    hrtc.DateToUpdate.WeekDay = weekday;
    hrtc.DateToUpdate.Month = month;
    hrtc.DateToUpdate.Date = date;
    hrtc.DateToUpdate.Year = year;
    return 1u;
}

} /* extern "C" */

#endif /* VALVENODE_LITE */
