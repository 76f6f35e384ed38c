/* The node's peripheral layer: the platform operations the firmware relies
 * on, implemented once at register level over the chip layer (vn_chip.h)
 * and shared by the chip build and the simulated board. */
#ifndef VN_HAL_H
#define VN_HAL_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- common ------------------------------------------------------------ */
typedef enum { HAL_OK = 0x00u, HAL_ERROR = 0x01u, HAL_BUSY = 0x02u, HAL_TIMEOUT = 0x03u } HAL_StatusTypeDef;
typedef enum { HAL_UNLOCKED = 0x00u, HAL_LOCKED = 0x01u } HAL_LockTypeDef;
typedef enum { DISABLE = 0u, ENABLE = 1u } FunctionalState;
typedef enum { RESET = 0u, SET = 1u } FlagStatus;

#define HAL_MAX_DELAY 0xFFFFFFFFu
#define UNUSED(x) ((void)(x))

/* ---- core / tick ------------------------------------------------------- */
typedef enum { HAL_TICK_FREQ_10HZ = 100u, HAL_TICK_FREQ_100HZ = 10u, HAL_TICK_FREQ_1KHZ = 1u,
               HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ } HAL_TickFreqTypeDef;

extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;
extern uint32_t SystemCoreClock;

#define TICK_INT_PRIORITY 15u

HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);
void HAL_SuspendTick(void);
void HAL_ResumeTick(void);

/* ---- NVIC -------------------------------------------------------------- */
#define NVIC_PRIORITYGROUP_0 0x7u
#define NVIC_PRIORITYGROUP_1 0x6u
#define NVIC_PRIORITYGROUP_2 0x5u
#define NVIC_PRIORITYGROUP_3 0x4u
#define NVIC_PRIORITYGROUP_4 0x3u
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);

