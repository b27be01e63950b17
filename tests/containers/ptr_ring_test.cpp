#include "base/containers.h"
#include "base/heap.h"
#include "../common/test_platform.h"

#include <gtest/gtest.h>

#include <vector>

namespace tdn {
namespace {

int g_values[64];
void* V(int i) { return &g_values[i]; }
int Id(void* p) { return p ? int(static_cast<int*>(p) - g_values) : -1; }

void ExpectInvariant(const PtrRing& r) {
    ASSERT_NE(r.Capacity, 0u);
    EXPECT_LE(r.Count, r.Capacity);
    EXPECT_LT(r.ReadIndex, r.Capacity);
    EXPECT_EQ(r.WriteIndex, (r.ReadIndex + r.Count) % r.Capacity);
}

std::vector<int> Drain(PtrRing& r) {
    std::vector<int> ids;
    while (r.Count) ids.push_back(Id(r.Pop()));
    return ids;
}

struct GrowCase {
    const char* name;
    UINT capacity;
    int pushes;  // values 0, 1, ... pushed first
    int pops;    // then popped
    int refill;  // then more values pushed
    UINT grow;
    UINT readAfter;
    UINT writeAfter;
};

TEST(PtrRingTest, GrowKeepsOrderAndIndices) {
    const GrowCase cases[] = {
        // Two entries in slots 3 and 0: they end in slots 5 and 0.
        {"wrapped", 4, 4, 3, 1, 2, 5, 1},
        {"full, read from 0", 4, 4, 0, 0, 2, 0, 4},
        {"full, read from 2", 4, 4, 2, 2, 3, 5, 2},
        {"not wrapped", 4, 3, 1, 0, 2, 1, 3},
        {"ends at the last slot", 4, 4, 2, 0, 2, 4, 0},
        {"empty", 4, 2, 2, 0, 4, 2, 2},
    };
    for (const GrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        PtrRing r;
        ASSERT_TRUE(r.Init(c.capacity));
        int next = 0;
        for (int i = 0; i < c.pushes; ++i) ASSERT_TRUE(r.Push(V(next++)));
        for (int i = 0; i < c.pops; ++i) r.Pop();
        for (int i = 0; i < c.refill; ++i) ASSERT_TRUE(r.Push(V(next++)));
        std::vector<int> expected;
        for (int i = c.pops; i < next; ++i) expected.push_back(i);

        ASSERT_TRUE(r.Grow(c.grow));
        EXPECT_EQ(r.Capacity, c.capacity + c.grow);
        EXPECT_EQ(r.ReadIndex, c.readAfter);
        EXPECT_EQ(r.WriteIndex, c.writeAfter);
        ExpectInvariant(r);

        // Fill the new room: nothing queued before may be overwritten.
        while (!r.IsFull()) {
            expected.push_back(next);
            ASSERT_TRUE(r.Push(V(next++)));
        }
        EXPECT_FALSE(r.Push(V(next)));
        EXPECT_EQ(Drain(r), expected);
        r.Free();
    }
}

TEST(PtrRingTest, WrappedExampleKeepsSlots) {
    PtrRing r;
    ASSERT_TRUE(r.Init(4));
    for (int i = 0; i < 4; ++i) r.Push(V(i));
    for (int i = 0; i < 3; ++i) r.Pop();
    r.Push(V(4));  // entries 3 (slot 3) and 4 (slot 0)
    ASSERT_TRUE(PtrRing::Grow(&r, 2));
    EXPECT_EQ(Id(r.Slots[5]), 3);
    EXPECT_EQ(Id(r.Slots[0]), 4);
    r.Free();
}

TEST(PtrRingTest, GrowFromNoSlots) {
    PtrRing r;
    EXPECT_FALSE(r.Init(0));
    EXPECT_EQ(r.Slots, nullptr);
    EXPECT_EQ(r.Capacity, 0u);
    EXPECT_FALSE(r.Push(V(0)));
    EXPECT_EQ(r.Pop(), nullptr);
    ASSERT_TRUE(r.Grow(3));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Push(V(i)));
    EXPECT_EQ(Drain(r), (std::vector<int>{0, 1, 2}));
    r.Free();
}

TEST(PtrRingTest, RefusedGrowLeavesTheRing) {
    PtrRing r;
    ASSERT_TRUE(r.Init(2));
    r.Push(V(0));
#if !defined(_WIN32)  // allocation failures are injected on the stand-in machine only
    void** slots = r.Slots;
    tdnwin32::FailHeapAlloc(0, 1);
    EXPECT_FALSE(r.Grow(2));
    tdnwin32::ClearFailures();
    EXPECT_EQ(r.Slots, slots);
    EXPECT_EQ(r.Capacity, 2u);
#endif

    // A capacity beyond 32 bits is refused before anything is allocated.
    PtrRing huge;
    huge.Capacity = 0xFFFFFFF0u;
    EXPECT_FALSE(huge.Grow(0x20));
    EXPECT_EQ(huge.Capacity, 0xFFFFFFF0u);
    EXPECT_EQ(huge.Slots, nullptr);

    EXPECT_EQ(Drain(r), (std::vector<int>{0}));
    r.Free();
}

#if !defined(_WIN32)  // allocation failures are injected on the stand-in machine only
TEST(PtrRingTest, InitFailsWithoutMemory) {
    PtrRing r;
    tdnwin32::FailHeapAlloc(0, 1);
    EXPECT_FALSE(r.Init(8));
    tdnwin32::ClearFailures();
    EXPECT_EQ(r.Slots, nullptr);
    EXPECT_EQ(r.Capacity, 0u);
}
#endif

TEST(CountedPtrRingTest, PopStopsAtANullHead) {
    void* slots[3] = {V(0), nullptr, V(2)};
    struct Case {
        const char* name;
        UINT count, read, write;
        int value;  // -1: null
        UINT countAfter, readAfter;
    };
    const Case cases[] = {
        {"head value", 2, 0, 2, 0, 1, 1},
        {"null head", 2, 1, 0, -1, 2, 1},
        {"wraps", 1, 2, 0, 2, 0, 0},
        {"empty", 0, 0, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtrRing r;
        r.Slots = slots;
        r.Capacity = 3;
        r.Count = c.count;
        r.ReadIndex = c.read;
        r.WriteIndex = c.write;
        EXPECT_EQ(Id(PopCountedRing(&r)), c.value);
        EXPECT_EQ(r.Count, c.countAfter);
        EXPECT_EQ(r.ReadIndex, c.readAfter);
        EXPECT_EQ(r.WriteIndex, c.write);
    }
    EXPECT_EQ(PopCountedRing(nullptr), nullptr);
}

}  // namespace
}  // namespace tdn
