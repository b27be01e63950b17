// The application's shader records as a shader is made from them and its creation data kept:
// the token stream (its length from its second token), the signatures and the geometry
// shader's stream-output declaration, on a two-GPU device over the simulated driver that keeps
// creation data. A shader whose data was kept is taken off GPU 1 and made there again from the
// copy: GPU 1's driver must then be given the bytes GPU 0's was given.
//
// Input: stage, interface choice, flags (bit 0 stream output, bit 1 no signatures, bit 2 the
// input signature's entries missing), the u32 length the stream claims, the counts of input,
// output and patch-constant signature entries, of stream-output entries and strides, the
// stride and the rasterized stream, then the bytes the records are filled from.
#include "fuzz_machine.h"

#include "sim_device10.h"

#include "d3d10/gpu_records10.h"
#include "d3d10/shader_objects10.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr UINT kInterfaces[] = {0xA0002, 0xB000A, 0xB000F};
constexpr UINT kMaxBuiltTokens = 4096;
// Streams claiming more than this many tokens ask for more bytes than the heap gives any block:
// no one reads past their header.
constexpr UINT kLargestBlockTokens = 0x10000000u;

class AllGpusPolicy final : public tdn::BasePolicy {
public:
    explicit AllGpusPolicy(tdn::MgpuDevice* device) : BasePolicy(device) {}
    UINT GetCreateMask(const void*) override { return 0x3; }
};

struct Machine {
    std::unique_ptr<d3d10test::SimDevice10> sim;
    int monitor = 0;
};

// One device per interface for every run (their blocks live before and after each run).
Machine* Device(UINT iface) {
    static Machine* machines[std::size(kInterfaces)] = {};
    static bool registered = false;
    UINT index = 0;
    while (kInterfaces[index] != iface) ++index;
    if (!machines[index]) {
        simgpu::SetSupportedVersions({UINT64(0xA0002) << 32, UINT64(0xB000A) << 32, UINT64(0xB000F) << 32});
        auto* m = new Machine;
        m->sim = std::make_unique<d3d10test::SimDevice10>(d3d10test::DispatchOptions{{iface, iface}});
        if (!m->sim->Error.empty()) return nullptr;
        m->sim->Device->Policy = new AllGpusPolicy(m->sim->Device);
        tdn::RegisterShaderResolver10();
        machines[index] = m;
        if (!registered) {
            registered = true;
            std::atexit([] {
                for (Machine*& m : machines) {
                    if (!m) continue;
                    tdn::MgpuPolicy::Destroy(m->sim->Device->Policy);
                    m->sim->Device->Policy = nullptr;
                    delete m;
                    m = nullptr;
                }
            });
        }
    }
    return machines[index];
}

std::vector<UINT> Words(tdnfuzz::Input& input, size_t count) {
    std::vector<UINT> words(count ? count : 1, 0);
    for (size_t i = 0; i < count; ++i) words[i] = input.U32();
    return words;
}

