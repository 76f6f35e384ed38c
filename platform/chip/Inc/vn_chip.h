/* STM32F103 chip layer: register block types, peripheral instances, IRQ
 * numbers and the register bits the peripheral layer and firmware use.
 * Addresses and bit positions are those of the STM32F1 reference manual
 * (RM0008). How a register is reached (a volatile word on the chip, a proxy
 * into the simulated board on the host) is the backend's business. */
#ifndef VN_CHIP_H
#define VN_CHIP_H

#include <stdint.h>
#include "vn_chip_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- IRQ numbers (medium-density STM32F103) --------------------------- */
typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMPER_IRQn = 2,
    RTC_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_2_IRQn = 18,
    USB_HP_CAN1_TX_IRQn = 19,
    USB_LP_CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_IRQn = 24,
    TIM1_UP_IRQn = 25,
    TIM1_TRG_COM_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    USBWakeUp_IRQn = 42
} IRQn_Type;

#define VN_IRQ_LINES 43u
#define NVIC_PRIO_BITS 4u

/* ---- register blocks ---------------------------------------------------- */
typedef struct {
    vn_reg32 CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
} GPIO_TypeDef;

typedef struct {
    vn_reg32 EVCR, MAPR;
    vn_reg32 EXTICR[4];
    vn_reg32 RESERVED0;
    vn_reg32 MAPR2;
} AFIO_TypeDef;

typedef struct {
    vn_reg32 CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
} RCC_TypeDef;

typedef struct {
    vn_reg32 ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED, OBR, WRPR;
} FLASH_TypeDef;

typedef struct {
    vn_reg32 CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR;
    vn_reg32 CCR1, CCR2, CCR3, CCR4, BDTR, DCR, DMAR;
} TIM_TypeDef;

typedef struct {
    vn_reg32 SR, DR, BRR, CR1, CR2, CR3, GTPR;
} USART_TypeDef;

typedef struct {
    vn_reg32 CRH, CRL, PRLH, PRLL, DIVH, DIVL, CNTH, CNTL, ALRH, ALRL;
} RTC_TypeDef;

typedef struct {
    vn_reg32 RESERVED0;
    vn_reg32 DR1, DR2, DR3, DR4, DR5, DR6, DR7, DR8, DR9, DR10;
    vn_reg32 RTCCR, CR, CSR;
} BKP_TypeDef;

typedef struct {
    vn_reg32 CR, CSR;
} PWR_TypeDef;

typedef struct {
    vn_reg32 SR, CR1, CR2, SMPR1, SMPR2, JOFR1, JOFR2, JOFR3, JOFR4, HTR, LTR;
    vn_reg32 SQR1, SQR2, SQR3, JSQR, JDR1, JDR2, JDR3, JDR4, DR;
} ADC_TypeDef;

typedef struct {
    vn_reg32 MCR, MSR, TSR, RF0R, RF1R, IER, ESR, BTR;
} CAN_TypeDef;

typedef struct {
    vn_reg32 CR1, CR2, OAR1, OAR2, DR, SR1, SR2, CCR, TRISE;
} I2C_TypeDef;

typedef struct {
    vn_reg32 CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR, I2SCFGR, I2SPR;
} SPI_TypeDef;

typedef struct {
    vn_reg32 ISER[8];
    vn_reg32 RESERVED0[24];
    vn_reg32 ICER[8];
    vn_reg32 RESERVED1[24];
    vn_reg32 ISPR[8];
    vn_reg32 RESERVED2[24];
    vn_reg32 ICPR[8];
    vn_reg32 RESERVED3[24];
    vn_reg32 IABR[8];
    vn_reg32 RESERVED4[56];
    vn_reg8 IP[240];
} NVIC_Type;

typedef struct {
    vn_reg32 CPUID, ICSR, VTOR, AIRCR, SCR, CCR;
    vn_reg8 SHP[12];
    vn_reg32 SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR;
} SCB_Type;

/* ---- memory map --------------------------------------------------------- */
#define FLASH_BASE        0x08000000UL
#define FLASH_SIZE_C8     0x00010000UL
#define FLASH_PAGE_SIZE   0x400UL
#define SRAM_BASE         0x20000000UL
#define PERIPH_BASE       0x40000000UL

