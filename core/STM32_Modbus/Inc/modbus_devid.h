/* Device identification (function 43, MEI type 14): a table of 128
 * identification objects indexed by object id, and the handler that packs
 * the requested objects into a reply. */
#ifndef MODBUS_DEVID_H
#define MODBUS_DEVID_H

#include <stdint.h>
#include "modbus_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MB_DEVID_OBJECTS      128u  /* object ids 0..127 */
#define MB_DEVID_CONFORMITY   0x82u
#define MB_DEVID_MORE_FOLLOWS 0xFFu
#define MB_DEVID_NO_MORE      0x00u
#define MB_DEVID_MAX_BYTES    249u  /* object bytes in one reply */

typedef struct {
    unsigned int length; /* bytes of the value */
    const char *name;    /* the value's bytes */
} MB_DeviceObjectTypeDef;

typedef struct {
    MB_DeviceObjectTypeDef VendorName;          /* 0 */
    MB_DeviceObjectTypeDef ProductCode;         /* 1 */
    MB_DeviceObjectTypeDef Revision;            /* 2 */
    MB_DeviceObjectTypeDef VendorUrl;           /* 3 */
    MB_DeviceObjectTypeDef ProductName;         /* 4 */
    MB_DeviceObjectTypeDef ModelName;           /* 5 */
    MB_DeviceObjectTypeDef UserApplicationName; /* 6 */
    MB_DeviceObjectTypeDef Reserved[121];       /* 7..127 */
    MB_DeviceObjectTypeDef User[];              /* no further entries */
} MB_DeviceIdentificationsTypeDef;

extern MB_DeviceIdentificationsTypeDef MB_DEVID;

void MB_DeviceInentificationInit(void);

/* 1 when the record holds a normal reply, 0 when Except_Code holds the
 * exception. */
uint8_t MB_Process_Read_Device_Identifications(RS_MsgTypeDef *modbus_msg);

/* Packs objects from DevId.NextObjId up to at most maxidofobj (id, length
 * byte, value) into the data area, within MB_DEVID_MAX_BYTES bytes. */
void MB_WriteObjectsToMessage(RS_MsgTypeDef *modbus_msg, unsigned int maxidofobj);

/* Appends one object's length byte and value at mbdata[*ind]; advances *ind. */
void MB_WriteSingleObjectToMessage(char *mbdata, unsigned int *ind, MB_DeviceObjectTypeDef *obj);

#ifdef __cplusplus
}
#endif

#endif
