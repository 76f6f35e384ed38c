/* Peripheral layer: oscillators, PLL, bus clocks, peripheral clock enables. */
#ifndef VN_HAL_RCC_H
#define VN_HAL_RCC_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"
#include "hal/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The types are separate bits, so one call can name several oscillators: HSE and LSI together give
   0x9. */
#define RCC_OSCILLATORTYPE_NONE 0x0u
#define RCC_OSCILLATORTYPE_HSE  0x1u
#define RCC_OSCILLATORTYPE_HSI  0x2u
#define RCC_OSCILLATORTYPE_LSE  0x4u
#define RCC_OSCILLATORTYPE_LSI  0x8u
#define RCC_HSE_OFF    0x0u
#define RCC_HSE_ON     RCC_CR_HSEON
/* Bypass takes an external clock signal instead of driving a crystal, and still needs HSEON beside
   HSEBYP. */
#define RCC_HSE_BYPASS (RCC_CR_HSEBYP | RCC_CR_HSEON)
#define RCC_HSE_PREDIV_DIV1 0x0u
/* Halves HSE before the PLL: 8 MHz enters as 4 MHz. */
#define RCC_HSE_PREDIV_DIV2 RCC_CFGR_PLLXTPRE
#define RCC_LSE_OFF 0x0u
#define RCC_LSE_ON  RCC_BDCR_LSEON
#define RCC_HSI_OFF 0x0u
#define RCC_HSI_ON  RCC_CR_HSION
#define RCC_LSI_OFF 0x0u
#define RCC_LSI_ON  RCC_CSR_LSION
/* The middle of the five-bit trim range, which is also the reset setting. */
#define RCC_HSICALIBRATION_DEFAULT 0x10u
/* Zero is distinct from PLL_OFF, so a zeroed structure does not carry an explicit request to
   switch the PLL off. */
#define RCC_PLL_NONE 0x0u
#define RCC_PLL_OFF  0x1u
#define RCC_PLL_ON   0x2u
/* HSI reaches the PLL only through a fixed divide by two, so 8 MHz enters as 4 MHz and even MUL16
   gives no more than 64 MHz. */
#define RCC_PLLSOURCE_HSI_DIV2 0x0u
#define RCC_PLLSOURCE_HSE      RCC_CFGR_PLLSRC
/* The code in bits 18 to 21 is the factor minus 2, so MUL9 is 7. With an 8 MHz HSE undivided, MUL9
   gives 72 MHz, the chip's maximum. */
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
/* Separate bits that can be ORed to name several clocks in one call. */
#define RCC_CLOCKTYPE_SYSCLK 0x1u
#define RCC_CLOCKTYPE_HCLK   0x2u
#define RCC_CLOCKTYPE_PCLK1  0x4u
#define RCC_CLOCKTYPE_PCLK2  0x8u
#define RCC_SYSCLKSOURCE_HSI    0x0u
#define RCC_SYSCLKSOURCE_HSE    0x1u
#define RCC_SYSCLKSOURCE_PLLCLK 0x2u
/* The top bit of the four-bit code turns division on, so 0x8 is divide by 2. There is no divide by
   32: 0xB is 16 and the next code is 64, so the divider can't be computed as a plain shift of the
   code. */
#define RCC_SYSCLK_DIV1   (0x0U << 4)
#define RCC_SYSCLK_DIV2   (0x8U << 4)
#define RCC_SYSCLK_DIV4   (0x9U << 4)
#define RCC_SYSCLK_DIV8   (0xAU << 4)
#define RCC_SYSCLK_DIV16  (0xBU << 4)
#define RCC_SYSCLK_DIV64  (0xCU << 4)
#define RCC_SYSCLK_DIV128 (0xDU << 4)
#define RCC_SYSCLK_DIV256 (0xEU << 4)
#define RCC_SYSCLK_DIV512 (0xFU << 4)
/* Same scheme in three bits, here placed for APB1 at bits 8 to 10; the APB2 field lies three bits
   higher. At 72 MHz HCLK, APB1 needs at least DIV2 to stay within its 36 MHz limit. */
