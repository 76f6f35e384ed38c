// Set-up of the unused peripherals (ADC1, CAN1, I2C1, SPI1) through the
// peripheral layer, checked against what their models recorded.
#include <string>

#include "test_clock_fixture.h"

namespace {
// Each set-up hook call: the peripheral and how many register writes it had seen before.
std::vector<std::pair<std::string, uint32_t>> g_msp;

void record_msp(const char *name)
{
    auto *model = vn::sim::Board::current()->get<vn::sim::RegisterFileModel>(name);
    g_msp.emplace_back(name, model ? model->write_count() : ~0u);
}
} // namespace

extern "C" void HAL_ADC_MspInit(ADC_HandleTypeDef *) { record_msp("ADC1"); }
extern "C" void HAL_CAN_MspInit(CAN_HandleTypeDef *) { record_msp("CAN1"); }
extern "C" void HAL_I2C_MspInit(I2C_HandleTypeDef *) { record_msp("I2C1"); }
extern "C" void HAL_SPI_MspInit(SPI_HandleTypeDef *) { record_msp("SPI1"); }

namespace {

using namespace clockmem_test;
using Msp = std::vector<std::pair<std::string, uint32_t>>;

struct IdleRig : ClockRig {
    IdleRig()
    {
        g_msp.clear();
        const BootResult r = configure_node_clocks();
        EXPECT_EQ(r.periph, HAL_OK);
    }
    vn::sim::RegisterFileModel &model(const char *name) { return *board.get<vn::sim::RegisterFileModel>(name); }
};

TEST(IdleAdc, SetUpForTheReferenceVoltageChannel)
{
    IdleRig rig;
    ADC_HandleTypeDef h{};
    h.Instance = ADC1;
    h.Init.DataAlign = ADC_DATAALIGN_RIGHT;
    h.Init.ScanConvMode = ADC_SCAN_DISABLE;
    h.Init.ContinuousConvMode = ENABLE;
    h.Init.NbrOfConversion = 1;
    h.Init.DiscontinuousConvMode = DISABLE;
    h.Init.ExternalTrigConv = ADC_SOFTWARE_START;
    ASSERT_EQ(HAL_ADC_Init(&h), HAL_OK);
    EXPECT_EQ(g_msp, (Msp{{"ADC1", 0u}})); // the hook runs before any register is written

    ADC_ChannelConfTypeDef ch{ADC_CHANNEL_VREFINT, ADC_REGULAR_RANK_1, ADC_SAMPLETIME_1CYCLE_5};
    ASSERT_EQ(HAL_ADC_ConfigChannel(&h, &ch), HAL_OK);

    auto &adc = rig.model("ADC1");
    EXPECT_EQ(adc.reg("CR1"), 0u);
    EXPECT_EQ(adc.reg("CR2"), ADC_CR2_CONT | ADC_CR2_EXTSEL | ADC_CR2_TSVREFE); // not switched on
    EXPECT_EQ(adc.reg("SQR1"), 0u);                                            // one conversion
    EXPECT_EQ(adc.reg("SQR3"), 17u);
    EXPECT_EQ(adc.reg("SMPR1"), 0u);

    ASSERT_EQ(HAL_ADC_Init(&h), HAL_OK); // once set up, the hook is not called again
    EXPECT_EQ(g_msp.size(), 1u);
    ch.Channel = 18;
    EXPECT_EQ(HAL_ADC_ConfigChannel(&h, &ch), HAL_ERROR);
}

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
    EXPECT_EQ(adc.reg(c.seq_reg) & ~(std::string(c.seq_reg) == "SQR1" ? length : 0u), c.seq_value);
    EXPECT_EQ(adc.reg(c.smp_reg), c.smp_value);
    EXPECT_EQ(adc.reg("CR1"), ADC_CR1_SCAN);
}

INSTANTIATE_TEST_SUITE_P(Channels, IdleAdcChannel,
                         ::testing::Values(ChannelCase{5, 1, 7, "SQR3", 5u, "SMPR2", 7u << 15},
                                           ChannelCase{3, 6, 1, "SQR3", 3u << 25, "SMPR2", 1u << 9},
                                           ChannelCase{9, 7, 2, "SQR2", 9u, "SMPR2", 2u << 27},
                                           ChannelCase{12, 12, 4, "SQR2", 12u << 25, "SMPR1", 4u << 6},
                                           ChannelCase{16, 16, 6, "SQR1", 16u << 15, "SMPR1", 6u << 18}));

