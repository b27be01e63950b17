#include "ddi10/direct_ddi10.h"

#include "core/mgpu_device_init.h"
#include "ddi10/entry_placeholders10.h"
#include "ddi10/entry_stubs10.h"
#include "ddi10/member_types10.h"

namespace tdn {
namespace {

thread_local const char* tMissingEntry = nullptr;

// The names the placeholders report, per family.
#define TDN_NAME(family, member) static constexpr char member[] = #family "::" #member;
#define TDN_DIRECT_NAME(member, type) TDN_NAME(DirectDdi10, member)
#define TDN_LOCKED_NAME(member, type) TDN_NAME(LockedDdi10, member)
struct DirectNames {
    TDN_DEVICE_MEMBER_TYPES(TDN_DIRECT_NAME)
    TDN_DXGI_MEMBER_TYPES(TDN_DIRECT_NAME)
    TDN_NAME(DirectDdi10, RetrieveSubObject)
};
struct LockedNames {
    TDN_DEVICE_MEMBER_TYPES(TDN_LOCKED_NAME)
    TDN_DXGI_MEMBER_TYPES(TDN_LOCKED_NAME)
    TDN_NAME(LockedDdi10, RetrieveSubObject)
};
#undef TDN_DIRECT_NAME
#undef TDN_LOCKED_NAME
#undef TDN_NAME

// Points every device and DXGI member and RetrieveSubObject at the family's placeholder.
template <typename Names, bool Locked>
void PutPlaceholders(EntrySet10& set) {
#define TDN_DEVICE(member, type) \
    set.Device[UINT(DeviceMember::member)] = reinterpret_cast<void*>(&Placeholder10<type, Names::member, Locked>::Entry);
#define TDN_DXGI(member, type) \
    set.Dxgi[UINT(DxgiMember::member)] = reinterpret_cast<void*>(&DxgiPlaceholder10<type, Names::member>::Entry);
    TDN_DEVICE_MEMBER_TYPES(TDN_DEVICE)
    TDN_DXGI_MEMBER_TYPES(TDN_DXGI)
#undef TDN_DEVICE
#undef TDN_DXGI
    set.RetrieveSubObject = &Placeholder10<PFND3D10DDI_RETRIEVESUBOBJECT, Names::RetrieveSubObject, Locked>::Entry;
}

// Every member a placeholder first; the served ones are then put in place.
EntrySet10 MakeDirect() {
    EntrySet10 set = {};
    set.Name = "DirectDdi10";
    PutPlaceholders<DirectNames, false>(set);
    set.Device[UINT(DeviceMember::DestroyDevice)] = reinterpret_cast<void*>(&DirectDdi10::DestroyDevice);
    set.Device[UINT(DeviceMember::CalcPrivateObjectSize)] =
        reinterpret_cast<void*>(&EntryStub10<PFND3D10DDI_CALCPRIVATERESOURCESIZE>::CalcPrivateObjectSize);
    set.Dxgi[UINT(DxgiMember::FailStub)] =
        reinterpret_cast<void*>(&DxgiPlaceholder10<PFNDDXGIDDI_OFFERRESOURCES1, DirectNames::FailStub>::Fail);
    set.Extension[68] = set.Device[UINT(DeviceMember::ResourceMap)];
    set.Extension[69] = set.Device[UINT(DeviceMember::ResourceUnmap)];
    return set;
}

// As the direct set, with every placeholder under DeviceLock; DestroyDevice and the shared
// stubs never take it.
EntrySet10 MakeLocked() {
    EntrySet10 set = MakeDirect();
    set.Name = "LockedDdi10";
    PutPlaceholders<LockedNames, true>(set);
    const EntrySet10& direct = DirectDdi10::Set();
    for (DeviceMember m : {DeviceMember::DestroyDevice, DeviceMember::CalcPrivateObjectSize}) {
        set.Device[UINT(m)] = direct.Device[UINT(m)];
    }
    set.Dxgi[UINT(DxgiMember::FailStub)] = direct.Dxgi[UINT(DxgiMember::FailStub)];
    set.Extension[68] = set.Device[UINT(DeviceMember::ResourceMap)];
    set.Extension[69] = set.Device[UINT(DeviceMember::ResourceUnmap)];
    return set;
}

}  // namespace

const char* LastMissingEntry10() { return tMissingEntry; }
void NoteMissingEntry10(const char* name) { tMissingEntry = name; }

void APIENTRY DirectDdi10::DestroyDevice(D3D10DDI_HDEVICE handle) {
    MgpuDevice10* device = MgpuDevice10::FromHandle(handle);
    // No block is current on any GPU any more; then every block goes, the current one included.
    if (device->CurrentStateBlock) device->SetCurrentStateBlock(nullptr);
    FreeStateBlocks(device);
    TeardownMgpuDevice(device);
}

const EntrySet10& DirectDdi10::Set() {
    static const EntrySet10 set = MakeDirect();
    return set;
}

const EntrySet10& LockedDdi10::Set() {
    static const EntrySet10 set = MakeLocked();
    return set;
}

void RegisterDdi10EntrySets() {
    RegisterEntrySet10(EntrySetKind::Direct, &DirectDdi10::Set());
    RegisterEntrySet10(EntrySetKind::Locked, &LockedDdi10::Set());
}

}
