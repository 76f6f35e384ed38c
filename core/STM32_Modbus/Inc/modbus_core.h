/* Modbus stack: the decoded message record, the function and exception
 * codes, and the data-image types shared by the whole stack. Every
 * enumeration of the stack is stored in one byte. */
#ifndef MODBUS_CORE_H
#define MODBUS_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The packed attribute gives an enumeration the smallest integer type that holds its values, so
   one whose values stay within 0..255 takes one byte. A value above 255 would widen the type and
   shift the fields after it in every record that uses it. */
#define MB_ENUM8 __attribute__((packed))

/* ---- codes -------------------------------------------------------------- */
typedef enum MB_ENUM8 {
    FC_R_COILS = 1,
    FC_R_DISC_IN = 2,
    FC_R_HOLD_REGS = 3,
    FC_R_IN_REGS = 4,
    FC_W_COIL = 5,
    FC_W_HOLD_REG = 6,
    FC_R_DIAGNOSTICS = 8,
    FC_W_COILS = 15,
    FC_W_HOLD_REGS = 16,
    FC_R_DEVICE_ID = 43,
    /* A refused function is its code with bit 7 set, that is plus 128: 3 becomes 131, 16 becomes
       144. */
    FC_ERR_R_COILS = 129,
    FC_ERR_R_DISC_IN = 130,
    FC_ERR_R_HOLD_REGS = 131,
    FC_ERR_R_IN_REGS = 132,
    FC_ERR_W_COIL = 133,
    FC_ERR_W_HOLD_REG = 134,
    FC_ERR_R_DIAGNOSTIC = 136,
    FC_ERR_W_COILS = 143,
    FC_ERR_W_HOLD_REGS = 144,
    FC_ERR_R_DEVICE_INFO = 171,
    FC_BYTE_MAX_ = 255 /* the record holds any function byte */
} MB_FunctonTypeDef;

typedef enum MB_ENUM8 {
    ET_NO_ERRORS = 0,
    ET_ILLEGAL_FUNCTION = 1,
    ET_ILLEGAL_DATA_ADDRESS = 2,
    ET_ILLEGAL_DATA_VALUE = 3,
    ET_SLAVE_DEVICE_FAILURE = 4
} MB_ExceptionTypeDef;

/* In C++ an enumeration ending at 14 has a defined range of only 0..15. The 255 entry extends it
   to every byte value, so a received byte can be stored unchanged and checked later. */
typedef enum MB_ENUM8 { MEI_DEVICE_IDENTIFICATIONS = 14, MEI_BYTE_MAX_ = 255 } MB_MEITypeDef;

typedef enum MB_ENUM8 {
    RID_BASIC_IDENTIFICATIONS = 1,
    RID_REGULAR_IDENTIFICATIONS = 2,
    RID_EXTENDED_IDENTIFICATIONS = 3,
    RID_SPEDIFIC_IDENTIFICATIONS = 4,
    RID_BYTE_MAX_ = 255
} MB_ReadDevId;

/* ---- message record ----------------------------------------------------- */
typedef struct {
    MB_MEITypeDef MEI_Type;
    MB_ReadDevId ReadDevId;
    uint8_t Conformity;
    uint8_t MoreFollows;
    /* Packing a reply starts from this object id (see MB_WriteObjectsToMessage). */
    uint8_t NextObjId;
    uint8_t NumbOfObj;
} MB_DevIdMsgTypeDef;

/* Both limits describe the same area, 125 words of 2 bytes, and must change together. 250 still
   fits the 8-bit ByteCnt; a limit above 255 bytes would not. */
#define MB_DATA_WORDS 125u
#define MB_DATA_BYTES 250u

typedef struct {
    uint8_t MbAddr;
    MB_FunctonTypeDef FuncCode;
    MB_DevIdMsgTypeDef DevId;
    uint16_t Addr;
    /* Number of coils or registers, except in a single-coil write, where it carries the value:
       0xFF00 for on, 0x0000 for off. */
    uint16_t Qnt;
    /* Data bytes in use: 2 * Qnt for registers, Qnt / 8 rounded up for coils, so 10 coils take 2
       bytes. */
    uint8_t ByteCnt;
    /* Registers are held as plain values. Coil data is packed two bytes to a word with the first
       byte high, so the coil handlers swap the bytes of each word. */
    uint16_t MbData[MB_DATA_WORDS];
    /* Set by a handler before it returns 0; the exception reply is built from it. */
    MB_ExceptionTypeDef Except_Code;
    uint16_t MbCRC;
} RS_MsgTypeDef;

/* ---- data image --------------------------------------------------------- */
#define MB_SENSOR_SLOTS 32u

/* 64-bit ROM codes of up to 32 thermometers, as the driver's device table. */
typedef struct {
    uint8_t DevAddr[MB_SENSOR_SLOTS][8];
} DS18B20_Drv_t;

typedef struct {
    uint16_t hours;
    uint16_t minutes;
    uint16_t seconds;
    uint16_t date;
    uint16_t month;
    uint16_t year;
    uint16_t weekday;
    uint16_t apply;
    uint16_t status;
} MB_RtcCalendarRegsTypeDef;

