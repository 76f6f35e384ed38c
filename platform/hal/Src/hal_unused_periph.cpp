/* Set-up of the peripherals the node configures and never uses: ADC, CAN,
 * I2C and SPI. Each initialiser calls its low-level hook first and then
 * writes its settings into the registers; none starts a transfer. */
#include "vn_hal.h"

/* Handle states, as the rest of the peripheral library numbers them. */
#define VN_ADC_STATE_RESET 0x00u
#define VN_ADC_STATE_READY 0x01u
#define VN_ADC_ERROR_INTERNAL 0x01u
#define VN_CAN_STATE_RESET 0x00u
#define VN_CAN_STATE_READY 0x01u
#define VN_CAN_STATE_ERROR 0x05u
#define VN_CAN_ERROR_TIMEOUT 0x00020000u
#define VN_I2C_STATE_RESET 0x00u
#define VN_I2C_STATE_READY 0x20u
#define VN_I2C_STATE_BUSY 0x24u
#define VN_SPI_STATE_RESET 0x00u
#define VN_SPI_STATE_READY 0x01u
#define VN_SPI_STATE_BUSY 0x02u

namespace {

// Counted in HAL ticks and applied to each wait separately, so a caller that waits twice can block
// for about twice this long.
const uint32_t kCanTimeoutMs = 10u;

/* A few microseconds for an analogue block to settle after it was switched on. */
void settle_us(uint32_t us)
{
    // The clock is cut to whole megahertz first: 72 MHz and 10 us give 720 passes. A pass costs
    // more than the one NOP, so the real delay is longer than the figure asked for.
    const uint32_t cycles = (SystemCoreClock / 1000000u) * us;
    for (uint32_t i = 0; i < cycles; ++i) {
        __NOP();
    }
}

// Polls MSR until the masked flag is set or clear, as want_set asks. The flag is tested before the
// time, so one that is already right returns at once. The HAL tick must be advancing meanwhile,
// since nothing else ends the loop.
HAL_StatusTypeDef wait_can(CAN_TypeDef *can, uint32_t mask, bool want_set)
{
    const uint32_t start = HAL_GetTick();
    for (;;) {
        const bool is_set = ((uint32_t)can->MSR & mask) != 0u;
        if (is_set == want_set) {
            return HAL_OK;
        }
        // Unsigned subtraction stays right when the tick wraps: a start of 0xFFFFFFFE and a tick
        // of 9 give 11, which is past the limit of 10.
        if ((HAL_GetTick() - start) > kCanTimeoutMs) {
            return HAL_TIMEOUT;
        }
    }
}

} /* namespace */

extern "C" {

// Empty weak defaults let the program link without board hooks; a strong definition of the same
// name replaces each one.
__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc) { (void)hadc; }
__attribute__((weak)) void HAL_CAN_MspInit(CAN_HandleTypeDef *hcan) { (void)hcan; }
__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c) { (void)hi2c; }
__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi) { (void)hspi; }

