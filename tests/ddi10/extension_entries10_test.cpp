// The device-extension entries of the direct set on a Direct3D 10/11 device over the simulated
// GPUs: application control of AFR transfers reached through the device's extension table (the
// bytes each GPU holds, the log the application reads), the entries over the policy and over
// the per-GPU extension slots (each GPU's call and the answers).
#include "dispatch_fixture.h"

#include "core/mgpu_policy.h"
#include "core/xfer_request.h"
#include "d3d10/mgpu_resource10.h"
#include "ddi10/direct_ddi10.h"
#include "policy/afr_policy.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"
#include "simgpu/simgpu.h"

#include <cstring>
#include <map>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;

constexpr UINT kSide = 8;
constexpr UINT kBytes = kSide * kSide * 4;

class ExtensionEntriesTest : public DispatchFixture {
protected:
    void TearDown() override {
        Release();
        DispatchFixture::TearDown();
    }

    // The resources, the policy and the device gone; the drivers' logs start again.
    void Release() {
        if (!device_) return;
        Drain();
        for (MgpuResource10* r : made_) r->Destroy(device_);
        made_.clear();
        if (device_->Policy) MgpuPolicy::Destroy(device_->Policy);
        device_->Policy = nullptr;
        afr_ = nullptr;
        DestroyDevice();
        simgpu::ClearLog();
    }

    // A device of `gpus` GPUs over the cross-GPU service with the AFR policy, AFR in force.
    void MakeAfr(UINT gpus) {
        DispatchOptions o;
        o.interfaces.assign(gpus, 0xB0020);
        o.qop = true;
        Build(o);
        if (HasFatalFailure()) return;
        // The direct set's extension entries, as the device's fill installs them.
        const EntrySet10& set = DirectDdi10::Set();
        for (UINT k = 0; k < kDeviceExtensionEntries; ++k) device_->DeviceExtensionTable[k] = set.Extension[k];
        // The linked group of the adapter: every GPU a slot of the AFR cycle.
        device_->Adapter->GpuSlotCount = gpus;
        device_->Adapter->GpuMask = (1u << gpus) - 1;
        RegisterBasePolicy();
        if (device_->Policy) MgpuPolicy::Destroy(device_->Policy);
        device_->Policy = MgpuPolicy::Create(device_, kModeAfr);
        ASSERT_NE(device_->Policy, nullptr);
        afr_ = static_cast<AfrPolicy*>(device_->Policy);
        afr_->AfrState |= kAfrStateInForce;
        afr_->SetCurrentGpu(0);
    }

    HRESULT Entry(UINT k, void* args) {
        auto fn = reinterpret_cast<PFNTDN_EXTENSIONENTRY>(device_->DeviceExtensionTable[k]);
        EXPECT_NE(fn, nullptr) << k;
        return fn ? fn(D3D10DDI_HDEVICE{device_}, args) : E_FAIL;
    }

    // An 8 x 8 RGBA texture of the transfer type on every GPU, each GPU's copy with its own bytes.
    MgpuResource10* Controlled(UINT type) {
        HRESULT hr = S_OK;
        MgpuResource10* r = CreateControlledTexture10(device_, kSide, type, &hr);
        EXPECT_NE(r, nullptr) << "type " << type << " hr " << std::hex << hr;
        if (!r) return nullptr;
        made_.push_back(r);
        for (UINT g = 0; g < device_->GpuCount(); ++g) WriteOnGpu(r, g, Pattern(50 + g));
        r->GpuValidMask = device_->AllGpusMask();
        return r;
    }

    static std::vector<uint8_t> Pattern(UINT seed) {
        std::vector<uint8_t> v(kBytes);
        for (UINT i = 0; i < kBytes; ++i) v[i] = uint8_t(i * 7 + seed * 31);
        return v;
    }