std::vector<std::vector<uint8_t>> Given(UINT gpu, const char* function) {
    std::vector<std::vector<uint8_t>> out;
    for (const simgpu::Call& c : simgpu::Log(gpu)) {
        if (c.function == function && c.result == S_OK) out.push_back(c.data);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Input input(data, size);
    const UINT stage = input.U8() % 6;
    const UINT iface = kInterfaces[input.U8() % std::size(kInterfaces)];
    const UINT flags = input.U8();
    UINT claimed = input.U32();
    Machine* machine = Device(iface);
    if (!machine) {
        std::fprintf(stderr, "shader_creation: no simulated device\n");
        std::abort();
    }
    tdn::MgpuDevice10* device = machine->sim->Device;
    tdnfuzz::Run("shader_creation", [&] {
        simgpu::ClearLog();
        // The runtime hands over streams as long as they say; lengths no block can hold stay
        // unread past the header, the others are built to their length.
        if (claimed <= kLargestBlockTokens && claimed > kMaxBuiltTokens) claimed %= kMaxBuiltTokens + 1;
        const size_t built = claimed <= kLargestBlockTokens ? std::max<UINT>(claimed, 2) : 2;
        const bool wide = iface >= 0xB000F;
        const size_t entryWords = wide ? 5 : 3;
        const UINT counts[3] = {input.U8() % 17u, input.U8() % 17u, input.U8() % 17u};
        const UINT soEntries = input.U8() % 9u, strideCount = input.U8() % 5u;
        const UINT stride = input.U32(), rasterized = input.U32();

        std::vector<UINT> code = Words(input, built);
        code[1] = claimed;
        std::vector<UINT> entries[3];
        for (UINT i = 0; i < 3; ++i) entries[i] = Words(input, counts[i] * entryWords);
        std::vector<UINT> declaration = Words(input, soEntries * (iface >= 0xB000A ? 4 : 3));
        std::vector<UINT> strides = Words(input, strideCount);

        D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES signatures = {};
        signatures.pInputSignature =
            (flags & 4) ? nullptr : reinterpret_cast<D3D11_1DDIARG_SIGNATURE_ENTRY*>(entries[0].data());
        signatures.NumInputSignatureEntries = counts[0];
        signatures.pOutputSignature = reinterpret_cast<D3D11_1DDIARG_SIGNATURE_ENTRY*>(entries[1].data());
        signatures.NumOutputSignatureEntries = counts[1];
        signatures.pPatchConstantSignature = reinterpret_cast<D3D11_1DDIARG_SIGNATURE_ENTRY*>(entries[2].data());
        signatures.NumPatchConstantSignatureEntries = counts[2];
        const D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT so10 = {
            code.data(), reinterpret_cast<const D3D10DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY*>(declaration.data()),
            soEntries, stride};
        const D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT so11 = {
            code.data(), reinterpret_cast<const D3D11DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY*>(declaration.data()),
            soEntries, strides.data(), strideCount, rasterized};
        const bool streamOut = stage == 1 && (flags & 1);
        tdn::GpuShaderCreateRecord10 record = {};
        record.Code = streamOut ? nullptr : code.data();
        record.RuntimeHandle = reinterpret_cast<void*>(0x5A7E);
        record.Signatures = (flags & 2) || stage == 5 ? nullptr : &signatures;
        if (streamOut) record.StreamOutput = iface >= 0xB000A ? static_cast<const void*>(&so11) : &so10;
        const tdn::MgpuObjectCreateDesc request = {0, 0, stage, 0, &record, nullptr};

        const char* const names[6] = {"CreateVertexShader", "CreateGeometryShader", "CreatePixelShader",
                                      "CreateHullShader",   "CreateDomainShader",   "CreateComputeShader"};
        const char* create = streamOut ? "CreateGeometryShaderWithStreamOutput" : names[stage];
        device->GpuMonitor = reinterpret_cast<tdn::WorkerThread*>(&machine->monitor);
        auto* shader = static_cast<tdn::MgpuShader*>(device->CreateShaderObject(const_cast<tdn::MgpuObjectCreateDesc*>(&request)));
        device->GpuMonitor = nullptr;
        if (!shader) return;
        const std::vector<std::vector<uint8_t>> first = Given(0, create);
        if (shader->GetCreationData()) {
            // The application's records are overwritten: the copy must not lean on them.
            std::memset(code.data(), 0xEE, code.size() * sizeof(UINT));
            for (auto* v : {&entries[0], &entries[1], &entries[2], &declaration, &strides}) {
                std::memset(v->data(), 0xEE, v->size() * sizeof(UINT));
            }
            simgpu::ClearLog();
            shader->SetGpuMask(device, 0x1);
            shader->SetGpuMask(device, 0x3);
            if (Given(1, create) != first) {
                std::fprintf(stderr, "shader_creation: GPU 1 was made from other bytes than GPU 0\n");
                std::abort();
            }
        }
        tdn::DestroyShaderObject(shader, device);
    });
    return 0;
}
