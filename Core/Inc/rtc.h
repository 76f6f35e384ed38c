/* The calendar kept in the RTC.
 *
 * The RTC is a seconds counter; the peripheral layer turns it into a time of
 * day and keeps the date in the handle hrtc, moving it on when the counter
 * passes midnight. The date is saved in backup data registers 1 to 3 so that
 * it survives a reset:
 *   DR1  marker RTC_BKP_MARKER: DR2 and DR3 hold a saved date
 *   DR2  Year (years since 2000) << 8 | Month
 *   DR3  Date << 8 | WeekDay (0 = Sunday)
 * The calendar service shows the calendar to the Modbus master in the input
 * block MB_DATA.InRegs.rtc and lets it set the clock through the holding
 * block MB_DATA.HoldRegs.rtc (apply and status handshake).
 *
 * valvenode_lite keeps only the RTC set-up: it starts at 00:00:00,
 * 1 January 2000 after every reset and has no calendar service. */
#ifndef RTC_H
#define RTC_H

#include <stdint.h>
#include "vn_hal.h"
#include "modbus_core.h"

#ifdef __cplusplus
extern "C" {
#endif

extern RTC_HandleTypeDef hrtc;

void MX_RTC_Init(void);
void HAL_RTC_MspInit(RTC_HandleTypeDef *rtcHandle);

#ifndef VALVENODE_LITE

#define RTC_BKP_MARKER      0x32A5u
#define RTC_BKP_REG_MARKER  RTC_BKP_DR1
#define RTC_BKP_REG_YM      RTC_BKP_DR2
#define RTC_BKP_REG_DW      RTC_BKP_DR3

/* Values of MB_RtcCalendarRegsTypeDef.status in the holding block. */
#define RTC_MB_STATUS_NONE     0u /* no request handled since reset */
#define RTC_MB_STATUS_SET      1u /* the last request set the RTC */
#define RTC_MB_STATUS_INVALID  2u /* the last request was not a valid calendar */
#define RTC_MB_STATUS_FAILED   3u /* setting or reading the RTC failed */

/* A calendar: full year (2000..2099; 0..99 also accepted when setting),
 * weekday 0 = Sunday as computed from the date (ignored when setting). */
typedef struct {
    uint16_t hours;
    uint16_t minutes;
    uint16_t seconds;
    uint16_t date;
    uint16_t month;
    uint16_t year;
    uint16_t weekday;
} RTC_CalendarTypeDef;

uint8_t RTC_NormalizeYear(uint16_t year, uint8_t *normalized_year);
uint8_t RTC_IsLeapYearFull(uint16_t year);
uint8_t RTC_DaysInMonth(uint16_t year, uint8_t month);
uint8_t RTC_IsDateValid(uint16_t year, uint8_t month, uint8_t date);
uint8_t RTC_CalendarIsValid(const RTC_CalendarTypeDef *calendar);

HAL_StatusTypeDef RTC_CalendarGet(RTC_CalendarTypeDef *calendar);
HAL_StatusTypeDef RTC_CalendarSet(const RTC_CalendarTypeDef *calendar);

void RTC_SaveDateToBackup(const RTC_DateTypeDef *date);
uint8_t RTC_RestoreDateFromBackup(void);

void RTC_ModbusService(MB_DataStructureTypeDef *mb_data);
void RTC_ReadCalendarFromRegs(const MB_RtcCalendarRegsTypeDef *regs, RTC_CalendarTypeDef *calendar);
void RTC_WriteCalendarToRegs(MB_RtcCalendarRegsTypeDef *regs, const RTC_CalendarTypeDef *calendar, uint16_t status);

#endif /* VALVENODE_LITE */

#ifdef __cplusplus
}
#endif

#endif
