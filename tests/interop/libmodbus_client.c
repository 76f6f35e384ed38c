/* A small Modbus RTU master on libmodbus, run against the simulated node:
 *   vn_libmodbus_client TTY full|lite
 * Covers registers and coils (01, 03, 04, 05, 06, 15, 16), exception replies,
 * and foreign and broadcast requests left unanswered. Diagnostics and device
 * identification, which libmodbus cannot frame, are left to the pymodbus test. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <string.h>

/* Counts failed checks instead of stopping at the first, so one run reports every mismatch; main
   turns any nonzero count into exit status 1. */
static int failures;

/* The message must be a string literal, as it is pasted onto the prefix. The errno text explains a
   failed call, but when only a value comparison fails it may be left over from earlier. */
#define CHECK(cond, ...)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            printf("libmodbus: FAIL " __VA_ARGS__);                                                                    \
            printf(" (%s)\n", modbus_strerror(errno));                                                                 \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s TTY full|lite\n", argv[0]);
        return 2;
    }
    /* Any word other than "lite" selects the full image's addresses. */
    const int lite = strcmp(argv[2], "lite") == 0;
    modbus_t *ctx = modbus_new_rtu(argv[1], 115200, 'N', 8, 1);
    if (!ctx || modbus_connect(ctx) != 0) {
        fprintf(stderr, "libmodbus: cannot open %s: %s\n", argv[1], modbus_strerror(errno));
        return 1;
    }
    modbus_set_response_timeout(ctx, 1, 0);
    modbus_set_slave(ctx, 3);

    uint16_t regs[16] = {0};
    uint8_t bits[16] = {0};

    CHECK(modbus_write_register(ctx, 3, 0xBEEF) == 1, "write register 3");
    const uint16_t values[3] = {1, 2, 3};
    CHECK(modbus_write_registers(ctx, 120, 3, values) == 3, "write registers 120..122");
    CHECK(modbus_read_registers(ctx, 120, 3, regs) == 3 && regs[0] == 1 && regs[2] == 3, "read registers 120..122");
    CHECK(modbus_read_registers(ctx, 3, 1, regs) == 1 && regs[0] == 0xBEEF, "read register 3");

    CHECK(modbus_write_bit(ctx, 21, 1) == 1, "write coil 21");
    const uint8_t pattern[10] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
    CHECK(modbus_write_bits(ctx, 60, 10, pattern) == 10, "write coils 60..69");
    /* libmodbus unpacks coils to one byte each, so the ten bytes compare directly with the
       pattern. */
    CHECK(modbus_read_bits(ctx, 60, 10, bits) == 10 && memcmp(bits, pattern, 10) == 0, "read coils 60..69");

    /* Input registers run on into the coils: 1210 (full) or 1201 (lite) is coil word 0. */
    const int coil_word0 = lite ? 1201 : 1210;
    /* Relies on coil 21 set above: 21 = 16 + 5, so it is bit 5 of coil word 1, read at 1211 (full)
       or 1202 (lite). Coils 60..69 fall in words 3 and 4 and leave this word alone. */
    CHECK(modbus_read_input_registers(ctx, coil_word0 + 1, 1, regs) == 1 && (regs[0] & (1u << 5)), "coil word 1 as an input register");
    CHECK(modbus_read_input_registers(ctx, 1200, 1, regs) == 1 && regs[0] == 0, "sensor count");

    /* Exceptions */
    errno = 0;
    /* errno is cleared before the call so that the code compared here can only come from this
       request. */
    CHECK(modbus_read_input_bits(ctx, 0, 1, bits) == -1 && errno == EMBXILFUN, "function 02 gives illegal function");
    errno = 0;
    CHECK(modbus_read_registers(ctx, lite ? 200 : 209, 1, regs) == -1 && errno == EMBXILADD, "holding past the image");
    errno = 0;
    /* The protocol allows 125 registers per read, and libmodbus refuses more before sending, so
       the 16-entry regs is not overrun. */
    CHECK(modbus_read_registers(ctx, 0, 126, regs) == -1, "126 registers refused");
    errno = 0;
    CHECK(modbus_write_bit(ctx, 1000, 1) == -1 && errno == EMBXILADD, "coil 1000 gives illegal address");

    /* Another slave's request and a broadcast: neither answered nor carried out. */
    modbus_set_slave(ctx, 5);
    /* Silence is the expected result here, so the wait drops from 1 s to 300 ms. */
    modbus_set_response_timeout(ctx, 0, 300000);
    errno = 0;
    /* ETIMEDOUT tells silence from an exception reply, which would also return -1. */
    CHECK(modbus_write_register(ctx, 4, 77) == -1 && errno == ETIMEDOUT, "request for slave 5 unanswered");
    modbus_set_slave(ctx, MODBUS_BROADCAST_ADDRESS);
    /* The result is not checked; the read of register 4 below decides. */
    modbus_write_register(ctx, 4, 99);
    modbus_set_slave(ctx, 3);
    modbus_set_response_timeout(ctx, 1, 0);
    /* No earlier check writes register 4, so it must still hold 0; 77 or 99 would show which write
       got through. */
    CHECK(modbus_read_registers(ctx, 4, 1, regs) == 1 && regs[0] == 0, "foreign and broadcast writes not carried out");

    modbus_close(ctx);
    modbus_free(ctx);
    if (failures) return 1;
    printf("libmodbus (%s): ok\n", argv[2]);
    return 0;
}
