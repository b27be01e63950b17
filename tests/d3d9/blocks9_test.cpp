// The capability-block merge, the shim's size checks and the fix-up of an adapter that has no
// GPUs yet, on records the test builds.
#include "adapter/vendor_drivers9.h"
#include "d3d9/adapter9.h"
#include "d3d9/mgpu_adapter9.h"
#include "d3d9/single_adapter9.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Block = std::vector<BYTE>;

// The values are moved with memcpy because the 64-bit range words begin at offset 44, which is not
// a multiple of 8.
void Put32(Block& b, size_t o, UINT v) { std::memcpy(&b[o], &v, 4); }
void Put64(Block& b, size_t o, UINT64 v) { std::memcpy(&b[o], &v, 8); }
UINT Get32(const Block& b, size_t o) {
    UINT v;
    std::memcpy(&v, &b[o], 4);
    return v;
}
UINT64 Get64(const Block& b, size_t o) {
    UINT64 v;
    std::memcpy(&v, &b[o], 8);
    return v;
}

// A valid block with a window and ranges (start, size).
Block Caps(UINT64 start, UINT64 end, std::vector<std::pair<UINT64, UINT64>> ranges) {
    // Word 0 and the kind word at 4 come first, then the window at 8 and 16 and the range count at
    // 40. The 32 range slots of 16 bytes run from 44 up to 556.
    Block b(1024, 0);
    Put32(b, 0, 1);
    Put32(b, 4, 5);
    Put64(b, 8, start);
    Put64(b, 16, end);
    Put32(b, 40, UINT(ranges.size()));
    for (size_t i = 0; i < ranges.size() && i < 32; ++i) {
        Put64(b, 44 + 16 * i, ranges[i].first);
        Put64(b, 52 + 16 * i, ranges[i].second);
    }
    for (size_t o = 556; o < 908; o += 4) Put32(b, o, UINT(o));
    return b;
}

std::vector<std::pair<UINT64, UINT64>> Disjoint(unsigned n, UINT64 from) {
    // Ranges of 10 at steps of 100 leave gaps of 90, so no two of them join: 32 of them take up
    // all the slots.
    std::vector<std::pair<UINT64, UINT64>> r;
    for (unsigned i = 0; i < n; ++i) r.emplace_back(from + 100 * i, 10);
    return r;
}