#define TIM2_BASE   0x40000000UL
#define TIM3_BASE   0x40000400UL
#define TIM4_BASE   0x40000800UL
#define RTC_BASE    0x40002800UL
#define USART2_BASE 0x40004400UL
#define I2C1_BASE   0x40005400UL
#define CAN1_BASE   0x40006400UL
#define BKP_BASE    0x40006C00UL
#define PWR_BASE    0x40007000UL
#define AFIO_BASE   0x40010000UL
#define GPIOA_BASE  0x40010800UL
#define GPIOB_BASE  0x40010C00UL
#define GPIOC_BASE  0x40011000UL
#define GPIOD_BASE  0x40011400UL
#define ADC1_BASE   0x40012400UL
#define TIM1_BASE   0x40012C00UL
#define SPI1_BASE   0x40013000UL
#define USART1_BASE 0x40013800UL
#define RCC_BASE    0x40021000UL
#define FLASH_R_BASE 0x40022000UL
#define NVIC_BASE   0xE000E100UL
#define SCB_BASE    0xE000ED00UL

#define TIM2   ((TIM_TypeDef *)VN_PERIPH(TIM2_BASE))
#define TIM3   ((TIM_TypeDef *)VN_PERIPH(TIM3_BASE))
#define TIM4   ((TIM_TypeDef *)VN_PERIPH(TIM4_BASE))
#define RTC    ((RTC_TypeDef *)VN_PERIPH(RTC_BASE))
#define USART2 ((USART_TypeDef *)VN_PERIPH(USART2_BASE))
#define I2C1   ((I2C_TypeDef *)VN_PERIPH(I2C1_BASE))
#define CAN1   ((CAN_TypeDef *)VN_PERIPH(CAN1_BASE))
#define CAN    CAN1
#define BKP    ((BKP_TypeDef *)VN_PERIPH(BKP_BASE))
#define PWR    ((PWR_TypeDef *)VN_PERIPH(PWR_BASE))
#define AFIO   ((AFIO_TypeDef *)VN_PERIPH(AFIO_BASE))
#define GPIOA  ((GPIO_TypeDef *)VN_PERIPH(GPIOA_BASE))
#define GPIOB  ((GPIO_TypeDef *)VN_PERIPH(GPIOB_BASE))
#define GPIOC  ((GPIO_TypeDef *)VN_PERIPH(GPIOC_BASE))
#define GPIOD  ((GPIO_TypeDef *)VN_PERIPH(GPIOD_BASE))
#define ADC1   ((ADC_TypeDef *)VN_PERIPH(ADC1_BASE))
#define TIM1   ((TIM_TypeDef *)VN_PERIPH(TIM1_BASE))
#define SPI1   ((SPI_TypeDef *)VN_PERIPH(SPI1_BASE))
#define USART1 ((USART_TypeDef *)VN_PERIPH(USART1_BASE))
#define RCC    ((RCC_TypeDef *)VN_PERIPH(RCC_BASE))
#define FLASH  ((FLASH_TypeDef *)VN_PERIPH(FLASH_R_BASE))
#define NVIC   ((NVIC_Type *)VN_PPB(NVIC_BASE))
#define SCB    ((SCB_Type *)VN_PPB(SCB_BASE))