/* ---- RCC --------------------------------------------------------------- */
#define RCC_OSCILLATORTYPE_NONE 0x0u
#define RCC_OSCILLATORTYPE_HSE  0x1u
#define RCC_OSCILLATORTYPE_HSI  0x2u
#define RCC_OSCILLATORTYPE_LSE  0x4u
#define RCC_OSCILLATORTYPE_LSI  0x8u
#define RCC_HSE_OFF    0x0u
#define RCC_HSE_ON     RCC_CR_HSEON
#define RCC_HSE_BYPASS (RCC_CR_HSEBYP | RCC_CR_HSEON)
#define RCC_HSE_PREDIV_DIV1 0x0u
#define RCC_HSE_PREDIV_DIV2 RCC_CFGR_PLLXTPRE
#define RCC_LSE_OFF 0x0u
#define RCC_LSE_ON  RCC_BDCR_LSEON
#define RCC_HSI_OFF 0x0u
#define RCC_HSI_ON  RCC_CR_HSION
#define RCC_LSI_OFF 0x0u
#define RCC_LSI_ON  RCC_CSR_LSION
#define RCC_HSICALIBRATION_DEFAULT 0x10u
#define RCC_PLL_NONE 0x0u
#define RCC_PLL_OFF  0x1u
#define RCC_PLL_ON   0x2u
#define RCC_PLLSOURCE_HSI_DIV2 0x0u
#define RCC_PLLSOURCE_HSE      RCC_CFGR_PLLSRC
#define RCC_PLL_MUL2  (0x0U << 18)
#define RCC_PLL_MUL3  (0x1U << 18)
#define RCC_PLL_MUL4  (0x2U << 18)
#define RCC_PLL_MUL5  (0x3U << 18)
#define RCC_PLL_MUL6  (0x4U << 18)
#define RCC_PLL_MUL7  (0x5U << 18)
#define RCC_PLL_MUL8  (0x6U << 18)
#define RCC_PLL_MUL9  (0x7U << 18)
#define RCC_PLL_MUL10 (0x8U << 18)
#define RCC_PLL_MUL11 (0x9U << 18)
#define RCC_PLL_MUL12 (0xAU << 18)
#define RCC_PLL_MUL13 (0xBU << 18)
#define RCC_PLL_MUL14 (0xCU << 18)
#define RCC_PLL_MUL15 (0xDU << 18)
#define RCC_PLL_MUL16 (0xEU << 18)
#define RCC_CLOCKTYPE_SYSCLK 0x1u
#define RCC_CLOCKTYPE_HCLK   0x2u
#define RCC_CLOCKTYPE_PCLK1  0x4u
#define RCC_CLOCKTYPE_PCLK2  0x8u
#define RCC_SYSCLKSOURCE_HSI    0x0u
#define RCC_SYSCLKSOURCE_HSE    0x1u
#define RCC_SYSCLKSOURCE_PLLCLK 0x2u
#define RCC_SYSCLK_DIV1   (0x0U << 4)
#define RCC_SYSCLK_DIV2   (0x8U << 4)
#define RCC_SYSCLK_DIV4   (0x9U << 4)
#define RCC_SYSCLK_DIV8   (0xAU << 4)
#define RCC_SYSCLK_DIV16  (0xBU << 4)
#define RCC_SYSCLK_DIV64  (0xCU << 4)
#define RCC_SYSCLK_DIV128 (0xDU << 4)
#define RCC_SYSCLK_DIV256 (0xEU << 4)
#define RCC_SYSCLK_DIV512 (0xFU << 4)
#define RCC_HCLK_DIV1  (0x0U << 8)
#define RCC_HCLK_DIV2  (0x4U << 8)
#define RCC_HCLK_DIV4  (0x5U << 8)
#define RCC_HCLK_DIV8  (0x6U << 8)
#define RCC_HCLK_DIV16 (0x7U << 8)
#define FLASH_LATENCY_0 0x0u
#define FLASH_LATENCY_1 0x1u
#define FLASH_LATENCY_2 0x2u
#define RCC_PERIPHCLK_RTC 0x1u
#define RCC_PERIPHCLK_ADC 0x2u
#define RCC_PERIPHCLK_USB 0x10u
#define RCC_RTCCLKSOURCE_NO_CLK    0x0u
#define RCC_RTCCLKSOURCE_LSE       (0x1U << 8)
#define RCC_RTCCLKSOURCE_LSI       (0x2U << 8)
#define RCC_RTCCLKSOURCE_HSE_DIV128 (0x3U << 8)
#define RCC_ADCPCLK2_DIV2 (0x0U << 14)
#define RCC_ADCPCLK2_DIV4 (0x1U << 14)
#define RCC_ADCPCLK2_DIV6 (0x2U << 14)
#define RCC_ADCPCLK2_DIV8 (0x3U << 14)
#define HSE_VALUE 8000000u
#define HSI_VALUE 8000000u
#define LSI_VALUE 40000u
#define LSE_VALUE 32768u
#define HSE_STARTUP_TIMEOUT 100u  /* ms */

typedef struct {
    uint32_t PLLState;
    uint32_t PLLSource;
    uint32_t PLLMUL;
} RCC_PLLInitTypeDef;

typedef struct {
    uint32_t OscillatorType;
    uint32_t HSEState;
    uint32_t HSEPredivValue;
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
    uint32_t ClockType;
    uint32_t SYSCLKSource;
    uint32_t AHBCLKDivider;
    uint32_t APB1CLKDivider;
    uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

typedef struct {
    uint32_t PeriphClockSelection;
    uint32_t RTCClockSelection;
    uint32_t AdcClockSelection;
    uint32_t UsbClockSelection;
} RCC_PeriphCLKInitTypeDef;

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);
void HAL_RCC_GetClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t *pFLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

/* Peripheral clock gates: a set of the enable bit followed by a read back,
 * which on the chip gives the clock time to settle. */
