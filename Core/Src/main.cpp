/* Start-up sequence and main loop of the valve node. */
#include "main.h"

#include "image_refresh.h"
#include "modbus.h"
#include "modbus_data.h"
#include "relay_control.h"
#include "rtc.h"
#include "sensor_table.h"

extern "C" {

uint8_t ralay_5v_on_var;
uint8_t flash_buff[FLASH_BUFF_SIZE];
volatile uint32_t main_loop_passes;
#ifndef VALVENODE_LITE
RS_HandleTypeDef hmodbus_master;
static uint8_t hmodbus_master_buffer[RS_MSG_SIZE_MAX];
#endif

/* Tenths of a degree as the input registers hold them: the reading times
 * ten, truncated toward zero, as 16-bit two's complement (21.5 gives 215,
 * -0.5 gives -5). Readings lie within the thermometer's range, far inside
 * that of the conversion. */
static uint16_t tenths(float celsius)
{
    const int32_t t = static_cast<int32_t>(celsius * 10.0f);
    return static_cast<uint16_t>(t);
}

/* Reads every sensor, publishes its temperature, and has the 5 V relay
 * output follow coil 20 after each read. */
static void sensor_pass(void)
{
    const uint8_t count = app_sensor_count();
    for (uint8_t i = 0; i < count; ++i) {
        if (sens[i].isLost) sens[i].lost_cnt = static_cast<uint16_t>(sens[i].lost_cnt + 1u);
        (void)Dallas_ReadTemperature(&sens[i]);
        MB_DATA.InRegs.sens_Temp[i] = tenths(sens[i].temperature);

        ralay_5v_on_var = MB_DATA.Coils.coils[1].state_val_bit.state_val_05;
        if (ralay_5v_on_var == 1u)
            RELAY5V_GPIO_Port->ODR |= (1U << RELAY5V_Bit);
        else
            RELAY5V_GPIO_Port->ODR &= ~(1U << RELAY5V_Bit);
    }
}

int main(void)
{
    HAL_Init();
    SystemClock_Config();

    MX_GPIO_Init();
    MX_TIM1_Init();
    MX_USART1_UART_Init();
#ifndef VALVENODE_LITE
    MX_USART2_UART_Init();
#endif
    MX_TIM2_Init();
#ifndef VALVENODE_LITE
    MX_TIM4_Init();
#endif
    MX_ADC1_Init();
    MX_CAN_Init();
    MX_I2C1_Init();
    MX_RTC_Init();
    MX_SPI1_Init();

    led_blink(LAMP_GPIO_Port, LAMP_Bit, 10, 50);

    /* Modbus slave: address 3, 500 ms watchdog (5000 counts of TIM2 at 10 kHz). */
    MODBUS_FirstInit(&hmodbus1, &huart1, &htim2);
    MODBUS_Config(&hmodbus1, 3, 5000, 0);
    MODBUS_SlaveStart(&hmodbus1, NULL);

#ifndef VALVENODE_LITE
    /* Modbus master port on USART2/TIM4 with its own buffer: configured, not started. */
    if (MODBUS_FirstInit(&hmodbus_master, &huart2, &htim4) != HAL_OK) Error_Handler();
    hmodbus_master.pBufferPtr = hmodbus_master_buffer;
    if (MODBUS_Config(&hmodbus_master, 0, 5000, 1) != HAL_OK) Error_Handler();
#endif

    /* Sensor bus on TIM1: search, then one provisioned handle per sensor found. */
    (void)Dallas_BusFirstInit(&htim1);
    reinit_t_sens();
    init_setpoint_all_T_sense(temp_sense, app_sensor_count());
    MB_DATA.InRegs.num_Tsens = app_sensor_count();
#ifndef VALVENODE_LITE
    RTC_ModbusService(&MB_DATA); /* calendar blocks filled before the first pass */
#endif

    for (uint32_t i = 0; i < FLASH_BUFF_SIZE; ++i) flash_buff[i] = static_cast<uint8_t>(i);

    /* Each pass: take commands and refresh the image, rescan on request,
     * decide the relay bits from the last pass's readings, convert on all
     * sensors (waiting on the bus, at most 750 ms) and read each one. */
    for (;;) {
        (void)Field_modbus(&MB_DATA, &flag);
        Check_Tconnect(&MB_DATA, &flag, &hdallas, NULL);
        (void)value_control();
        init_setpoint_all_T_sense(temp_sense, app_sensor_count());
        (void)Dallas_StartConvertTAll(&hdallas, DALLAS_WAIT_BUS, 0);
        sensor_pass();
        main_loop_passes = main_loop_passes + 1u;
        __NOP(); /* the pass touches the core even when no bus is bound */
    }
}

void Error_Handler(void)
{
    (void)__get_PRIMASK();
    __disable_irq();
    for (;;) {
        __NOP();
    }
}

void led_blink(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, uint8_t iter, uint16_t delay)
{
    for (uint8_t i = 0; i < iter; ++i) {
        GPIOx->ODR ^= (1U << GPIO_Pin);
        HAL_Delay(delay);
    }
}

void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim)
{
    if (htim->Instance == TIM3) HAL_IncTick();
}

} /* extern "C" */
