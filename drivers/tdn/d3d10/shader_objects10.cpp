#include "d3d10/shader_objects10.h"

#include "base/heap.h"
#include "d3d10/gpu_dispatch10.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace tdn {

namespace {

constexpr UINT kInterfaceStreamOut11 = 0xB000A;  // the 11.0 stream-output declaration from here
constexpr UINT kInterfaceEntries11_1 = 0xB000F;  // 20-byte signature entries from here
constexpr UINT kStageCount = 6;
constexpr UINT kStageGeometry = 1;
constexpr UINT kStageHull = 3;
constexpr UINT kStageDomain = 4;

// Entries of the application's that follow a block's header: where they are, how many, and
// the bytes of one. A run without an address has no entries, whatever its count says.
struct EntryRun {
    const void* From;
    UINT Count;
    UINT EntryBytes;
    UINT64 Bytes() const { return From ? UINT64(Count) * EntryBytes : 0; }
};

// A block of the header followed by the runs' entries, packed in order; at[i] gets the address
// of run i's copy (null for a run without entries). Sizes are summed in 64 bits: a block the
// heap cannot give (also one too large for it) gives null.
template <UINT N>
BYTE* PackBlock(const void* header, SIZE_T headerBytes, const EntryRun (&runs)[N], BYTE* (&at)[N]) {
    UINT64 bytes = headerBytes;
    for (const EntryRun& r : runs) bytes += r.Bytes();
    auto* block = static_cast<BYTE*>(PrivateHeapAllocUninit(SIZE_T(bytes)));
    if (!block) return nullptr;
    std::memcpy(block, header, headerBytes);
    BYTE* p = block + headerBytes;
    for (UINT i = 0; i < N; ++i) {
        at[i] = runs[i].Bytes() ? p : nullptr;
        if (!at[i]) continue;
        std::memcpy(p, runs[i].From, SIZE_T(runs[i].Bytes()));
        p += runs[i].Bytes();
    }
    return block;
}

// The signature block of a vertex, geometry or pixel shader (Header a stage signature form)
// or of a hull or domain shader (a tessellation form, with patch-constant entries).
template <typename Header>
void* KeepSignatures(const void* signatures) {
    using Entry = std::remove_pointer_t<decltype(Header::pInputSignature)>;
    constexpr bool kPatchConstants = requires(Header h) { h.pPatchConstantSignature; };
    const auto* s = static_cast<const Header*>(signatures);
    EntryRun runs[3] = {{s->pInputSignature, s->NumInputSignatureEntries, sizeof(Entry)},
                        {s->pOutputSignature, s->NumOutputSignatureEntries, sizeof(Entry)},
                        {nullptr, 0, 0}};
    if constexpr (kPatchConstants) {
        runs[2] = {s->pPatchConstantSignature, s->NumPatchConstantSignatureEntries, sizeof(Entry)};
    }
    BYTE* at[3];
    BYTE* block = PackBlock(s, sizeof *s, runs, at);
    if (!block) return nullptr;
    auto* h = reinterpret_cast<Header*>(block);
    h->pInputSignature = reinterpret_cast<Entry*>(at[0]);
    h->pOutputSignature = reinterpret_cast<Entry*>(at[1]);
    if constexpr (kPatchConstants) h->pPatchConstantSignature = reinterpret_cast<Entry*>(at[2]);
    return block;
}

void* KeepStageSignatures(UINT stage, UINT ddiInterface, const void* signatures) {
    const bool wide = ddiInterface >= kInterfaceEntries11_1;
    if (stage == kStageHull || stage == kStageDomain) {
        return wide ? KeepSignatures<D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES>(signatures)
                    : KeepSignatures<D3D11DDIARG_TESSELLATION_IO_SIGNATURES>(signatures);
    }
    return wide ? KeepSignatures<D3D11_1DDIARG_STAGE_IO_SIGNATURES>(signatures)
                : KeepSignatures<D3D10DDIARG_STAGE_IO_SIGNATURES>(signatures);
}

// The stream-output block of the device's form; its code pointer is set by the caller.
void* KeepStreamOutput(UINT ddiInterface, const void* streamOutput) {
    if (ddiInterface < kInterfaceStreamOut11) {
        const auto* s = static_cast<const D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*>(streamOutput);
        const EntryRun runs[1] = {{s->pOutputStreamDecl, s->NumEntries, sizeof *s->pOutputStreamDecl}};
        BYTE* at[1];
        BYTE* block = PackBlock(s, sizeof *s, runs, at);
        if (!block) return nullptr;
        reinterpret_cast<D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*>(block)->pOutputStreamDecl =
            reinterpret_cast<const D3D10DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY*>(at[0]);
        return block;
    }
    const auto* s = static_cast<const D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*>(streamOutput);
    const EntryRun runs[2] = {{s->pOutputStreamDecl, s->NumEntries, sizeof *s->pOutputStreamDecl},
                              {s->BufferStridesInBytes, s->NumStrides, sizeof(UINT)}};
    BYTE* at[2];
    BYTE* block = PackBlock(s, sizeof *s, runs, at);
    if (!block) return nullptr;
    auto* h = reinterpret_cast<D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*>(block);
    h->pOutputStreamDecl = reinterpret_cast<const D3D11DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY*>(at[0]);
    h->BufferStridesInBytes = reinterpret_cast<const UINT*>(at[1]);
    return block;
}

// The token stream, its length in tokens taken from its second token. A stream that claims
// fewer than its two header tokens is not kept: a driver reading the length of the copy would
// read past it.
UINT* KeepCode(const UINT* code) {
    const UINT tokens = code[1];
    if (tokens < 2) return nullptr;
    const UINT64 bytes = UINT64(tokens) * sizeof(UINT);
    auto* copy = static_cast<UINT*>(PrivateHeapAllocUninit(SIZE_T(bytes)));
    if (copy) std::memcpy(copy, code, SIZE_T(bytes));
    return copy;
}

void ShaderInterfaces10(void* shader, UINT* count, const UINT** interfaces, const D3D11DDIARG_POINTERDATA** pointerData) {
    const auto* s = static_cast<const MgpuShader*>(shader);
    *count = s->ClassInstanceCount;
    *interfaces = s->ClassInstanceCount ? s->Interfaces : nullptr;
    *pointerData = s->ClassInstanceCount ? reinterpret_cast<const D3D11DDIARG_POINTERDATA*>(s->PointerData) : nullptr;
}

}  // namespace