/* ---- ADC ------------------------------------------------------------------ */
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc)
{
    if (hadc == NULL || hadc->Instance == NULL) {
        return HAL_ERROR;
    }
    const ADC_InitTypeDef *init = &hadc->Init;
    const bool scan = init->ScanConvMode == ADC_SCAN_ENABLE;
    // Both ranges are checked before the handle or a register is touched. The conversion count
    // matters only in scan mode, so without scan its value is ignored.
    if ((scan && (init->NbrOfConversion < 1u || init->NbrOfConversion > 16u)) ||
        (init->DiscontinuousConvMode == ENABLE && (init->NbrOfDiscConversion < 1u || init->NbrOfDiscConversion > 8u))) {
        return HAL_ERROR;
    }
    // The hook runs only from the reset state, so setting up a ready handle again skips it. The
    // State field must therefore hold the reset value before the first call.
    if (hadc->State == VN_ADC_STATE_RESET) {
        hadc->ErrorCode = 0u;
        hadc->Lock = HAL_UNLOCKED;
        HAL_ADC_MspInit(hadc);
    }
    ADC_TypeDef *adc = hadc->Instance;

    /* The converter is configured switched off. */
    adc->CR2 &= ~ADC_CR2_ADON;

    uint32_t cr1 = adc->CR1;
    cr1 &= ~(ADC_CR1_SCAN | ADC_CR1_DISCEN | ADC_CR1_DISCNUM);
    if (scan) {
        cr1 |= ADC_CR1_SCAN;
        if (init->DiscontinuousConvMode == ENABLE) {
            // The field holds the group length minus one: 8 conversions are stored as 7, the most
            // its three bits can take.
            cr1 |= ADC_CR1_DISCEN | ((init->NbrOfDiscConversion - 1u) << ADC_CR1_DISCNUM_Pos);
        }
    }
    adc->CR1 = cr1;

    uint32_t cr2 = adc->CR2;
    cr2 &= ~(ADC_CR2_ALIGN | ADC_CR2_CONT | ADC_CR2_EXTSEL);
    cr2 |= (init->DataAlign & ADC_CR2_ALIGN) | (init->ExternalTrigConv & ADC_CR2_EXTSEL);
    if (init->ContinuousConvMode == ENABLE) {
        cr2 |= ADC_CR2_CONT;
    }
    adc->CR2 = cr2;

    uint32_t sqr1 = adc->SQR1;
    sqr1 &= ~ADC_SQR1_L;
    if (scan) {
        // The length is also stored minus one, so 16 becomes 15. Without scan the field stays 0,
        // which means a single conversion.
        sqr1 |= (init->NbrOfConversion - 1u) << ADC_SQR1_L_Pos;
    }
    adc->SQR1 = sqr1;

    /* The settings must have been taken. */
    if (((uint32_t)adc->CR2 & (ADC_CR2_ALIGN | ADC_CR2_CONT | ADC_CR2_EXTSEL)) !=
        (cr2 & (ADC_CR2_ALIGN | ADC_CR2_CONT | ADC_CR2_EXTSEL))) {
        // State is left as it was, so after a failed first set-up the next call runs the hook
        // again.
        hadc->ErrorCode |= VN_ADC_ERROR_INTERNAL;
        return HAL_ERROR;
    }
    hadc->ErrorCode = 0u;
    hadc->State = VN_ADC_STATE_READY;
    return HAL_OK;
}

// Puts one channel at one rank and sets its sampling time, replacing only those bit fields, so
// ranks may be filled in any order. The number of ranks converted comes from HAL_ADC_Init, which
// leaves the rank fields alone.
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig)
{
    if (hadc == NULL || hadc->Instance == NULL || sConfig == NULL) {
        return HAL_ERROR;
    }
    const uint32_t ch = sConfig->Channel;
    const uint32_t rank = sConfig->Rank;
    const uint32_t smp = sConfig->SamplingTime;
    if (ch > 17u || rank < 1u || rank > 16u || smp > 7u) {
        return HAL_ERROR;
    }
    ADC_TypeDef *adc = hadc->Instance;

    /* Sequence position: five bits per rank, ranks 1-6 in SQR3, 7-12 in SQR2, 13-16 in SQR1. */
    if (rank <= 6u) {
        // Rank 3 gives a shift of 10, so the channel number lands in bits 10 to 14.
        const uint32_t sh = 5u * (rank - 1u);
        adc->SQR3 = ((uint32_t)adc->SQR3 & ~(0x1FU << sh)) | (ch << sh);
    } else if (rank <= 12u) {
        const uint32_t sh = 5u * (rank - 7u);
        adc->SQR2 = ((uint32_t)adc->SQR2 & ~(0x1FU << sh)) | (ch << sh);
    } else {
        // Rank 16 gives a shift of 15 and ends at bit 19, just below the sequence length that
        // shares SQR1.
        const uint32_t sh = 5u * (rank - 13u);
        adc->SQR1 = ((uint32_t)adc->SQR1 & ~(0x1FU << sh)) | (ch << sh);
    }

    /* Sampling time: three bits per channel, 0-9 in SMPR2, 10-17 in SMPR1. */
    if (ch <= 9u) {
        const uint32_t sh = 3u * ch;
        adc->SMPR2 = ((uint32_t)adc->SMPR2 & ~(7U << sh)) | (smp << sh);
    } else {
        // Channel 17 gives a shift of 21, the field in bits 21 to 23.
        const uint32_t sh = 3u * (ch - 10u);
        adc->SMPR1 = ((uint32_t)adc->SMPR1 & ~(7U << sh)) | (smp << sh);
    }

    /* Temperature sensor and reference voltage need their switch, then time to settle. */
    if ((ch == ADC_CHANNEL_TEMPSENSOR || ch == ADC_CHANNEL_VREFINT) &&
        ((uint32_t)adc->CR2 & ADC_CR2_TSVREFE) == 0u) {
        // One switch serves both internal channels, so the second one configured finds it on and
        // skips the wait.
        adc->CR2 |= ADC_CR2_TSVREFE;
        settle_us(10u);
    }
    return HAL_OK;
}

