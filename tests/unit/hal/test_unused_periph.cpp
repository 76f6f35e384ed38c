// Set-up of the unused peripherals (ADC1, CAN1, I2C1, SPI1) through the
// peripheral layer, checked against what their models recorded.
#include <string>
#include <vector>

#include "test_clock_fixture.h"

extern "C" {
// The firmware's set-up of the peripherals it never uses, and their handles.
void MX_ADC1_Init(void);
void MX_CAN_Init(void);
void MX_I2C1_Init(void);
void MX_SPI1_Init(void);
extern ADC_HandleTypeDef hadc1;
extern CAN_HandleTypeDef hcan;
extern I2C_HandleTypeDef hi2c1;
extern SPI_HandleTypeDef hspi1;
}

namespace {

using namespace clockmem_test;

struct IdleRig : ClockRig {
    IdleRig()
    {
        // The handles are globals that outlive each test. Zeroing them puts their State back to
        // reset, which is what makes the HAL init functions call their MSP hooks again; a handle
        // left over from an earlier test would skip the clock and pin set-up.
        hadc1 = {};
        hcan = {};
        hi2c1 = {};
        hspi1 = {};
        // Must come before any peripheral set-up: the I2C expectations below are worked out from
        // the 36 MHz APB1 clock. EXPECT is used because the fatal ASSERT forms cannot return from
        // a constructor.
        EXPECT_TRUE(configure_node_clocks());
    }
    // The last return serves every name not matched before it, so "SPI1" is never compared.
    vn::sim::RegisterFileModel &model(const char *name)
    {
        const std::string n(name);
        if (n == "ADC1") return *chip.adc;
        if (n == "CAN1") return *chip.can;
        if (n == "I2C1") return *chip.i2c;
        return *chip.spi;
    }
};

TEST(IdleAdc, SetUpForTheReferenceVoltageChannel)
{
    IdleRig rig;
    ASSERT_NO_THROW(MX_ADC1_Init());
    ADC_HandleTypeDef &h = hadc1;
    EXPECT_TRUE(RCC->APB2ENR & RCC_APB2ENR_ADC1EN); // the hook turned its clock on

    auto &adc = rig.model("ADC1");
    EXPECT_EQ(adc.reg("CR1"), 0u);
    // All three EXTSEL bits set select the software start as trigger. TSVREFE belongs to channel
    // 17, which the ADC can only convert with the internal reference switched on.
    EXPECT_EQ(adc.reg("CR2"), ADC_CR2_CONT | ADC_CR2_EXTSEL | ADC_CR2_TSVREFE); // not switched on
    EXPECT_EQ(adc.reg("SQR1"), 0u);                                            // one conversion
    EXPECT_EQ(adc.reg("SQR3"), 17u);
    EXPECT_EQ(adc.reg("SMPR1"), 0u);

    ASSERT_EQ(HAL_ADC_Init(&h), HAL_OK); // set up again: still fine
    // Channels run from 0 to 17, so 18 is the first number past the end.
    ADC_ChannelConfTypeDef ch{18, ADC_REGULAR_RANK_1, ADC_SAMPLETIME_1CYCLE_5};
    EXPECT_EQ(HAL_ADC_ConfigChannel(&h, &ch), HAL_ERROR); // no channel 18 on this part
}

// One channel at one rank, with the register and value each setting must land in. Ranks take five
// bits each: 1 to 6 in SQR3, 7 to 12 in SQR2, 13 to 16 in SQR1. Sampling times take three bits
// each: channels 0 to 9 in SMPR2, the higher ones in SMPR1.
struct ChannelCase {
    uint32_t channel, rank, sampling;
    const char *seq_reg;
    uint32_t seq_value;
    const char *smp_reg;
    uint32_t smp_value;
};

class IdleAdcChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(IdleAdcChannel, RankAndSamplingTimeLandInTheirFields)
{
    const ChannelCase &c = GetParam();
    IdleRig rig;
    ADC_HandleTypeDef h{};
    h.Instance = ADC1;
    h.Init.ScanConvMode = ADC_SCAN_ENABLE;
    h.Init.NbrOfConversion = 16;
    h.Init.ExternalTrigConv = ADC_SOFTWARE_START;
    ASSERT_EQ(HAL_ADC_Init(&h), HAL_OK);
    ADC_ChannelConfTypeDef ch{c.channel, c.rank, c.sampling};
    ASSERT_EQ(HAL_ADC_ConfigChannel(&h, &ch), HAL_OK);
    auto &adc = rig.model("ADC1");
    const uint32_t length = 15u << 20; // SQR1.L: 16 conversions
    // The length field shares SQR1 with ranks 13 to 16, so it is masked out for that register
    // only. The other sequence registers are compared whole, and a stray bit in them fails the
    // case.
    EXPECT_EQ(adc.reg(c.seq_reg) & ~(std::string(c.seq_reg) == "SQR1" ? length : 0u), c.seq_value);
    EXPECT_EQ(adc.reg(c.smp_reg), c.smp_value);
    EXPECT_EQ(adc.reg("CR1"), ADC_CR1_SCAN);
}

// The cases sit at the edges of the registers. Channel 12 at rank 12 lands at bit 5 * (12 - 7) =
// 25 of SQR2, and its sampling time at bit 3 * (12 - 10) = 6 of SMPR1.
INSTANTIATE_TEST_SUITE_P(Channels, IdleAdcChannel,
                         ::testing::Values(ChannelCase{5, 1, 7, "SQR3", 5u, "SMPR2", 7u << 15},
                                           ChannelCase{3, 6, 1, "SQR3", 3u << 25, "SMPR2", 1u << 9},
                                           ChannelCase{9, 7, 2, "SQR2", 9u, "SMPR2", 2u << 27},
                                           ChannelCase{12, 12, 4, "SQR2", 12u << 25, "SMPR1", 4u << 6},
                                           ChannelCase{16, 16, 6, "SQR1", 16u << 15, "SMPR1", 6u << 18}));

TEST(IdleCan, BitTimingAndOptionsWrittenInInitialisationMode)
{
    IdleRig rig;
    ASSERT_NO_THROW(MX_CAN_Init());
    CAN_HandleTypeDef &h = hcan;
    EXPECT_EQ(rig.chip.port('A').config(12), 0xBu); // CAN transmit: alternate-function push-pull, 50 MHz

    auto &can = rig.model("CAN1");
    // BTR stores each value minus one, so 16 reads as 15 and the one-quantum segments as 0. With
    // the sync quantum a bit lasts three quanta: 36 MHz / 16 / 3 = 750 kbit/s.
    EXPECT_EQ(can.reg("BTR"), 15u); // prescaler 16, one quantum per segment: 750 kbit/s at 36 MHz
    EXPECT_EQ(can.reg("MCR") & 0xFFu, CAN_MCR_INRQ | CAN_MCR_NART);
    EXPECT_EQ(can.reg("MSR") & (CAN_MSR_INAK | CAN_MSR_SLAK), CAN_MSR_INAK);
    EXPECT_EQ(static_cast<uint32_t>(h.State), 1u);

    // Out of initialisation mode the bit timing is locked.
    CAN1->MCR = 0;
    EXPECT_EQ(can.reg("MSR") & CAN_MSR_INAK, 0u);
    CAN1->BTR = 0x01230000u;
    EXPECT_EQ(can.reg("BTR"), 15u);

    // BTR holds the prescaler minus one, so 0 has no encoding and must be refused.
    h.Init.Prescaler = 0;
    EXPECT_EQ(HAL_CAN_Init(&h), HAL_ERROR);
}

struct I2cCase {
    uint32_t speed, duty;
    uint32_t ccr, trise;
};

class IdleI2c : public ::testing::TestWithParam<I2cCase> {};

TEST_P(IdleI2c, ClockControlFromTheApb1Clock)
{
    const I2cCase &c = GetParam();
    IdleRig rig;
    I2C_HandleTypeDef h{};
    h.Instance = I2C1;
    h.Init.ClockSpeed = c.speed;
    h.Init.DutyCycle = c.duty;
    h.Init.OwnAddress1 = 0;
    h.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
    h.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
    h.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
    h.Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
    ASSERT_EQ(HAL_I2C_Init(&h), HAL_OK);

    auto &i2c = rig.model("I2C1");
    EXPECT_EQ(i2c.reg("CR2") & 0x3Fu, 36u); // APB1 at 36 MHz
    EXPECT_EQ(i2c.reg("CCR"), c.ccr);
    EXPECT_EQ(i2c.reg("TRISE"), c.trise);
    EXPECT_EQ(i2c.reg("OAR1"), 0x4000u);
    EXPECT_EQ(i2c.reg("CR1"), I2C_CR1_PE);
}

// Standard mode: 36 MHz / (2 * 100 kHz) = 180, and TRISE is 36 + 1. Fast mode divides by 3 * 400
// kHz, giving 30, or by 25 * 400 kHz, giving 3.6, cut to 3. Its 300 ns rise time is 10.8 clocks,
// cut to 10, plus 1.
INSTANTIATE_TEST_SUITE_P(Speeds, IdleI2c,
                         ::testing::Values(I2cCase{100'000, I2C_DUTYCYCLE_2, 180, 37},
                                           I2cCase{400'000, I2C_DUTYCYCLE_2, I2C_CCR_FS | 30, 11},
                                           I2cCase{400'000, I2C_DUTYCYCLE_16_9, I2C_CCR_FS | I2C_CCR_DUTY | 3, 11}));

TEST(IdleI2c, TheNodesSetUpRemapsToPb8AndPb9)
{
    IdleRig rig;
    ASSERT_NO_THROW(MX_I2C1_Init());
    EXPECT_EQ(rig.model("I2C1").reg("CCR"), 180u); // 100 kHz from 36 MHz
    EXPECT_TRUE(rig.chip.afio->remapped_i2c1());
    EXPECT_EQ(rig.chip.port('B').config(8), 0xFu); // alternate-function open drain, 50 MHz
    EXPECT_EQ(rig.chip.port('B').config(9), 0xFu);
}

TEST(IdleSpi, MasterWithSoftwareSlaveSelectAtAQuarterOfApb2)
{
    IdleRig rig;
    ASSERT_NO_THROW(MX_SPI1_Init());
    EXPECT_TRUE(rig.chip.afio->remapped_spi1());

    auto &spi = rig.model("SPI1");
    // With software slave select, SSI has to be high, or a master would see itself deselected and
    // raise a mode fault. BR = 1 divides the clock by 4.
    EXPECT_EQ(spi.reg("CR1"), SPI_CR1_MSTR | SPI_CR1_SSI | SPI_CR1_SSM | (1u << SPI_CR1_BR_Pos)); // not enabled
    EXPECT_EQ(spi.reg("CR2"), 0u);
    EXPECT_EQ(spi.reg("CRCPR"), 10u);
    EXPECT_EQ(spi.reg("SR"), 0x0002u); // transmit buffer empty, nothing else
}

TEST(IdlePeripherals, NullHandlesAreRefused)
{
    IdleRig rig;
    EXPECT_EQ(HAL_ADC_Init(nullptr), HAL_ERROR);
    EXPECT_EQ(HAL_ADC_ConfigChannel(nullptr, nullptr), HAL_ERROR);
    EXPECT_EQ(HAL_CAN_Init(nullptr), HAL_ERROR);
    EXPECT_EQ(HAL_I2C_Init(nullptr), HAL_ERROR);
    EXPECT_EQ(HAL_SPI_Init(nullptr), HAL_ERROR);
}

} // namespace
