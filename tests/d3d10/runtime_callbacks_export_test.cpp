// The device's runtime services through the module's export on two to four linked GPUs, as the
// runtime sees them: the allocations of a resource (one record per GPU, in GPU order, behind a
// sealed trailer), their release through the callback form of the device's interface, and each
// GPU's timestamp frequency.
#include "byte_words.h"
#include "../common/driver_key.h"

#include "adapter/private_data.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_resource.h"
#include "d3d10/mgpu_device10.h"
#include "simgpu/queries.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// The trailer's checksum: the sum of (word XOR index) with the checksum word taken as 0.
UINT TrailerChecksum(const std::vector<uint8_t>& bytes);

using tdntest::Word;

UINT TrailerChecksum(const std::vector<uint8_t>& bytes) {
    UINT sum = 0;
    for (UINT i = 0; i < 16; ++i) sum += (i == 3 ? 0u : Word(bytes, i)) ^ i;
    return sum;
}

struct Machine {
    explicit Machine(unsigned gpus, UINT deviceInterface) {
        EXPECT_TRUE(machine.Ready());
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::SetTopology(simkmd::LinkedTopology(gpus));
        tdntest::SetTdnText("6806e76237dd26abc7e6d66cea995135f7f05469", "0");  // word 149: no EpMt worker
        simgpu::SetSupportedVersions({UINT64(0xB000A) << 32, UINT64(0xB0020) << 32, UINT64(0xB0023) << 32});
        simrt::RuntimeOptions options;
        options.deviceInterface = deviceInterface;
        options.deviceVersion = deviceInterface == 0xB000A ? 9u : deviceInterface == 0xB0023 ? 0x40000u : 0u;
        runtime = std::make_unique<simrt::Runtime>(options);
        EXPECT_EQ(runtime->Start(), S_OK);
        device = static_cast<tdn::MgpuDevice10*>(runtime->Device().pDrvPrivate);
    }
    ~Machine() {
        EXPECT_EQ(runtime->DestroyDevice(), S_OK);
        EXPECT_FALSE(runtime->CallbacksOverlapped());
    }
    simrt::Machine machine;
    std::unique_ptr<simrt::Runtime> runtime;
    tdn::MgpuDevice10* device = nullptr;
};

// The device's slots through its base, so that the calls go through the module's own table.
tdn::MgpuDevice* Slots(const Machine& m) { return m.device; }

// Slot 186 asks the runtime for a resource's allocations in one request: its 64-byte trailer
// sealed with flags 0x84, then for each allocation per GPU one record per GPU in rising order
// with that GPU's private data. Slot 187 releases them through the second callback form from
// WDDM 2.0 on, else the first.
TEST(RuntimeCallbacksExport, AllocationsAreOneRequestInGpuOrderAndReleasedByTheInterfacesForm) {
    struct Case {
        unsigned gpus;
        UINT iface;
        const char* release;
    };
    for (const Case& c : {Case{2, 0xB000A, "DeallocateCb"}, Case{3, 0xB0020, "Deallocate2Cb"},
                          Case{4, 0xB0023, "Deallocate2Cb"}}) {
        SCOPED_TRACE(testing::Message() << c.gpus << " GPUs, interface " << std::hex << c.iface);
        Machine m(c.gpus, c.iface);
        ASSERT_NE(m.device, nullptr);
        simrt::Resource t = m.runtime->CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
        ASSERT_TRUE(t);
        auto* resource = *static_cast<tdn::MgpuResource**>(t.handle.pDrvPrivate);
        ASSERT_EQ(resource->GpuMask, (1u << c.gpus) - 1u);
        BYTE data[4][8] = {};
        tdn::MgpuCaptureRecord capture = {};
        for (unsigned g = 0; g < c.gpus; ++g) {
            std::memset(data[g], int(0xA0 + g), sizeof data[g]);
            capture.Data[g] = data[g];
            capture.Size[g] = sizeof data[g];
        }
        UINT values[8] = {};
        tdn::MgpuAllocateGpuAllocationsArgs args = {resource, 2, &capture, 0, values, 8, 0};
        const size_t before = m.runtime->AllocateRequests().size();
        ASSERT_EQ(Slots(m)->AllocateGpuAllocations(&args), 0u);
        EXPECT_EQ(args.ValueCount, 2 * c.gpus);
        const std::vector<simrt::AllocateRecord> requests = m.runtime->AllocateRequests();
        ASSERT_EQ(requests.size(), before + 1);
        const simrt::AllocateRecord& r = requests.back();
        ASSERT_EQ(r.resourceData.size(), sizeof(tdn::PrivateDataTrailer));
        EXPECT_EQ(Word(r.resourceData, 2) & 0x84u, 0x84u);
        EXPECT_EQ(Word(r.resourceData, 3), TrailerChecksum(r.resourceData));
        ASSERT_EQ(r.infos.size(), 2 * c.gpus);
        for (size_t k = 0; k < r.infos.size(); ++k) {
            const unsigned g = unsigned(k % c.gpus);
            EXPECT_EQ(r.infos[k].privateData, std::vector<uint8_t>(data[g], data[g] + sizeof data[g])) << "record " << k;
            EXPECT_FALSE(r.infos[k].primary);
        }
        const unsigned released = m.runtime->CallbackCount(c.release);
        EXPECT_EQ(Slots(m)->DeallocateAllocations(resource), 0u);
        EXPECT_EQ(m.runtime->CallbackCount(c.release), released + 1);
        m.runtime->DestroyResource(t);
    }
}

// Slot 166 gives each GPU's timestamp frequency through a timestamp-disjoint query there.
TEST(RuntimeCallbacksExport, EachGpusTimestampFrequencyComesFromItsOwnQuery) {
    for (const unsigned gpus : {2u, 4u}) {
        SCOPED_TRACE(gpus);
        Machine m(gpus, 0xB0023);
        ASSERT_NE(m.device, nullptr);
        for (unsigned g = 0; g < gpus; ++g) simgpu::SetTimestampFrequency(g, 1000000u * (g + 3));
        UINT64 frequencies[4] = {};
        EXPECT_EQ(Slots(m)->SyncGpusWithEventQuery(frequencies), 0u);
        for (unsigned g = 0; g < gpus; ++g) EXPECT_EQ(frequencies[g], 1000000u * (g + 3)) << g;
        simgpu::FailCall("QueryGetData", 0, 1, 1);
        UINT64 partial[4] = {};
        EXPECT_NE(Slots(m)->SyncGpusWithEventQuery(partial), 0u);
        EXPECT_EQ(partial[0], 3000000u);
        EXPECT_EQ(partial[1], 0u);
        simgpu::ClearFailures();
    }
}

}  // namespace