#define VN_RCC_ENABLE(reg, bit) do { RCC->reg |= (bit); volatile uint32_t vn_tmp_ = RCC->reg & (bit); (void)vn_tmp_; } while (0)
#define __HAL_RCC_AFIO_CLK_ENABLE()   VN_RCC_ENABLE(APB2ENR, RCC_APB2ENR_AFIOEN)
#define __HAL_RCC_GPIOA_CLK_ENABLE()  VN_RCC_ENABLE(APB2ENR, RCC_APB2ENR_IOPAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE()  VN_RCC_ENABLE(APB2ENR, RCC_APB2ENR_IOPBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE()  VN_RCC_ENABLE(APB2ENR, RCC_APB2ENR_IOPCEN)
#define __HAL_RCC_GPIOD_CLK_ENABLE()  VN_RCC_ENABLE(APB2ENR, RCC_APB2ENR_IOPDEN)
#define __HAL_RCC_ADC1_CLK_ENABLE()   VN_RCC_ENABLE(APB2ENR, RCC_APB2ENR_ADC1EN)
#define __HAL_RCC_TIM1_CLK_ENABLE()   VN_RCC_ENABLE(APB2ENR, RCC_APB2ENR_TIM1EN)
#define __HAL_RCC_SPI1_CLK_ENABLE()   VN_RCC_ENABLE(APB2ENR, RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_USART1_CLK_ENABLE() VN_RCC_ENABLE(APB2ENR, RCC_APB2ENR_USART1EN)
#define __HAL_RCC_TIM2_CLK_ENABLE()   VN_RCC_ENABLE(APB1ENR, RCC_APB1ENR_TIM2EN)
#define __HAL_RCC_TIM3_CLK_ENABLE()   VN_RCC_ENABLE(APB1ENR, RCC_APB1ENR_TIM3EN)
#define __HAL_RCC_TIM4_CLK_ENABLE()   VN_RCC_ENABLE(APB1ENR, RCC_APB1ENR_TIM4EN)
#define __HAL_RCC_USART2_CLK_ENABLE() VN_RCC_ENABLE(APB1ENR, RCC_APB1ENR_USART2EN)
#define __HAL_RCC_I2C1_CLK_ENABLE()   VN_RCC_ENABLE(APB1ENR, RCC_APB1ENR_I2C1EN)
#define __HAL_RCC_CAN1_CLK_ENABLE()   VN_RCC_ENABLE(APB1ENR, RCC_APB1ENR_CAN1EN)
#define __HAL_RCC_BKP_CLK_ENABLE()    VN_RCC_ENABLE(APB1ENR, RCC_APB1ENR_BKPEN)
#define __HAL_RCC_PWR_CLK_ENABLE()    VN_RCC_ENABLE(APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_RTC_ENABLE()        (RCC->BDCR |= RCC_BDCR_RTCEN)

/* AFIO remaps */
#define __HAL_AFIO_REMAP_SWJ_NOJTAG() \
    do { uint32_t vn_m_ = AFIO->MAPR; vn_m_ &= ~AFIO_MAPR_SWJ_CFG; AFIO->MAPR = vn_m_ | AFIO_MAPR_SWJ_CFG_JTAGDISABLE; } while (0)
/* SWJ_CFG reads back as 0 but 000 would turn the full JTAG port back on:
 * a remap writes 111 there, a code without effect, to keep the debug port
 * as it was set (serial-wire only, freeing PA15, PB3, PB4). */
#define VN_AFIO_REMAP_SET(bit) \
    do { uint32_t vn_m_ = AFIO->MAPR; AFIO->MAPR = vn_m_ | AFIO_MAPR_SWJ_CFG | (bit); } while (0)
#define __HAL_AFIO_REMAP_USART1_ENABLE() VN_AFIO_REMAP_SET(AFIO_MAPR_USART1_REMAP)
#define __HAL_AFIO_REMAP_I2C1_ENABLE()   VN_AFIO_REMAP_SET(AFIO_MAPR_I2C1_REMAP)
#define __HAL_AFIO_REMAP_SPI1_ENABLE()   VN_AFIO_REMAP_SET(AFIO_MAPR_SPI1_REMAP)

