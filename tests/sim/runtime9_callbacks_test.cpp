// The Direct3D 9 runtime's display-mode, overlay and second offer and reclaim callbacks, called
// from the table a driver's CreateDevice receives: what each answers, what it records, and its
// failure through the machine's failure switch.
#include "simrt/machine.h"
#include "simrt/runtime9.h"

#include <gtest/gtest.h>

#include <cstring>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const D3DDDI_DEVICECALLBACKS* g_callbacks = nullptr;
HANDLE g_runtimeDevice = nullptr;
int g_driverDevice = 0;

HRESULT APIENTRY DestroyDevice(HANDLE) { return S_OK; }
HRESULT APIENTRY CreateDevice(HANDLE, D3DDDIARG_CREATEDEVICE* a) {
    a->pDeviceFuncs->pfnDestroyDevice = &DestroyDevice;
    g_callbacks = a->pCallbacks;
    g_runtimeDevice = a->hDevice;
    a->hDevice = &g_driverDevice;
    return S_OK;
}
HRESULT APIENTRY CloseAdapter(HANDLE) { return S_OK; }

class Runtime9Callbacks : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(machine_.Ready());
        simrt::Runtime9Options options;
        options.openAdapter = [](D3DDDIARG_OPENADAPTER* a) {
            a->pAdapterFuncs->pfnCreateDevice = &CreateDevice;
            a->pAdapterFuncs->pfnCloseAdapter = &CloseAdapter;
            return S_OK;
        };
        rt_ = std::make_unique<simrt::Runtime9>(options);
        ASSERT_EQ(rt_->OpenAdapter(), S_OK);
        ASSERT_EQ(rt_->CreateDevice(0x9001), S_OK);
        ASSERT_NE(g_callbacks, nullptr);
    }
    void TearDown() override { rt_.reset(); }

    const D3DDDI_DEVICECALLBACKS& Cb() const { return *g_callbacks; }
    HANDLE Dev() const { return g_runtimeDevice; }
    D3DKMT_HANDLE Queue() {
        D3DDDI_CREATEPAGINGQUEUE q = {};
        EXPECT_EQ(Cb().pfnCreatePagingQueueCb(Dev(), &q), S_OK);
        return q.hPagingQueue;
    }
    D3DKMT_HANDLE Overlay() {
        D3DDDICB_CREATEOVERLAY o = {};
        EXPECT_EQ(Cb().pfnCreateOverlayCb(Dev(), &o), S_OK);
        return o.hKernelOverlay;
    }
    simrt::Callback9 Last(const std::string& name) const {
        simrt::Callback9 found;
        for (const simrt::Callback9& c : rt_->Callbacks())
            if (c.name == name) found = c;
        return found;
    }

    simrt::Machine machine_;
    std::unique_ptr<simrt::Runtime9> rt_;
};

TEST_F(Runtime9Callbacks, ADisplayModeAnswersTheSetAttributeForAPrimary) {
    rt_->SetDisplayModeAttribute(0x5A);
    D3DDDICB_SETDISPLAYMODE mode = {0x1234, 0};
    EXPECT_EQ(Cb().pfnSetDisplayModeCb(Dev(), &mode), S_OK);
    EXPECT_EQ(mode.PrivateDriverFormatAttribute, 0x5Au);
    EXPECT_EQ(Last("SetDisplayModeCb").handles, std::vector<D3DKMT_HANDLE>{0x1234});
    D3DDDICB_SETDISPLAYMODE none = {0, 7};
    EXPECT_EQ(Cb().pfnSetDisplayModeCb(Dev(), &none), E_INVALIDARG);
    EXPECT_EQ(none.PrivateDriverFormatAttribute, 7u);
    EXPECT_EQ(Cb().pfnSetDisplayModeCb(Dev(), nullptr), E_INVALIDARG);
}