/* ---- CAN ------------------------------------------------------------------ */
HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef *hcan)
{
    if (hcan == NULL || hcan->Instance == NULL) {
        return HAL_ERROR;
    }
    const CAN_InitTypeDef *init = &hcan->Init;
    // BRP is ten bits wide and holds the prescaler minus one, so 1024 is stored as 1023.
    if (init->Prescaler < 1u || init->Prescaler > 1024u) {
        return HAL_ERROR;
    }
    if (hcan->State == VN_CAN_STATE_RESET) {
        HAL_CAN_MspInit(hcan);
    }
    CAN_TypeDef *can = hcan->Instance;

    /* From sleep mode (the state after reset) into initialisation mode,
     * the only mode in which the bit timing may be written. */
    can->MCR = ((uint32_t)can->MCR & ~CAN_MCR_SLEEP) | CAN_MCR_INRQ;
    // If the first wait times out, the second is skipped. The error state differs from reset, so a
    // retry does not run the hook again.
    if (wait_can(can, CAN_MSR_INAK, true) != HAL_OK || wait_can(can, CAN_MSR_SLAK, false) != HAL_OK) {
        hcan->ErrorCode |= VN_CAN_ERROR_TIMEOUT;
        hcan->State = VN_CAN_STATE_ERROR;
        return HAL_ERROR;
    }

    uint32_t mcr = can->MCR;
    // INRQ is not among the cleared bits, so writing the value back keeps the controller in
    // initialisation mode for the BTR write below.
    mcr &= ~(CAN_MCR_TTCM | CAN_MCR_ABOM | CAN_MCR_AWUM | CAN_MCR_NART | CAN_MCR_RFLM | CAN_MCR_TXFP);
    if (init->TimeTriggeredMode == ENABLE) mcr |= CAN_MCR_TTCM;
    if (init->AutoBusOff == ENABLE) mcr |= CAN_MCR_ABOM;
    if (init->AutoWakeUp == ENABLE) mcr |= CAN_MCR_AWUM;
    if (init->AutoRetransmission != ENABLE) mcr |= CAN_MCR_NART; /* the bit says "no retransmission" */
    if (init->ReceiveFifoLocked == ENABLE) mcr |= CAN_MCR_RFLM;
    if (init->TransmitFifoPriority == ENABLE) mcr |= CAN_MCR_TXFP;
    can->MCR = mcr;

    // Mode, jump width and segments are combined unshifted and must already sit at their register
    // positions; only the prescaler is given as a plain number.
    can->BTR = init->Mode | init->SyncJumpWidth | init->TimeSeg1 | init->TimeSeg2 |
               ((init->Prescaler - 1u) & CAN_BTR_BRP);

    /* Left in initialisation mode: nothing starts the controller. */
    hcan->ErrorCode = 0u;
    hcan->State = VN_CAN_STATE_READY;
    return HAL_OK;
}

