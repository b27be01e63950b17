// The pass-through device's table fill by interface version and its forwarding members, on a
// sentinel-filled runtime table and a vendor table the test provides.
#include "d3d9/passthrough_device9.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Number of pointer-sized slots the tests walk in the device table, equal to the longest range
// cleared below, that of 0x6001 and 0x9001.
constexpr UINT kEntries = 143;
// A value that is neither null nor one of the placeholder vendor entries, so an untouched slot can
// be told from a cleared or a filled one. It is compared and never called.
void* const kSentinel = reinterpret_cast<void*>(uintptr_t(0x5E5E5E5E));

// Reads the table as a plain array of pointers, so entries of different function types can be
// checked by index. With 8-byte pointers slot 3 starts at byte 24. The index must stay below
// kEntries.
void* Slot(const D3DDDI_DEVICEFUNCS& t, UINT k) {
    void* p;
    std::memcpy(&p, reinterpret_cast<const BYTE*>(&t) + k * sizeof(void*), sizeof p);
    return p;
}
void SetSlot(D3DDDI_DEVICEFUNCS& t, UINT k, void* p) { std::memcpy(reinterpret_cast<BYTE*>(&t) + k * sizeof(void*), &p, sizeof p); }

// What the last vendor function received. Pointers are kept as integers so that one list holds
// arguments of every type in call order.
struct Seen {
    HANDLE device = nullptr;
    std::vector<uint64_t> args;
    unsigned calls = 0;
};
// Global because the vendor entries are plain function pointers and have no object to record into.
// Tests that check the call count reset it first.
Seen g_seen;

HRESULT APIENTRY VendorSetTexture(HANDLE device, UINT stage, HANDLE texture) {
    // The right side is built before the assignment, so the old count is read and carried on while
    // the device and arguments are replaced.
    g_seen = {device, {stage, uint64_t(uintptr_t(texture))}, g_seen.calls + 1};
    // Each vendor function returns its own number, which shows that the matching entry was called
    // and its result came back unchanged.
    return 0x11;
}
HRESULT APIENTRY VendorFlush(HANDLE device) {
    g_seen = {device, {}, g_seen.calls + 1};
    return 0x22;
}
HRESULT APIENTRY VendorCheckCounter(HANDLE device, UINT a, UINT* b, UINT* c, CHAR* d, UINT* e, CHAR* f, UINT* g,
                                    CHAR* h, UINT* i) {
    g_seen = {device,
              {a, uint64_t(uintptr_t(b)), uint64_t(uintptr_t(c)), uint64_t(uintptr_t(d)), uint64_t(uintptr_t(e)),
               uint64_t(uintptr_t(f)), uint64_t(uintptr_t(g)), uint64_t(uintptr_t(h)), uint64_t(uintptr_t(i))},
              g_seen.calls + 1};
    return 0x33;
}
HRESULT APIENTRY VendorDestroyDevice(HANDLE device) {
    g_seen = {device, {}, g_seen.calls + 1};
    return 0x44;
}

// Makes a device without any vendor behind it. The caller deletes it unless DestroyDevice has
// already done so.
tdn::PassThroughDevice9* NewDevice(UINT version, bool fullVendor = true) {
    auto* device = new tdn::PassThroughDevice9();
    device->Version = version;
    device->VendorDevice = reinterpret_cast<HANDLE>(uintptr_t(0xDE71CE));
    if (fullVendor) {
        // Placeholders from 0x1000 to 0x108E, different for every slot and not callable. The four
        // real functions are stored afterwards so that they replace their placeholders.
        for (UINT k = 0; k < kEntries; ++k) SetSlot(device->VendorFuncs, k, reinterpret_cast<void*>(uintptr_t(0x1000 + k)));
    }
    device->VendorFuncs.pfnSetTexture = &VendorSetTexture;
    device->VendorFuncs.pfnFlush = &VendorFlush;
    device->VendorFuncs.pfnCheckCounter = &VendorCheckCounter;
    device->VendorFuncs.pfnDestroyDevice = &VendorDestroyDevice;
    return device;
}

