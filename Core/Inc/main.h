/* The application: start-up, main loop and its global data. */
#ifndef MAIN_H
#define MAIN_H

#include <stdint.h>
#include "vn_hal.h"
#include "board.h"
#include "dallas.h"
#include "rs_message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { FuncOK = 0, FuncERROR = 1 } FuncStat;

typedef enum { STATE_OPEN_VALVE = 0, STATE_CLOSE_VALVE = 1 } ValveState;

/* Per-sensor valve record. */
typedef struct {
    uint32_t id[2];
    float temp;
    uint16_t location;
    uint8_t t_open;
    float t_set;
    uint8_t t_close;
    uint8_t status_T_sense : 1;
    ValveState state;
    uint16_t count;
} TEMP_TypeDef;

typedef struct {
    uint32_t init_tsens : 1;
    uint32_t reserved : 31;
} Flags_TypeDef;

#define SENSOR_TABLE_SIZE 30u
#define ROM_TABLE_SIZE 10u
#define FLASH_BUFF_SIZE 251u

/* One handle per sensor the last bus search found, in search order. */
extern DALLAS_SensorHandleTypeDef sens[SENSOR_TABLE_SIZE];
extern TEMP_TypeDef temp_sense[SENSOR_TABLE_SIZE];
extern Flags_TypeDef flag;
extern uint8_t roms[ROM_TABLE_SIZE][8];
extern uint8_t ralay_5v_on_var;
extern uint8_t _debug_init;
extern int init_sens;
extern uint8_t flash_buff[FLASH_BUFF_SIZE];
/* Completed passes of the main loop (for status displays). */
extern volatile uint32_t main_loop_passes;
#ifndef VALVENODE_LITE
extern RS_HandleTypeDef hmodbus_master;
#endif

void Error_Handler(void);
void led_blink(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, uint8_t iter, uint16_t delay);
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim);

#ifdef __cplusplus
}
#endif

#endif