TEST_F(Runtime9Callbacks, OverlayUpdatesAndFlipsNeedAnOverlayStillAlive) {
    const D3DKMT_HANDLE overlay = Overlay();
    uint8_t data[3] = {1, 2, 3};
    D3DDDICB_UPDATEOVERLAY update = {};
    update.hKernelOverlay = overlay;
    update.OverlayInfo.hAllocation = 0x77;
    update.OverlayInfo.pPrivateDriverData = data;
    update.OverlayInfo.PrivateDriverDataSize = sizeof data;
    EXPECT_EQ(Cb().pfnUpdateOverlayCb(Dev(), &update), S_OK);
    EXPECT_EQ(Last("UpdateOverlayCb").handles, (std::vector<D3DKMT_HANDLE>{overlay, 0x77}));
    EXPECT_EQ(Last("UpdateOverlayCb").bytes, std::vector<uint8_t>(data, data + 3));
    D3DDDICB_FLIPOVERLAY flip = {overlay, 0x78, data, 2};
    EXPECT_EQ(Cb().pfnFlipOverlayCb(Dev(), &flip), S_OK);
    EXPECT_EQ(Last("FlipOverlayCb").handles, (std::vector<D3DKMT_HANDLE>{overlay, 0x78}));
    EXPECT_EQ(Last("FlipOverlayCb").bytes, std::vector<uint8_t>(data, data + 2));

    // Private data that is not there, and an overlay gone.
    flip.pPrivateDriverData = nullptr;
    EXPECT_EQ(Cb().pfnFlipOverlayCb(Dev(), &flip), E_INVALIDARG);
    flip.pPrivateDriverData = data;
    const D3DDDICB_DESTROYOVERLAY destroy = {overlay};
    EXPECT_EQ(Cb().pfnDestroyOverlayCb(Dev(), &destroy), S_OK);
    EXPECT_EQ(Cb().pfnUpdateOverlayCb(Dev(), &update), E_INVALIDARG);
    EXPECT_EQ(Cb().pfnFlipOverlayCb(Dev(), &flip), E_INVALIDARG);
}

TEST_F(Runtime9Callbacks, ReclaimsOnAQueueAnswerWhatWasDiscardedAndTheQueuesNextFence) {
    const D3DKMT_HANDLE queue = Queue();
    const D3DKMT_HANDLE handles[3] = {0x31, 0x32, 0x33};
    rt_->SetDiscarded(0x32, true);
    D3DDDICB_OFFERALLOCATIONS2 offer = {nullptr, handles, 3, 2, 1};
    EXPECT_EQ(Cb().pfnOfferAllocations2Cb(Dev(), &offer), S_OK);
    EXPECT_EQ(Last("OfferAllocations2Cb").handles, std::vector<D3DKMT_HANDLE>(handles, handles + 3));

    BOOL discarded[3] = {7, 7, 7};
    D3DDDICB_RECLAIMALLOCATIONS2 second = {queue, 3, nullptr, handles, discarded, 0};
    EXPECT_EQ(Cb().pfnReclaimAllocations2Cb(Dev(), &second), S_OK);
    EXPECT_EQ(std::vector<BOOL>(discarded, discarded + 3), (std::vector<BOOL>{FALSE, TRUE, FALSE}));
    UINT results[3] = {7, 7, 7};
    D3DDDICB_RECLAIMALLOCATIONS3 third = {queue, 3, nullptr, handles, results, 0};
    EXPECT_EQ(Cb().pfnReclaimAllocations3Cb(Dev(), &third), S_OK);
    EXPECT_EQ(std::vector<UINT>(results, results + 3),
              (std::vector<UINT>{D3DDDI_RECLAIM_RESULT_OK, D3DDDI_RECLAIM_RESULT_DISCARDED, D3DDDI_RECLAIM_RESULT_OK}));
    EXPECT_GT(third.PagingFenceValue, second.PagingFenceValue);
    EXPECT_GT(second.PagingFenceValue, 0u);
    EXPECT_EQ(Last("ReclaimAllocations3Cb").nodes, std::vector<UINT>{0});

    // A queue the runtime never made, and a third form without its results.
    D3DDDICB_RECLAIMALLOCATIONS2 stray = {queue + 100, 3, nullptr, handles, discarded, 0};
    EXPECT_EQ(Cb().pfnReclaimAllocations2Cb(Dev(), &stray), E_INVALIDARG);
    EXPECT_EQ(stray.PagingFenceValue, 0u);
    third.pResults = nullptr;
    EXPECT_EQ(Cb().pfnReclaimAllocations3Cb(Dev(), &third), E_INVALIDARG);
}