/* ---- register bits ------------------------------------------------------ */
/* RCC_CR */
#define RCC_CR_HSION    (1U << 0)
#define RCC_CR_HSIRDY   (1U << 1)
#define RCC_CR_HSEON    (1U << 16)
#define RCC_CR_HSERDY   (1U << 17)
#define RCC_CR_HSEBYP   (1U << 18)
#define RCC_CR_CSSON    (1U << 19)
#define RCC_CR_PLLON    (1U << 24)
#define RCC_CR_PLLRDY   (1U << 25)
/* RCC_CFGR */
#define RCC_CFGR_SW_Pos      0u
#define RCC_CFGR_SW          (3U << 0)
#define RCC_CFGR_SWS_Pos     2u
#define RCC_CFGR_SWS         (3U << 2)
#define RCC_CFGR_HPRE_Pos    4u
#define RCC_CFGR_HPRE        (0xFU << 4)
#define RCC_CFGR_PPRE1_Pos   8u
#define RCC_CFGR_PPRE1       (7U << 8)
#define RCC_CFGR_PPRE2_Pos   11u
#define RCC_CFGR_PPRE2       (7U << 11)
#define RCC_CFGR_ADCPRE_Pos  14u
#define RCC_CFGR_ADCPRE      (3U << 14)
#define RCC_CFGR_PLLSRC      (1U << 16)
#define RCC_CFGR_PLLXTPRE    (1U << 17)
#define RCC_CFGR_PLLMULL_Pos 18u
#define RCC_CFGR_PLLMULL     (0xFU << 18)
#define RCC_CFGR_USBPRE      (1U << 22)
#define RCC_CFGR_MCO         (7U << 24)
/* RCC_APB2ENR */
#define RCC_APB2ENR_AFIOEN   (1U << 0)
#define RCC_APB2ENR_IOPAEN   (1U << 2)
#define RCC_APB2ENR_IOPBEN   (1U << 3)
#define RCC_APB2ENR_IOPCEN   (1U << 4)
#define RCC_APB2ENR_IOPDEN   (1U << 5)
#define RCC_APB2ENR_ADC1EN   (1U << 9)
#define RCC_APB2ENR_TIM1EN   (1U << 11)
#define RCC_APB2ENR_SPI1EN   (1U << 12)
#define RCC_APB2ENR_USART1EN (1U << 14)
/* RCC_APB1ENR */
#define RCC_APB1ENR_TIM2EN   (1U << 0)
#define RCC_APB1ENR_TIM3EN   (1U << 1)
#define RCC_APB1ENR_TIM4EN   (1U << 2)
#define RCC_APB1ENR_USART2EN (1U << 17)
#define RCC_APB1ENR_I2C1EN   (1U << 21)
#define RCC_APB1ENR_CAN1EN   (1U << 25)
#define RCC_APB1ENR_BKPEN    (1U << 27)
#define RCC_APB1ENR_PWREN    (1U << 28)
/* RCC_BDCR */
#define RCC_BDCR_LSEON    (1U << 0)
#define RCC_BDCR_LSERDY   (1U << 1)
#define RCC_BDCR_LSEBYP   (1U << 2)
#define RCC_BDCR_RTCSEL_Pos 8u
#define RCC_BDCR_RTCSEL   (3U << 8)
#define RCC_BDCR_RTCEN    (1U << 15)
#define RCC_BDCR_BDRST    (1U << 16)
/* RCC_CSR */
#define RCC_CSR_LSION     (1U << 0)
#define RCC_CSR_LSIRDY    (1U << 1)

/* FLASH */
#define FLASH_ACR_LATENCY      (7U << 0)
#define FLASH_ACR_HLFCYA       (1U << 3)
#define FLASH_ACR_PRFTBE       (1U << 4)
#define FLASH_ACR_PRFTBS       (1U << 5)
#define FLASH_SR_BSY           (1U << 0)
#define FLASH_SR_PGERR         (1U << 2)
#define FLASH_SR_WRPRTERR      (1U << 4)
#define FLASH_SR_EOP           (1U << 5)
#define FLASH_CR_PG            (1U << 0)
#define FLASH_CR_PER           (1U << 1)
#define FLASH_CR_MER           (1U << 2)
#define FLASH_CR_STRT          (1U << 6)
#define FLASH_CR_LOCK          (1U << 7)
#define FLASH_KEY1             0x45670123UL
#define FLASH_KEY2             0xCDEF89ABUL

/* TIM */
#define TIM_CR1_CEN   (1U << 0)
#define TIM_CR1_UDIS  (1U << 1)
#define TIM_CR1_URS   (1U << 2)
#define TIM_CR1_OPM   (1U << 3)
#define TIM_CR1_DIR   (1U << 4)
#define TIM_CR1_CMS   (3U << 5)
#define TIM_CR1_ARPE  (1U << 7)
#define TIM_CR1_CKD   (3U << 8)
#define TIM_CR2_MMS   (7U << 4)
#define TIM_SMCR_SMS  (7U << 0)
#define TIM_SMCR_TS   (7U << 4)
#define TIM_SMCR_MSM  (1U << 7)
#define TIM_SMCR_ETF  (0xFU << 8)
#define TIM_SMCR_ETPS (3U << 12)
#define TIM_SMCR_ECE  (1U << 14)
#define TIM_SMCR_ETP  (1U << 15)
#define TIM_DIER_UIE  (1U << 0)
#define TIM_SR_UIF    (1U << 0)
#define TIM_EGR_UG    (1U << 0)