/* ---- GPIO -------------------------------------------------------------- */
#define GPIO_PIN_0   ((uint16_t)0x0001)
#define GPIO_PIN_1   ((uint16_t)0x0002)
#define GPIO_PIN_2   ((uint16_t)0x0004)
#define GPIO_PIN_3   ((uint16_t)0x0008)
#define GPIO_PIN_4   ((uint16_t)0x0010)
#define GPIO_PIN_5   ((uint16_t)0x0020)
#define GPIO_PIN_6   ((uint16_t)0x0040)
#define GPIO_PIN_7   ((uint16_t)0x0080)
#define GPIO_PIN_8   ((uint16_t)0x0100)
#define GPIO_PIN_9   ((uint16_t)0x0200)
#define GPIO_PIN_10  ((uint16_t)0x0400)
#define GPIO_PIN_11  ((uint16_t)0x0800)
#define GPIO_PIN_12  ((uint16_t)0x1000)
#define GPIO_PIN_13  ((uint16_t)0x2000)
#define GPIO_PIN_14  ((uint16_t)0x4000)
#define GPIO_PIN_15  ((uint16_t)0x8000)
#define GPIO_PIN_All ((uint16_t)0xFFFF)

typedef enum { GPIO_PIN_RESET = 0u, GPIO_PIN_SET } GPIO_PinState;

/* Modes, encoded by this layer: low nibble = kind, bit 4 = alternate. */
#define GPIO_MODE_INPUT     0x00u
#define GPIO_MODE_OUTPUT_PP 0x01u
#define GPIO_MODE_OUTPUT_OD 0x11u
#define GPIO_MODE_AF_PP     0x02u
#define GPIO_MODE_AF_OD     0x12u
#define GPIO_MODE_AF_INPUT  GPIO_MODE_INPUT
#define GPIO_MODE_ANALOG    0x03u
#define GPIO_NOPULL   0x0u
#define GPIO_PULLUP   0x1u
#define GPIO_PULLDOWN 0x2u
#define GPIO_SPEED_FREQ_LOW    0x2u /* 2 MHz: MODE bits 10 */
#define GPIO_SPEED_FREQ_MEDIUM 0x1u /* 10 MHz: MODE bits 01 */
#define GPIO_SPEED_FREQ_HIGH   0x3u /* 50 MHz: MODE bits 11 */

typedef struct {
    uint32_t Pin;
    uint32_t Mode;
    uint32_t Pull;
    uint32_t Speed;
} GPIO_InitTypeDef;

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
void HAL_GPIO_DeInit(GPIO_TypeDef *GPIOx, uint32_t GPIO_Pin);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);

/* ---- TIM --------------------------------------------------------------- */
#define TIM_COUNTERMODE_UP 0x0u
#define TIM_CLOCKDIVISION_DIV1 0x0u
#define TIM_CLOCKDIVISION_DIV2 (0x1U << 8)
#define TIM_CLOCKDIVISION_DIV4 (0x2U << 8)
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x0u
#define TIM_AUTORELOAD_PRELOAD_ENABLE  TIM_CR1_ARPE
#define TIM_CLOCKSOURCE_INTERNAL 0x1000u
#define TIM_TRGO_RESET  0x0u
#define TIM_TRGO_ENABLE (0x1U << 4)
#define TIM_TRGO_UPDATE (0x2U << 4)
#define TIM_MASTERSLAVEMODE_DISABLE 0x0u
#define TIM_MASTERSLAVEMODE_ENABLE  TIM_SMCR_MSM
#define TIM_IT_UPDATE TIM_DIER_UIE
#define TIM_FLAG_UPDATE TIM_SR_UIF

typedef enum {
    HAL_TIM_STATE_RESET = 0x00u,
    HAL_TIM_STATE_READY = 0x01u,
    HAL_TIM_STATE_BUSY = 0x02u,
    HAL_TIM_STATE_TIMEOUT = 0x03u,
    HAL_TIM_STATE_ERROR = 0x04u
} HAL_TIM_StateTypeDef;

