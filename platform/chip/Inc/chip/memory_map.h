/* Memory map of the STM32F103: flash, SRAM, system memory, the peripheral
 * buses with the base address of every register block the firmware uses,
 * the bit-band aliases and the Cortex-M3's private peripheral bus. */
#ifndef VN_CHIP_MEMORY_MAP_H
#define VN_CHIP_MEMORY_MAP_H

/* Code: the flash array (aliased at 0 when booting from flash) and the
 * system memory with the factory values. */
#define FLASH_BASE        0x08000000UL
#define FLASH_SIZE_C8     0x00010000UL
#define FLASH_SIZE_C6     0x00008000UL
#define FLASH_PAGE_SIZE   0x400UL
#define SYSMEM_BASE       0x1FFFF000UL  /* the boot loader */
#define SYSMEM_SIZE       0x00000C00UL  /* up to the reserved area at 0x1FFFFC00 */
#define FLASHSIZE_BASE    0x1FFFF7E0UL  /* flash size in KB, 16 bits */
#define UID_BASE          0x1FFFF7E8UL  /* 96-bit unique device ID */
#define OB_BASE           0x1FFFF800UL  /* option bytes */

/* SRAM, and its bit-band alias: one word per bit. */
#define SRAM_BASE         0x20000000UL
#define SRAM_SIZE_C8      0x00005000UL
#define SRAM_SIZE_C6      0x00002800UL
#define SRAM_BB_BASE      0x22000000UL

/* Peripherals: APB1, APB2 and AHB lie in one span below PERIPH_BASE +
 * PERIPH_SIZE (the last block, the CRC unit, at 0x40023000), with a
 * bit-band alias of their own. */
#define PERIPH_BASE       0x40000000UL
#define PERIPH_SIZE       0x00030000UL
#define PERIPH_BB_BASE    0x42000000UL
#define APB1PERIPH_BASE   PERIPH_BASE
#define APB2PERIPH_BASE   (PERIPH_BASE + 0x00010000UL)
#define AHBPERIPH_BASE    (PERIPH_BASE + 0x00018000UL)

#define TIM2_BASE   (APB1PERIPH_BASE + 0x0000UL)
#define TIM3_BASE   (APB1PERIPH_BASE + 0x0400UL)
#define TIM4_BASE   (APB1PERIPH_BASE + 0x0800UL)
#define RTC_BASE    (APB1PERIPH_BASE + 0x2800UL)
#define USART2_BASE (APB1PERIPH_BASE + 0x4400UL)
#define I2C1_BASE   (APB1PERIPH_BASE + 0x5400UL)
#define CAN1_BASE   (APB1PERIPH_BASE + 0x6400UL)
#define BKP_BASE    (APB1PERIPH_BASE + 0x6C00UL)
#define PWR_BASE    (APB1PERIPH_BASE + 0x7000UL)
#define AFIO_BASE   (APB2PERIPH_BASE + 0x0000UL)
#define GPIOA_BASE  (APB2PERIPH_BASE + 0x0800UL)
#define GPIOB_BASE  (APB2PERIPH_BASE + 0x0C00UL)
#define GPIOC_BASE  (APB2PERIPH_BASE + 0x1000UL)
#define GPIOD_BASE  (APB2PERIPH_BASE + 0x1400UL)
#define ADC1_BASE   (APB2PERIPH_BASE + 0x2400UL)
#define TIM1_BASE   (APB2PERIPH_BASE + 0x2C00UL)
#define SPI1_BASE   (APB2PERIPH_BASE + 0x3000UL)
#define USART1_BASE (APB2PERIPH_BASE + 0x3800UL)
#define RCC_BASE    (AHBPERIPH_BASE + 0x9000UL)
#define FLASH_R_BASE (AHBPERIPH_BASE + 0xA000UL)

/* The core's private peripheral bus, and in it the system control space:
 * the NVIC and the system control block (SCB). */
#define PPB_BASE    0xE0000000UL
#define PPB_SIZE    0x00100000UL
#define SCS_BASE    0xE000E000UL
#define SCS_SIZE    0x00001000UL
#define NVIC_BASE   (SCS_BASE + 0x0100UL)
#define SCB_BASE    (SCS_BASE + 0x0D00UL)

#endif