/* ---- I2C ------------------------------------------------------------------ */
HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c)
{
    if (hi2c == NULL || hi2c->Instance == NULL) {
        return HAL_ERROR;
    }
    const I2C_InitTypeDef *init = &hi2c->Init;
    // A speed of zero would also divide by zero in the CCR calculation below.
    if (init->ClockSpeed == 0u || init->ClockSpeed > 400000u) {
        return HAL_ERROR;
    }
    if (hi2c->State == VN_I2C_STATE_RESET) {
        hi2c->Lock = HAL_UNLOCKED;
        HAL_I2C_MspInit(hi2c);
    }
    hi2c->State = VN_I2C_STATE_BUSY;
    I2C_TypeDef *i2c = hi2c->Instance;

    i2c->CR1 &= ~I2C_CR1_PE;
    // The software reset returns the registers to their reset values, so it has to come before the
    // settings are written.
    i2c->CR1 |= I2C_CR1_SWRST;
    i2c->CR1 &= ~I2C_CR1_SWRST;

    const uint32_t pclk1 = HAL_RCC_GetPCLK1Freq();
    const bool fast = init->ClockSpeed > 100000u;
    // Fast mode needs at least 4 MHz on the bus clock, standard mode 2 MHz. Going back to the
    // reset state makes the next attempt run the hook again.
    if (pclk1 < (fast ? 4000000u : 2000000u)) {
        hi2c->State = VN_I2C_STATE_RESET;
        return HAL_ERROR;
    }
    const uint32_t mhz = pclk1 / 1000000u;
    i2c->CR2 = ((uint32_t)i2c->CR2 & ~I2C_CR2_FREQ) | (mhz & I2C_CR2_FREQ);
    // Longest allowed rise time in bus clock periods, plus one: 1000 ns in standard mode, 300 ns
    // in fast mode. At 36 MHz that gives 37 and 10 + 1 = 11.
    i2c->TRISE = fast ? (mhz * 300u) / 1000u + 1u : mhz + 1u;

    uint32_t ccr;
    if (!fast) {
        // SCL is high and low for CCR periods each, hence the factor 2: 36 MHz at 100 kHz gives
        // 180.
        ccr = pclk1 / (init->ClockSpeed * 2u);
        if (ccr < 4u) ccr = 4u;
    } else if (init->DutyCycle == I2C_DUTYCYCLE_2) {
        // Low lasts twice as long as high, three parts in all: 36 MHz at 400 kHz gives 30.
        ccr = pclk1 / (init->ClockSpeed * 3u);
        if (ccr < 1u) ccr = 1u;
        ccr |= I2C_CCR_FS;
    } else {
        // Low to high is 16 to 9, 25 parts in all: 30 MHz at 400 kHz gives 3.
        ccr = pclk1 / (init->ClockSpeed * 25u);
        if (ccr < 1u) ccr = 1u;
        ccr |= I2C_CCR_FS | I2C_CCR_DUTY;
    }
    i2c->CCR = ccr & (I2C_CCR_CCR | I2C_CCR_FS | I2C_CCR_DUTY);

    uint32_t cr1 = i2c->CR1;
    cr1 &= ~(I2C_CR1_ENGC | I2C_CR1_NOSTRETCH);
    cr1 |= init->GeneralCallMode | init->NoStretchMode;
    i2c->CR1 = cr1;
    i2c->OAR1 = init->AddressingMode | init->OwnAddress1;
    i2c->OAR2 = init->DualAddressMode | init->OwnAddress2;

    // Enabled last, because CCR and TRISE may be written only while the peripheral is off.
    i2c->CR1 |= I2C_CR1_PE;
    hi2c->ErrorCode = 0u;
    hi2c->State = VN_I2C_STATE_READY;
    return HAL_OK;
}

/* ---- SPI ------------------------------------------------------------------ */
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi)
{
    if (hspi == NULL || hspi->Instance == NULL) {
        return HAL_ERROR;
    }
    const SPI_InitTypeDef *init = &hspi->Init;
    if (hspi->State == VN_SPI_STATE_RESET) {
        hspi->Lock = HAL_UNLOCKED;
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = VN_SPI_STATE_BUSY;
    SPI_TypeDef *spi = hspi->Instance;

    /* Off while it is configured; enabled by the first transfer. */
    spi->CR1 &= ~SPI_CR1_SPE;
    spi->CR1 = init->Mode | init->Direction | init->DataSize | init->CLKPolarity | init->CLKPhase |
               (init->NSS & SPI_CR1_SSM) | init->BaudRatePrescaler | init->FirstBit | init->CRCCalculation;
    // NSS carries settings for two registers: SSM in its low half went to CR1 above, and SSOE sits
    // 16 bits up, so 0x00040000 becomes 0x4 here.
    spi->CR2 = ((init->NSS >> 16) & SPI_CR2_SSOE) | (init->TIMode & SPI_CR2_FRF);
    spi->CRCPR = init->CRCPolynomial;
    // Clearing I2SMOD selects SPI operation on ports that share their hardware with I2S.
    spi->I2SCFGR &= ~SPI_I2SCFGR_I2SMOD;

    hspi->ErrorCode = 0u;
    hspi->State = VN_SPI_STATE_READY;
    return HAL_OK;
}

} /* extern "C" */
