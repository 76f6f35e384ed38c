/* The calendar's two register blocks in the Modbus data image.
 *
 * Input block (InRegs.rtc): the calendar as last read, apply 0, status 0
 * (3 after a failed read). Holding block (HoldRegs.rtc): filled from the RTC
 * at the first successful service; the master writes a calendar and
 * apply = 1 (the calendar no later than apply), the service takes the
 * request, sets apply back to 0 and leaves the result in status:
 *   1 set (the block then shows the calendar read back from the RTC),
 *   2 not a valid calendar, 3 setting or reading the RTC failed.
 * Any apply other than 1 is left alone.
 *
 * The slave port writes the holding block from its serial interrupt. The
 * few instructions that take a request (read it, clear apply) and those
 * that rewrite the block run with interrupts masked, so a request written
 * meanwhile is neither cleared unseen nor overwritten: it stays for the next
 * service. */
#include "rtc.h"

#ifndef VALVENODE_LITE

namespace {

uint8_t rtc_modbus_hold_initialized = 0u;

uint32_t mask_interrupts(void)
{
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();
    return primask;
}

void restore_interrupts(uint32_t primask)
{
    if (primask == 0u) __enable_irq();
}

/* Takes a request from the holding block: 1 and the calendar it carries
 * when apply was 1 (apply is then 0), else 0. */
uint8_t take_request(MB_RtcCalendarRegsTypeDef *hold, RTC_CalendarTypeDef *calendar)
{
    const uint32_t primask = mask_interrupts();
    uint8_t taken = 0u;
    if (hold->apply == 1u) {
        RTC_ReadCalendarFromRegs(hold, calendar);
        hold->apply = 0u;
        taken = 1u;
    }
    restore_interrupts(primask);
    return taken;
}

/* Rewrites the holding block with the calendar and status, unless the
 * master has meanwhile written a new request: that one keeps its calendar
 * and apply for the next service and only the status is written. */
void fill_holding(MB_RtcCalendarRegsTypeDef *hold, const RTC_CalendarTypeDef *calendar, uint16_t status)
{
    const uint32_t primask = mask_interrupts();
    if (hold->apply == 1u) {
        hold->status = status;
    } else {
        RTC_WriteCalendarToRegs(hold, calendar, status);
    }
    restore_interrupts(primask);
}

} /* namespace */

extern "C" {

void RTC_ReadCalendarFromRegs(const MB_RtcCalendarRegsTypeDef *regs, RTC_CalendarTypeDef *calendar)
{
    if (regs == NULL || calendar == NULL) return;
    calendar->hours = regs->hours;
    calendar->minutes = regs->minutes;
    calendar->seconds = regs->seconds;
    calendar->date = regs->date;
    calendar->month = regs->month;
    calendar->year = regs->year;
    calendar->weekday = regs->weekday;
}

void RTC_WriteCalendarToRegs(MB_RtcCalendarRegsTypeDef *regs, const RTC_CalendarTypeDef *calendar, uint16_t status)
{
    if (regs == NULL || calendar == NULL) return;
    regs->hours = calendar->hours;
    regs->minutes = calendar->minutes;
    regs->seconds = calendar->seconds;
    regs->date = calendar->date;
    regs->month = calendar->month;
    regs->year = calendar->year;
    regs->weekday = calendar->weekday;
    regs->apply = 0u;
    regs->status = status;
}

void RTC_ModbusService(MB_DataStructureTypeDef *mb_data)
{
    if (mb_data == NULL) return;
    MB_RtcCalendarRegsTypeDef *hold = &mb_data->HoldRegs.rtc;
    RTC_CalendarTypeDef calendar = {};
    uint16_t hold_status = hold->status;
    uint8_t copy_current_to_holding = 0u;

    if (take_request(hold, &calendar) != 0u) {
        if (RTC_CalendarIsValid(&calendar) == 0u) {
            hold_status = RTC_MB_STATUS_INVALID;
        } else if (RTC_CalendarSet(&calendar) != HAL_OK) {
            hold_status = RTC_MB_STATUS_FAILED;
        } else {
            hold_status = RTC_MB_STATUS_SET;
            copy_current_to_holding = 1u;
        }
    }

    if (RTC_CalendarGet(&calendar) != HAL_OK) {
        mb_data->InRegs.rtc.status = RTC_MB_STATUS_FAILED;
        hold->status = RTC_MB_STATUS_FAILED;
        return;
    }
    RTC_WriteCalendarToRegs(&mb_data->InRegs.rtc, &calendar, RTC_MB_STATUS_NONE);

    if (rtc_modbus_hold_initialized == 0u || copy_current_to_holding != 0u) {
        fill_holding(hold, &calendar, hold_status);
        rtc_modbus_hold_initialized = 1u;
    } else {
        hold->status = hold_status;
    }
}

} /* extern "C" */

#endif /* VALVENODE_LITE */
