/* The data image and its address resolution. */
#include "modbus_data.h"

#include "vn_chip.h"

extern "C" {

// Holds the image as one run of 16-bit words, input registers first, then coils, then holding
// registers, and turns request ranges into pointers into it. The two Define functions check
// quantity and range before they write any result. The lock functions protect changes to coil
// words that interrupts may also write.
MB_DataStructureTypeDef MB_DATA;

#ifndef VALVENODE_LITE
static_assert(MB_INREGS_WORDS == 1210u, "input-register table is 1210 words");
static_assert(MB_HOLDREGS_WORDS == 209u, "holding-register table is 209 words");
static_assert(MB_IMAGE_WORDS == 1444u, "the image is 1444 words");
#else
static_assert(MB_INREGS_WORDS == 1201u, "input-register table is 1201 words");
static_assert(MB_HOLDREGS_WORDS == 200u, "holding-register table is 200 words");
static_assert(MB_IMAGE_WORDS == 1426u, "the image is 1426 words");
#endif
static_assert(MB_COILS_WORDS == 25u, "coil table is 25 words");
// The last coil, 999, lies in word 62 of the window, hence the strict comparison.
static_assert(MB_COIL_WINDOW / 16u + MB_INREGS_WORDS < MB_IMAGE_WORDS, "the coil window lies inside the image");

static uint16_t *image_words(void) { return reinterpret_cast<uint16_t *>(&MB_DATA); }

MB_ExceptionTypeDef MB_Check_Address_For_Arr(uint16_t Addr, uint16_t Qnt, uint16_t R_ARR_ADDR, uint16_t R_ARR_NUMB)
{
    // Signed 32-bit arithmetic keeps Addr + Qnt from wrapping at 65536. With 209 words from 0,
    // address 200 with quantity 9 passes and quantity 10 is refused.
    const int32_t addr = Addr;
    const int32_t first = R_ARR_ADDR;
    if (addr < first) return ET_ILLEGAL_DATA_ADDRESS;
    if (addr - first + static_cast<int32_t>(Qnt) > static_cast<int32_t>(R_ARR_NUMB)) return ET_ILLEGAL_DATA_ADDRESS;
    return ET_NO_ERRORS;
}

MB_ExceptionTypeDef MB_DefineRegistersAddress(uint16_t **pRegs, uint16_t Addr, uint16_t Qnt, uint8_t RegisterType)
{
    if (Qnt > MB_MAX_REGS_PER_REQUEST) return ET_ILLEGAL_DATA_VALUE;

    uint16_t *block;
    uint16_t words_to_end;
    if (RegisterType == MB_REG_TYPE_HOLDING) {
        block = image_words() + MB_INREGS_WORDS + MB_COILS_WORDS;
        words_to_end = static_cast<uint16_t>(MB_HOLDREGS_WORDS);
    } else if (RegisterType == MB_REG_TYPE_INPUT) {
        block = image_words();
        // Input reads may run through the whole image; holding ranges end with the holding table,
        // the last one.
        words_to_end = static_cast<uint16_t>(MB_IMAGE_WORDS);
    } else {
        return ET_ILLEGAL_FUNCTION;
    }

    if (MB_Check_Address_For_Arr(Addr, Qnt, 0, words_to_end) != ET_NO_ERRORS) return ET_ILLEGAL_DATA_ADDRESS;
    // A null pRegs makes this a pure check; on an error the caller's pointer is left unchanged.
    if (pRegs) *pRegs = block + Addr;
    return ET_NO_ERRORS;
}

MB_ExceptionTypeDef MB_DefineCoilsAddress(uint16_t **pCoils, uint16_t Addr, uint16_t Qnt, uint16_t *start_shift,
                                          uint8_t WriteFlag)
{
    (void)WriteFlag; /* reads and writes resolve alike */
    if (Qnt > MB_MAX_COILS_PER_REQUEST) return ET_ILLEGAL_DATA_VALUE;
    if (MB_Check_Address_For_Arr(Addr, Qnt, 0, MB_COIL_WINDOW) != ET_NO_ERRORS) return ET_ILLEGAL_DATA_ADDRESS;
    // Coil 37 resolves to word 2, shift 5.
    if (pCoils) *pCoils = image_words() + MB_INREGS_WORDS + Addr / 16u;
    if (start_shift) *start_shift = static_cast<uint16_t>(Addr % 16u);
    return ET_NO_ERRORS;
}

uint32_t MB_Coils_Lock(void)
{
    // Saved before masking, so that a nested unlock leaves interrupts masked for the outer holder.
    uint32_t saved = __get_PRIMASK();
    __disable_irq();
    return saved;
}

void MB_Coils_Unlock(uint32_t saved)
{
    if (!saved) __enable_irq();
}

void MB_Coil_Word_Update(uint16_t *word, uint16_t clear_bits, uint16_t set_bits)
{
    if (!word) return;
    // The read must also be inside the lock. Clearing comes before setting, so a bit in both masks
    // ends up set.
    uint32_t saved = MB_Coils_Lock();
    *word = static_cast<uint16_t>((*word & ~clear_bits) | set_bits);
    MB_Coils_Unlock(saved);
}

} /* extern "C" */