    std::vector<uint8_t> OnGpu(MgpuResource10* r, UINT gpu, UINT flags, const std::vector<uint8_t>* write) {
        Drain();
        MapRequest q = {};
        q.MapFlags = flags;
        MgpuMapArgs map = {r->CurrentAllocation, &q};
        device_->MapOnGpu(gpu, &map);
        std::vector<uint8_t> bytes;
        auto* data = static_cast<uint8_t*>(q.pData);
        if (data && write) std::memcpy(data, write->data(), kBytes);
        if (data) bytes.assign(data, data + kBytes);
        MgpuUnmapArgs unmap = {r->CurrentAllocation, {0, 0}};
        device_->UnmapOnGpu(gpu, &unmap);
        return bytes;
    }
    std::vector<uint8_t> BytesOnGpu(MgpuResource10* r, UINT gpu) { return OnGpu(r, gpu, kMapRead, nullptr); }
    void WriteOnGpu(MgpuResource10* r, UINT gpu, const std::vector<uint8_t>& bytes) { OnGpu(r, gpu, kMapWrite, &bytes); }

    void Rotate() {
        UINT next = 0, counter = 0;
        afr_->NextRenderGpu(&next, &counter);
        afr_->ExtraFrameCounter = counter;
        afr_->SetCurrentGpu(next);
    }

    AfrPolicy* afr_ = nullptr;
    std::vector<MgpuResource10*> made_;
};

// The application's frames through the extension table: control switched on (63), the GPU
// count (59), the log started (66); each frame ends its writes (61), writes, begins its access
// with a region list of one whole subresource (60) and ends it (62). Every frame's GPU finds
// the previous frame's bytes, and the log (65) lists the resource.
TEST_F(ExtensionEntriesTest, ApplicationControlThroughTheExtensionTable) {
    for (UINT gpus : {2u, 4u}) {
        SCOPED_TRACE(testing::Message() << gpus << " GPUs");
        MakeAfr(gpus);
        if (HasFatalFailure()) return;
        EXPECT_EQ(Entry(63, nullptr), S_OK);
        EXPECT_EQ(afr_->IsAfrControlEnabled(), 1u);
        EXPECT_EQ(Entry(59, nullptr), HRESULT(gpus));
        EXPECT_EQ(Entry(66, nullptr), S_OK);
        MgpuResource10* r = Controlled(kXferType1StepPeer2Peer);
        ASSERT_NE(r, nullptr);
        void* operand = r;
        const UINT subresource = 0;
        ExtensionRegionList list = {{0, 0}, &subresource, nullptr, 1};
        ExtensionObjectArgs begin = {&operand, &list};
        for (UINT frame = 0; frame < gpus + 2; ++frame) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            const UINT cur = afr_->CurrentGpu;
            EXPECT_EQ(Entry(61, &operand), S_OK);
            if (frame > 0) {
                EXPECT_EQ(BytesOnGpu(r, cur), Pattern(frame - 1));
            }
            WriteOnGpu(r, cur, Pattern(frame));
            EXPECT_EQ(Entry(60, &begin), S_OK);
            EXPECT_EQ(Entry(62, &operand), S_OK);
            Rotate();
        }
        // The log: asked for its size, then read into room for four entries.
        UINT count = 0;
        BYTE askRecord[32] = {};
        UINT* countAddress = &count;
        std::memcpy(askRecord + 24, &countAddress, sizeof countAddress);
        EXPECT_EQ(Entry(65, askRecord), S_OK);
        EXPECT_EQ(count, 1u);
        std::vector<BYTE> entries(4 * kXferLogEntryBytes);
        BYTE readRecord[32] = {};
        BYTE* entriesAddress = entries.data();
        std::memcpy(readRecord + 16, &entriesAddress, sizeof entriesAddress);
        std::memcpy(readRecord + 24, &countAddress, sizeof countAddress);
        count = 4;
        EXPECT_EQ(Entry(65, readRecord), S_OK);
        EXPECT_EQ(count, 1u);
        UINT64 id = 0;
        UINT transfers = 0, width = 0, type = 0;
        std::memcpy(&id, entries.data(), 8);
        std::memcpy(&transfers, entries.data() + 8, 4);
        std::memcpy(&width, entries.data() + 12, 4);
        std::memcpy(&type, entries.data() + 52, 4);
        EXPECT_EQ(id, r->ResourceId);
        EXPECT_EQ(transfers, gpus + 1);  // the last copy is counted at the next logged one
        EXPECT_EQ(width, kSide);
        EXPECT_EQ(type, kXferType1StepPeer2Peer);
        EXPECT_EQ(Entry(67, nullptr), S_OK);
        EXPECT_EQ(Entry(67, nullptr), E_FAIL);
        Release();
    }
}

