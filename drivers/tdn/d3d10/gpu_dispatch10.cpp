/*
 * Looks up one GPU's vendor handles and table entries, and routes calls to that GPU through its
 * worker's queue or onto the calling thread. A caller gets a target, which tests false when the
 * handle or the entry is missing, then reserves a command, fills it and releases the GPU's lock. A
 * null reservation means that no lock is held and that the caller runs the handler itself.
 * Destroys on an open GPU take the same route, so a block's memory goes after the commands already
 * recorded there.
 */
#include "d3d10/gpu_dispatch10.h"

#include "base/heap.h"
#include "core/mgpu_objects.h"
#include "d3d10/gpu_commands10.h"
#include "d3d10/gpu_replay10.h"

namespace tdn {

namespace {

// All devices share this one table. It has no lock, and until it is set each lookup through it
// gives 0.
GpuObjectResolvers10 Resolvers = {};

}  // namespace

void SetGpuObjectResolvers10(const GpuObjectResolvers10& resolvers) { Resolvers = resolvers; }
const GpuObjectResolvers10& GpuObjectResolvers() { return Resolvers; }

UINT64 StateObjectOnGpu(void* object, UINT gpu) {
    return object && Resolvers.StateObject ? Resolvers.StateObject(object, gpu) : 0;
}
UINT64 ViewOnGpu(MgpuDevice* device, void* view, UINT gpu) {
    return view && Resolvers.View ? Resolvers.View(view, device, gpu) : 0;
}
UINT64 ResourceOnGpu(MgpuDevice* device, void* resource, UINT gpu) {
    return resource && Resolvers.Resource ? Resolvers.Resource(resource, device, gpu) : 0;
}
UINT64 LayoutOnGpu(void* layout, UINT gpu) {
    // Both conditions come before the array read, so an out-of-range GPU gives 0 just as a null
    // object does.
    return layout && gpu < 4 ? static_cast<MgpuElementLayout*>(layout)->GpuHandles[gpu] : 0;
}
UINT64 ShaderOnGpu(void* shader, UINT gpu) {
    return shader && gpu < 4 ? static_cast<MgpuShader*>(shader)->GpuHandles[gpu] : 0;
}

GpuTarget10 GpuTarget(MgpuDevice10* device, UINT gpu, UINT entry) {
    if (gpu >= kShadowGpus || entry >= kDeviceFuncEntries) return {};
    const UINT64 handle = device->GetGpuDevice(gpu);
    if (!handle) return {};
    // Function may be null here while Handle is set; DestroyGpuObject tells the two cases apart by
    // the handle.
    return {D3D10DDI_HDEVICE{reinterpret_cast<void*>(handle)}, device->GpuDeviceFuncs[gpu][entry]};
}

GpuTarget10 GpuDxgiTarget(MgpuDevice10* device, UINT gpu, UINT entry) {
    if (gpu >= kShadowGpus || entry >= kDxgiFuncEntries) return {};
    const UINT64 handle = device->GetGpuDevice(gpu);
    if (!handle) return {};
    return {D3D10DDI_HDEVICE{reinterpret_cast<void*>(handle)}, device->GpuDxgiFuncs[gpu][entry]};
}

void* BeginGpuCommand(MgpuDevice10* device, UINT gpu, MtCommandHandler handler, UINT64 payloadSize,
                      GpuReserve10 reserve) {
    GpuMtQueueSet* set = &device->GpuMt;
    MtWorkerThread* worker = set->GpuQueues[gpu];
    if (!worker) return nullptr;
    switch (reserve) {
        case GpuReserve10::Checked: return GpuMtAllocCommand(set, gpu, handler, payloadSize);
        case GpuReserve10::Unchecked: return GpuMtAllocCommandUnchecked(set, gpu, handler, payloadSize);
        case GpuReserve10::Inline: break;
    }
    // The fixed-size form: the write pointer moves here; the worker is called only to hand over
    // a batch that is full.
    GpuMtEnterLock(set, gpu);
    if (void* p = AllocCommandPacket(worker, handler, payloadSize)) return p;
    // The worker refused the packet. Waiting until it is idle lets the caller's direct call run
    // after everything recorded before, and the lock is left here because a caller that gets null
    // does not call EndGpuCommand.
    worker->WaitIdle();
    GpuMtLeaveLock(set, gpu);
    return nullptr;
}

void EndGpuCommand(MgpuDevice10* device, UINT gpu) { GpuMtLeaveLock(&device->GpuMt, gpu); }

GpuLocalPayload::GpuLocalPayload(UINT64 size) {
    if (size <= sizeof Inline) {
        Data = Inline;
    } else if (size <= UINT64(SIZE_T(-1))) {
        // A size of 1024 stays in Inline and 1025 comes here. The test above keeps a 64-bit size
        // from being cut short where SIZE_T has 32 bits; Data then stays null.
        Data = AllocAligned(SIZE_T(size));
    }
}

GpuLocalPayload::~GpuLocalPayload() {
    if (Data && Data != Inline) FreeAligned(Data);
}

bool IsGpuFreeThreaded(MgpuDevice10* device, UINT gpu) {
    const auto* adapter = static_cast<const MgpuAdapter10*>(device->Adapter);
    return adapter && gpu < kMgpuMaxGpus && adapter->GpuThreadingBits[gpu] != 0;
}

void GpuMtStallChecked(MgpuDevice10* device, UINT gpu) {
    // A missing adapter counts as not free-threaded, so the worker is paused in that case too.
    if (!IsGpuFreeThreaded(device, gpu)) GpuMtStall(&device->GpuMt, gpu);
}

void GpuMtResumeChecked(MgpuDevice10* device, UINT gpu) {
    if (!IsGpuFreeThreaded(device, gpu)) GpuMtResume(&device->GpuMt, gpu);
}

void* AllocGpuObjectBlock(SIZE_T size) { return size ? AllocAligned(size) : nullptr; }

namespace {

// The block alone, behind the GPU's queued work, for a vendor table without the destroy entry.
void FreeBlockCommand(void* payload, MtCommand*) { FreeAligned(*static_cast<void**>(payload)); }

}  // namespace

void DestroyGpuObject(MgpuDevice10* device, UINT gpu, UINT destroyEntry, void* block) {
    const GpuTarget10 t = GpuTarget(device, gpu, destroyEntry);
    if (!t) {
        // Without a vendor device nothing can still use the block; with one whose table lacks the
        // destroy, commands recorded before may, so the block goes behind them.
        if (!t.Handle.pDrvPrivate || gpu >= kShadowGpus) {
            FreeAligned(block);
            return;
        }
        IssueOnGpu(device, gpu, &FreeBlockCommand, sizeof(void*), GpuReserve10::Inline,
                   [&](void* p) { *static_cast<void**>(p) = block; });
        return;
    }
    IssueOnGpu(device, gpu, &GpuMtReplay10::DestroyObject, sizeof(CmdDestroyObject), GpuReserve10::Inline,
               [&](void* p) {
                   auto* c = static_cast<CmdDestroyObject*>(p);
                   c->Function = t.Function;
                   c->Handle = t.Handle;
                   c->Block = block;
               });
}

UINT GpuResultFromHresult(HRESULT hr) {
    // The cast lets the labels with the top bit set match a signed HRESULT. Success is 0 alone:
    // S_FALSE, which is 1, falls to the default and gives 1.
    switch (static_cast<UINT>(hr)) {
        case 0: return 0;
        case 0x8007000Eu: return 2;
        case 0x887B0001u: return 3;
        case 0x80070057u: return 5;
        default: return 1;
    }
}

HRESULT ReadLastError(MgpuDevice10* device) {
    TlsSlot* slot = device->LastErrorTls;
    if (!slot || slot->Index == TLS_OUT_OF_INDEXES) return S_OK;
    // TlsGetValue gives null on a thread that has stored nothing, which reads back as S_OK.
    return static_cast<HRESULT>(reinterpret_cast<INT_PTR>(TlsGetValue(slot->Index)));
}

void WriteLastError(MgpuDevice10* device, HRESULT hr) {
    TlsSlot* slot = device->LastErrorTls;
    if (slot && slot->Index != TLS_OUT_OF_INDEXES) TlsSetValue(slot->Index, reinterpret_cast<void*>(INT_PTR(hr)));
}

}  // namespace tdn
