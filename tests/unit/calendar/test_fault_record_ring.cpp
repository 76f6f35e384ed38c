// Power cut during a write of the flash record ring: the write of a record
// into a ring that has room, and the write that finds the ring full and
// erases it first. The power is cut at points all through the write (the
// flash as it stands then is what the next power-up finds); after each cut,
// the ring must list records in the order written, keep every record
// acknowledged before the write (unless this write was the ring's own
// erase), and then take five more records as a ring does: each listed
// after the others, or alone when the ring was full.
//
// One record may show torn: the timestamp word goes in last, as two
// half-words, low half first; cut between the two, the slot holds the whole
// data under a timestamp whose high half is still erased, and a slot whose
// timestamp is not erased holds a record. Only the record being written can
// show so.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "calendar_fixture.h"
#include "recordlog.h"

namespace {

using namespace calendar_test;
using vn::sim::FlashModel;

FlashRecord_t record(uint32_t timestamp)
{
    FlashRecord_t r{};
    r.timestamp = timestamp;
    for (uint32_t i = 0; i < RECORDLOG_DATA_SIZE; ++i) r.data[i] = static_cast<uint8_t>(timestamp * 7 + i);
    return r;
}

constexpr uint32_t kCutRecord = 200;
constexpr uint32_t kTorn = 0xFFFF0000u | kCutRecord; // its timestamp with the high half not yet programmed

// The listing as timestamps, the data of each record checked against what was written.
std::vector<uint32_t> listing()
{
    FlashRecord_t *records[RECORDLOG_SLOTS] = {};
    uint32_t count = 0;
    buffer_get_all_records(records, &count);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t stamp = records[i]->timestamp;
        const FlashRecord_t expect = record(stamp == kTorn ? kCutRecord : stamp);
        EXPECT_EQ(std::memcmp(records[i]->data, expect.data, sizeof expect.data), 0) << "record " << stamp << " whole";
        out.push_back(stamp);
    }
    return out;
}

std::string text(const std::vector<uint32_t> &v)
{
    std::string s;
    for (uint32_t t : v) s += (s.empty() ? "" : " ") + std::to_string(t);
    return "[" + s + "]";
}

bool prefix_of(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b)
{
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

struct CutCase {
    const char *name;
    unsigned before; // records in the ring when the cut write starts
    Time step;       // between two cut points
};

// What a power-up after each cut must find, and how the ring goes on.
TEST(RecordRingPowerCut, EveryCutLeavesWholeRecordsInOrderAndTheRingGoesOn)
{
    const CutCase cases[] = {
        {"write into a ring with room", 3, 2 * kMs},
        {"write that erases the full ring first", 8, 5 * kMs},
    };
    unsigned cuts = 0, writes_after = 0, torn = 0;
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The cut points: the flash as it stands at each step of the write.
        std::vector<Kept> states;
        std::vector<uint32_t> acknowledged;
        {
            NodeRig rig;
            BufferState_t state = buffer_init();
            Time programming = 0; // of one record
            for (unsigned i = 0; i < c.before; ++i) {
                FlashRecord_t r = record(100 + i);
                const Time start = rig.board.now();
                ASSERT_EQ(buffer_write_record(&r, &state), HAL_OK);
                programming = rig.board.now() - start;
            }
            acknowledged = listing();
            ASSERT_EQ(acknowledged.size(), c.before);
            std::vector<uint8_t> last;
            // Cut points every `step`, and finely about the end of the
            // programming, where the timestamp goes in.
            const Time t0 = rig.board.now();
            const Time erase = c.before == RECORDLOG_SLOTS ? 2 * FlashModel::kPageEraseTime : 0;
            std::vector<Time> cuts_at;
            for (Time t = t0; t < t0 + 60 * kMs; t += c.step) cuts_at.push_back(t);
            for (Time t = t0 + erase + programming - 120 * kUs; t < t0 + erase + programming + 80 * kUs; t += 20 * kUs)
                cuts_at.push_back(t);
            for (Time t : cuts_at) {
                rig.board.events().post(t, [&rig, &states, &last] {
                    const std::vector<uint8_t> image = rig.flash().image();
                    if (image == last) return;
                    last = image;
                    states.push_back(rig.keep());
                });
            }
            FlashRecord_t r = record(kCutRecord);
            ASSERT_EQ(buffer_write_record(&r, &state), HAL_OK);
            rig.run_until(t0 + 61 * kMs);
            states.push_back(rig.keep()); // after the write, acknowledged
        }
        ASSERT_GE(states.size(), 6u);

        for (std::size_t k = 0; k < states.size(); ++k) {
            SCOPED_TRACE("cut point " + std::to_string(k) + " of " + std::to_string(states.size()));
            NodeRig rig(&states[k]);
            std::vector<uint32_t> listed = listing();
            // The new record, whole or torn, after the old ones (or alone, after the erase).
            auto with = [&](uint32_t stamp) {
                std::vector<uint32_t> v = c.before < RECORDLOG_SLOTS ? acknowledged : std::vector<uint32_t>{};
                v.push_back(stamp);
                return v;
            };
            const bool whole = listed == with(kCutRecord);
            if (c.before < RECORDLOG_SLOTS) {
                EXPECT_TRUE(listed == acknowledged || whole || listed == with(kTorn))
                    << text(listed) << ": the records before the cut, then the new one or nothing";
            } else {
                EXPECT_TRUE(prefix_of(listed, acknowledged) || whole || listed == with(kTorn))
                    << text(listed) << ": the old lap as it was or its first slots, or the new record alone";
            }
            torn += listed == with(kTorn);
            if (k + 1 == states.size()) {
                EXPECT_TRUE(whole) << "acknowledged: " << text(listed);
            }

            BufferState_t state = buffer_init();
            bool wrapped = false;
            for (uint32_t n = 0; n < 5 && !wrapped; ++n) {
                const BufferState_t found = buffer_init();
                const bool full = found.write_index == 0 && found.initialized;
                wrapped = full;
                FlashRecord_t r = record(300 + n);
                ASSERT_EQ(buffer_write_record(&r, &state), HAL_OK) << "write " << n << " after the cut";
                std::vector<uint32_t> expect = full ? std::vector<uint32_t>{} : listed;
                expect.push_back(300 + n);
                listed = listing();
                EXPECT_EQ(text(listed), text(expect)) << "write " << n << " after the cut";
                ++writes_after;
            }
            ++cuts;
        }
    }
    std::printf("[campaign] record ring: %u power cuts tried (%u left the record torn), %u writes after them\n", cuts,
                torn, writes_after);
    EXPECT_GE(cuts, 14u);
}

} // namespace