/* USART */
#define USART_SR_PE    (1U << 0)
#define USART_SR_FE    (1U << 1)
#define USART_SR_NE    (1U << 2)
#define USART_SR_ORE   (1U << 3)
#define USART_SR_IDLE  (1U << 4)
#define USART_SR_RXNE  (1U << 5)
#define USART_SR_TC    (1U << 6)
#define USART_SR_TXE   (1U << 7)
#define USART_CR1_SBK    (1U << 0)
#define USART_CR1_RWU    (1U << 1)
#define USART_CR1_RE     (1U << 2)
#define USART_CR1_TE     (1U << 3)
#define USART_CR1_IDLEIE (1U << 4)
#define USART_CR1_RXNEIE (1U << 5)
#define USART_CR1_TCIE   (1U << 6)
#define USART_CR1_TXEIE  (1U << 7)
#define USART_CR1_PEIE   (1U << 8)
#define USART_CR1_PS     (1U << 9)
#define USART_CR1_PCE    (1U << 10)
#define USART_CR1_WAKE   (1U << 11)
#define USART_CR1_M      (1U << 12)
#define USART_CR1_UE     (1U << 13)
#define USART_CR2_STOP   (3U << 12)
#define USART_CR2_STOP_Pos 12u
#define USART_CR3_EIE    (1U << 0)
#define USART_CR3_RTSE   (1U << 8)
#define USART_CR3_CTSE   (1U << 9)

/* RTC */
#define RTC_CRH_SECIE  (1U << 0)
#define RTC_CRH_ALRIE  (1U << 1)
#define RTC_CRH_OWIE   (1U << 2)
#define RTC_CRL_SECF   (1U << 0)
#define RTC_CRL_ALRF   (1U << 1)
#define RTC_CRL_OWF    (1U << 2)
#define RTC_CRL_RSF    (1U << 3)
#define RTC_CRL_CNF    (1U << 4)
#define RTC_CRL_RTOFF  (1U << 5)

/* BKP */
#define BKP_RTCCR_CAL  (0x7FU << 0)
#define BKP_RTCCR_CCO  (1U << 7)
#define BKP_RTCCR_ASOE (1U << 8)
#define BKP_RTCCR_ASOS (1U << 9)
#define BKP_CR_TPE     (1U << 0)

/* PWR */
#define PWR_CR_DBP     (1U << 8)

/* AFIO_MAPR */
#define AFIO_MAPR_SPI1_REMAP   (1U << 0)
#define AFIO_MAPR_I2C1_REMAP   (1U << 1)
#define AFIO_MAPR_USART1_REMAP (1U << 2)
#define AFIO_MAPR_USART2_REMAP (1U << 3)
#define AFIO_MAPR_CAN_REMAP    (3U << 13)
#define AFIO_MAPR_SWJ_CFG_Pos  24u
#define AFIO_MAPR_SWJ_CFG      (7U << 24)
#define AFIO_MAPR_SWJ_CFG_JTAGDISABLE (2U << 24)

/* SCB */
#define SCB_AIRCR_VECTKEY       (0x05FAU << 16)
#define SCB_AIRCR_VECTKEY_Msk   (0xFFFFU << 16)
#define SCB_AIRCR_PRIGROUP_Pos  8u
#define SCB_AIRCR_PRIGROUP_Msk  (7U << 8)
#define SCB_AIRCR_SYSRESETREQ   (1U << 2)

