/*
 * Carries out the application extension calls that the direct set serves. An entry turns the
 * runtime handle into the device, reads its argument as a typed record, as raw bytes at fixed
 * offsets or as the address of an operand slot, and then either calls the device's policy or walks
 * a GPU mask and calls the device once per GPU. The small helpers at the top hold the shared rules
 * for null slots, raw reads, GPU limits and result codes. No function here enters DeviceLock, so
 * any locking has to happen before an entry is reached.
 */
#include "ddi10/extension_entries10.h"

#include "ddi10/direct_ddi10.h"

#include "adapter/mgpu_adapter.h"
#include "base/heap.h"
#include "core/entry_records.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_state_block.h"
#include "core/xfer_request.h"
#include "d3d10/mgpu_device10.h"

#include <cstring>

namespace tdn {

namespace {

MgpuDevice10* DeviceOf(D3D10DDI_HDEVICE handle) { return MgpuDevice10::FromHandle(handle); }
// Null for a null device as well as for a device without a policy, so entries that go through here
// need only one test.
MgpuPolicy* PolicyOf(D3D10DDI_HDEVICE handle) {
    MgpuDevice10* d = DeviceOf(handle);
    return d ? d->Policy : nullptr;
}

// The object in the operand slot the channel passes (null for no slot or an empty one).
MgpuResource* OperandOf(const void* slot) {
    return slot ? static_cast<MgpuResource*>(*static_cast<void* const*>(slot)) : nullptr;
}

// Copies the bytes instead of casting the pointer, so the record needs no particular alignment or
// type. Nothing is checked: the caller must have ruled out a null record, and the record must
// reach offset + sizeof(T). At<UINT64>(args, 16) reads bytes 16 to 23.
template <typename T>
T At(const void* record, UINT offset) {
    T value{};
    std::memcpy(&value, static_cast<const BYTE*>(record) + offset, sizeof value);
    return value;
}

// The type named in the call fixes how many bytes change: PutAt<UINT>(args, 20, x) writes bytes 20
// to 23 and leaves the rest of the record alone.
template <typename T>
void PutAt(void* record, UINT offset, T value) {
    std::memcpy(static_cast<BYTE*>(record) + offset, &value, sizeof value);
}

// Without an adapter the mask is empty, so a ForEachGpu loop over it runs no body and the caller's
// starting result stands.
UINT AdapterMask(const MgpuDevice10* d) { return d->Adapter ? d->Adapter->GpuMask : 0; }
UINT GpuSlots(const MgpuDevice10* d) {
    const UINT slots = d->Adapter ? d->Adapter->GpuSlotCount : d->GpuCount();
    // At most four slots are walked: an adapter reporting 6 gives 4, and mask bits 4 and up are
    // then ignored.
    return slots < 4 ? slots : 4;
}

// Each GPU of the mask below the adapter's slots, lowest first, until the body answers true.
template <typename Body>
void ForEachGpu(const MgpuDevice10* d, UINT mask, Body body) {
    const UINT slots = GpuSlots(d);
    for (UINT g = 0; g < slots; ++g) {
        // Mask 0b1010 with four slots runs the body for GPU 1, then GPU 3; with two slots it runs
        // only for GPU 1. A body that returns true ends the walk, so later GPUs are not called.
        if ((mask & (1u << g)) && body(g)) return;
    }
}

// A vendor answer as the application sees it: the codes it knows as they are, else E_FAIL.
HRESULT VendorResult(HRESULT hr) {
    // Compares exact codes, so a success code other than S_OK, such as S_FALSE, also turns into
    // E_FAIL.
    return hr == S_OK || hr == E_OUTOFMEMORY || hr == E_INVALIDARG || hr == DXGI_DDI_ERR_WASSTILLDRAWING ? hr : E_FAIL;
}

// The per-GPU slot of each entry of driver extension 10.
UINT Cmd10OnGpu(MgpuDevice* d, UINT entry, UINT g, void* args) {
    // The sub-command numbers do not follow the entry numbers, so this mapping cannot be computed.
    // Entries 23 and 24 have no code to report and give 0, and 23 also drops its argument. The
    // default case serves entry 31; a new entry without its own case would land there too.
    switch (entry) {
    case 20: return d->DxExtCmd10Sub6OnGpu(g, args);
    case 21: return d->DxExtCmd10Sub0OnGpu(g, args);
    case 22: return d->DxExtCmd10Sub15OnGpu(g, args);
    case 23: d->DxExtCmd10Sub1OnGpu(g, nullptr); return 0;
    case 24: d->DxExtCmd10Sub2OnGpu(g, args); return 0;
    case 25: return d->DxExtCmd10Sub7OnGpu(g, args);
    case 26: return d->DxExtCmd10Sub9OnGpu(g, args);
    case 27: return d->DxExtCmd10Sub8OnGpu(g, args);
    case 28: return d->DxExtCmd10Sub10OnGpu(g, args);
    case 29: return d->DxExtCmd10Sub4OnGpu(g, args);
    case 30: return d->DxExtCmd10Sub5OnGpu(g, args);
    default: return d->DxExtCmd10Sub12OnGpu(g, args);
    }
}

// The access records of a region list, handed to the policy's begin of access. The list is the
// application's: its count decides how many rectangles and subresources are read, and a list
// whose records cannot be had passes none.
void SubmitResourceRegions(MgpuDevice10* d, MgpuResource* resource, const ExtensionRegionList* list) {
    XferAccessArgs access = {resource, nullptr, 0};
    TransferRegion* records = nullptr;
    RECT* rectangles = nullptr;
    const UINT count = list ? list->Count : 0;
    if (count) {
        records = static_cast<TransferRegion*>(AllocAligned(sizeof(TransferRegion) * size_t(count)));
        if (list->Rectangles) rectangles = static_cast<RECT*>(AllocAligned(sizeof(RECT) * size_t(count)));
        // Missing rectangles are accepted only when the list has none. If their allocation failed,
        // the access keeps a count of 0, so regions are not passed on stripped of their
        // rectangles.
        if (records && (rectangles || !list->Rectangles)) {
            for (UINT i = 0; i < count; ++i) {
                const UINT sub = list->Subresources ? list->Subresources[i] : 0;
                // Without a subresource array every region refers to subresource 0.
                records[i] = {sub, sub, nullptr, nullptr, 1};
                if (rectangles) {
                    rectangles[i] = list->Rectangles[i];
                    // RECT is four 32-bit values, so the box is read as left, top, right, bottom.
                    // It points into the local copy, not into the application's array.
                    records[i].SourceBox = reinterpret_cast<const UINT*>(&rectangles[i]);
                }
            }
            // Set only after the loop has filled all records; until then the access describes no
            // regions.
            access.Entries = records;
            access.Count = count;
        }
    }
    // Runs even with no list or a failed allocation, so the access still begins for the resource.
    // The arrays are freed only afterwards, because the access points to the records and these
    // point to the rectangles.
    d->Policy->BeginAllAccess(&access);
    FreeAligned(rectangles);
    FreeAligned(records);
}

}  // namespace

HRESULT APIENTRY DirectDdi10::Extension0(D3D10DDI_HDEVICE device, void* args) {
    MgpuDevice10* d = DeviceOf(device);
    if (!args || !d->Policy) return S_OK;
    const UINT slots = d->Adapter ? d->Adapter->GpuSlotCount : 0;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 32 slots or more.
    // Three slots give (1 << 3) - 1 = 7.
    const UINT all = slots >= 32 ? 0xFFFFFFFFu : (1u << slots) - 1;
    PutAt<UINT>(args, 0, d->Policy->ExposesAllGpus() ? all : 1u);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension3(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    const auto* a = static_cast<const ExtensionCopyArgs*>(args);
    // Either operand may reach the policy as null. The entry answers S_OK whether or not the call
    // was made.
    if (p && a) p->DxExtCmd4Sub1(a->Value, OperandOf(a->Destination), OperandOf(a->Source));
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension4(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    // Here args is itself the operand slot, not a record, so null args reach the policy as a null
    // resource.
    return p ? HRESULT(p->DxExtCmd4Sub2(OperandOf(args))) : E_FAIL;
}

HRESULT APIENTRY DirectDdi10::Extension10(D3D10DDI_HDEVICE device, void* args) {
    if (MgpuPolicy* p = PolicyOf(device)) p->DxExtCmd2Sub3(args);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension11(D3D10DDI_HDEVICE device, void* args) {
    if (MgpuPolicy* p = PolicyOf(device)) p->DxExtCmd2Sub2(args);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension12(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    const auto* a = static_cast<const ExtensionValueArgs*>(args);
    return p && a ? HRESULT(p->DxExtCmd9Sub1(a->Value, a->Data)) : E_FAIL;
}

HRESULT APIENTRY DirectDdi10::Extension13(D3D10DDI_HDEVICE device, void* args) {
    MgpuDevice10* d = DeviceOf(device);
    if (!args) return S_OK;
    const UINT mode = At<UINT>(args, 0);
    const float a = At<float>(args, 4), b = At<float>(args, 8);
    // The state block is optional: without one the values still go to the GPUs, but are not kept.
    // The dirty bit marks the stored values as changed.
    if (MgpuStateBlock* block = d->CurrentStateBlock) {
        block->ExtensionState = mode;
        block->ExtensionValues[0] = a;
        block->ExtensionValues[1] = b;
        block->DirtyBits |= kDirtyExtensionState;
    }
    // Walks the broadcast mask up to the device's GPU maximum, so the slot limit of ForEachGpu
    // does not apply here.
    for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) {
        if ((d->BroadcastGpuMask >> g) & 1u) d->DxExtCmd11Sub0OnGpu(g, mode, a, b);
    }
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension14(D3D10DDI_HDEVICE device, void* args) {
    MgpuDevice10* d = DeviceOf(device);
    ForEachGpu(d, AdapterMask(d), [&](UINT g) {
        d->DxExtCmd15OnGpu(g, args);
        return false;
    });
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension15(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    if (!p || !args) return S_OK;
    DrawDesc desc = {};
    desc.Kind = At<UINT>(args, 0);
    // Bytes 4 to 7 are skipped. The record must hold 8 + sizeof desc.Block bytes, as its length is
    // not checked.
    std::memcpy(desc.Block, static_cast<const BYTE*>(args) + 8, sizeof desc.Block);
    p->Draw(&desc);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension16(D3D10DDI_HDEVICE device, void* args) {
    MgpuDevice10* d = DeviceOf(device);
    const auto* a = static_cast<const ExtensionOutputArgs*>(args);
    // The record carries the address as a 64-bit integer. When it is null the comparison between
    // GPUs is skipped and only the call results count.
    UINT* out = a ? reinterpret_cast<UINT*>(static_cast<UINT_PTR>(a->Output)) : nullptr;
    HRESULT hr = S_OK;
    bool first = true;
    UINT firstWord = 0;
    // The output word is read after each GPU's call, since all GPUs share it. If it reads 5 after
    // GPU 0 and 7 after GPU 1, the walk stops with E_FAIL. An empty mask leaves S_OK.
    ForEachGpu(d, AdapterMask(d), [&](UINT g) {
        hr = d->DxExtCmd21Sub1OnGpu(g, args);
        if (FAILED(hr)) return true;
        if (out && first) {
            firstWord = *out;
        } else if (out && *out != firstWord) {
            hr = E_FAIL;
            return true;
        }
        first = false;
        return false;
    });
    return VendorResult(hr);
}

HRESULT APIENTRY DirectDdi10::Extension17(D3D10DDI_HDEVICE device, void* args) {
    MgpuDevice10* d = DeviceOf(device);
    // This start value is the answer when the mask selects no GPU; otherwise the last GPU called
    // decides.
    HRESULT hr = E_FAIL;
    ForEachGpu(d, AdapterMask(d), [&](UINT g) {
        hr = d->DxExtCmd21Sub2OnGpu(g, args);
        return FAILED(hr);
    });
    return VendorResult(hr);
}

HRESULT APIENTRY DirectDdi10::Extension18(D3D10DDI_HDEVICE device, void* args) {
    MgpuDevice10* d = DeviceOf(device);
    ForEachGpu(d, AdapterMask(d), [&](UINT g) {
        d->DxExtCmd21Sub3OnGpu(g, args);
        return false;
    });
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension19(D3D10DDI_HDEVICE device, void* args) {
    MgpuDevice10* d = DeviceOf(device);
    ForEachGpu(d, AdapterMask(d), [&](UINT g) {
        d->DxExtCmd21Sub4OnGpu(g, args);
        return false;
    });
    return S_OK;
}

template <UINT N>
HRESULT APIENTRY DirectDdi10::Extension10Family(D3D10DDI_HDEVICE device, void* args) {
    MgpuDevice10* d = DeviceOf(device);
    UINT code = 0;
    // Uses the policy's mask, not the adapter's. A non-zero code does not stop the walk: codes 3,
    // 0, 5 from three GPUs leave 5, while 3, 0, 0 leave 3.
    ForEachGpu(d, d->PolicyGpuMask, [&](UINT g) {
        const UINT r = Cmd10OnGpu(d, N, g, args);
        if (r != 0) code = r;
        return false;
    });
    return N == 23 || N == 24 ? S_OK : HresultOfCode10(code);
}
// The template body is visible only in this source file, while the header's table takes the
// addresses, so each number used there needs its instantiation here to link.
template HRESULT APIENTRY DirectDdi10::Extension10Family<20>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<21>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<22>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<23>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<24>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<25>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<26>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<27>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<28>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<29>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<30>(D3D10DDI_HDEVICE, void*);
template HRESULT APIENTRY DirectDdi10::Extension10Family<31>(D3D10DDI_HDEVICE, void*);

HRESULT APIENTRY DirectDdi10::Extension48(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    // The value sits at bytes 16 to 19, so the record must be at least 20 bytes long; the bytes
    // before it are not read.
    if (p && args) p->SetFtMask(At<UINT>(args, 16));
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension49(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    if (p && args) p->SetGpuMask(At<UINT>(args, 16));
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension52(D3D10DDI_HDEVICE device, void* args) {
    MgpuDevice10* d = DeviceOf(device);
    if (!args) return S_OK;
    // Writes bytes 16 to 27. Two slots with mask 3 give 2, 3, 1; no adapter gives 0, 0, 1. The
    // slot count is the adapter's own, without the limit of four.
    PutAt<UINT>(args, 16, d->Adapter ? d->Adapter->GpuSlotCount : 0);
    PutAt<UINT>(args, 20, AdapterMask(d));
    PutAt<UINT>(args, 24, 1u);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension53(D3D10DDI_HDEVICE device, void* args) {
    if (MgpuPolicy* p = PolicyOf(device)) p->OnExtEntry53(OperandOf(args));
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension54(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    if (!p || !args) return E_FAIL;
    const UINT handle = p->CreateSyncObject(UINT(At<UINT64>(args, 16)));
    // Handle 0 means the creation failed, and the output word is then left untouched. On success
    // the handle is widened to 64 bits; a null output address is allowed and merely leaves it
    // unreported.
    if (handle == 0) return E_FAIL;
    if (UINT64* out = At<UINT64*>(args, 24)) *out = handle;
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension55(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    if (p && args) p->DestroySyncObject(At<UINT64>(args, 16));
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension56(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    if (p && args) p->GpuSignalSyncObject(At<UINT64>(args, 16), At<UINT>(args, 24), At<UINT>(args, 28));
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension57(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    if (!p || !args) return E_FAIL;
    // Only an answer of exactly 1 counts as success. The signal entry, in contrast, reports S_OK
    // whatever happens.
    return p->GpuWaitSyncObject(At<UINT64>(args, 16), At<UINT>(args, 24), At<UINT>(args, 28)) == 1 ? S_OK : E_FAIL;
}

HRESULT APIENTRY DirectDdi10::Extension58(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    // The policy gets the word at byte 16 and also the whole record.
    if (p && args) p->DxExtCmd18Sub0(At<UINT>(args, 16), args);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension59(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    return p ? HRESULT(p->GetAfrGpuCount(args)) : 0;
}

HRESULT APIENTRY DirectDdi10::Extension60(D3D10DDI_HDEVICE device, void* args) {
    MgpuDevice10* d = DeviceOf(device);
    const auto* a = static_cast<const ExtensionObjectArgs*>(args);
    // SubmitResourceRegions uses the policy without testing it, so it must be ruled out as null
    // here. A null region list is fine and begins the access with no regions.
    if (!d->Policy || !a) return S_OK;
    SubmitResourceRegions(d, OperandOf(a->Object), static_cast<const ExtensionRegionList*>(a->Record));
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension61(D3D10DDI_HDEVICE device, void* args) {
    if (MgpuPolicy* p = PolicyOf(device)) p->EndWrites(OperandOf(args), nullptr);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension62(D3D10DDI_HDEVICE device, void* args) {
    if (MgpuPolicy* p = PolicyOf(device)) p->EndAllAccess(OperandOf(args), nullptr);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension63(D3D10DDI_HDEVICE device, void* args) {
    if (MgpuPolicy* p = PolicyOf(device)) p->EnableAfrControl(args);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Extension65(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    if (!p) return E_FAIL;
    // The request starts zeroed, so null args still reach the policy, with no entry array and no
    // count address.
    XferLogRequest request = {};
    if (args) {
        request.Entries = At<BYTE*>(args, 16);
        request.Count = At<UINT*>(args, 24);
    }
    return p->GetXferLog(&request);
}

HRESULT APIENTRY DirectDdi10::Extension66(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    return p ? p->StartXferLog(args) : E_FAIL;
}

HRESULT APIENTRY DirectDdi10::Extension67(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    return p ? p->StopXferLog(args) : E_FAIL;
}

HRESULT APIENTRY DirectDdi10::Extension70(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    // Without a policy the answer is 0, which is S_OK, unlike the transfer log entries, which
    // answer E_FAIL.
    return p ? HRESULT(p->DxExtCmd23Sub1(args)) : 0;
}

HRESULT APIENTRY DirectDdi10::Extension71(D3D10DDI_HDEVICE device, void* args) {
    MgpuPolicy* p = PolicyOf(device);
    return p ? HRESULT(p->DxExtCmd23Sub2(args)) : 0;
}

}  // namespace tdn
