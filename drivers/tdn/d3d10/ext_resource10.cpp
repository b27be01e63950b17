#include "d3d10/ext_resource10.h"

#include "base/heap.h"
#include "base/tls_slot.h"
#include "d3d10/mgpu_device10.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

constexpr UINT kDimensionBuffer = 1;
constexpr UINT kCpuReadWrite = 0x3;
constexpr UINT kPropertyExtensionBit = 0x2000;
// The reply's first word, the application side's mark of a command block it may use.
constexpr UINT64 kExtensionReplyKind = 9;

// The thread-local hint record: u32 words, word 0 the tag, 1 the command, 2 the subcommand.
constexpr UINT kHintWords = 10;
constexpr UINT kHintCreation = 19;
constexpr UINT kHintTransfer = 20;
// Where the description keeps the two creation hints for the vendor's creation: the first is the
// word just before XferType, the second the one before it.
UINT& FirstHint(MgpuResourceDesc* d) { return d->FlavourWords104[5]; }
UINT& SecondHint(MgpuResourceDesc* d) { return d->FlavourWords104[kDescSecondCreationHint]; }

ExtensionHeader ReadHeader(const void* at) {
    ExtensionHeader h;
    std::memcpy(&h, at, sizeof h);
    return h;
}

}  // namespace

bool IsExtensionRequest(const MgpuResourceDesc& d) {
    if (!d.InitialData || d.ResourceDimension != kDimensionBuffer) return false;
    const bool staging = d.Usage == kUsageStaging;
    if (staging && ((d.PropertyFlags & ~kPropertyExtensionBit) != 0 || d.ResourceFlags != 0)) return false;
    if (!staging && !(d.PropertyFlags & kResUnorderedAccess)) return false;
    if ((d.CpuAccess & kCpuReadWrite) != kCpuReadWrite) return false;
    const MgpuInitialData& first = d.InitialData[0];
    if (first.RowPitch != 0 || first.DepthPitch != 0 || !first.Data) return false;
    const ExtensionHeader h = ReadHeader(first.Data);
    if (h.Magic != kExtensionTag || h.Command != 0 || h.Subcommand != 0) return false;
    return h.DataSize == 0 || (h.DataSize == kExtensionReplyBytes && h.Data != 0);
}

void ReadExtensionCreateHints(MgpuDevice10* device, MgpuResourceDesc* desc) {
    if (!device || !desc || !device->ExtensionTls || device->ExtensionTls->Index == TLS_OUT_OF_INDEXES) return;
    const void* value = TlsGetValue(device->ExtensionTls->Index);
    if (!value) return;
    UINT w[kHintWords];
    std::memcpy(w, value, sizeof w);
    if (w[0] != kExtensionTag) return;
    if (w[1] == kHintCreation && w[2] == 0) {
        FirstHint(desc) = w[3];
    } else if (w[1] == kHintCreation && w[2] == 1) {
        SecondHint(desc) = w[4];
        desc->CpuAccess = ((w[4] >> 16) & 1u) << 1 | ((w[4] >> 17) & 1u);
    } else if (w[1] == kHintTransfer && w[2] == 1) {
        desc->XferType = w[5];
    } else if (w[1] == kHintTransfer && w[2] == 8) {
        desc->XferType = w[5];
        desc->XferFenceMode = w[9] == 2 ? 1 : 0;
    }
}

void CreateResourceObject(MgpuDevice10* device, const ResourceCreateRecord10* record, MgpuResource10** out,
                          UINT64 runtimeHandle) {
    *out = nullptr;
    HRESULT hr = S_OK;
    if (!IsExtensionRequest(record->Desc)) {
        // A vendor driver that reported an error to the runtime on the way (an attempt the
        // resource then made another way) has failed the creation in the runtime's eyes: the
        // runtime never destroys what it thinks was not made, so nothing of it may stay.
        const UINT reported = device->RuntimeErrorsReported.load(std::memory_order_relaxed);
        *out = MgpuResource10::Create(device, record, runtimeHandle, &hr);
        if (*out && device->RuntimeErrorsReported.load(std::memory_order_relaxed) != reported) {
            (*out)->Release(device);
            *out = nullptr;
            return;
        }
        if (!*out) device->SetDdiError(hr == S_OK ? E_FAIL : hr);
        return;
    }
    if (device->SettingsWord(MgpuSettings::ExtensionResourceWord45) != 1) {
        device->SetDdiError(E_OUTOFMEMORY);
        return;
    }
    ResourceCreateRecord10 plain = *record;
    plain.Desc.PropertyFlags &= ~kPropertyExtensionBit;
    MgpuExtResource10* r = MgpuExtResource10::Create(device, &plain, runtimeHandle, &hr);
    const ExtensionHeader h = ReadHeader(record->Desc.InitialData[0].Data);
    if (r && h.DataSize == kExtensionReplyBytes) {
        r->CommandBlock = static_cast<BYTE*>(PrivateHeapAlloc(kExtensionCommandBlockBytes));
        if (r->CommandBlock) {
            std::memcpy(r->CommandBlock, &kExtensionTag, sizeof kExtensionTag);
            BYTE* reply = reinterpret_cast<BYTE*>(static_cast<UINT_PTR>(h.Data));
            const UINT blockBytes = kExtensionCommandBlockBytes;
            const UINT64 block = reinterpret_cast<UINT64>(r->CommandBlock);
            std::memcpy(reply, &kExtensionReplyKind, sizeof kExtensionReplyKind);
            std::memcpy(reply + 12, &blockBytes, sizeof blockBytes);
            std::memcpy(reply + 16, &block, sizeof block);
        } else {
            r->Destroy(device);
            r = nullptr;
            hr = E_OUTOFMEMORY;
        }
    }
    if (!r) device->SetDdiError(hr == S_OK ? E_FAIL : hr);
    *out = r;
    if (!device->ExtResource0) {
        device->ExtResource0 = r;
    } else {
        device->ExtResource1 = r;
    }
}

}  // namespace tdn
