/* RTC set-up: seconds counter on the internal low-speed oscillator with the
 * automatic one-second prescaler, second pulse routed to the tamper pin.
 * valvenode brings back the date saved in the backup registers (the time of
 * day runs on in the counter) or, with none saved, starts the calendar at
 * 00:00:00, 1 January 2000 and saves that date. valvenode_lite starts at
 * that calendar after every reset and keeps nothing. */
#include "rtc.h"

#include "main.h"

extern "C" {

RTC_HandleTypeDef hrtc;

#ifndef VALVENODE_LITE

void MX_RTC_Init(void)
{
    hrtc.Instance = RTC;
    hrtc.Init.AsynchPrediv = RTC_AUTO_1_SECOND;
    hrtc.Init.OutPut = RTC_OUTPUTSOURCE_SECOND;
    if (HAL_RTC_Init(&hrtc) != HAL_OK) Error_Handler();

    if (RTC_RestoreDateFromBackup() != 0u) return;

    RTC_TimeTypeDef time = {};
    RTC_DateTypeDef date = {};
    time.Hours = 0;
    time.Minutes = 0;
    time.Seconds = 0;
    if (HAL_RTC_SetTime(&hrtc, &time, RTC_FORMAT_BIN) != HAL_OK) Error_Handler();
    date.WeekDay = RTC_WEEKDAY_MONDAY;
    date.Month = RTC_MONTH_JANUARY;
    date.Date = 1;
    date.Year = 0;
    if (HAL_RTC_SetDate(&hrtc, &date, RTC_FORMAT_BIN) != HAL_OK) Error_Handler();
    /* The weekday is the one the peripheral layer computed (a Saturday). */
    RTC_SaveDateToBackup(&date);
}

#else

void MX_RTC_Init(void)
{
    RTC_TimeTypeDef time = {};
    RTC_DateTypeDef date = {};

    hrtc.Instance = RTC;
    hrtc.Init.AsynchPrediv = RTC_AUTO_1_SECOND;
    hrtc.Init.OutPut = RTC_OUTPUTSOURCE_SECOND;
    if (HAL_RTC_Init(&hrtc) != HAL_OK) Error_Handler();

    /* 00:00:00, 1 January 2000 (the values read the same in BCD). */
    time.Hours = 0;
    time.Minutes = 0;
    time.Seconds = 0;
    if (HAL_RTC_SetTime(&hrtc, &time, RTC_FORMAT_BCD) != HAL_OK) Error_Handler();
    date.WeekDay = RTC_WEEKDAY_MONDAY;
    date.Month = RTC_MONTH_JANUARY;
    date.Date = 1;
    date.Year = 0;
    if (HAL_RTC_SetDate(&hrtc, &date, RTC_FORMAT_BCD) != HAL_OK) Error_Handler();
}

#endif /* VALVENODE_LITE */

void HAL_RTC_MspInit(RTC_HandleTypeDef *rtcHandle)
{
    if (rtcHandle == NULL || rtcHandle->Instance != RTC) return;
    HAL_PWR_EnableBkUpAccess();
    __HAL_RCC_BKP_CLK_ENABLE();
    __HAL_RCC_RTC_ENABLE();
    HAL_NVIC_SetPriority(RTC_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(RTC_IRQn);
}

} /* extern "C" */
