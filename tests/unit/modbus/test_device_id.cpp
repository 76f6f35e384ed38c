// Device identification: the object table and the packing of requested
// objects into replies, including requests outside the table.
#include "mb_test_support.h"

using namespace mbtest;

namespace {

class DeviceId : public ::testing::Test {
protected:
    void SetUp() override { reset_stack(); }

    // Only the fields a decoded identification request would carry are set. The 8-bit codes are
    // cast to the enums so that a case can also pass values that have no enumerator, such as read
    // code 5.
    static RS_MsgTypeDef request(uint8_t code, uint8_t object, uint8_t mei = 14)
    {
        RS_MsgTypeDef m{};
        m.MbAddr = 3;
        m.FuncCode = FC_R_DEVICE_ID;
        m.DevId.MEI_Type = static_cast<MB_MEITypeDef>(mei);
        m.DevId.ReadDevId = static_cast<MB_ReadDevId>(code);
        m.DevId.NextObjId = object;
        m.Except_Code = ET_SLAVE_DEVICE_FAILURE; // left by an earlier request
        return m;
    }
    // Views the 16-bit data area as bytes and copies the first ByteCnt of them. Each object in it
    // is an id, a length and then that many value bytes, so 05 01 00 is object 5 holding one zero
    // byte.
    static Bytes objects(const RS_MsgTypeDef &m)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(m.MbData);
        return Bytes(p, p + m.ByteCnt);
    }
};

TEST_F(DeviceId, TableAfterInit)
{
    // The length counts the terminating zero: six characters plus one. Comparing 7 bytes therefore
    // checks the terminator too.
    EXPECT_EQ(MB_DEVID.VendorName.length, 7u);
    EXPECT_EQ(std::memcmp(MB_DEVID.VendorName.name, "VLT-30", 7), 0);
    EXPECT_EQ(MB_DEVID.ModelName.length, 1u);
    EXPECT_EQ(MB_DEVID.ModelName.name[0], '\0');
    EXPECT_EQ(MB_DEVID.UserApplicationName.length, 0u);
    EXPECT_EQ(MB_DEVID.Reserved[120].length, 0u);
    // Equality with 128 descriptors leaves no room for padding or extra members, so ids 0 to 127
    // match the table one to one.
    EXPECT_EQ(sizeof(MB_DEVID), 128 * sizeof(MB_DeviceObjectTypeDef));
}

// `object` is the id the request starts from. `next` and `count` are the NextObjId and NumbOfObj
// expected in the reply.
struct Case {
    const char *what;
    uint8_t code, object;
    Bytes objects;
    uint8_t more, next, count;
};

// The basic category covers objects 0 to 2 and the regular one 3 to 6, so a regular request from 0
// skips ahead to 3. In each row `next` is the last packed id plus one, even for object 127, where
// it becomes 128.
const Case kCases[] = {
    {"basic from 0", 1, 0,
     {0x00, 0x07, 'V', 'L', 'T', '-', '3', '0', 0x00, 0x01, 0x01, 0x00, 0x02, 0x01, 0x00}, 0x00, 3, 3},
    {"regular from 0 starts at 3", 2, 0, {0x03, 0x01, 0x00, 0x04, 0x01, 0x00, 0x05, 0x01, 0x00, 0x06, 0x00}, 0x00, 7, 4},
    {"specific 0", 4, 0, {0x00, 0x07, 'V', 'L', 'T', '-', '3', '0', 0x00}, 0x00, 1, 1},
    {"specific 6", 4, 6, {0x06, 0x00}, 0x00, 7, 1},
    {"basic from 5", 1, 5, {0x05, 0x01, 0x00}, 0xFF, 6, 3},
    {"basic from 2", 1, 2, {0x02, 0x01, 0x00}, 0x00, 3, 3},
    {"specific 127, the last object", 4, 127, {0x7F, 0x00}, 0x00, 128, 1},
    {"regular from 5", 2, 5, {0x05, 0x01, 0x00, 0x06, 0x00}, 0x00, 7, 4},
};

