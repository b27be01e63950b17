// The runtime's creation records as the direct creation entries read them, on a two-GPU device
// over the simulated driver: an element layout of any claimed element count (made exactly when
// the count fits the conversion's room of 32; the elements given are never more than 33), and a
// resource whose initial data begins with an extension header (an extension resource exactly
// when the creation is an extension request, the reply written only then).
//
// Input: a kind byte (bit 0: resource, else layout). Layout: the u32 count, then the elements'
// bytes. Resource: a flags byte (bit 0 staging, else default usage; bit 1 unordered-access
// binding; bit 2 a 2D texture; bit 3 the header names the reply room; bits 4 and 5 CPU read and
// write; bit 6 a row pitch), then the 32 header bytes (its Data word replaced by the reply room
// or 0).
#include "fuzz_machine.h"

#include "sim_device10.h"

#include "d3d10/ext_resource10.h"
#include "ddi10/direct_ddi10.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class AllGpusPolicy final : public tdn::BasePolicy {
public:
    explicit AllGpusPolicy(tdn::MgpuDevice* device) : BasePolicy(device) {}
    UINT GetCreateMask(const void*) override { return 0x3; }
    UINT GetStateCreateMask(const void*) override { return 0x3; }
};

// One device for every run (its own blocks live before and after each run), ended at exit.
d3d10test::SimDevice10* sim = nullptr;

d3d10test::SimDevice10* Device() {
    if (!sim) {
        simgpu::SetSupportedVersions({UINT64(0xB000F) << 32});
        sim = new d3d10test::SimDevice10(d3d10test::DispatchOptions{{0xB000F, 0xB000F}});
        if (sim->Error.empty()) sim->Device->Policy = new AllGpusPolicy(sim->Device);
        std::atexit([] {
            if (sim->Device && sim->Device->Policy) {
                tdn::MgpuPolicy::Destroy(sim->Device->Policy);
                sim->Device->Policy = nullptr;
            }
            delete sim;
            sim = nullptr;
        });
    }
    return sim->Error.empty() ? sim : nullptr;
}

[[noreturn]] void Fault(const char* what) {
    std::fprintf(stderr, "creation_records: %s\n", what);
    std::abort();
}

void Layout(tdn::MgpuDevice10* device, tdnfuzz::Input& input) {
    const UINT count = input.U32();
    std::vector<uint8_t> bytes = tdnfuzz::Sized(input.Rest(), sizeof(D3D10DDIARG_INPUT_ELEMENT_DESC) *
                                                                   std::min<UINT>(count, tdn::kLayerMaxElements + 1));
    const D3D10DDIARG_CREATEELEMENTLAYOUT args = {
        bytes.empty() ? nullptr : reinterpret_cast<const D3D10DDIARG_INPUT_ELEMENT_DESC*>(bytes.data()), count};
    void* memory = reinterpret_cast<void*>(uintptr_t(0x5A5A));
    const D3D10DDI_HDEVICE h{device};
    tdn::DirectDdi10::CreateElementLayout(h, &args, D3D10DDI_HELEMENTLAYOUT{&memory},
                                          D3D10DDI_HRTELEMENTLAYOUT{reinterpret_cast<void*>(0x7A00)});
    if ((memory != nullptr) != (count <= tdn::kLayerMaxElements)) Fault("a layout made against its count");
    tdn::DirectDdi10::DestroyObject<tdn::DdiObject10::ElementLayout>(h, D3D10DDI_HELEMENTLAYOUT{&memory});
    if (memory) Fault("a destroyed layout left in the handle memory");
}

void Resource(tdn::MgpuDevice10* device, tdnfuzz::Input& input) {
    const UINT flags = input.U8();
    // The header begins initial data that covers the whole resource.
    std::vector<uint8_t> header = tdnfuzz::Sized(input.Bytes(sizeof(tdn::ExtensionHeader)), 4096);
    UINT64 reply[3] = {};
    const UINT64 at = (flags & 8) ? reinterpret_cast<UINT64>(reply) : 0;
    std::memcpy(header.data() + 24, &at, sizeof at);
    const bool texture = flags & 4;
    const D3D10DDI_MIPINFO mip = {64, texture ? 4u : 1u, 1, 64, texture ? 4u : 1u, 1};
    const D3D10_DDIARG_SUBRESOURCE_UP init = {header.data(), (flags & 64) ? 256u : 0u, 0};
    D3D11DDIARG_CREATERESOURCE args = {};
    args.pMipInfoList = &mip;
    args.pInitialDataUP = &init;
    args.ResourceDimension = texture ? D3D10DDIRESOURCE_TEXTURE2D : D3D10DDIRESOURCE_BUFFER;
    args.Usage = (flags & 1) ? D3D10_DDI_USAGE_STAGING : D3D10_DDI_USAGE_DEFAULT;
    args.BindFlags = (flags & 2) ? 0x100u : 0u;
    args.MapFlags = ((flags & 16) ? D3D10_DDI_CPU_ACCESS_READ : 0u) | ((flags & 32) ? D3D10_DDI_CPU_ACCESS_WRITE : 0u);
    args.Format = texture ? DXGI_FORMAT_R8G8B8A8_UNORM : DXGI_FORMAT_UNKNOWN;
    args.SampleDesc = {1, 0};
    args.MipLevels = 1;
    args.ArraySize = 1;

    tdn::ResourceCreateRecord10 record = {};
    tdn::ConvertCreateResourceArgs10(device, &args, &record.Desc);
    record.Desc.InitialData = reinterpret_cast<const tdn::MgpuInitialData*>(&init);
    const bool request = tdn::IsExtensionRequest(record.Desc);

    void* memory = nullptr;
    const D3D10DDI_HDEVICE h{device};
    tdn::DirectDdi10::CreateResource11(h, &args, D3D10DDI_HRESOURCE{&memory},
                                       D3D10DDI_HRTRESOURCE{reinterpret_cast<void*>(0x7B00)});
    auto* r = static_cast<tdn::MgpuResource*>(memory);
    if (r && (r->IsExtensionResource() != 0) != request) Fault("an extension resource against its request");
    if (!request && (reply[0] || reply[1] || reply[2])) Fault("a reply to an ordinary creation");
    UINT dataSize;
    std::memcpy(&dataSize, header.data() + 20, sizeof dataSize);
    const bool replied = reply[0] || reply[1] || reply[2];
    if (r && request && dataSize == tdn::kExtensionReplyBytes && !replied) Fault("an extension resource without its reply");
    if (request && dataSize != tdn::kExtensionReplyBytes && replied) Fault("a reply no header asked for");
    tdn::DirectDdi10::DestroyResource(h, D3D10DDI_HRESOURCE{&memory});
    if (device->ExtResource0 || device->ExtResource1) Fault("a destroyed extension resource left on the device");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!Device()) Fault("no simulated device");
    tdnfuzz::Run("creation_records", [&] {
        simgpu::ClearLog();
        tdnfuzz::Input input(data, size);
        if (input.U8() & 1) {
            Resource(sim->Device, input);
        } else {
            Layout(sim->Device, input);
        }
    });
    return 0;
}