typedef struct {
    uint32_t Prescaler;
    uint32_t CounterMode;
    uint32_t Period;
    uint32_t ClockDivision;
    uint32_t RepetitionCounter;
    uint32_t AutoReloadPreload;
} TIM_Base_InitTypeDef;

typedef struct {
    uint32_t ClockSource;
    uint32_t ClockPolarity;
    uint32_t ClockPrescaler;
    uint32_t ClockFilter;
} TIM_ClockConfigTypeDef;

typedef struct {
    uint32_t MasterOutputTrigger;
    uint32_t MasterSlaveMode;
} TIM_MasterConfigTypeDef;

typedef struct TIM_HandleTypeDef {
    TIM_TypeDef *Instance;
    TIM_Base_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_TIM_StateTypeDef State;
} TIM_HandleTypeDef;

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *sClockSourceConfig);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim, TIM_MasterConfigTypeDef *sMasterConfig);
void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim);
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim);

/* ---- UART -------------------------------------------------------------- */
#define UART_WORDLENGTH_8B 0x0u
#define UART_WORDLENGTH_9B USART_CR1_M
#define UART_STOPBITS_1 0x0u
#define UART_STOPBITS_2 (0x2U << 12)
#define UART_PARITY_NONE 0x0u
#define UART_PARITY_EVEN USART_CR1_PCE
#define UART_PARITY_ODD  (USART_CR1_PCE | USART_CR1_PS)
#define UART_MODE_RX    USART_CR1_RE
#define UART_MODE_TX    USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define UART_HWCONTROL_NONE 0x0u
#define UART_OVERSAMPLING_16 0x0u

#define HAL_UART_ERROR_NONE 0x00u
#define HAL_UART_ERROR_PE   0x01u
#define HAL_UART_ERROR_NE   0x02u
#define HAL_UART_ERROR_FE   0x04u
#define HAL_UART_ERROR_ORE  0x08u
#define HAL_UART_ERROR_DMA  0x10u

typedef enum {
    HAL_UART_STATE_RESET = 0x00u,
    HAL_UART_STATE_READY = 0x20u,
    HAL_UART_STATE_BUSY = 0x24u,
    HAL_UART_STATE_BUSY_TX = 0x21u,
    HAL_UART_STATE_BUSY_RX = 0x22u,
    HAL_UART_STATE_BUSY_TX_RX = 0x23u,
    HAL_UART_STATE_TIMEOUT = 0xA0u,
    HAL_UART_STATE_ERROR = 0xE0u
} HAL_UART_StateTypeDef;

typedef struct {
    uint32_t BaudRate;
    uint32_t WordLength;
    uint32_t StopBits;
    uint32_t Parity;
    uint32_t Mode;
    uint32_t HwFlowCtl;
    uint32_t OverSampling;
} UART_InitTypeDef;

typedef struct UART_HandleTypeDef {
    USART_TypeDef *Instance;
    UART_InitTypeDef Init;
    uint8_t *pTxBuffPtr;
    uint16_t TxXferSize;
    volatile uint16_t TxXferCount;
    uint8_t *pRxBuffPtr;
    uint16_t RxXferSize;
    volatile uint16_t RxXferCount;
    HAL_LockTypeDef Lock;
    volatile HAL_UART_StateTypeDef gState;
    volatile HAL_UART_StateTypeDef RxState;
    volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart);
HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size);
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size);
HAL_StatusTypeDef HAL_UART_Abort(UART_HandleTypeDef *huart);
HAL_StatusTypeDef HAL_UART_AbortTransmit(UART_HandleTypeDef *huart);
HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart);
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);