TEST_F(DeviceId, Replies)
{
    for (const Case &c : kCases) {
        RS_MsgTypeDef m = request(c.code, c.object);
        ASSERT_EQ(MB_Process_Read_Device_Identifications(&m), 1) << c.what;
        // request() leaves a failure code in the record, so this passes only if the handler clears
        // it on success.
        EXPECT_EQ(m.Except_Code, ET_NO_ERRORS) << c.what;
        EXPECT_EQ(m.DevId.Conformity, 0x82) << c.what;
        EXPECT_EQ(objects(m), c.objects) << c.what;
        EXPECT_EQ(m.DevId.MoreFollows, c.more) << c.what;
        EXPECT_EQ(m.DevId.NextObjId, c.next) << c.what;
        EXPECT_EQ(m.DevId.NumbOfObj, c.count) << c.what;
        EXPECT_EQ(m.DevId.ReadDevId, c.code) << c.what;
    }
}

TEST_F(DeviceId, MeiTypeIsCarriedBackUnexamined)
{
    RS_MsgTypeDef m = request(1, 0, 13);
    ASSERT_EQ(MB_Process_Read_Device_Identifications(&m), 1);
    EXPECT_EQ(m.DevId.MEI_Type, 13);
    // Same size as a basic reply for MEI type 14: 2 + 7 bytes for the vendor name and 2 + 1 for
    // each of objects 1 and 2.
    EXPECT_EQ(m.ByteCnt, 15);
}

TEST_F(DeviceId, Refusals)
{
    // Two kinds of refusal: a read code other than 1, 2 or 4 is an illegal value, while an
    // accepted code with a start id above 127 is an illegal address.
    struct Refusal {
        const char *what;
        uint8_t code, object;
        MB_ExceptionTypeDef ex;
    } cases[] = {
        {"extended", 3, 0, ET_ILLEGAL_DATA_VALUE},
        {"read code 0", 0, 0, ET_ILLEGAL_DATA_VALUE},
        {"read code 5", 5, 0, ET_ILLEGAL_DATA_VALUE},
        {"specific object 128, outside the table", 4, 128, ET_ILLEGAL_DATA_ADDRESS},
        {"specific object 255", 4, 255, ET_ILLEGAL_DATA_ADDRESS},
        {"basic from 200", 1, 200, ET_ILLEGAL_DATA_ADDRESS},
        {"regular from 128", 2, 128, ET_ILLEGAL_DATA_ADDRESS},
    };
    for (const Refusal &c : cases) {
        RS_MsgTypeDef m = request(c.code, c.object);
        EXPECT_EQ(MB_Process_Read_Device_Identifications(&m), 0) << c.what;
        EXPECT_EQ(m.Except_Code, c.ex) << c.what;
        EXPECT_EQ(m.ByteCnt, 0) << c.what;
    }
}

// Objects are packed while they fit 249 bytes; the rest is left for a
// follow-up request.
TEST_F(DeviceId, PackingStopsAtTheReplySize)
{
    // Static because the table stores only a pointer to the text, and the entry outlives this
    // function's locals.
    static const char big[120] = {'x'};
    MB_DEVID.ProductCode = {120, big};
    MB_DEVID.Revision = {120, big};
    RS_MsgTypeDef m = request(1, 0);
    ASSERT_EQ(MB_Process_Read_Device_Identifications(&m), 1);
    // The vendor name takes 2 + 7 bytes and the product code 2 + 120, which makes 131. The
    // revision would need another 122 and bring it to 253, above 249, so packing stops before
    // object 2.
    EXPECT_EQ(m.ByteCnt, 9 + 122);
    EXPECT_EQ(m.DevId.NextObjId, 2);
    EXPECT_EQ(m.DevId.MoreFollows, 0xFF);

    // The follow-up starts from the NextObjId just returned, as a master would continue.
    m = request(1, 2);
    ASSERT_EQ(MB_Process_Read_Device_Identifications(&m), 1);
    EXPECT_EQ(m.ByteCnt, 122);
    EXPECT_EQ(m.DevId.MoreFollows, 0x00);

    // an object that cannot fit any reply is refused, not read past
    static const char huge[248] = {};
    // With its two header bytes this object needs 250 bytes, one more than a reply can hold.
    MB_DEVID.VendorUrl = {248, huge};
    m = request(4, 3);
    EXPECT_EQ(MB_Process_Read_Device_Identifications(&m), 0);
    EXPECT_EQ(m.Except_Code, ET_ILLEGAL_DATA_VALUE);
    // One byte shorter gives 2 + 247 = 249, which fills the reply exactly and is accepted.
    MB_DEVID.VendorUrl = {247, huge};
    m = request(4, 3);
    ASSERT_EQ(MB_Process_Read_Device_Identifications(&m), 1);
    EXPECT_EQ(m.ByteCnt, 249);
}

} // namespace