/* ADC, I2C, SPI, CAN bits used by the set-up */
#define ADC_CR2_ADON    (1U << 0)
#define ADC_CR2_CONT    (1U << 1)
#define ADC_CR2_ALIGN   (1U << 11)
#define ADC_CR2_EXTSEL  (7U << 17)
#define ADC_CR2_EXTTRIG (1U << 20)
#define ADC_CR2_TSVREFE (1U << 23)
#define ADC_CR1_SCAN    (1U << 8)
#define ADC_CR1_DISCEN  (1U << 11)
#define I2C_CR1_PE      (1U << 0)
#define I2C_CR1_NOSTRETCH (1U << 7)
#define I2C_CR1_SWRST   (1U << 15)
#define I2C_CCR_FS      (1U << 15)
#define I2C_CCR_DUTY    (1U << 14)
#define SPI_CR1_CPHA    (1U << 0)
#define SPI_CR1_CPOL    (1U << 1)
#define SPI_CR1_MSTR    (1U << 2)
#define SPI_CR1_BR_Pos  3u
#define SPI_CR1_SPE     (1U << 6)
#define SPI_CR1_LSBFIRST (1U << 7)
#define SPI_CR1_SSI     (1U << 8)
#define SPI_CR1_SSM     (1U << 9)
#define SPI_CR1_RXONLY  (1U << 10)
#define SPI_CR1_DFF     (1U << 11)
#define SPI_CR1_BIDIMODE (1U << 15)
#define CAN_MCR_INRQ    (1U << 0)
#define CAN_MCR_SLEEP   (1U << 1)
#define CAN_MCR_TXFP    (1U << 2)
#define CAN_MCR_RFLM    (1U << 3)
#define CAN_MCR_NART    (1U << 4)
#define CAN_MCR_AWUM    (1U << 5)
#define CAN_MCR_ABOM    (1U << 6)
#define CAN_MCR_TTCM    (1U << 7)
#define CAN_MSR_INAK    (1U << 0)
#define CAN_MSR_SLAK    (1U << 1)

/* ---- core helpers ------------------------------------------------------- */
static inline void NVIC_SetPriorityGrouping(uint32_t group)
{
    uint32_t v = SCB->AIRCR;
    v &= ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    v |= SCB_AIRCR_VECTKEY | ((group & 7u) << SCB_AIRCR_PRIGROUP_Pos);
    SCB->AIRCR = v;
}
static inline uint32_t NVIC_GetPriorityGrouping(void)
{
    return ((uint32_t)SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}
static inline void NVIC_EnableIRQ(IRQn_Type irq)
{
    if ((int32_t)irq >= 0) NVIC->ISER[(uint32_t)irq >> 5] = 1U << ((uint32_t)irq & 31u);
}
static inline void NVIC_DisableIRQ(IRQn_Type irq)
{
    if ((int32_t)irq >= 0) NVIC->ICER[(uint32_t)irq >> 5] = 1U << ((uint32_t)irq & 31u);
}
static inline void NVIC_SetPendingIRQ(IRQn_Type irq)
{
    if ((int32_t)irq >= 0) NVIC->ISPR[(uint32_t)irq >> 5] = 1U << ((uint32_t)irq & 31u);
}
static inline void NVIC_ClearPendingIRQ(IRQn_Type irq)
{
    if ((int32_t)irq >= 0) NVIC->ICPR[(uint32_t)irq >> 5] = 1U << ((uint32_t)irq & 31u);
}
/* Priority as the 4 implemented bits of the byte (upper nibble). */
static inline void NVIC_SetPriority(IRQn_Type irq, uint32_t prio)
{
    uint8_t v = (uint8_t)((prio << (8u - NVIC_PRIO_BITS)) & 0xFFu);
    if ((int32_t)irq >= 0) NVIC->IP[(uint32_t)irq] = v;
    else SCB->SHP[((uint32_t)irq & 0xFu) - 4u] = v;
}
static inline uint32_t NVIC_GetPriority(IRQn_Type irq)
{
    if ((int32_t)irq >= 0) return (uint32_t)NVIC->IP[(uint32_t)irq] >> (8u - NVIC_PRIO_BITS);
    return (uint32_t)SCB->SHP[((uint32_t)irq & 0xFu) - 4u] >> (8u - NVIC_PRIO_BITS);
}
static inline uint32_t NVIC_EncodePriority(uint32_t group, uint32_t pre, uint32_t sub)
{
    uint32_t g = group & 7u;
    uint32_t pre_bits = (7u - g) > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : 7u - g;
    uint32_t sub_bits = (g + NVIC_PRIO_BITS) < 7u ? 0u : g - 7u + NVIC_PRIO_BITS;
    return ((pre & ((1U << pre_bits) - 1u)) << sub_bits) | (sub & ((1U << sub_bits) - 1u));
}

#ifdef __cplusplus
}
#endif

#endif