/* ---- RTC / backup domain ------------------------------------------------ */
#define RTC_AUTO_1_SECOND 0xFFFFFFFFu
#define RTC_OUTPUTSOURCE_NONE   0x000u
#define RTC_OUTPUTSOURCE_CALIBCLOCK BKP_RTCCR_CCO
#define RTC_OUTPUTSOURCE_ALARM  BKP_RTCCR_ASOE
#define RTC_OUTPUTSOURCE_SECOND (BKP_RTCCR_ASOS | BKP_RTCCR_ASOE)
#define RTC_FORMAT_BIN 0x0u
#define RTC_FORMAT_BCD 0x1u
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

typedef struct {
    uint8_t WeekDay;
    uint8_t Month;
    uint8_t Date;
    uint8_t Year;
} RTC_DateTypeDef;

typedef struct RTC_HandleTypeDef {
    RTC_TypeDef *Instance;
    RTC_InitTypeDef Init;
    RTC_DateTypeDef DateToUpdate;
    HAL_LockTypeDef Lock;
    volatile HAL_RTCStateTypeDef State;
} RTC_HandleTypeDef;

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef *hrtc);
void HAL_RTC_MspInit(RTC_HandleTypeDef *hrtc);
HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format);
uint32_t HAL_RTCEx_BKUPRead(RTC_HandleTypeDef *hrtc, uint32_t BackupRegister);
void HAL_RTCEx_BKUPWrite(RTC_HandleTypeDef *hrtc, uint32_t BackupRegister, uint32_t Data);
void HAL_RTCEx_RTCIRQHandler(RTC_HandleTypeDef *hrtc);
void HAL_RTCEx_RTCEventCallback(RTC_HandleTypeDef *hrtc);
void HAL_PWR_EnableBkUpAccess(void);
void HAL_PWR_DisableBkUpAccess(void);

/* ---- FLASH ------------------------------------------------------------- */
#define FLASH_TYPEERASE_PAGES     0x00u
#define FLASH_TYPEERASE_MASSERASE 0x02u
#define FLASH_TYPEPROGRAM_HALFWORD   0x01u
#define FLASH_TYPEPROGRAM_WORD       0x02u
#define FLASH_TYPEPROGRAM_DOUBLEWORD 0x03u
#define FLASH_BANK_1 0x01u
#define HAL_FLASH_ERROR_NONE 0x00u
#define HAL_FLASH_ERROR_PROG 0x01u
#define HAL_FLASH_ERROR_WRP  0x02u
#define FLASH_TIMEOUT_VALUE 50000u /* ms */

typedef struct {
    uint32_t TypeErase;
    uint32_t Banks;
    uint32_t PageAddress;
    uint32_t NbPages;
} FLASH_EraseInitTypeDef;

HAL_StatusTypeDef HAL_FLASH_Unlock(void);
HAL_StatusTypeDef HAL_FLASH_Lock(void);
HAL_StatusTypeDef HAL_FLASH_Program(uint32_t TypeProgram, uint32_t Address, uint64_t Data);
HAL_StatusTypeDef HAL_FLASHEx_Erase(FLASH_EraseInitTypeDef *pEraseInit, uint32_t *PageError);
uint32_t HAL_FLASH_GetError(void);

/* ---- idle peripherals: ADC, CAN, I2C, SPI ------------------------------- */
#define ADC_DATAALIGN_RIGHT 0x0u
#define ADC_DATAALIGN_LEFT  ADC_CR2_ALIGN
#define ADC_SCAN_DISABLE 0x0u
#define ADC_SCAN_ENABLE  ADC_CR1_SCAN
#define ADC_SOFTWARE_START (0x7U << 17)
#define ADC_CHANNEL_VREFINT 17u
#define ADC_CHANNEL_TEMPSENSOR 16u
#define ADC_REGULAR_RANK_1 1u
#define ADC_SAMPLETIME_1CYCLE_5 0x0u

typedef struct {
    uint32_t DataAlign;
    uint32_t ScanConvMode;
    FunctionalState ContinuousConvMode;
    uint32_t NbrOfConversion;
    FunctionalState DiscontinuousConvMode;
    uint32_t NbrOfDiscConversion;
    uint32_t ExternalTrigConv;
} ADC_InitTypeDef;

