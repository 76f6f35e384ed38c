"""The Dallas/Maxim CRC-8 (x^8 + x^5 + x^4 + 1, bits in LSB first) that guards a 1-Wire
ROM code and a DS18B20 scratchpad, for the Python test scripts."""


def crc8(data):
    crc = 0
    for byte in data:
        for _ in range(8):
            mix = (crc ^ byte) & 1
            crc >>= 1
            if mix:
                crc ^= 0x8C
            byte >>= 1
    return crc
