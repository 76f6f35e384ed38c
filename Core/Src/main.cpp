/* Start-up sequence and main loop of the valve node. */
#include "main.h"

#include "modbus.h"
#include "modbus_data.h"
#include "rtc.h"

extern "C" {

TEMP_TypeDef temp_sense[SENSOR_TABLE_SIZE];
Flags_TypeDef flag;
uint8_t roms[ROM_TABLE_SIZE][8];
uint8_t ralay_5v_on_var;
uint8_t _debug_init;
int init_sens;
uint8_t flash_buff[FLASH_BUFF_SIZE];
volatile uint32_t main_loop_passes;
#ifndef VALVENODE_LITE
RS_HandleTypeDef hmodbus_master;
static uint8_t hmodbus_master_buffer[RS_MSG_SIZE_MAX];
#endif

/* Number of sensors the last bus search found, bounded by the sensor
 * table. No sensor bus is fitted in this build yet. */
static uint8_t sensor_count(void)
{
    return 0u;
}

/* One pass over the sensor table: publish each reading and drive the 5 V
 * relay output from coil 20. */
static void sensor_pass(void)
{
    const uint8_t count = sensor_count();
    for (uint8_t i = 0; i < count; ++i) {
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

    MB_DATA.InRegs.num_Tsens = sensor_count();
#ifndef VALVENODE_LITE
    RTC_ModbusService(&MB_DATA); /* calendar blocks filled before the first pass */
#endif

    for (uint32_t i = 0; i < FLASH_BUFF_SIZE; ++i) flash_buff[i] = static_cast<uint8_t>(i);

    for (;;) {
        sensor_pass();
        main_loop_passes = main_loop_passes + 1u;
        /* Nothing else to wait for yet: sleep until the next interrupt. */
        __WFI();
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