// The region list of entry 60 becomes the begin's access list: each region's subresource and
// rectangle; a region outside the resource is not copied.
TEST_F(ExtensionEntriesTest, RegionListsBecomeTheAccessList) {
    const RECT inside = {0, 0, 4, 4};
    const RECT outside = {0, 0, 16, 4};
    struct Case {
        const char* name;
        const RECT* rectangles;
        UINT subresource;
        UINT count;
        bool copied;
    };
    const Case cases[] = {
        {"no list entries: the whole resource", nullptr, 0, 0, true},
        {"one subresource", nullptr, 0, 1, true},
        {"a rectangle inside", &inside, 0, 1, true},
        {"a rectangle past the edge", &outside, 0, 1, false},
        {"a subresource past the last", nullptr, 3, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeAfr(2);
        if (HasFatalFailure()) return;
        // Resources of a transfer type are made only under application control.
        EXPECT_EQ(Entry(63, nullptr), S_OK);
        MgpuResource10* r = Controlled(kXferType1StepPeer2Peer);
        ASSERT_NE(r, nullptr);
        void* operand = r;
        ExtensionRegionList list = {{0, 0}, &c.subresource, c.rectangles, c.count};
        ExtensionObjectArgs begin = {&operand, &list};
        WriteOnGpu(r, 0, Pattern(9));
        simgpu::ClearLog();
        EXPECT_EQ(Entry(60, &begin), S_OK);
        Drain();
        EXPECT_EQ(simgpu::CallCount("QopTransfer") > 0, c.copied);
        EXPECT_EQ(BytesOnGpu(r, 1) != Pattern(51), c.copied);
        Release();
    }
    // No operand and no list: nothing happens.
    MakeAfr(2);
    void* none = nullptr;
    ExtensionObjectArgs begin = {&none, nullptr};
    simgpu::ClearLog();
    EXPECT_EQ(Entry(60, &begin), S_OK);
    EXPECT_EQ(Entry(60, nullptr), S_OK);
    EXPECT_EQ(Entry(61, nullptr), S_OK);
    EXPECT_EQ(Entry(62, &none), S_OK);
    EXPECT_EQ(simgpu::CallCount("QopTransfer"), 0u);
}

// The answers of the entries over the policy and the adapter.
TEST_F(ExtensionEntriesTest, TheEntriesOverThePolicyAnswer) {
    MakeAfr(2);
    if (HasFatalFailure()) return;
    // 0: the GPUs the application may address; nothing without an output.
    UINT gpus = 0xEE;
    EXPECT_EQ(Entry(0, &gpus), S_OK);
    EXPECT_EQ(gpus, afr_->ExposesAllGpus() ? 0x3u : 0x1u);
    EXPECT_EQ(Entry(0, nullptr), S_OK);
    // 52: the slot count, the adapter's mask and 1.
    BYTE record[32] = {};
    EXPECT_EQ(Entry(52, record), S_OK);
    UINT words[3] = {};
    std::memcpy(words, record + 16, sizeof words);
    EXPECT_EQ(words[0], 2u);
    EXPECT_EQ(words[1], 0x3u);
    EXPECT_EQ(words[2], 1u);
    // 66, 67 and 65 with the log forbidden.
    device_->Adapter->Settings->SetWord(MgpuSettings::XferLogAllowed, 0, SettingSource::Registry);
    EXPECT_EQ(Entry(66, nullptr), HRESULT(50));
    EXPECT_EQ(Entry(67, nullptr), HRESULT(50));
    EXPECT_EQ(Entry(65, record), HRESULT(50));
    device_->Adapter->Settings->SetWord(MgpuSettings::XferLogAllowed, 1, SettingSource::Registry);
    // 65 without a count address, or without a record.
    BYTE empty[32] = {};
    EXPECT_EQ(Entry(65, empty), E_INVALIDARG);
    EXPECT_EQ(Entry(65, nullptr), E_INVALIDARG);
    // 54 without a record, 57 on a handle the policy never made: refused.
    BYTE use[32] = {};
    const UINT64 unknown = 0x1234;
    std::memcpy(use + 16, &unknown, sizeof unknown);
    EXPECT_EQ(Entry(57, use), E_FAIL);
    EXPECT_EQ(Entry(55, use), S_OK);
    EXPECT_EQ(Entry(54, nullptr), E_FAIL);
}

}  // namespace
}  // namespace d3d10test