typedef struct {
    uint32_t Channel;
    uint32_t Rank;
    uint32_t SamplingTime;
} ADC_ChannelConfTypeDef;

typedef struct ADC_HandleTypeDef {
    ADC_TypeDef *Instance;
    ADC_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile uint32_t State;
    volatile uint32_t ErrorCode;
} ADC_HandleTypeDef;

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig);
void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc);

#define CAN_MODE_NORMAL 0x0u
#define CAN_SJW_1TQ 0x0u
#define CAN_BS1_1TQ 0x0u
#define CAN_BS2_1TQ 0x0u

typedef struct {
    uint32_t Prescaler;
    uint32_t Mode;
    uint32_t SyncJumpWidth;
    uint32_t TimeSeg1;
    uint32_t TimeSeg2;
    FunctionalState TimeTriggeredMode;
    FunctionalState AutoBusOff;
    FunctionalState AutoWakeUp;
    FunctionalState AutoRetransmission;
    FunctionalState ReceiveFifoLocked;
    FunctionalState TransmitFifoPriority;
} CAN_InitTypeDef;

typedef struct CAN_HandleTypeDef {
    CAN_TypeDef *Instance;
    CAN_InitTypeDef Init;
    volatile uint32_t State;
    volatile uint32_t ErrorCode;
} CAN_HandleTypeDef;

HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef *hcan);
void HAL_CAN_MspInit(CAN_HandleTypeDef *hcan);

#define I2C_DUTYCYCLE_2 0x0u
#define I2C_DUTYCYCLE_16_9 I2C_CCR_DUTY
#define I2C_ADDRESSINGMODE_7BIT 0x4000u
#define I2C_DUALADDRESS_DISABLE 0x0u
#define I2C_GENERALCALL_DISABLE 0x0u
#define I2C_NOSTRETCH_DISABLE 0x0u

typedef struct {
    uint32_t ClockSpeed;
    uint32_t DutyCycle;
    uint32_t OwnAddress1;
    uint32_t AddressingMode;
    uint32_t DualAddressMode;
    uint32_t OwnAddress2;
    uint32_t GeneralCallMode;
    uint32_t NoStretchMode;
} I2C_InitTypeDef;

typedef struct I2C_HandleTypeDef {
    I2C_TypeDef *Instance;
    I2C_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile uint32_t State;
    volatile uint32_t ErrorCode;
} I2C_HandleTypeDef;

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c);
void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c);

#define SPI_MODE_MASTER (SPI_CR1_MSTR | SPI_CR1_SSI)
#define SPI_DIRECTION_2LINES 0x0u
#define SPI_DATASIZE_8BIT 0x0u
#define SPI_POLARITY_LOW 0x0u
#define SPI_PHASE_1EDGE 0x0u
#define SPI_NSS_SOFT SPI_CR1_SSM
#define SPI_BAUDRATEPRESCALER_4 (0x1U << 3)
#define SPI_FIRSTBIT_MSB 0x0u
#define SPI_TIMODE_DISABLE 0x0u
#define SPI_CRCCALCULATION_DISABLE 0x0u

typedef struct {
    uint32_t Mode;
    uint32_t Direction;
    uint32_t DataSize;
    uint32_t CLKPolarity;
    uint32_t CLKPhase;
    uint32_t NSS;
    uint32_t BaudRatePrescaler;
    uint32_t FirstBit;
    uint32_t TIMode;
    uint32_t CRCCalculation;
    uint32_t CRCPolynomial;
} SPI_InitTypeDef;

typedef struct SPI_HandleTypeDef {
    SPI_TypeDef *Instance;
    SPI_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile uint32_t State;
    volatile uint32_t ErrorCode;
} SPI_HandleTypeDef;

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi);

#ifdef __cplusplus
}
#endif

#endif
