/* Peripherals the board configures and never uses afterwards: ADC1 on the
 * internal reference, CAN (PA11/PA12), I2C1 (PB8/PB9, remapped) and SPI1
 * (PB3..PB5, remapped). */
#include "main.h"

extern "C" {

// Brings four peripherals to a configured but idle state; no conversion or transfer is started
// here. Each MX function fills its global handle and calls the HAL init, which calls back the
// matching MspInit for clocks and pins before it touches the peripheral's registers. Each MspInit
// acts only on the one instance it knows, so Instance has to be set before the HAL init. A failed
// init ends in Error_Handler.
ADC_HandleTypeDef hadc1;
CAN_HandleTypeDef hcan;
I2C_HandleTypeDef hi2c1;
SPI_HandleTypeDef hspi1;

void MX_ADC1_Init(void)
{
    ADC_ChannelConfTypeDef channel = {};
    hadc1.Instance = ADC1;
    hadc1.Init.ScanConvMode = ADC_SCAN_DISABLE;
    // Conversions would repeat without end once started, but the software trigger below means that
    // nothing runs until a start call.
    hadc1.Init.ContinuousConvMode = ENABLE;
    hadc1.Init.DiscontinuousConvMode = DISABLE;
    hadc1.Init.ExternalTrigConv = ADC_SOFTWARE_START;
    hadc1.Init.DataAlign = ADC_DATAALIGN_RIGHT;
    hadc1.Init.NbrOfConversion = 1;
    if (HAL_ADC_Init(&hadc1) != HAL_OK) Error_Handler();

    channel.Channel = ADC_CHANNEL_VREFINT;
    channel.Rank = ADC_REGULAR_RANK_1;
    channel.SamplingTime = ADC_SAMPLETIME_1CYCLE_5;
    if (HAL_ADC_ConfigChannel(&hadc1, &channel) != HAL_OK) Error_Handler();
}

void MX_CAN_Init(void)
{
    // HAL_CAN_Init leaves the controller in initialisation mode; it takes part in bus traffic only
    // after HAL_CAN_Start.
    hcan.Instance = CAN1;
    hcan.Init.Prescaler = 16;
    hcan.Init.Mode = CAN_MODE_NORMAL;
    hcan.Init.SyncJumpWidth = CAN_SJW_1TQ;
    // A bit is the fixed sync quantum plus these two segments, 3 quanta; at 16 APB1 clocks per
    // quantum, one bit takes 48 APB1 clocks.
    hcan.Init.TimeSeg1 = CAN_BS1_1TQ;
    hcan.Init.TimeSeg2 = CAN_BS2_1TQ;
    hcan.Init.TimeTriggeredMode = DISABLE;
    hcan.Init.AutoBusOff = DISABLE;
    hcan.Init.AutoWakeUp = DISABLE;
    hcan.Init.AutoRetransmission = DISABLE;
    hcan.Init.ReceiveFifoLocked = DISABLE;
    hcan.Init.TransmitFifoPriority = DISABLE;
    if (HAL_CAN_Init(&hcan) != HAL_OK) Error_Handler();
}

void MX_I2C1_Init(void)
{
    hi2c1.Instance = I2C1;
    hi2c1.Init.ClockSpeed = 100000;
    // The duty cycle matters only in fast mode; 100 kHz is standard mode.
    hi2c1.Init.DutyCycle = I2C_DUTYCYCLE_2;
    hi2c1.Init.OwnAddress1 = 0;
    hi2c1.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
    hi2c1.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
    hi2c1.Init.OwnAddress2 = 0;
    hi2c1.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
    hi2c1.Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
    if (HAL_I2C_Init(&hi2c1) != HAL_OK) Error_Handler();
}

void MX_SPI1_Init(void)
{
    hspi1.Instance = SPI1;
    hspi1.Init.Mode = SPI_MODE_MASTER;
    hspi1.Init.Direction = SPI_DIRECTION_2LINES;
    hspi1.Init.DataSize = SPI_DATASIZE_8BIT;
    hspi1.Init.CLKPolarity = SPI_POLARITY_LOW;
    hspi1.Init.CLKPhase = SPI_PHASE_1EDGE;
    hspi1.Init.NSS = SPI_NSS_SOFT;
    // SCK is the APB2 clock divided by 4, so it follows any change of that clock.
    hspi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_4;
    hspi1.Init.FirstBit = SPI_FIRSTBIT_MSB;
    hspi1.Init.TIMode = SPI_TIMODE_DISABLE;
    hspi1.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
    // Has no effect while the CRC calculation is disabled.
    hspi1.Init.CRCPolynomial = 10;
    if (HAL_SPI_Init(&hspi1) != HAL_OK) Error_Handler();
}

void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc)
{
    if (hadc->Instance == ADC1) __HAL_RCC_ADC1_CLK_ENABLE();
}

void HAL_CAN_MspInit(CAN_HandleTypeDef *can)
{
    if (can->Instance != CAN1) return;
    GPIO_InitTypeDef pin = {};
    __HAL_RCC_CAN1_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    pin.Pin = GPIO_PIN_11;
    // On the STM32F1 a peripheral's input pin is set up as a plain input; only the pins it drives
    // use an alternate-function mode. PA11 is CAN receive and PA12 transmit.
    pin.Mode = GPIO_MODE_INPUT;
    pin.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOA, &pin);
    pin.Pin = GPIO_PIN_12;
    pin.Mode = GPIO_MODE_AF_PP;
    pin.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOA, &pin);
}

void HAL_I2C_MspInit(I2C_HandleTypeDef *i2c)
{
    if (i2c->Instance != I2C1) return;
    GPIO_InitTypeDef pin = {};
    __HAL_RCC_I2C1_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();
    pin.Pin = GPIO_PIN_8 | GPIO_PIN_9;
    // Open drain lets several devices pull the I2C lines low; the high level has to come from
    // pull-up resistors outside the chip.
    pin.Mode = GPIO_MODE_AF_OD;
    pin.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOB, &pin);
    __HAL_AFIO_REMAP_I2C1_ENABLE();
}

void HAL_SPI_MspInit(SPI_HandleTypeDef *spi)
{
    if (spi->Instance != SPI1) return;
    GPIO_InitTypeDef pin = {};
    __HAL_RCC_SPI1_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();
    // SCK and MOSI, which the master drives; MISO on PB4 is set up as an input below.
    pin.Pin = GPIO_PIN_3 | GPIO_PIN_5;
    pin.Mode = GPIO_MODE_AF_PP;
    pin.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOB, &pin);
    pin.Pin = GPIO_PIN_4;
    pin.Mode = GPIO_MODE_INPUT;
    pin.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOB, &pin);
    __HAL_AFIO_REMAP_SPI1_ENABLE();
}

} /* extern "C" */
