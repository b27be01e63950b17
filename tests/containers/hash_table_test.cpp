#include "base/hash_table.h"
#include "base/heap.h"
#include "../common/test_platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tdn {
namespace {

// ---- Reference lookup2, written from the published description ---------------------------

// The mixing table of the DHCP load-balancing hash, in rows of 16.
const uint8_t kRefMixTable[256] = {
    251, 175, 119, 215, 81,  14,  79,  191, 103, 49,  181, 143, 186, 157, 0,   232,
    31,  32,  55,  60,  152, 58,  17,  237, 174, 70,  160, 144, 220, 90,  57,  223,
    59,  3,   18,  140, 111, 166, 203, 196, 134, 243, 124, 95,  222, 179, 197, 65,
    180, 48,  36,  15,  107, 46,  233, 130, 165, 30,  123, 161, 209, 23,  97,  16,
    40,  91,  219, 61,  100, 10,  210, 109, 250, 127, 22,  138, 29,  108, 244, 67,
    207, 9,   178, 204, 74,  98,  126, 249, 167, 116, 34,  77,  193, 200, 121, 5,
    20,  113, 71,  35,  128, 13,  182, 94,  25,  226, 227, 199, 75,  27,  41,  245,
    230, 224, 43,  225, 177, 26,  155, 150, 212, 142, 218, 115, 241, 73,  88,  105,
    39,  114, 62,  255, 192, 201, 145, 214, 168, 158, 221, 148, 154, 122, 12,  84,
    82,  163, 44,  139, 228, 236, 205, 242, 217, 11,  187, 146, 159, 64,  86,  239,
    195, 42,  106, 198, 118, 112, 184, 172, 87,  2,   173, 117, 176, 229, 247, 253,
    137, 185, 99,  164, 102, 147, 45,  66,  231, 52,  141, 211, 194, 206, 246, 238,
    56,  110, 78,  248, 63,  240, 189, 93,  92,  51,  53,  183, 19,  171, 72,  50,
    33,  104, 101, 69,  8,   252, 83,  120, 76,  135, 85,  54,  202, 125, 188, 213,
    96,  235, 136, 208, 162, 129, 190, 132, 156, 38,  47,  1,   7,   254, 24,  4,
    216, 131, 89,  21,  28,  133, 37,  153, 149, 80,  170, 68,  6,   169, 234, 151,
};

#define REF_MIX(a, b, c)                      \
    do {                                      \
        a -= b; a -= c; a ^= (c >> 13);       \
        b -= c; b -= a; b ^= (a << 8);        \
        c -= a; c -= b; c ^= (b >> 13);       \
        a -= b; a -= c; a ^= (c >> 12);       \
        b -= c; b -= a; b ^= (a << 16);       \
        c -= a; c -= b; c ^= (b >> 5);        \
        a -= b; a -= c; a ^= (c >> 3);        \
        b -= c; b -= a; b ^= (a << 10);       \
        c -= a; c -= b; c ^= (b >> 15);       \
    } while (0)

uint32_t RefLookup2(const uint8_t* k, uint32_t length, uint32_t initval) {
    uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
    uint32_t len = length;
    while (len >= 12) {
        a += k[0] + (uint32_t(k[1]) << 8) + (uint32_t(k[2]) << 16) + (uint32_t(k[3]) << 24);
        b += k[4] + (uint32_t(k[5]) << 8) + (uint32_t(k[6]) << 16) + (uint32_t(k[7]) << 24);
        c += k[8] + (uint32_t(k[9]) << 8) + (uint32_t(k[10]) << 16) + (uint32_t(k[11]) << 24);
        REF_MIX(a, b, c);
        k += 12;
        len -= 12;
    }
    c += length;
    switch (len) {
        case 11: c += uint32_t(k[10]) << 24; [[fallthrough]];
        case 10: c += uint32_t(k[9]) << 16; [[fallthrough]];
        case 9: c += uint32_t(k[8]) << 8; [[fallthrough]];
        case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
        case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
        case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
        case 5: b += k[4]; [[fallthrough]];
        case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
        case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
        case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
        case 1: a += k[0]; break;
        default: break;
    }
    REF_MIX(a, b, c);
    return c;
}

uint32_t RefHash(const void* key, uint32_t length) {
    const auto* k = static_cast<const uint8_t*>(key);
    return RefLookup2(k, length, kRefMixTable[k[0]]);
}

TEST(HashLookup2Test, MatchesTheReferenceForEveryTailLength) {
    uint8_t bytes[64];
    uint32_t x = 12345;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    for (uint32_t len = 1; len <= sizeof(bytes); ++len) {
        for (uint32_t offset = 0; offset < 3; ++offset) {
            SCOPED_TRACE(testing::Message() << "length " << len << " offset " << offset);
            if (offset + len > sizeof(bytes)) continue;
            EXPECT_EQ(HashLookup2(bytes + offset, len), RefHash(bytes + offset, len));
        }
    }
}

TEST(HashLookup2Test, PinnedValues) {
    struct Case {
        const char* key;
        uint32_t value;
    };
    const Case cases[] = {
        {"a", 0xb9be3a19u},
        {"abcd", 0x5babe97bu},
        {"Four score and seven", 0x9dbe399cu},
        {"The quick brown fox jumps", 0xe2bfab58u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        uint32_t len = uint32_t(std::strlen(c.key));
        EXPECT_EQ(RefHash(c.key, len), c.value);
        EXPECT_EQ(HashLookup2(c.key, len), c.value);
    }
}

TEST(HashMixTest, ShortKeysAreReadOnlyToTheirEnd) {
    // Exactly three bytes on the heap: reading a fourth is caught by the address sanitizer.
    std::unique_ptr<uint8_t[]> key(new uint8_t[3]{0x40, 0x02, 0x01});
    EXPECT_EQ(HashMixIdentity(key.get(), 3), 0x010240u);
    EXPECT_EQ(HashMixShift6(key.get(), 3), 0x010240u >> 6);
    const uint32_t word = 0xdeadbeefu;
    EXPECT_EQ(HashMixIdentity(&word, 4), word);
    EXPECT_EQ(HashMixShift6(&word, 4), word >> 6);
}

// ---- Tables -------------------------------------------------------------------------------

std::vector<uintptr_t> g_destroyed;
void RecordDestroy(void* value) { g_destroyed.push_back(reinterpret_cast<uintptr_t>(value)); }

// Values are small integers, never null: value = key + 100.
void* ValueOf(uint32_t key) { return reinterpret_cast<void*>(uintptr_t(key) + 100); }
uint32_t KeyOfValue(uintptr_t v) { return uint32_t(v - 100); }

class HashTableTest : public ::testing::Test {
protected:
    void SetUp() override { g_destroyed.clear(); }
    void TearDown() override {
        HashTableDestroy(table);
        tdntest::ClearInjectedFailures();
    }

    // Identity-hashed 4-byte keys: the bucket is the key's low bits.
    void Make(UINT flags, UINT log2Buckets, UINT maxEntries = 0, UINT evictBatch = 0, UINT kind = kHashKindIdentity) {
        HashTableDesc desc = {flags, kind, 4, evictBatch, log2Buckets, maxEntries, &RecordDestroy};
        table = HashTableCreate(&desc);
        ASSERT_NE(table, nullptr);
    }
    UINT Insert(uint32_t key) { return HashTableInsert(table, ValueOf(key), &key); }
    UINT InsertValue(uint32_t key, uintptr_t value) {
        return HashTableInsert(table, reinterpret_cast<void*>(value), &key);
    }
    void* Find(uint32_t key) { return HashTableFind(table, &key); }

    // The keys of one bucket from its front.
    std::vector<uint32_t> Bucket(UINT b) {
        std::vector<uint32_t> keys;
        for (PtrListNode* n = table->Buckets[b].Head; n; n = n->Next) {
            uint32_t k;
            std::memcpy(&k, static_cast<HashEntry*>(n->Payload)->KeyCopy, 4);
            keys.push_back(k);
        }
        return keys;
    }
    std::vector<uint32_t> Destroyed() {
        std::vector<uint32_t> keys;
        for (uintptr_t v : g_destroyed) keys.push_back(KeyOfValue(v));
        return keys;
    }

    HashTable* table = nullptr;
};

TEST_F(HashTableTest, CreateCopiesTheDescription) {
    Make(kHashBounded, 3, 10);
    EXPECT_EQ(table->BucketCount, 8u);
    EXPECT_EQ(table->EvictBatch, 64u);  // a bounded table without a batch gets the default
    EXPECT_EQ(table->HashFn, &HashMixIdentity);
    EXPECT_EQ(PtrListArrayCount(table->Buckets), 8u);
    HashTableDestroy(table);

    struct KindCase {
        UINT kind;
        HashFunction fn;
    };
    const KindCase kinds[] = {{0, &HashLookup2}, {1, &HashMixIdentity}, {2, nullptr}, {3, &HashMixShift6},
                              {7, &HashLookup2}};
    for (const KindCase& k : kinds) {
        HashTableDesc desc = {0, k.kind, 4, 0, 0, 0, nullptr};
        table = HashTableCreate(&desc);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->HashFn, k.fn) << "kind " << k.kind;
        EXPECT_EQ(table->EvictBatch, 0u);
        HashTableDestroy(table);
    }
    table = nullptr;
}

TEST_F(HashTableTest, CreateFailsCleanly) {
    SIZE_T before = tdntest::LiveHeapBlocks(PrivateHeap);
    HashTableDesc desc = {0, 1, 4, 0, 4, 0, nullptr};
#if !defined(_WIN32)  // allocation failures are injected on the stand-in machine only
    for (unsigned skip = 0; skip < 2; ++skip) {
        tdnwin32::FailHeapAlloc(skip, 1);
        EXPECT_EQ(HashTableCreate(&desc), nullptr) << "allocation " << skip;
        tdnwin32::ClearFailures();
    }
#endif
    desc.Log2Buckets = 31;  // a bucket array no heap gives
    EXPECT_EQ(HashTableCreate(&desc), nullptr);
    EXPECT_EQ(tdntest::LiveHeapBlocks(PrivateHeap), before);
}

struct EvictCase {
    const char* name;
    UINT flags;
    UINT evictBatch;
    std::vector<uint32_t> keys;  // the four entries, in insertion order
    uint32_t fifth;
    std::vector<uint32_t> destroyed;
    UINT countAfter;
};

TEST_F(HashTableTest, BoundedInsertMakesRoomFirst) {
    // Four buckets: key k lives in bucket k & 3.
    const EvictCase cases[] = {
        {"oldest two of the new key's bucket", kHashBounded, 2, {0, 4, 8, 12}, 16, {0, 4}, 3},
        {"oldest first with back inserts", kHashBounded | kHashInsertAtBack, 2, {0, 4, 8, 12}, 16, {0, 4}, 3},
        {"empty bucket: the next one", kHashBounded, 2, {1, 5, 2, 3}, 0, {1, 5}, 3},
        {"one from this bucket, one from the next", kHashBounded, 2, {0, 1, 5, 2}, 4, {0, 1}, 3},
        {"wraps to bucket 0", kHashBounded, 2, {0, 4, 8, 1}, 3, {0, 4}, 3},
        {"clear-all mode", kHashBounded | kHashEvictClearsAll, 2, {0, 1, 2, 3}, 4, {0, 1, 2, 3}, 1},
        {"batch as large as the bound clears", kHashBounded, 4, {0, 1, 2, 3}, 4, {0, 1, 2, 3}, 1},
    };
    for (const EvictCase& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.flags, 2, 4, c.evictBatch);
        for (uint32_t k : c.keys) ASSERT_EQ(Insert(k), 0u);
        EXPECT_TRUE(g_destroyed.empty());
        ASSERT_EQ(Insert(c.fifth), 0u);
        EXPECT_EQ(Destroyed(), c.destroyed);
        EXPECT_EQ(table->Count, c.countAfter);
        EXPECT_EQ(Find(c.fifth), ValueOf(c.fifth));
        for (uint32_t k : c.destroyed) EXPECT_EQ(Find(k), nullptr) << "key " << k;
        HashTableDestroy(table);
        table = nullptr;
        g_destroyed.clear();
    }
}

