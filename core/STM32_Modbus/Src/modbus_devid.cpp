/* Device identification objects and the function 43 / MEI 14 handler. */
#include "modbus_devid.h"

extern "C" {

// Serves device identification from one global table of objects, each a name pointer and a length.
// MB_DeviceInentificationInit must fill the table before the first request. The function 43
// handler turns the read code into a highest object id, and MB_WriteObjectsToMessage packs objects
// from NextObjId upward into MbData as id, length and value. ByteCnt, NextObjId and MoreFollows
// then describe the packed part, while Except_Code decides whether the handler reports success.
MB_DeviceIdentificationsTypeDef MB_DEVID;

// object_by_id indexes the struct as a plain array, so its members must fill it with no padding,
// and their order fixes the object ids.
static_assert(sizeof(MB_DeviceIdentificationsTypeDef) == MB_DEVID_OBJECTS * sizeof(MB_DeviceObjectTypeDef),
              "the identification table has exactly 128 objects");

static const char VENDOR_NAME[] = "VLT-30";
static const char EMPTY_STRING[] = "";

/* Object id n of the table; ids outside it are never looked up. */
static MB_DeviceObjectTypeDef *object_by_id(unsigned int id)
{
    return &reinterpret_cast<MB_DeviceObjectTypeDef *>(&MB_DEVID)[id];
}

static void set_object(MB_DeviceObjectTypeDef *obj, const char *value, unsigned int length)
{
    // Only the pointer is kept, so the text must live as long as the table does.
    obj->name = value;
    obj->length = length;
}

void MB_DeviceInentificationInit(void)
{
    set_object(&MB_DEVID.VendorName, VENDOR_NAME, sizeof(VENDOR_NAME)); /* with its terminating zero */
    set_object(&MB_DEVID.ProductCode, EMPTY_STRING, sizeof(EMPTY_STRING));
    set_object(&MB_DEVID.Revision, EMPTY_STRING, sizeof(EMPTY_STRING));
    set_object(&MB_DEVID.VendorUrl, EMPTY_STRING, sizeof(EMPTY_STRING));
    set_object(&MB_DEVID.ProductName, EMPTY_STRING, sizeof(EMPTY_STRING));
    set_object(&MB_DEVID.ModelName, EMPTY_STRING, sizeof(EMPTY_STRING));
    // A null name with length 0 still takes two bytes in a reply, its id and a zero length.
    set_object(&MB_DEVID.UserApplicationName, nullptr, 0u);
    for (unsigned i = 0; i < sizeof(MB_DEVID.Reserved) / sizeof(MB_DEVID.Reserved[0]); ++i)
        set_object(&MB_DEVID.Reserved[i], nullptr, 0u);
}

// Writes the length and then the value, moving the caller's index past both. There is no bounds
// check here: MB_WriteObjectsToMessage measures the objects beforehand. A null name with a nonzero
// length is sent as zeros, so the announced length stays true.
void MB_WriteSingleObjectToMessage(char *mbdata, unsigned int *ind, MB_DeviceObjectTypeDef *obj)
{
    if (!mbdata || !ind || !obj) return;
    mbdata[(*ind)++] = static_cast<char>(obj->length & 0xFFu);
    for (unsigned int i = 0; i < obj->length; ++i) mbdata[(*ind)++] = obj->name ? obj->name[i] : '\0';
}

void MB_WriteObjectsToMessage(RS_MsgTypeDef *modbus_msg, unsigned int maxidofobj)
{
    if (!modbus_msg) return;
    modbus_msg->Except_Code = ET_NO_ERRORS;

    const unsigned int first = modbus_msg->DevId.NextObjId;
    if (first >= MB_DEVID_OBJECTS) {
        /* outside the table: nothing to read */
        modbus_msg->Except_Code = ET_ILLEGAL_DATA_ADDRESS;
        return;
    }

    /* Take objects in ascending id order while their bytes (id, length,
     * value) stay within the reply, never past maxidofobj nor the table. */
    unsigned int size = 0u;
    // id ends one past the last object that fits. From 0 to 2 with room for all, it steps 1, 2, 3
    // and breaks; if object 2 overflows the limit, id stays 2 and objects 0 and 1 are sent.
    unsigned int id = first;
    while (size <= MB_DEVID_MAX_BYTES && id < MB_DEVID_OBJECTS) {
        size += 2u + object_by_id(id)->length;
        if (size <= MB_DEVID_MAX_BYTES) ++id;
        if (id > maxidofobj) break;
    }
    if (id == first) {
        /* not even the first object fits one reply */
        modbus_msg->Except_Code = ET_ILLEGAL_DATA_VALUE;
        return;
    }
    const unsigned int last = id - 1u;

    char *out = reinterpret_cast<char *>(modbus_msg->MbData);
    unsigned int ind = 0u;
    for (unsigned int n = first; n <= last; ++n) {
        out[ind++] = static_cast<char>(n);
        MB_WriteSingleObjectToMessage(out, &ind, object_by_id(n));
    }

    modbus_msg->ByteCnt = static_cast<uint8_t>(ind);
    modbus_msg->DevId.NextObjId = static_cast<uint8_t>(last + 1u);
    modbus_msg->DevId.MoreFollows = (last == maxidofobj) ? MB_DEVID_NO_MORE : MB_DEVID_MORE_FOLLOWS;
}

uint8_t MB_Process_Read_Device_Identifications(RS_MsgTypeDef *modbus_msg)
{
    if (!modbus_msg) return 0u;
    modbus_msg->DevId.Conformity = MB_DEVID_CONFORMITY;

    switch (modbus_msg->DevId.ReadDevId) {
    case RID_BASIC_IDENTIFICATIONS:
        MB_WriteObjectsToMessage(modbus_msg, 2u);
        modbus_msg->DevId.NumbOfObj = 3u;
        break;
    case RID_REGULAR_IDENTIFICATIONS:
        // The regular range begins at id 3, so a request starting at 0 is moved there; ids 3 to 6
        // make the four objects.
        if (modbus_msg->DevId.NextObjId == 0u) modbus_msg->DevId.NextObjId = 3u;
        MB_WriteObjectsToMessage(modbus_msg, 6u);
        modbus_msg->DevId.NumbOfObj = 4u;
        break;
    case RID_SPEDIFIC_IDENTIFICATIONS:
        // The requested id is both start and limit, so one object is packed and nothing follows
        // it.
        MB_WriteObjectsToMessage(modbus_msg, modbus_msg->DevId.NextObjId);
        modbus_msg->DevId.NumbOfObj = 1u;
        break;
    case RID_EXTENDED_IDENTIFICATIONS:
    default:
        // Extended reads are refused like unknown codes. Except_Code must be set here because
        // MB_WriteObjectsToMessage, which otherwise sets it, is not called.
        modbus_msg->Except_Code = ET_ILLEGAL_DATA_VALUE;
        break;
    }
    return modbus_msg->Except_Code == ET_NO_ERRORS ? 1u : 0u;
}

} /* extern "C" */