// The simulated driver's 62 words of an allocation: their size, then width, height, format and
// bytes at words 12-15.
std::vector<uint8_t> DriverWords(UINT width, UINT height) {
    std::vector<UINT> words(62, 0);
    words[0] = 62 * 4;
    words[12] = width;
    words[13] = height;
    words[14] = 21;
    words[15] = width * height * 4;
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// A shared primary's allocations carry a 64-byte header before the driver's words; a free that
// names only the resource releases every allocation made for it, and nothing of another.
TEST_F(Runtime9Callbacks, HeadedDataGetsMemoryAndAFreeOfTheResourceReleasesAll) {
    std::vector<uint8_t> plain = DriverWords(4, 2);
    // The header's first word is the data size that follows it, as the words' first word is.
    std::vector<uint8_t> headed(64, 0);
    const UINT dataSize = UINT(plain.size());
    std::memcpy(headed.data(), &dataSize, 4);
    headed[60] = 1;
    headed.insert(headed.end(), plain.begin(), plain.end());
    std::vector<uint8_t> unflagged = headed;
    unflagged[60] = 0;
    auto allocate = [&](HANDLE resource, std::vector<std::vector<uint8_t>*> datas) {
        std::vector<D3DDDI_ALLOCATIONINFO> infos(datas.size());
        for (size_t i = 0; i < datas.size(); ++i) {
            infos[i].pPrivateDriverData = datas[i]->data();
            infos[i].PrivateDriverDataSize = UINT(datas[i]->size());
        }
        D3DDDICB_ALLOCATE a = {};
        a.hResource = resource;
        a.NumAllocations = UINT(infos.size());
        a.pAllocationInfo = infos.data();
        EXPECT_EQ(Cb().pfnAllocateCb(Dev(), &a), S_OK);
        std::vector<D3DKMT_HANDLE> handles;
        for (const D3DDDI_ALLOCATIONINFO& i : infos) handles.push_back(i.hAllocation);
        return handles;
    };
    int resourceA = 0, resourceB = 0;
    const std::vector<D3DKMT_HANDLE> a = allocate(&resourceA, {&plain, &headed, &unflagged});
    const std::vector<D3DKMT_HANDLE> b = allocate(&resourceB, {&headed});
    EXPECT_EQ(rt_->Memory(a[0]).size(), 32u);
    EXPECT_EQ(rt_->Memory(a[1]).size(), 32u);
    EXPECT_TRUE(rt_->Memory(a[2]).empty());  // no header: no memory made, none asked for

    const D3DDDICB_DEALLOCATE free = {&resourceA, 0, nullptr};
    EXPECT_EQ(Cb().pfnDeallocateCb(Dev(), &free), S_OK);
    EXPECT_TRUE(rt_->Memory(a[0]).empty());
    EXPECT_TRUE(rt_->Memory(a[1]).empty());
    EXPECT_EQ(rt_->Memory(b[0]).size(), 32u);
    D3DDDICB_DEALLOCATE2 second = {};
    second.hResource = &resourceB;
    EXPECT_EQ(Cb().pfnDeallocate2Cb(Dev(), &second), S_OK);
    EXPECT_TRUE(rt_->Memory(b[0]).empty());
}

// Each callback fails through the switch with the code asked for and records the failure.
TEST_F(Runtime9Callbacks, EachFailsThroughTheFailureSwitch) {
    const D3DKMT_HANDLE queue = Queue();
    const D3DKMT_HANDLE overlay = Overlay();
    const D3DKMT_HANDLE handle = 0x41;
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
    };
    const Case cases[] = {
        {"SetDisplayModeCb",
         [&] {
             D3DDDICB_SETDISPLAYMODE m = {handle, 0};
             return Cb().pfnSetDisplayModeCb(Dev(), &m);
         }},
        {"UpdateOverlayCb",
         [&] {
             D3DDDICB_UPDATEOVERLAY u = {};
             u.hKernelOverlay = overlay;
             return Cb().pfnUpdateOverlayCb(Dev(), &u);
         }},
        {"FlipOverlayCb",
         [&] {
             const D3DDDICB_FLIPOVERLAY f = {overlay, handle, nullptr, 0};
             return Cb().pfnFlipOverlayCb(Dev(), &f);
         }},
        {"OfferAllocations2Cb",
         [&] {
             const D3DDDICB_OFFERALLOCATIONS2 o = {nullptr, &handle, 1, 1, 0};
             return Cb().pfnOfferAllocations2Cb(Dev(), &o);
         }},
        {"ReclaimAllocations2Cb",
         [&] {
             D3DDDICB_RECLAIMALLOCATIONS2 r = {queue, 1, nullptr, &handle, nullptr, 0};
             return Cb().pfnReclaimAllocations2Cb(Dev(), &r);
         }},
        {"ReclaimAllocations3Cb",
         [&] {
             UINT result = 0;
             D3DDDICB_RECLAIMALLOCATIONS3 r = {queue, 1, nullptr, &handle, &result, 0};
             return Cb().pfnReclaimAllocations3Cb(Dev(), &r);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt_->FailCallback(c.name, 1, 1, E_OUTOFMEMORY);
        EXPECT_EQ(c.call(), S_OK);
        EXPECT_EQ(c.call(), E_OUTOFMEMORY);
        EXPECT_EQ(Last(c.name).result, E_OUTOFMEMORY);
        EXPECT_EQ(c.call(), S_OK);
        EXPECT_EQ(rt_->CallbackCount(c.name), 3u);
    }
}

}  // namespace
