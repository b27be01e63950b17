// The application's records of the device-extension entries as the entries read them, on a
// two-GPU device over the simulated driver with the AFR policy and a resource whose transfers
// the application controls: region lists of any count, subresources and rectangles, the
// transfer log read into an array of any room, and the brackets in any order. Whatever the
// records say, nothing is read or written outside them, the log never writes past the room it
// was given, and every GPU's work runs to its end.
//
// Input: up to 24 calls, each a choice byte, a u32 count and 64 bytes of record data.
#include "fuzz_machine.h"

#include "sim_device10.h"

#include "core/mgpu_policy.h"
#include "core/xfer_request.h"
#include "d3d10/mgpu_resource10.h"
#include "ddi10/direct_ddi10.h"
#include "mt/gpu_queues.h"
#include "policy/afr_policy.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr UINT kCalls = 24;
constexpr UINT kItems = 64;  // the arrays behind a region list's count
constexpr UINT kSide = 8;
constexpr BYTE kGuard = 0xA5;

d3d10test::SimDevice10* Device() {
    static d3d10test::SimDevice10* sim = nullptr;
    if (!sim) {
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
        d3d10test::DispatchOptions o;
        o.interfaces = {0xB0020, 0xB0020};
        o.qop = true;
        sim = new d3d10test::SimDevice10(o);
        if (!sim->Error.empty()) return nullptr;
        tdn::RegisterBasePolicy();
        std::atexit([] { delete sim; });
    }
    return sim;
}

HRESULT Entry(tdn::MgpuDevice10* d, UINT k, void* args) {
    auto fn = reinterpret_cast<tdn::PFNTDN_EXTENSIONENTRY>(d->DeviceExtensionTable[k]);
    return fn ? fn(D3D10DDI_HDEVICE{d}, args) : E_FAIL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Input input(data, size);
    d3d10test::SimDevice10* sim = Device();
    if (!sim) {
        std::fprintf(stderr, "extension_records: no simulated device\n");
        std::abort();
    }
    tdn::MgpuDevice10* device = sim->Device;
    tdnfuzz::Run("extension_records", [&] {
        tdn::MgpuPolicy* saved = device->Policy;
        device->Policy = tdn::MgpuPolicy::Create(device, tdn::kModeAfr);
        auto* afr = static_cast<tdn::AfrPolicy*>(device->Policy);
        if (!afr) std::abort();
        afr->AfrState |= tdn::kAfrStateInForce;
        afr->EnableAfrControl(nullptr);
        afr->StartXferLog(nullptr);
        const UINT type = tdn::kXferType1StepPeer2Peer + (data && size ? data[0] % 3 : 0);
        tdn::MgpuResource10* r = d3d10test::CreateControlledTexture10(device, kSide, type);
        if (!r) std::abort();
        void* operand = r;
        std::vector<UINT> subresources(kItems);
        std::vector<RECT> rectangles(kItems);
        for (UINT call = 0; call < kCalls && !input.Empty(); ++call) {
            const UINT choice = input.U8() % 6;
            const UINT count = input.U32();
            const std::vector<uint8_t> bytes = tdnfuzz::Sized(input.Bytes(64), 64);
            switch (choice) {
            case 0: {  // a region list over arrays the record fills
                for (UINT i = 0; i < kItems; ++i) {
                    std::memcpy(&subresources[i], bytes.data() + (i % 16) * 4, 4);
                    subresources[i] %= 4;
                    std::memcpy(&rectangles[i], bytes.data() + (i % 4) * 16, 16);
                }
                tdn::ExtensionRegionList list = {{0, 0},
                                                 (count & 0x100) ? nullptr : subresources.data(),
                                                 (count & 0x200) ? nullptr : rectangles.data(),
                                                 count % (kItems + 1)};
                tdn::ExtensionObjectArgs begin = {&operand, (count & 0x400) ? nullptr : &list};
                Entry(device, 60, &begin);
                break;
            }
            case 1: Entry(device, 61, &operand); break;
            case 2: Entry(device, 62, &operand); break;
            case 3: {  // the log read into room for count entries, guarded past its end
                const UINT room = count % 8;
                std::vector<BYTE> entries(size_t(room + 1) * tdn::kXferLogEntryBytes, kGuard);
                UINT stated = room;
                BYTE record[32] = {};
                BYTE* at = (count & 0x100) ? nullptr : entries.data();
                UINT* countAt = (count & 0x200) ? nullptr : &stated;
                std::memcpy(record + 16, &at, sizeof at);
                std::memcpy(record + 24, &countAt, sizeof countAt);
                const HRESULT hr = Entry(device, 65, record);
                if (at && countAt && hr == S_OK && stated > room) std::abort();
                for (size_t i = size_t(at && countAt && hr == S_OK ? stated : 0) * tdn::kXferLogEntryBytes;
                     at && i < entries.size(); ++i) {
                    if (entries[i] != kGuard) std::abort();
                }
                break;
            }
            case 4: {  // the next frame
                UINT next = 0, counter = 0;
                afr->NextRenderGpu(&next, &counter);
                afr->ExtraFrameCounter = counter;
                afr->SetCurrentGpu(next);
                break;
            }
            default: {  // the records the entries write into
                BYTE record[64];
                std::memcpy(record, bytes.data(), sizeof record);
                const UINT64 none = 0;
                std::memcpy(record + 24, &none, sizeof none);  // no output address
                Entry(device, (count & 1) ? 52 : 0, record);
                break;
            }
            }
        }
        tdn::GpuMtFlushAll(&device->GpuMt);
        r->Destroy(device);
        tdn::MgpuPolicy::Destroy(device->Policy);
        device->Policy = saved;
    });
    return 0;
}