#define RCC_HCLK_DIV1  (0x0U << 8)
#define RCC_HCLK_DIV2  (0x4U << 8)
#define RCC_HCLK_DIV4  (0x5U << 8)
#define RCC_HCLK_DIV8  (0x6U << 8)
#define RCC_HCLK_DIV16 (0x7U << 8)
/* Wait states for flash reads: 0 up to 24 MHz SYSCLK, 1 up to 48 MHz, 2 up to 72 MHz. Raise them
   before speeding the clock up and lower them only after slowing it down, or instruction fetches
   can fail. */
#define FLASH_LATENCY_0 0x0u
#define FLASH_LATENCY_1 0x1u
#define FLASH_LATENCY_2 0x2u
#define RCC_PERIPHCLK_RTC 0x1u
#define RCC_PERIPHCLK_ADC 0x2u
#define RCC_PERIPHCLK_USB 0x10u
#define RCC_RTCCLKSOURCE_NO_CLK    0x0u
/* The RTC source sits in the backup domain. Once one is selected, changing it takes a backup
   domain reset, which also clears the RTC and the backup registers. */
#define RCC_RTCCLKSOURCE_LSE       (0x1U << 8)
#define RCC_RTCCLKSOURCE_LSI       (0x2U << 8)
/* With an 8 MHz HSE the RTC gets 62500 Hz. */
#define RCC_RTCCLKSOURCE_HSE_DIV128 (0x3U << 8)
/* The ADC clock must not exceed 14 MHz: from a 72 MHz PCLK2, DIV6 gives 12 MHz, while DIV4 would
   give 18 MHz. */
#define RCC_ADCPCLK2_DIV2 (0x0U << 14)
#define RCC_ADCPCLK2_DIV4 (0x1U << 14)
#define RCC_ADCPCLK2_DIV6 (0x2U << 14)
#define RCC_ADCPCLK2_DIV8 (0x3U << 14)
/* Must match the clock fitted on the board, as frequencies derived from it are wrong otherwise. */
#define HSE_VALUE 8000000u
#define HSI_VALUE 8000000u
/* Nominal only; the real LSI varies widely from chip to chip, so time kept from it drifts. */
#define LSI_VALUE 40000u
/* 2 to the power 15, so an RTC prescaler value of 32767 gives exactly one second. */
#define LSE_VALUE 32768u
#define HSE_STARTUP_TIMEOUT 100u  /* ms */

typedef struct {
    uint32_t PLLState;
    uint32_t PLLSource;
    uint32_t PLLMUL;
} RCC_PLLInitTypeDef;

/* OscillatorType says which oscillators the request is about; the PLL has its own PLLState instead
   of a type bit. */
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

/* ClockType names the clocks the request covers. Both APB dividers act on HCLK, after the AHB
   divider. */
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
/* A clock source must be running before SYSCLK can switch to it, so configure the oscillators and
   the PLL first. FLatency must suit the new SYSCLK. */
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);
void HAL_RCC_GetClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t *pFLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
/* Timers on APB1 run at twice this rate whenever the APB1 divider is not 1: PCLK1 at 36 MHz from
   72 MHz HCLK still clocks TIM2 to TIM4 at 72 MHz. */
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

/* Peripheral clock gates: a set of the enable bit followed by a read back,
 * which on the chip gives the clock time to settle. */
#define VN_RCC_ENABLE(reg, bit) do { RCC->reg |= (bit); volatile uint32_t vn_tmp_ = RCC->reg & (bit); (void)vn_tmp_; } while (0)
/* Needed before the remap macros below, since writes to AFIO registers have no effect while its
   clock is off. */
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
/* Access to the backup registers needs this clock and the PWR clock, and writes also need backup
   access enabled in PWR. */
#define __HAL_RCC_BKP_CLK_ENABLE()    VN_RCC_ENABLE(APB1ENR, RCC_APB1ENR_BKPEN)
#define __HAL_RCC_PWR_CLK_ENABLE()    VN_RCC_ENABLE(APB1ENR, RCC_APB1ENR_PWREN)
/* BDCR is write-protected after reset, so backup access must be enabled before this takes effect. */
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

#ifdef __cplusplus
}
#endif

#endif
