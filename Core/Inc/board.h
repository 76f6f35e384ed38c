/* Board set-up: clock tree, pin map, peripheral initialisers and their
 * handles, the tick timer and the RTC handle. */
#ifndef BOARD_H
#define BOARD_H

#include "vn_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

extern UART_HandleTypeDef huart1;
#ifndef VALVENODE_LITE
/* Builds that define VALVENODE_LITE have neither this handle nor htim4, and their initialisers are
   hidden as well, so code that uses them needs the same guard. */
extern UART_HandleTypeDef huart2;
extern TIM_HandleTypeDef htim4;
#endif
extern TIM_HandleTypeDef htim1;
extern TIM_HandleTypeDef htim2;
extern TIM_HandleTypeDef htim3;
extern ADC_HandleTypeDef hadc1;
extern CAN_HandleTypeDef hcan;
extern I2C_HandleTypeDef hi2c1;
extern SPI_HandleTypeDef hspi1;
extern RTC_HandleTypeDef hrtc;

void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_TIM1_Init(void);
void MX_TIM2_Init(void);
void MX_USART1_UART_Init(void);
#ifndef VALVENODE_LITE
void MX_USART2_UART_Init(void);
void MX_TIM4_Init(void);
#endif
void MX_ADC1_Init(void);
void MX_CAN_Init(void);
void MX_I2C1_Init(void);
void MX_SPI1_Init(void);
void MX_RTC_Init(void);

/* Pins of the board. */
#define LAMP_GPIO_Port   GPIOC
#define LAMP_Pin         GPIO_PIN_13
/* Bit number of the mask above, 1 << 13 = 0x2000; the two have to change together. */
#define LAMP_Bit         13u
#define RELAY5V_GPIO_Port GPIOA
#define RELAY5V_Pin      GPIO_PIN_10
#define RELAY5V_Bit      10u
#define ONEWIRE_GPIO_Port GPIOA
/* Dallas_BusFirstInit copies this mask into OW.DataPin, but the 1-Wire port keeps pin_pos
   separately, so the mask alone does not move the bus. */
#define ONEWIRE_Pin      GPIO_PIN_15

#ifdef __cplusplus
}
#endif

#endif
