/* Peripheral layer: real-time clock, calendar date in the handle, backup registers. */
#ifndef VN_HAL_RTC_H
#define VN_HAL_RTC_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"
#include "hal/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sentinel for AsynchPrediv, outside the 20-bit prescaler range, asking for a one-second time base
   instead of giving a divider. */
#define RTC_AUTO_1_SECOND 0xFFFFFFFFu
#define RTC_OUTPUTSOURCE_NONE   0x000u
#define RTC_OUTPUTSOURCE_CALIBCLOCK BKP_RTCCR_CCO
#define RTC_OUTPUTSOURCE_ALARM  BKP_RTCCR_ASOE
/* ASOE turns the output pin on and ASOS picks the second pulse instead of the alarm, so this
   option needs both bits. */
#define RTC_OUTPUTSOURCE_SECOND (BKP_RTCCR_ASOS | BKP_RTCCR_ASOE)
/* Selects how the byte fields are coded: 59 is 0x3B in binary but 0x59 in BCD. */
#define RTC_FORMAT_BIN 0x0u
#define RTC_FORMAT_BCD 0x1u
/* Numbers start at 1, not 0, and run to 10. */
#define RTC_BKP_DR1  0x1u
#define RTC_BKP_DR2  0x2u
#define RTC_BKP_DR3  0x3u
#define RTC_BKP_DR4  0x4u
#define RTC_BKP_DR5  0x5u
#define RTC_BKP_DR6  0x6u
#define RTC_BKP_DR7  0x7u
#define RTC_BKP_DR8  0x8u
#define RTC_BKP_DR9  0x9u
#define RTC_BKP_DR10 0xAu
/* Weekdays count from Sunday as 0, while months start at 1. */
#define RTC_WEEKDAY_SUNDAY 0x00u
#define RTC_WEEKDAY_MONDAY 0x01u
#define RTC_MONTH_JANUARY  0x01u

typedef enum {
    HAL_RTC_STATE_RESET = 0x00u,
    HAL_RTC_STATE_READY = 0x01u,
    HAL_RTC_STATE_BUSY = 0x02u,
    HAL_RTC_STATE_TIMEOUT = 0x03u,
    HAL_RTC_STATE_ERROR = 0x04u
} HAL_RTCStateTypeDef;

typedef struct {
    uint32_t AsynchPrediv;
    uint32_t OutPut;
} RTC_InitTypeDef;

typedef struct {
    uint8_t Hours;
    uint8_t Minutes;
    uint8_t Seconds;
} RTC_TimeTypeDef;

/* Year is one byte, so it holds a year within a century and not the full number. */
typedef struct {
    uint8_t WeekDay;
    uint8_t Month;
    uint8_t Date;
    uint8_t Year;
} RTC_DateTypeDef;

typedef struct RTC_HandleTypeDef {
    RTC_TypeDef *Instance;
    RTC_InitTypeDef Init;
    /* The hardware counts only seconds and has no calendar, so the date lives here in RAM. It is
       lost at a reset unless it is saved elsewhere, for instance in backup registers. */
    RTC_DateTypeDef DateToUpdate;
    HAL_LockTypeDef Lock;
    /* Volatile so that each check reads memory afresh. */
    volatile HAL_RTCStateTypeDef State;
} RTC_HandleTypeDef;

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef *hrtc);
void HAL_RTC_MspInit(RTC_HandleTypeDef *hrtc);
HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format);
uint32_t HAL_RTCEx_BKUPRead(RTC_HandleTypeDef *hrtc, uint32_t BackupRegister);
/* Data is 32 bits wide, but a backup register on this chip holds 16, so larger values need two
   registers. */
void HAL_RTCEx_BKUPWrite(RTC_HandleTypeDef *hrtc, uint32_t BackupRegister, uint32_t Data);
void HAL_RTCEx_RTCIRQHandler(RTC_HandleTypeDef *hrtc);
void HAL_RTCEx_RTCEventCallback(RTC_HandleTypeDef *hrtc);
/* After a reset the backup domain is write-protected; this must come before changes to the RTC or
   the backup registers. */
void HAL_PWR_EnableBkUpAccess(void);
void HAL_PWR_DisableBkUpAccess(void);

#ifdef __cplusplus
}
#endif

#endif