UINT KeepShaderCreationData10(MgpuShader* shader, UINT ddiInterface, const MgpuObjectCreateDesc* request) {
    if (!shader || !request || !request->ApiArgs) return 0;
    const auto* record = static_cast<const GpuShaderCreateRecord10*>(request->ApiArgs);
    const UINT stage = request->ShaderKind;
    auto* copy = static_cast<ShaderCreationCopy10*>(PrivateHeapAlloc(sizeof(ShaderCreationCopy10)));
    if (!copy) return 0;
    copy->Request.Purpose = request->Purpose;
    copy->Request.Flags = request->Flags;
    copy->Request.ShaderKind = stage;
    copy->Request.ApiArgs = &copy->Record;
    copy->Record.RuntimeHandle = record->RuntimeHandle;

    bool kept = true;
    void* signatures = nullptr;
    void* streamOutput = nullptr;
    UINT* code = nullptr;
    // The stream-output arguments are the geometry shader's only, as its per-GPU creation reads them.
    const void* streamArgs = stage == kStageGeometry ? record->StreamOutput : nullptr;
    if (stage < kStageCount - 1 && record->Signatures) {
        signatures = KeepStageSignatures(stage, ddiInterface, record->Signatures);
        kept = signatures != nullptr;
    }
    if (kept && streamArgs) {
        streamOutput = KeepStreamOutput(ddiInterface, streamArgs);
        kept = streamOutput != nullptr;
    }
    // Both stream-output forms begin with the code pointer.
    const UINT* source =
        streamArgs ? static_cast<const D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*>(streamArgs)->pShaderCode
                   : record->Code;
    if (kept && source) {
        code = KeepCode(source);
        kept = code != nullptr;
    }
    if (!kept) {
        PrivateHeapFree(signatures);
        PrivateHeapFree(streamOutput);
        PrivateHeapFree(code);
        PrivateHeapFree(copy);
        return 0;
    }
    if (streamOutput) {
        static_cast<D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*>(streamOutput)->pShaderCode = code;
    } else {
        copy->Record.Code = code;
    }
    copy->Record.StreamOutput = streamOutput;
    copy->Record.Signatures = signatures;
    shader->CreationCopy = &copy->Request;
    shader->Code = code;
    shader->Signatures = signatures;
    shader->StreamOutput = streamOutput;
    return 1;
}

MgpuShader* MgpuShader::Create(MgpuDevice10* device, const MgpuObjectCreateDesc* request) {
    if (!device || !request || request->ShaderKind >= kStageCount) return nullptr;
    void* memory = PrivateHeapAlloc(sizeof(MgpuShader));
    if (!memory) return nullptr;
    auto* shader = ::new (memory) MgpuShader();
    if (!InitShaderObject(shader, device, request)) {
        DestroyShaderObject(shader, device);
        return nullptr;
    }
    if (device->HasGpuMonitor()) KeepShaderCreationData10(shader, device->DdiInterface, request);
    return shader;
}

void* MgpuDevice10::CreateShaderObject(void* args) {
    return MgpuShader::Create(this, static_cast<const MgpuObjectCreateDesc*>(args));
}

void RegisterShaderResolver10() {
    GpuObjectResolvers10 r = GpuObjectResolvers();
    if (r.ShaderInterfaces == &ShaderInterfaces10) return;
    r.ShaderInterfaces = &ShaderInterfaces10;
    SetGpuObjectResolvers10(r);
}

}  // namespace tdn