TEST(PassThroughDevice9, TheTableIsClearedAndFilledAsFarAsTheVersionReaches) {
    struct Case {
        UINT version;
        UINT cleared;
        std::vector<std::pair<UINT, UINT>> filled;  // ranges [first, last]
    };
    // For 0x3004 slots 0 to 130 are cleared and 0 to 128 filled, so 129 and 130 end as null. From
    // 0x4002 on those two are filled and slot 131 is the one left null.
    const Case cases[] = {
        {0x2002, 99, {{0, 98}}},
        {0x2003, 121, {{0, 120}}},
        {0x3004, 131, {{0, 128}}},
        {0x4002, 140, {{0, 130}, {132, 139}}},
        {0x5002, 141, {{0, 130}, {132, 140}}},
        {0x6001, 143, {{0, 130}, {132, 142}}},
        {0x9001, 143, {{0, 130}, {132, 142}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version);
        tdn::PassThroughDevice9* device = NewDevice(c.version);
        D3DDDI_DEVICEFUNCS runtime;
        for (UINT k = 0; k < kEntries; ++k) SetSlot(runtime, k, kSentinel);
        D3DDDIARG_CREATEDEVICE args = {};
        args.pDeviceFuncs = &runtime;
        args.Version = c.version;
        tdn::FillPassThroughDeviceFuncs9(device, &args);
        for (UINT k = 0; k < kEntries; ++k) {
            bool filled = false;
            for (auto [first, last] : c.filled) filled = filled || (k >= first && k <= last);
            void* p = Slot(runtime, k);
            // Slots past the version's reach must keep the sentinel, because a runtime of that
            // version may have a shorter table and a write there would land outside it.
            if (k >= c.cleared) {
                EXPECT_EQ(p, kSentinel) << k;
            } else if (filled) {
                EXPECT_NE(p, nullptr) << k;
                EXPECT_NE(p, kSentinel) << k;
                EXPECT_NE(p, Slot(device->VendorFuncs, k)) << k;  // the device's member, not the vendor's
            } else {
                EXPECT_EQ(p, nullptr) << k;
            }
        }
        delete device;
    }
}

TEST(PassThroughDevice9, AnEntryTheVendorLacksStaysNull) {
    tdn::PassThroughDevice9* device = NewDevice(0x9001);
    device->VendorFuncs.pfnDrawRectPatch = nullptr;
    D3DDDI_DEVICEFUNCS runtime = {};
    D3DDDIARG_CREATEDEVICE args = {};
    args.pDeviceFuncs = &runtime;
    tdn::FillPassThroughDeviceFuncs9(device, &args);
    EXPECT_EQ(runtime.pfnDrawRectPatch, nullptr);
    // Another patch entry is still filled, so a missing vendor function empties its own slot and
    // does not stop the fill.
    EXPECT_NE(runtime.pfnDrawTriPatch, nullptr);
    delete device;
}

TEST(PassThroughDevice9, MembersCallTheVendorWithItsDeviceAndTheArgumentsInOrder) {
    // Only the four recording functions exist on the vendor side, so an entry such as
    // SetRenderState must come out null.
    tdn::PassThroughDevice9* device = NewDevice(0x9001, false);
    D3DDDI_DEVICEFUNCS runtime = {};
    D3DDDIARG_CREATEDEVICE args = {};
    args.pDeviceFuncs = &runtime;
    tdn::FillPassThroughDeviceFuncs9(device, &args);
    EXPECT_EQ(runtime.pfnSetRenderState, nullptr);

    HANDLE texture = reinterpret_cast<HANDLE>(uintptr_t(0x7E));
    // The runtime passes the pass-through device as its handle, and the member must replace it
    // with VendorDevice before calling on.
    EXPECT_EQ(runtime.pfnSetTexture(device, 3, texture), 0x11);
    EXPECT_EQ(g_seen.device, device->VendorDevice);
    EXPECT_EQ(g_seen.args, (std::vector<uint64_t>{3, 0x7E}));

    EXPECT_EQ(runtime.pfnFlush(device), 0x22);
    EXPECT_EQ(g_seen.device, device->VendorDevice);

    // Never read or written, only their addresses matter. Each is different, so two swapped
    // arguments among the nine would change the recorded list.
    UINT u[5];
    CHAR s[3];
    EXPECT_EQ(runtime.pfnCheckCounter(device, 9, &u[0], &u[1], &s[0], &u[2], &s[1], &u[3], &s[2], &u[4]), 0x33);
    EXPECT_EQ(g_seen.args,
              (std::vector<uint64_t>{9, uint64_t(uintptr_t(&u[0])), uint64_t(uintptr_t(&u[1])), uint64_t(uintptr_t(&s[0])),
                                     uint64_t(uintptr_t(&u[2])), uint64_t(uintptr_t(&s[1])), uint64_t(uintptr_t(&u[3])),
                                     uint64_t(uintptr_t(&s[2])), uint64_t(uintptr_t(&u[4]))}));

    // DestroyDevice: the vendor's result, the device freed.
    g_seen = {};
    // The object is gone after this call, so the test neither reads nor deletes it again.
    EXPECT_EQ(runtime.pfnDestroyDevice(device), 0x44);
    EXPECT_EQ(g_seen.calls, 1u);
}

TEST(PassThroughDevice9, DestroyingADeviceWithoutAVendorDeviceCallsNoVendor) {
    tdn::PassThroughDevice9* device = NewDevice(0x9001, false);
    device->VendorDevice = nullptr;
    g_seen = {};
    // Called directly, with no table filled. Without a vendor device there is no vendor result to
    // return, so the answer is S_OK, and as above no delete follows.
    EXPECT_EQ(tdn::PassThroughDdi9::DestroyDevice(device), S_OK);
    EXPECT_EQ(g_seen.calls, 0u);
}

}  // namespace
