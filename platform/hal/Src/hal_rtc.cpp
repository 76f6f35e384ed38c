/* Real-time clock, backup registers and backup-domain access.
 *
 * The RTC of this part is a 32-bit seconds counter. The time of day is the
 * counter modulo one day; the date lives in the handle (DateToUpdate) and is
 * moved on whenever a read finds that the counter has passed midnight: the
 * whole days are then taken out of the counter and added to the date. */
#include "vn_hal.h"

namespace {

const uint32_t kRtcTimeoutMs = 1000u;
const uint32_t kSecondsPerDay = 86400u;
/* Counts of the prescaler divider before a second boundary inside which a
 * read-and-rewrite of the counter would race the boundary. */
const uint32_t kDividerMargin = 16u;
const uint32_t kPrescalerMax = 0xFFFFFu;
const uint32_t kRtcFlags = RTC_CRL_SECF | RTC_CRL_ALRF | RTC_CRL_OWF;
const uint32_t kOutputBits = BKP_RTCCR_CCO | BKP_RTCCR_ASOE | BKP_RTCCR_ASOS;

HAL_StatusTypeDef wait_rtoff(RTC_TypeDef *rtc)
{
    const uint32_t start = HAL_GetTick();
    while (((uint32_t)rtc->CRL & RTC_CRL_RTOFF) == 0u) {
        if ((HAL_GetTick() - start) > kRtcTimeoutMs) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

HAL_StatusTypeDef enter_config(RTC_TypeDef *rtc)
{
    if (wait_rtoff(rtc) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    rtc->CRL |= RTC_CRL_CNF;
    return HAL_OK;
}

/* Leaving configuration mode starts the write of what was set in it;
 * RTOFF comes back once it has been carried out. */
HAL_StatusTypeDef exit_config(RTC_TypeDef *rtc)
{
    rtc->CRL &= ~RTC_CRL_CNF;
    return wait_rtoff(rtc);
}

HAL_StatusTypeDef wait_synchro(RTC_TypeDef *rtc)
{
    rtc->CRL &= ~RTC_CRL_RSF;
    const uint32_t start = HAL_GetTick();
    while (((uint32_t)rtc->CRL & RTC_CRL_RSF) == 0u) {
        if ((HAL_GetTick() - start) > kRtcTimeoutMs) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

uint32_t read_counter(RTC_TypeDef *rtc)
{
    const uint32_t high1 = (uint32_t)rtc->CNTH & 0xFFFFu;
    const uint32_t low = (uint32_t)rtc->CNTL & 0xFFFFu;
    const uint32_t high2 = (uint32_t)rtc->CNTH & 0xFFFFu;
    if (high1 != high2) {
        /* The low half wrapped between the reads: take it again. */
        return (high2 << 16) | ((uint32_t)rtc->CNTL & 0xFFFFu);
    }
    return (high1 << 16) | low;
}

uint32_t read_divider(RTC_TypeDef *rtc)
{
    return (((uint32_t)rtc->DIVH & 0xFu) << 16) | ((uint32_t)rtc->DIVL & 0xFFFFu);
}

/* The counter, read far enough from a second boundary that writing back a
 * value derived from it does not lose the second that is about to begin. */
uint32_t read_counter_for_rewrite(RTC_TypeDef *rtc)
{
    const uint32_t first = read_counter(rtc);
    if (read_divider(rtc) >= kDividerMargin) {
        return first;
    }
    /* The boundary is at most kDividerMargin RTC clock cycles away: wait
     * for it, but never long should the RTC clock have stopped. */
    const uint32_t start = HAL_GetTick();
    uint32_t now = read_counter(rtc);
    for (uint32_t polls = 0; now == first && polls < 20000u && (HAL_GetTick() - start) <= 2u; ++polls) {
        now = read_counter(rtc);
    }
    return now;
}

HAL_StatusTypeDef write_counter(RTC_TypeDef *rtc, uint32_t value)
{
    if (enter_config(rtc) != HAL_OK) {
        return HAL_ERROR;
    }
    rtc->CNTH = value >> 16;
    rtc->CNTL = value & 0xFFFFu;
    return exit_config(rtc) == HAL_OK ? HAL_OK : HAL_ERROR;
}

/* Frequency of the RTC clock as the RCC registers select it; 0 when the
 * selected source is not running. */
uint32_t rtc_clock_hz(void)
{
    const uint32_t bdcr = RCC->BDCR;
    switch (bdcr & RCC_BDCR_RTCSEL) {
    case RCC_RTCCLKSOURCE_LSE:
        return (bdcr & RCC_BDCR_LSERDY) != 0u ? LSE_VALUE : 0u;
    case RCC_RTCCLKSOURCE_LSI:
        return ((uint32_t)RCC->CSR & RCC_CSR_LSIRDY) != 0u ? LSI_VALUE : 0u;
    case RCC_RTCCLKSOURCE_HSE_DIV128:
        return ((uint32_t)RCC->CR & RCC_CR_HSERDY) != 0u ? HSE_VALUE / 128u : 0u;
    default:
        return 0u;
    }
}

bool is_leap(uint32_t full_year)
{
    return (full_year % 4u == 0u && full_year % 100u != 0u) || full_year % 400u == 0u;
}

/* Days of `month` (1..12) in year 2000 + `year`. */
uint32_t days_in_month(uint32_t year, uint32_t month)
{
    static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1u || month > 12u) {
        return 0u;
    }
    if (month == 2u && is_leap(2000u + year)) {
        return 29u;
    }
    return kDays[month - 1u];
}

/* Day of the week of a date in 2000..2099, 0 = Sunday. */
uint8_t weekday_of(uint32_t year, uint32_t month, uint32_t date)
{
    static const uint8_t kMonthOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    uint32_t y = 2000u + year;
    if (month < 3u) {
        y -= 1u;
    }
    return (uint8_t)((y + y / 4u - y / 100u + y / 400u + kMonthOffset[(month - 1u) % 12u] + date) % 7u);
}

void advance_date(RTC_HandleTypeDef *hrtc, uint32_t days)
{
    uint32_t year = hrtc->DateToUpdate.Year;
    uint32_t month = hrtc->DateToUpdate.Month;
    uint32_t date = hrtc->DateToUpdate.Date;
    if (month < 1u || month > 12u) {
        month = 1u;
    }
    for (uint32_t n = 0; n < days; ++n) {
        if (date < days_in_month(year, month)) {
            ++date;
        } else {
            date = 1u;
            if (month < 12u) {
                ++month;
            } else {
                month = 1u;
                year = (year + 1u) % 100u;
            }
        }
    }
    hrtc->DateToUpdate.Year = (uint8_t)year;
    hrtc->DateToUpdate.Month = (uint8_t)month;
    hrtc->DateToUpdate.Date = (uint8_t)date;
    hrtc->DateToUpdate.WeekDay = weekday_of(year, month, date);
}

bool bcd_valid(uint8_t v)
{
    return (v & 0x0Fu) <= 9u && (v >> 4) <= 9u;
}

uint8_t from_bcd(uint8_t v)
{
    return (uint8_t)((v >> 4) * 10u + (v & 0x0Fu));
}

uint8_t to_bcd(uint8_t v)
{
    return (uint8_t)(((v / 10u) << 4) | (v % 10u));
}

/* Converts one field of the caller's format into binary; false when the
 * format or the BCD digits are invalid. */
bool field_in(uint32_t format, uint8_t raw, uint8_t *out)
{
    if (format == RTC_FORMAT_BIN) {
        *out = raw;
        return true;
    }
    if (format == RTC_FORMAT_BCD && bcd_valid(raw)) {
        *out = from_bcd(raw);
        return true;
    }
    return false;
}

vn_reg32 *backup_register(uint32_t index)
{
    /* DR1..DR10 at 0x04..0x28, DR11..DR42 (index 0x10..0x2F) at 0x40..0xBC. */
    if ((index >= 1u && index <= 10u) || (index >= 0x10u && index <= 0x2Fu)) {
        return (vn_reg32 *)VN_PERIPH(BKP_BASE + 4u * index);
    }
    return NULL;
}

} /* namespace */

extern "C" {

__attribute__((weak)) void HAL_RTC_MspInit(RTC_HandleTypeDef *hrtc)
{
    (void)hrtc;
}

__attribute__((weak)) void HAL_RTCEx_RTCEventCallback(RTC_HandleTypeDef *hrtc)
{
    (void)hrtc;
}

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef *hrtc)
{
    if (hrtc == NULL || hrtc->Instance == NULL) {
        return HAL_ERROR;
    }
    if (hrtc->State == HAL_RTC_STATE_RESET) {
        hrtc->Lock = HAL_UNLOCKED;
        HAL_RTC_MspInit(hrtc);
    }
    hrtc->State = HAL_RTC_STATE_BUSY;
    RTC_TypeDef *rtc = hrtc->Instance;

    uint32_t prescaler = hrtc->Init.AsynchPrediv;
    if (prescaler == RTC_AUTO_1_SECOND) {
        const uint32_t hz = rtc_clock_hz();
        if (hz == 0u) {
            hrtc->State = HAL_RTC_STATE_ERROR;
            return HAL_ERROR;
        }
        prescaler = hz - 1u;
    }
    if (prescaler > kPrescalerMax) {
        hrtc->State = HAL_RTC_STATE_ERROR;
        return HAL_ERROR;
    }

    if (wait_synchro(rtc) != HAL_OK || enter_config(rtc) != HAL_OK) {
        hrtc->State = HAL_RTC_STATE_ERROR;
        return HAL_ERROR;
    }
    rtc->CRL &= ~kRtcFlags;

    /* Output on the tamper pin: the tamper function gives the pin up. */
    const uint32_t output = hrtc->Init.OutPut & kOutputBits;
    if (output != RTC_OUTPUTSOURCE_NONE) {
        BKP->CR &= ~BKP_CR_TPE;
    }
    uint32_t rtccr = BKP->RTCCR;
    rtccr &= ~kOutputBits;
    rtccr |= output;
    BKP->RTCCR = rtccr;

    rtc->PRLH = (prescaler >> 16) & 0xFu;
    rtc->PRLL = prescaler & 0xFFFFu;

    if (exit_config(rtc) != HAL_OK) {
        hrtc->State = HAL_RTC_STATE_ERROR;
        return HAL_ERROR;
    }

    /* The date starts at 1 January 2000 (a Saturday) until it is set. */
    hrtc->DateToUpdate.Year = 0u;
    hrtc->DateToUpdate.Month = RTC_MONTH_JANUARY;
    hrtc->DateToUpdate.Date = 1u;
    hrtc->DateToUpdate.WeekDay = weekday_of(0u, 1u, 1u);
    hrtc->State = HAL_RTC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format)
{
    if (hrtc == NULL || hrtc->Instance == NULL || sTime == NULL) {
        return HAL_ERROR;
    }
    uint8_t hours, minutes, seconds;
    if (!field_in(Format, sTime->Hours, &hours) || !field_in(Format, sTime->Minutes, &minutes) ||
        !field_in(Format, sTime->Seconds, &seconds) || hours > 23u || minutes > 59u || seconds > 59u) {
        return HAL_ERROR;
    }
    hrtc->State = HAL_RTC_STATE_BUSY;
    RTC_TypeDef *rtc = hrtc->Instance;
    /* Whole days the counter gathered since the date was last brought up
     * to date still belong to the date: they move into it once the new
     * time of day has replaced the counter. */
    const uint32_t days = read_counter(rtc) / kSecondsPerDay;
    if (write_counter(rtc, (uint32_t)hours * 3600u + (uint32_t)minutes * 60u + seconds) != HAL_OK) {
        hrtc->State = HAL_RTC_STATE_ERROR;
        return HAL_ERROR;
    }
    if (days != 0u) {
        advance_date(hrtc, days);
    }
    rtc->CRL &= ~RTC_CRL_SECF;
    hrtc->State = HAL_RTC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format)
{
    if (hrtc == NULL || hrtc->Instance == NULL || sTime == NULL ||
        (Format != RTC_FORMAT_BIN && Format != RTC_FORMAT_BCD)) {
        return HAL_ERROR;
    }
    RTC_TypeDef *rtc = hrtc->Instance;
    uint32_t counter = read_counter(rtc);
    if (counter >= kSecondsPerDay) {
        /* Past midnight: whole days move from the counter into the date. */
        counter = read_counter_for_rewrite(rtc);
        const uint32_t days = counter / kSecondsPerDay;
        counter %= kSecondsPerDay;
        if (write_counter(rtc, counter) != HAL_OK) {
            hrtc->State = HAL_RTC_STATE_ERROR;
            return HAL_ERROR;
        }
        advance_date(hrtc, days);
    }
    uint8_t hours = (uint8_t)(counter / 3600u);
    uint8_t minutes = (uint8_t)((counter % 3600u) / 60u);
    uint8_t seconds = (uint8_t)(counter % 60u);
    if (Format == RTC_FORMAT_BCD) {
        hours = to_bcd(hours);
        minutes = to_bcd(minutes);
        seconds = to_bcd(seconds);
    }
    sTime->Hours = hours;
    sTime->Minutes = minutes;
    sTime->Seconds = seconds;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format)
{
    if (hrtc == NULL || hrtc->Instance == NULL || sDate == NULL) {
        return HAL_ERROR;
    }
    uint8_t year, month, date;
    if (!field_in(Format, sDate->Year, &year) || !field_in(Format, sDate->Month, &month) ||
        !field_in(Format, sDate->Date, &date) || year > 99u || date < 1u ||
        date > days_in_month(year, month)) {
        return HAL_ERROR;
    }
    hrtc->State = HAL_RTC_STATE_BUSY;
    hrtc->DateToUpdate.Year = year;
    hrtc->DateToUpdate.Month = month;
    hrtc->DateToUpdate.Date = date;
    hrtc->DateToUpdate.WeekDay = weekday_of(year, month, date);
    /* The weekday given is ignored: the one of the date goes back to the caller. */
    sDate->WeekDay = hrtc->DateToUpdate.WeekDay;

    /* Days the counter gathered before belong to the old date. */
    RTC_TypeDef *rtc = hrtc->Instance;
    uint32_t counter = read_counter(rtc);
    if (counter >= kSecondsPerDay) {
        counter = read_counter_for_rewrite(rtc);
        if (write_counter(rtc, counter % kSecondsPerDay) != HAL_OK) {
            hrtc->State = HAL_RTC_STATE_ERROR;
            return HAL_ERROR;
        }
    }
    hrtc->State = HAL_RTC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format)
{
    if (hrtc == NULL || sDate == NULL || (Format != RTC_FORMAT_BIN && Format != RTC_FORMAT_BCD)) {
        return HAL_ERROR;
    }
    /* Reading the time brings the date up to date. */
    RTC_TimeTypeDef now;
    if (HAL_RTC_GetTime(hrtc, &now, RTC_FORMAT_BIN) != HAL_OK) {
        return HAL_ERROR;
    }
    /* The weekday follows from the date, whatever was stored with it. */
    if (hrtc->DateToUpdate.Month >= 1u && hrtc->DateToUpdate.Month <= 12u) {
        hrtc->DateToUpdate.WeekDay =
            weekday_of(hrtc->DateToUpdate.Year, hrtc->DateToUpdate.Month, hrtc->DateToUpdate.Date);
    }
    sDate->WeekDay = hrtc->DateToUpdate.WeekDay;
    if (Format == RTC_FORMAT_BCD) {
        sDate->Year = to_bcd(hrtc->DateToUpdate.Year);
        sDate->Month = to_bcd(hrtc->DateToUpdate.Month);
        sDate->Date = to_bcd(hrtc->DateToUpdate.Date);
    } else {
        sDate->Year = hrtc->DateToUpdate.Year;
        sDate->Month = hrtc->DateToUpdate.Month;
        sDate->Date = hrtc->DateToUpdate.Date;
    }
    return HAL_OK;
}

uint32_t HAL_RTCEx_BKUPRead(RTC_HandleTypeDef *hrtc, uint32_t BackupRegister)
{
    (void)hrtc;
    vn_reg32 *reg = backup_register(BackupRegister);
    return reg != NULL ? ((uint32_t)*reg & 0xFFFFu) : 0u;
}

void HAL_RTCEx_BKUPWrite(RTC_HandleTypeDef *hrtc, uint32_t BackupRegister, uint32_t Data)
{
    (void)hrtc;
    vn_reg32 *reg = backup_register(BackupRegister);
    if (reg != NULL) {
        *reg = Data & 0xFFFFu;
    }
}

void HAL_RTCEx_RTCIRQHandler(RTC_HandleTypeDef *hrtc)
{
    if (hrtc == NULL || hrtc->Instance == NULL) {
        return;
    }
    RTC_TypeDef *rtc = hrtc->Instance;
    const uint32_t crh = rtc->CRH;
    const uint32_t crl = rtc->CRL;
    uint32_t clear = 0u;
    if ((crh & RTC_CRH_SECIE) != 0u && (crl & RTC_CRL_SECF) != 0u) {
        clear |= RTC_CRL_SECF;
        /* A second that came with a counter overflow is no ordinary event. */
        if ((crl & RTC_CRL_OWF) == 0u) {
            HAL_RTCEx_RTCEventCallback(hrtc);
        }
    }
    if ((crl & RTC_CRL_OWF) != 0u && ((crh & (RTC_CRH_OWIE | RTC_CRH_SECIE)) != 0u)) {
        clear |= RTC_CRL_OWF;
    }
    if (clear != 0u) {
        rtc->CRL &= ~clear; /* flags clear by writing 0 */
    }
    hrtc->State = HAL_RTC_STATE_READY;
}

void HAL_PWR_EnableBkUpAccess(void)
{
    PWR->CR |= PWR_CR_DBP;
}

void HAL_PWR_DisableBkUpAccess(void)
{
    PWR->CR &= ~PWR_CR_DBP;
}

} /* extern "C" */