TEST_F(HashTableTest, UnboundedWithoutTheFlagOrALimit) {
    for (UINT flags : {0u, kHashBounded}) {
        g_destroyed.clear();
        Make(flags, 1, flags ? 0 : 2, 1);
        for (uint32_t k = 0; k < 6; ++k) ASSERT_EQ(Insert(k), 0u);
        EXPECT_EQ(table->Count, 6u) << "flags " << flags;
        EXPECT_TRUE(g_destroyed.empty());
        HashTableDestroy(table);
        table = nullptr;
    }
}

TEST_F(HashTableTest, DuplicateKeysNearestTheFrontWins) {
    struct Case {
        UINT flags;
        uintptr_t found;
    };
    for (const Case& c : {Case{0, 2}, Case{kHashInsertAtBack, 1}}) {
        Make(c.flags, 0);
        InsertValue(7, 1);
        InsertValue(7, 2);
        EXPECT_EQ(table->Count, 2u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(Find(7)), c.found) << "flags " << c.flags;
        uint32_t key = 7;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(HashTableRemove(table, &key, 1)), c.found);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(Find(7)), 3 - c.found);
        HashTableDestroy(table);
        table = nullptr;
    }
}

TEST_F(HashTableTest, FindMovesTheHit) {
    struct Case {
        const char* name;
        UINT flags;
        uint32_t find;
        std::vector<uint32_t> order;
    };
    // One bucket holding 2, 1, 0 from the front (front inserts).
    const Case cases[] = {
        {"no move", 0, 0, {2, 1, 0}},
        {"to the front", kHashFindToFront, 0, {0, 2, 1}},
        {"to the back", kHashFindToFront | kHashFindToBack, 2, {1, 0, 2}},
        {"back flag alone does nothing", kHashFindToBack, 2, {2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.flags, 0);
        for (uint32_t k = 0; k < 3; ++k) Insert(k);
        SIZE_T live = tdntest::LiveHeapBlocks(PrivateHeap);
        EXPECT_EQ(Find(c.find), ValueOf(c.find));
        EXPECT_EQ(Bucket(0), c.order);
        EXPECT_EQ(tdntest::LiveHeapBlocks(PrivateHeap), live);
        EXPECT_EQ(Find(99), nullptr);
        HashTableDestroy(table);
        table = nullptr;
    }
}

TEST_F(HashTableTest, RemoveModes) {
    Make(0, 2);
    Insert(1);
    Insert(2);
    uint32_t key = 1;
    EXPECT_EQ(HashTableRemove(table, &key, 1), ValueOf(1));
    EXPECT_TRUE(g_destroyed.empty());
    key = 2;
    EXPECT_EQ(HashTableRemove(table, &key, 0), nullptr);
    EXPECT_EQ(Destroyed(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(table->Count, 0u);
    EXPECT_EQ(HashTableRemove(table, &key, 1), nullptr);
    EXPECT_EQ(Find(1), nullptr);
}

TEST_F(HashTableTest, ClearAndForEach) {
    Make(0, 2);
    std::vector<uintptr_t> seen;
    auto collect = [](void* value, void* context) {
        static_cast<std::vector<uintptr_t>*>(context)->push_back(reinterpret_cast<uintptr_t>(value));
    };
    HashTableForEach(table, collect, &seen);
    EXPECT_TRUE(seen.empty());

    for (uint32_t k : {5u, 1u, 2u}) Insert(k);
    HashTableForEach(table, collect, &seen);
    // Bucket 1 (1, inserted last, in front of 5), then bucket 2.
    EXPECT_EQ(seen, (std::vector<uintptr_t>{101, 105, 102}));

    HashTableClear(table);
    EXPECT_EQ(table->Count, 0u);
    EXPECT_EQ(Destroyed(), (std::vector<uint32_t>{1, 5, 2}));
    EXPECT_EQ(table->BucketCount, 4u);
    EXPECT_EQ(Insert(3), 0u);  // the buckets stay usable
    EXPECT_EQ(Find(3), ValueOf(3));
}

TEST_F(HashTableTest, SingleEntryKindReplaces) {
    Make(0, 4, 0, 0, kHashKindSingle);
    EXPECT_EQ(Insert(1), 0u);
    EXPECT_EQ(Insert(2), 0u);
    EXPECT_EQ(table->Count, 1u);
    EXPECT_EQ(Destroyed(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Bucket(0), (std::vector<uint32_t>{2}));
    EXPECT_EQ(Find(2), nullptr);  // lookups are not served by this kind

#if !defined(_WIN32)  // allocation failures are injected on the stand-in machine only
    // Out of memory: the entry already held stays.
    tdnwin32::FailHeapAlloc(0, 1);
    EXPECT_EQ(Insert(3), 1u);
    tdnwin32::ClearFailures();
    EXPECT_EQ(Bucket(0), (std::vector<uint32_t>{2}));
    EXPECT_EQ(table->Count, 1u);
#endif

    uint32_t key = 2;
    EXPECT_EQ(HashTableRemove(table, &key, 1), ValueOf(2));
    EXPECT_EQ(table->Count, 0u);
}

#if !defined(_WIN32)  // allocation failures are injected on the stand-in machine only
TEST_F(HashTableTest, OutOfMemoryKeepsTheEntries) {
    Make(kHashBounded, 2, 8, 2);
    for (uint32_t k = 0; k < 3; ++k) Insert(k);
    SIZE_T live = tdnwin32::HeapBlocksLive(PrivateHeap);
    // Entry, key copy, node: each failure in turn.
    for (unsigned skip = 0; skip < 3; ++skip) {
        tdnwin32::FailHeapAlloc(skip, 1);
        EXPECT_EQ(Insert(9), 1u) << "allocation " << skip;
        tdnwin32::ClearFailures();
        EXPECT_EQ(table->Count, 3u);
        EXPECT_EQ(tdnwin32::HeapBlocksLive(PrivateHeap), live);
    }
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(Find(k), ValueOf(k));
    EXPECT_EQ(Find(9), nullptr);
}
#endif

TEST_F(HashTableTest, FindInBucketChecksTheIndex) {
    Make(0, 2);
    Insert(6);
    uint32_t key = 6;
    HashEntry* e = HashTableFindInBucket(table, &key, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Value, ValueOf(6));
    EXPECT_EQ(HashTableFindInBucket(table, &key, 1), nullptr);
    EXPECT_EQ(HashTableFindInBucket(table, &key, 4), nullptr);
    EXPECT_EQ(HashTableFindInBucket(table, &key, 0xFFFFFFFFu), nullptr);
}

TEST(HashEntryTest, RefusesAZeroKey) {
    uint32_t key = 1;
    EXPECT_EQ(HashTableEntryCreate(&key, &key, 0), nullptr);
    HashEntry* e = HashTableEntryCreate(&key, &key, 4);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->KeyCopy, static_cast<void*>(&key));
    EXPECT_EQ(std::memcmp(e->KeyCopy, &key, 4), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e->KeyCopy) % 8, 0u);
    HashTableEntryFree(e);
}

TEST(HashTableLookup2Test, LongKeysSpreadOverBuckets) {
    // 88-byte keys hashed with lookup2 go to the bucket of the reference hash.
    HashTableDesc desc = {0, kHashKindLookup2, 88, 0, 9, 0, nullptr};
    HashTable* table = HashTableCreate(&desc);
    ASSERT_NE(table, nullptr);
    uint8_t key[88];
    for (int i = 0; i < 88; ++i) key[i] = uint8_t(i * 7);
    ASSERT_EQ(HashTableInsert(table, key, key), 0u);
    UINT b = RefHash(key, 88) & 511;
    EXPECT_NE(HashTableFindInBucket(table, key, b), nullptr);
    EXPECT_EQ(HashTableFind(table, key), key);
    key[87] ^= 1;
    EXPECT_EQ(HashTableFind(table, key), nullptr);
    HashTableDestroy(table);
}

}  // namespace
}  // namespace tdn