typedef union {
    /* View of the same 16 coils that the handlers mask and shift. The target's compiler allocates
       bit-fields from bit 0, so state_val_01 is bit 0 and each name is one above its bit number. */
    uint16_t all;
    struct {
        uint16_t state_val_01 : 1, state_val_02 : 1, state_val_03 : 1, state_val_04 : 1;
        uint16_t state_val_05 : 1, state_val_06 : 1, state_val_07 : 1, state_val_08 : 1;
        uint16_t state_val_09 : 1, state_val_10 : 1, state_val_11 : 1, state_val_12 : 1;
        uint16_t state_val_13 : 1, state_val_14 : 1, state_val_15 : 1, state_val_16 : 1;
    } state_val_bit;
} word;

typedef union {
    uint16_t all;
    struct {
        uint16_t Temp1_isConnected : 1, Temp2_isConnected : 1, Temp3_isConnected : 1, Temp4_isConnected : 1;
        uint16_t Temp5_isConnected : 1, Temp6_isConnected : 1, Temp7_isConnected : 1, Temp8_isConnected : 1;
        uint16_t Temp9_isConnected : 1, Temp10_isConnected : 1, Temp11_isConnected : 1, Temp12_isConnected : 1;
        uint16_t Temp13_isConnected : 1, Temp14_isConnected : 1, Temp15_isConnected : 1, Temp16_isConnected : 1;
    } state_val_bit;
} STATUS_TSENS;

typedef union {
    uint16_t all;
    struct {
        uint16_t Temp1_relay_isOn : 1, Temp2_relay_isOn : 1, Temp3_relay_isOn : 1, Temp4_relay_isOn : 1;
        uint16_t Temp5_relay_isOn : 1, Temp6_relay_isOn : 1, Temp7_relay_isOn : 1, Temp8_relay_isOn : 1;
        uint16_t Temp9_relay_isOn : 1, Temp10_relay_isOn : 1, Temp11_relay_isOn : 1, Temp12_relay_isOn : 1;
        uint16_t Temp13_relay_isOn : 1, Temp14_relay_isOn : 1, Temp15_relay_isOn : 1, Temp16_relay_isOn : 1;
    } state_val_bit;
} RELAY_Struct;

typedef struct {
    uint16_t sens_Temp[32];
    /* Pads 32 + 968 words so that ID starts at word 1000. The reserved arrays fix the register
       addresses: resizing a field means adjusting the padding after it. */
    uint16_t reserve[968];
    DS18B20_Drv_t ID;
    /* ID fills 256 bytes, or 128 words, up to word 1127; 72 more put num_Tsens at word 1200. */
    uint16_t reserve1[72];
    uint16_t num_Tsens;
#ifndef VALVENODE_LITE
    MB_RtcCalendarRegsTypeDef rtc;
#endif
} MB_DataInRegsTypeDef;

typedef struct {
    word coils[3];
    /* Keeps status_tSens at word 8, so its first bit is coil 8 * 16 = 128. */
    uint16_t reserve_coils[5];
    STATUS_TSENS status_tSens[2];
    uint16_t reserve_status_tSens[6];
    RELAY_Struct relay_struct_on;
    uint16_t reserve_relay_struct_on[1];
    RELAY_Struct relay_struct_off;
    uint16_t reserve_relay_struct_off[1];
    uint16_t reserve3[4];
    /* Word 24 of the coils, so the three flags are coils 384, 385 and 386. */
    uint16_t init_param : 1;
    uint16_t init_Tsens : 1;
    uint16_t Save_Param_to_Flash : 1;
    uint16_t reserved2 : 13;
} MB_DataCoilsTypeDef;

typedef struct {
    uint16_t set_Temp[32];
    /* Places set_hyst at word 100; reserve1 then ends the block at word 199, and rtc, where
       present, starts at 200. */
    uint16_t reserve[68];
    uint16_t set_hyst[32];
    uint16_t reserve1[68];
#ifndef VALVENODE_LITE
    MB_RtcCalendarRegsTypeDef rtc;
#endif
} MB_DataHoldRegsTypeDef;

typedef struct {
    MB_DataInRegsTypeDef InRegs;
    MB_DataCoilsTypeDef Coils;
    MB_DataHoldRegsTypeDef HoldRegs;
} MB_DataStructureTypeDef;

/* Sizes of the image in 16-bit words. */
#define MB_INREGS_WORDS   (sizeof(MB_DataInRegsTypeDef) / 2u)
#define MB_COILS_WORDS    (sizeof(MB_DataCoilsTypeDef) / 2u)
#define MB_HOLDREGS_WORDS (sizeof(MB_DataHoldRegsTypeDef) / 2u)
/* The full image has 1210 + 25 + 209 = 1444 words, the lite one 1201 + 25 + 200 = 1426, as each
   rtc block takes 9. */
#define MB_IMAGE_WORDS    (sizeof(MB_DataStructureTypeDef) / 2u)

extern MB_DataStructureTypeDef MB_DATA;

/* 16-bit fields of a frame travel high byte first. */
static inline uint16_t MB_Get16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
/* Works byte by byte, so p needs no alignment: 0x1234 is stored as 0x12, 0x34. */
static inline void MB_Put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)(v & 0xFFu);
}

#ifdef __cplusplus
}
#endif

#endif