TEST(IdleCan, BitTimingAndOptionsWrittenInInitialisationMode)
{
    IdleRig rig;
    CAN_HandleTypeDef h{};
    h.Instance = CAN1;
    h.Init.Prescaler = 16;
    h.Init.Mode = CAN_MODE_NORMAL;
    h.Init.SyncJumpWidth = CAN_SJW_1TQ;
    h.Init.TimeSeg1 = CAN_BS1_1TQ;
    h.Init.TimeSeg2 = CAN_BS2_1TQ;
    h.Init.TimeTriggeredMode = DISABLE;
    h.Init.AutoBusOff = DISABLE;
    h.Init.AutoWakeUp = DISABLE;
    h.Init.AutoRetransmission = DISABLE;
    h.Init.ReceiveFifoLocked = DISABLE;
    h.Init.TransmitFifoPriority = DISABLE;
    ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
    EXPECT_EQ(g_msp, (Msp{{"CAN1", 0u}}));

    auto &can = rig.model("CAN1");
    EXPECT_EQ(can.reg("BTR"), 15u); // prescaler 16, one quantum per segment: 750 kbit/s at 36 MHz
    EXPECT_EQ(can.reg("MCR") & 0xFFu, CAN_MCR_INRQ | CAN_MCR_NART);
    EXPECT_EQ(can.reg("MSR") & (CAN_MSR_INAK | CAN_MSR_SLAK), CAN_MSR_INAK);
    EXPECT_EQ(static_cast<uint32_t>(h.State), 1u);

    // Out of initialisation mode the bit timing is locked.
    CAN1->MCR = 0;
    EXPECT_EQ(can.reg("MSR") & CAN_MSR_INAK, 0u);
    CAN1->BTR = 0x01230000u;
    EXPECT_EQ(can.reg("BTR"), 15u);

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
    EXPECT_EQ(g_msp, (Msp{{"I2C1", 0u}}));

    auto &i2c = rig.model("I2C1");
    EXPECT_EQ(i2c.reg("CR2") & 0x3Fu, 36u); // APB1 at 36 MHz
    EXPECT_EQ(i2c.reg("CCR"), c.ccr);
    EXPECT_EQ(i2c.reg("TRISE"), c.trise);
    EXPECT_EQ(i2c.reg("OAR1"), 0x4000u);
    EXPECT_EQ(i2c.reg("CR1"), I2C_CR1_PE);
}

INSTANTIATE_TEST_SUITE_P(Speeds, IdleI2c,
                         ::testing::Values(I2cCase{100'000, I2C_DUTYCYCLE_2, 180, 37},
                                           I2cCase{400'000, I2C_DUTYCYCLE_2, I2C_CCR_FS | 30, 11},
                                           I2cCase{400'000, I2C_DUTYCYCLE_16_9, I2C_CCR_FS | I2C_CCR_DUTY | 3, 11}));

TEST(IdleSpi, MasterWithSoftwareSlaveSelectAtAQuarterOfApb2)
{
    IdleRig rig;
    SPI_HandleTypeDef h{};
    h.Instance = SPI1;
    h.Init.Mode = SPI_MODE_MASTER;
    h.Init.Direction = SPI_DIRECTION_2LINES;
    h.Init.DataSize = SPI_DATASIZE_8BIT;
    h.Init.CLKPolarity = SPI_POLARITY_LOW;
    h.Init.CLKPhase = SPI_PHASE_1EDGE;
    h.Init.NSS = SPI_NSS_SOFT;
    h.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_4;
    h.Init.FirstBit = SPI_FIRSTBIT_MSB;
    h.Init.TIMode = SPI_TIMODE_DISABLE;
    h.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
    h.Init.CRCPolynomial = 10;
    ASSERT_EQ(HAL_SPI_Init(&h), HAL_OK);
    EXPECT_EQ(g_msp, (Msp{{"SPI1", 0u}}));

    auto &spi = rig.model("SPI1");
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
    EXPECT_TRUE(g_msp.empty());
}

} // namespace
