/* 1-Wire link protocol: slots, bytes, ROM search, Match ROM, CRC-8. */
#include "onewire.h"

#include "onewire_port.h"

extern "C" {

/* Slot timing in microseconds. Every slot sets the level low first and then
 * switches the pin to output, so the line falls the moment the pin drives;
 * it is released by switching back to input with the pull-up. */
static const uint32_t kResetLowUs = 480u;
static const uint32_t kPresenceSampleUs = 70u;
static const uint32_t kResetRecoveryUs = 410u;
static const uint32_t kWrite1LowUs = 8u;
static const uint32_t kWrite1ReleaseUs = 50u;
static const uint32_t kWrite0LowUs = 57u;
static const uint32_t kWrite0ReleaseUs = 1u;
static const uint32_t kReadLowUs = 2u;
static const uint32_t kReadSampleUs = 6u;
static const uint32_t kReadRecoveryUs = 50u;

static void drive_low(OneWire_t *OW)
{
    OneWire_Pin_Level(OW, 0);
    OneWire_Pin_Mode(OW, Output);
}

static void release(OneWire_t *OW) { OneWire_Pin_Mode(OW, Input); }

static void search_state_fresh(OneWire_t *OW)
{
    OW->LastDiscrepancy = 0;
    OW->LastDeviceFlag = 0;
    OW->LastFamilyDiscrepancy = 0;
}

/* High 1 ms, low 1 ms, high 2 ms. The highs are the pull-up's, never the
 * pin's: each low of 480 us or more (the pin map's start-up low included)
 * is a reset, whose presence pulse must find the line released, not driven
 * high against the devices' pull-downs. */
void OneWire_Init(OneWire_t *OW)
{
    if (OW == nullptr) return;
    release(OW);
    OneWire_Delay_us(1000);
    drive_low(OW);
    OneWire_Delay_us(1000);
    release(OW);
    OneWire_Delay_us(2000);
    search_state_fresh(OW);
    OW->RomCnt = 0;
}

/* The low and the recovery may stretch (an interrupt that runs in them
 * only lengthens them), but the presence pulse lasts a fixed time after
 * the release: from the release to the sample interrupts are held off, as
 * in a slot, or an interrupt that runs there (a long Modbus request ends in
 * one) moves the sample past the pulse and the devices go unseen. */
uint8_t OneWire_Reset(OneWire_t *OW)
{
    if (OW == nullptr) return 1u;
    drive_low(OW);
    OneWire_Delay_us(kResetLowUs);
    __disable_irq();
    release(OW);
    OneWire_Delay_us(kPresenceSampleUs);
    const uint8_t rslt = OneWire_Pin_Read(OW); /* low: a device answered */
    __enable_irq();
    OneWire_Delay_us(kResetRecoveryUs);
    return rslt;
}

void OneWire_WriteBit(OneWire_t *OW, uint8_t bit)
{
    if (OW == nullptr) return;
    __disable_irq();
    drive_low(OW);
    if (bit != 0u) {
        OneWire_Delay_us(kWrite1LowUs);
        release(OW);
        OneWire_Delay_us(kWrite1ReleaseUs);
    } else {
        OneWire_Delay_us(kWrite0LowUs);
        release(OW);
        OneWire_Delay_us(kWrite0ReleaseUs);
    }
    __enable_irq();
}

uint8_t OneWire_ReadBit(OneWire_t *OW)
{
    if (OW == nullptr) return 0u;
    __disable_irq();
    drive_low(OW);
    OneWire_Delay_us(kReadLowUs);
    release(OW);
    OneWire_Delay_us(kReadSampleUs);
    const uint8_t bit = OneWire_Pin_Read(OW);
    OneWire_Delay_us(kReadRecoveryUs);
    __enable_irq();
    return bit;
}

void OneWire_WriteByte(OneWire_t *OW, uint8_t byte)
{
    if (OW == nullptr) return;
    for (uint8_t i = 0; i < 8u; ++i) {
        OneWire_WriteBit(OW, byte & 1u);
        byte = static_cast<uint8_t>(byte >> 1);
    }
}

uint8_t OneWire_ReadByte(OneWire_t *OW)
{
    if (OW == nullptr) return 0u;
    uint8_t byte = 0;
    for (uint8_t i = 0; i < 8u; ++i) {
        byte = static_cast<uint8_t>(byte >> 1);
        byte = static_cast<uint8_t>(byte | (OneWire_ReadBit(OW) << 7));
    }
    return byte;
}

/* One pass of the ROM search: walks the code tree, taking at each branch
 * point the path the previous pass's LastDiscrepancy prescribes, so that
 * repeated passes deliver every device once, in ascending bus order with 0
 * before 1. */
uint8_t OneWire_Search(OneWire_t *OW, uint8_t Cmd)
{
    if (OW == nullptr) return 0u;

    uint8_t id_bit_number = 1;
    uint8_t last_zero = 0;
    uint8_t rom_byte_number = 0;
    uint8_t rom_byte_mask = 1;
    uint8_t search_result = 0;

    if (OW->LastDeviceFlag == 0u) {
        if (OneWire_Reset(OW) != 0u) {
            search_state_fresh(OW);
            return 0u;
        }
        OneWire_WriteByte(OW, Cmd);

        while (rom_byte_number < 8u) {
            const uint8_t id_bit = OneWire_ReadBit(OW);
            const uint8_t cmp_id_bit = OneWire_ReadBit(OW);
            if (id_bit == 1u && cmp_id_bit == 1u) break; /* nobody answers */

            uint8_t search_direction;
            if (id_bit != cmp_id_bit) {
                search_direction = id_bit;
            } else {
                if (id_bit_number < OW->LastDiscrepancy)
                    search_direction = (OW->RomByte[rom_byte_number] & rom_byte_mask) != 0u ? 1u : 0u;
                else
                    search_direction = id_bit_number == OW->LastDiscrepancy ? 1u : 0u;
                if (search_direction == 0u) {
                    last_zero = id_bit_number;
                    if (last_zero <= 8u) OW->LastFamilyDiscrepancy = last_zero;
                }
            }

            if (search_direction != 0u)
                OW->RomByte[rom_byte_number] = static_cast<uint8_t>(OW->RomByte[rom_byte_number] | rom_byte_mask);
            else
                OW->RomByte[rom_byte_number] = static_cast<uint8_t>(OW->RomByte[rom_byte_number] & ~rom_byte_mask);
            OneWire_WriteBit(OW, search_direction);

            ++id_bit_number;
            rom_byte_mask = static_cast<uint8_t>(rom_byte_mask << 1);
            if (rom_byte_mask == 0u) {
                ++rom_byte_number;
                rom_byte_mask = 1;
            }
        }

        if (id_bit_number >= 65u) {
            OW->LastDiscrepancy = last_zero;
            if (OW->LastDiscrepancy == 0u) OW->LastDeviceFlag = 1;
            search_result = 1;
        }
    }

    /* A finished enumeration, a broken pass or a line held low (zero family
     * byte) leaves the state fresh for the next enumeration. */
    if (search_result == 0u || OW->RomByte[0] == 0u) {
        search_state_fresh(OW);
        search_result = 0;
    }
    return search_result;
}

void OneWire_GetDevRom(OneWire_t *OW, uint8_t *ROM)
{
    if (OW == nullptr || ROM == nullptr) return;
    for (uint8_t i = 0; i < 8u; ++i) ROM[i] = OW->RomByte[i];
}

void OneWire_MatchROM(OneWire_t *OW, uint8_t *ROM)
{
    if (OW == nullptr || ROM == nullptr) return;
    OneWire_WriteByte(OW, ONEWIRE_CMD_MATCHROM);
    for (uint8_t i = 0; i < 8u; ++i) OneWire_WriteByte(OW, ROM[i]);
}

/* Dallas/Maxim CRC-8: x^8 + x^5 + x^4 + 1, reflected (0x8C), initial 0, no
 * final inversion. */
uint8_t OneWire_CRC8(uint8_t *Addr, uint8_t Len)
{
    uint8_t crc = 0;
    if (Addr == nullptr) return crc;
    for (uint8_t n = 0; n < Len; ++n) {
        uint8_t inbyte = Addr[n];
        for (uint8_t i = 0; i < 8u; ++i) {
            const uint8_t mix = static_cast<uint8_t>((crc ^ inbyte) & 1u);
            crc = static_cast<uint8_t>(crc >> 1);
            if (mix != 0u) crc ^= 0x8Cu;
            inbyte = static_cast<uint8_t>(inbyte >> 1);
        }
    }
    return crc;
}

} /* extern "C" */