TEST(CompareGpuStateBlocks9, MergesWindowsAndRangesOnlyWhereTheBlocksAgree) {
    struct Case {
        const char* name;
        Block a, b;
        UINT merged;
        UINT64 start, end;
        std::vector<std::pair<UINT64, UINT64>> ranges;
    };
    Block otherPair = Caps(0, 100, {{0, 16}});
    Put32(otherPair, 700, 1);
    Block otherKind = Caps(0, 100, {{0, 16}});
    Put32(otherKind, 4, 6);
    Block tooMany = Caps(0, 100, Disjoint(32, 0));
    Put32(tooMany, 40, 33);  // a count beyond the block's 32 slots
    // The merged window is the larger start and the smaller end: 0-100 with 50-200 gives 50-100,
    // while 0-50 with 50-100 gives 50-50, which is empty and refused. In the overlap case, 8-68
    // bridges 0-16 and 64-72 into one range of 72. In the case without a slot, the range at 50000
    // joins none of the 32 and would be the 33rd.
    const Case cases[] = {
        {"windows intersect", Caps(0, 100, {{0, 16}}), Caps(50, 200, {{0, 16}}), 1, 50, 100, {{0, 16}}},
        {"empty window", Caps(0, 50, {}), Caps(50, 100, {}), 0, 0, 0, {}},
        {"touching ranges join", Caps(0, 100, {{0, 16}}), Caps(0, 100, {{16, 16}}), 1, 0, 100, {{0, 32}}},
        {"overlapping ranges join", Caps(0, 100, {{0, 16}, {64, 8}}), Caps(0, 100, {{8, 60}}), 1, 0, 100, {{0, 72}}},
        {"no slot left", Caps(0, 100000, Disjoint(32, 0)), Caps(0, 100000, {{50000, 1}}), 0, 0, 0, {}},
        {"a pair differs", Caps(0, 100, {{0, 16}}), otherPair, 0, 0, 0, {}},
        {"the kind differs", Caps(0, 100, {{0, 16}}), otherKind, 0, 0, 0, {}},
        {"a count beyond the slots", tooMany, Caps(0, 100, {{0, 1}}), 0, 0, 0, {}},
        {"b's count beyond the slots", Caps(0, 100, {{0, 1}}), tooMany, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block out(1024, 0xEE);
        EXPECT_EQ(tdn::CompareGpuStateBlocks9(c.a.data(), c.b.data(), out.data()), c.merged);
        if (!c.merged) {
            EXPECT_EQ(out, Block(1024, 0xEE));
            continue;
        }
        EXPECT_EQ(Get64(out, 8), c.start);
        EXPECT_EQ(Get64(out, 16), c.end);
        ASSERT_EQ(Get32(out, 40), c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(Get64(out, 44 + 16 * i), c.ranges[i].first);
            EXPECT_EQ(Get64(out, 52 + 16 * i), c.ranges[i].second);
        }
        EXPECT_EQ(std::memcmp(out.data() + 556, c.a.data() + 556, 1024 - 556), 0);
        // The merge may be written over its first block.
        Block a = c.a;
        // The copy starts with a's bytes and out started with 0xEE, so they only match if the
        // merge settles every output byte, including range slots past the new count.
        EXPECT_EQ(tdn::CompareGpuStateBlocks9(a.data(), c.b.data(), a.data()), 1u);
        EXPECT_EQ(a, out);
    }
}

unsigned g_runtimeCalls = 0;
HRESULT APIENTRY RuntimeAllocate(HANDLE, D3DDDICB_ALLOCATE*) {
    ++g_runtimeCalls;
    return S_OK;
}
HRESULT APIENTRY RuntimeCreateOverlay(HANDLE, D3DDDICB_CREATEOVERLAY*) {
    ++g_runtimeCalls;
    return S_OK;
}

TEST(DeviceCallbackShim, PrivateDataTooLargeForTheTrailerIsRefused) {
    auto* shim = new tdn::DeviceCallbackShim();
    ASSERT_NE(shim, nullptr);
    shim->Version = 0x9001;
    shim->RuntimeCallbacks.pfnAllocateCb = &RuntimeAllocate;
    shim->RuntimeCallbacks.pfnCreateOverlayCb = &RuntimeCreateOverlay;
    shim->FillCallbacks();
    BYTE data[16] = {};
    // Each size is at most 64 below 2^32, so adding a trailer of 64 bytes or more in 32 bits would
    // wrap to a small sum. The data array has just 16 bytes, so the refusal has to come before
    // anything is copied.
    for (UINT size : {0xFFFFFFC0u, 0xFFFFFFC1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        g_runtimeCalls = 0;
        D3DDDICB_ALLOCATE allocate = {};
        allocate.pPrivateDriverData = data;
        allocate.PrivateDriverDataSize = size;
        EXPECT_EQ(shim->Callbacks.pfnAllocateCb(shim, &allocate), E_OUTOFMEMORY);
        D3DDDICB_CREATEOVERLAY overlay = {};
        overlay.OverlayInfo.pPrivateDriverData = data;
        overlay.OverlayInfo.PrivateDriverDataSize = size;
        EXPECT_EQ(shim->Callbacks.pfnCreateOverlayCb(shim, &overlay), E_OUTOFMEMORY);
        EXPECT_EQ(g_runtimeCalls, 0u);
    }
    delete shim;
}

TEST(FixupAdapterInfo9, AnAdapterWithoutGpusChangesNothing) {
    auto* adapter = new tdn::MgpuAdapter9();
    ASSERT_NE(adapter, nullptr);
    adapter->Mode = tdn::kModeAfr;
    // A header of 2400 bytes and two records of 14848 make 32096 bytes, and the word at 2396 says
    // the same, so the missing GPUs rather than the size are what is tested.
    Block block(2400 + 2 * 14848, 0);
    Put32(block, 2396, UINT(block.size()));
    Put32(block, 2140, 1);
    const Block before = block;
    tdn::FixupAdapterInfo9(adapter, block.data(), UINT(block.size()));
    EXPECT_EQ(block, before);
    delete adapter;
}

}  // namespace

namespace {

HRESULT g_queryResult = S_OK;
// Writes 1040 characters from byte 60 on, so the caller's buffer must have at least 60 + 2080 =
// 2140 bytes. On a failing result it writes nothing.
HRESULT APIENTRY RuntimeKeyPathQuery(HANDLE, const D3DDDICB_QUERYADAPTERINFO* query) {
    if (g_queryResult != S_OK) return g_queryResult;
    // A path that fills its whole field without a terminator.
    auto* bytes = static_cast<BYTE*>(query->pPrivateDriverData);
    for (UINT i = 0; i < 1040; ++i) {
        const WCHAR c = WCHAR('a' + i % 26);
        std::memcpy(bytes + 60 + 2 * i, &c, sizeof c);
    }
    return S_OK;
}

TEST(MgpuAdapter9, TheDriverKeyPathIsCutToItsFieldAndTheCallersBuffer) {
    auto* owner = new tdn::Adapter9();
    auto* adapter = new tdn::MgpuAdapter9();
    ASSERT_TRUE(owner && adapter);
    adapter->Owner = owner;
    owner->RuntimeCallbacks.pfnQueryAdapterInfoCb = &RuntimeKeyPathQuery;
    struct Case {
        UINT chars;
        HRESULT query;
        UINT result;
        size_t length;
    };
    // With 512 characters the path is cut to 511 and a terminator; with 2000 all 1040 fit, and the
    // terminator has to be added because the source has none. A failed query returns 1.
    const Case cases[] = {{512, S_OK, 0, 511}, {2000, S_OK, 0, 1040}, {16, E_FAIL, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars);
        g_queryResult = c.query;
        // The eight extra elements catch writes past the count, and the non-zero filler makes the
        // scan below overrun when the terminator is missing.
        std::vector<WCHAR> out(c.chars + 8, WCHAR(0x7777));
        out[0] = 0;
        EXPECT_EQ(adapter->GetDriverKeyPath(out.data(), c.chars), c.result);
        size_t n = 0;
        while (n < out.size() && out[n] != 0) ++n;
        EXPECT_EQ(n, c.length);
        EXPECT_EQ(out[c.chars], WCHAR(0x7777));  // nothing written past the caller's count
    }
    delete adapter;
    delete owner;
}

}  // namespace
