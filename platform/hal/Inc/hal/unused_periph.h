/* Peripheral layer: set-up of ADC, CAN, I2C and SPI, which the node configures and never uses. */
#ifndef VN_HAL_UNUSED_PERIPH_H
#define VN_HAL_UNUSED_PERIPH_H

#include <stddef.h>
#include <stdint.h>
#include "vn_chip.h"
#include "hal/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The option constants below are ready-made register bits, so an Init field can be merged into a
   control register without translation; zero stands for the state in which the bit is clear. */
#define ADC_DATAALIGN_RIGHT 0x0u
#define ADC_DATAALIGN_LEFT  ADC_CR2_ALIGN
#define ADC_SCAN_DISABLE 0x0u
#define ADC_SCAN_ENABLE  ADC_CR1_SCAN
/* Fills the three trigger selection bits 19:17 of ADC_CR2 (0x7 << 17 = 0xE0000); all ones pick the
   software start in place of a timer or pin event. */
#define ADC_SOFTWARE_START (0x7U << 17)
/* Channels 16 and 17 are internal to the chip, so they need no GPIO pin. */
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

/* The caller fills Instance and Init before HAL_ADC_Init. State and ErrorCode are volatile so that
   each access goes to memory, even if an interrupt changes them. */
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
/* The bit timing fields hold the number of time quanta minus one, hence 0 for one quantum. With
   the fixed synchronisation quantum, both segments at 1TQ give a bit of 1 + 1 + 1 = 3 quanta. */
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

/* Unlike the other handles here, this one has no Lock field. */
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

/* SSI holds the internal select level high. With SPI_NSS_SOFT the peripheral looks at that bit
   instead of the pin, and a low level would raise a mode fault and drop it out of master mode. */
#define SPI_MODE_MASTER (SPI_CR1_MSTR | SPI_CR1_SSI)
#define SPI_DIRECTION_2LINES 0x0u
#define SPI_DATASIZE_8BIT 0x0u
#define SPI_POLARITY_LOW 0x0u
#define SPI_PHASE_1EDGE 0x0u
#define SPI_NSS_SOFT SPI_CR1_SSM
/* The divider field starts at bit 3 and a code n divides by 2^(n+1), so code 1 gives 4. */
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
    /* Matters only when CRCCalculation switches the CRC on. */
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
