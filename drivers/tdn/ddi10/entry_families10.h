// The four entry sets are built by one template from the device, DXGI, video and extension
// tables: each family says, member by member, how it serves it (its own entry under its lock
// rule, a shared stub, a special function, or the entry of another member or family), and
// every entry is made of the exact type of the slot it fills.
#pragma once

#include "ddi10/direct_members10.h"
#include "ddi10/entry_stubs10.h"

#include <utility>

namespace tdn {

enum class Family10 : UINT { Direct, Locked, EpMt, EpMtLocked, Count };

// How a family serves one member.
enum class Serve : UINT { Own, Nop, LockUnlock, Fail, Size, Special, None };

struct MemberRule {
    Serve How = Serve::Own;
    LockRule Lock = LockRule::None;
    bool Redirect = false;  // served by the entry of From's Member in Table
    Family10 From = Family10::Direct;
    EntryTable10 Table = EntryTable10::Device;
    UINT Member = 0;
};

constexpr MemberRule OwnRule(LockRule lock) { return {Serve::Own, lock}; }
constexpr MemberRule StubRule(Serve how) { return {how}; }
template <typename M>
constexpr MemberRule UseRule(Family10 from, EntryTable10 table, M member) {
    return {Serve::Own, LockRule::None, true, from, table, UINT(member)};
}
template <typename M>
constexpr MemberRule UseRule(Family10 from, M member) {
    constexpr EntryTable10 table = std::is_same_v<M, DeviceMember> ? EntryTable10::Device
                                   : std::is_same_v<M, VideoMember> ? EntryTable10::Video
                                   : std::is_same_v<M, DxgiMember>  ? EntryTable10::Dxgi
                                                                    : EntryTable10::Extension;
    return UseRule(from, table, member);
}

// The family descriptor of each id; each family's header specialises it.
template <Family10 F>
struct FamilyOf;

// The members every family makes alike: the creation members (locked by a rule of their own in
// the locked families), the size queries and the view destroys of the video table.
constexpr bool IsCreationMember(DeviceMember m) {
    using M = DeviceMember;
    switch (m) {
    case M::CreateResource: case M::CreateResource11: case M::CreateShaderResourceView:
    case M::CreateShaderResourceView11: case M::CreateShaderResourceViewWDDM2_0: case M::CreateRenderTargetView:
    case M::CreateRenderTargetViewWDDM2_0: case M::CreateDepthStencilView: case M::CreateDepthStencilView11:
    case M::CreateElementLayout: case M::CreateBlendState: case M::CreateBlendState10_1: case M::CreateBlendState11_1:
    case M::CreateDepthStencilState: case M::CreateRasterizerState: case M::CreateRasterizerState11_1:
    case M::CreateRasterizerStateWDDM2_0: case M::CreateVertexShader: case M::CreateVertexShader11_1:
    case M::CreateGeometryShader: case M::CreateGeometryShader11_1: case M::CreatePixelShader:
    case M::CreatePixelShader11_1: case M::CreateGeometryShaderWithStreamOutput:
    case M::CreateGeometryShaderWithStreamOutput11: case M::CreateGeometryShaderWithStreamOutput11_1:
    case M::CreateHullShader: case M::CreateHullShader11_1: case M::CreateDomainShader: case M::CreateDomainShader11_1:
    case M::CreateComputeShader: case M::CreateSampler: case M::CreateQuery: case M::CreateQueryWDDM2_0:
    case M::CreateUnorderedAccessView: case M::CreateUnorderedAccessViewWDDM2_0: case M::CreateDeferredContext:
    case M::CreateCommandList: case M::CreateShaderCacheSession:
        return true;
    default:
        return false;
    }
}

constexpr bool IsVideoCreationMember(VideoMember m) {
    using V = VideoMember;
    return m == V::CreateVideoDecoder || m == V::CreateVideoProcessorEnum || m == V::CreateVideoProcessor ||
           m == V::CreateVideoDecoderOutputView || m == V::CreateVideoProcessorInputView ||
           m == V::CreateVideoProcessorOutputView || m == V::CreateCryptoSession || m == V::CreateAuthenticatedChannel;
}

constexpr bool IsVideoSizeMember(VideoMember m) {
    using V = VideoMember;
    return m == V::CalcPrivateVideoDecoderSize || m == V::CalcPrivateVideoProcessorEnumSize ||
           m == V::CalcPrivateVideoProcessorSize || m == V::CalcPrivateVideoDecoderOutputViewSize ||
           m == V::CalcPrivateVideoProcessorInputViewSize || m == V::CalcPrivateVideoProcessorOutputViewSize ||
           m == V::CalcPrivateCryptoSessionSize || m == V::CalcPrivateAuthenticatedChannelSize;
}

constexpr bool IsVideoViewDestroy(VideoMember m) {
    using V = VideoMember;
    return m == V::DestroyVideoDecoderOutputView || m == V::DestroyVideoProcessorInputView ||
           m == V::DestroyVideoProcessorOutputView;
}

// The DXGI and video members all families serve alike: the failing stubs of DXGI 9 and 21, the
// size queries, the nop and failing video stubs (the direct set's, shared by the others) and the
// video view destroys (the family's own `viewDestroy` member).
constexpr MemberRule SharedDxgiRule(Family10 self, DxgiMember m, MemberRule otherwise) {
    if (m != DxgiMember::OfferResources1 && m != DxgiMember::ReclaimResources1) return otherwise;
    return self == Family10::Direct ? StubRule(Serve::Fail) : UseRule(Family10::Direct, m);
}

constexpr MemberRule SharedVideoRule(Family10 self, VideoMember m, OtherEntry10 viewDestroy, MemberRule otherwise) {
    using V = VideoMember;
    if (IsVideoViewDestroy(m)) return UseRule(self, EntryTable10::Other, viewDestroy);
    const bool size = IsVideoSizeMember(m);
    if (!size && m != V::Nop && m != V::FailStub) return otherwise;
    if (self != Family10::Direct) return UseRule(Family10::Direct, m);
    return StubRule(size ? Serve::Size : m == V::Nop ? Serve::Nop : Serve::Fail);
}

// True when family Fam serves its own members with DirectDdi10's entries where there are some.
template <typename Fam>
constexpr bool UsesDirectMembers() {
    if constexpr (requires { Fam::UsesDirectMembers; }) return Fam::UsesDirectMembers;
    else return false;
}

// The entry of member M of table Tb in family Fam, of entry type T.
template <typename Fam, EntryTable10 Tb, UINT M, typename T>
void* EntryOf() {
    constexpr MemberRule r = Fam::Rule(Tb, M);
    constexpr UINT id = UINT(Fam::Id);
    if constexpr (r.Redirect) {
        return EntryOf<typename FamilyOf<r.From>::Type, r.Table, r.Member, T>();
    } else if constexpr (r.How == Serve::None) {
        return nullptr;
    } else if constexpr (r.How == Serve::Special) {
        return Fam::template Special<Tb, M, T>();
    } else if constexpr (r.How == Serve::Own && UsesDirectMembers<Fam>() && IsDirectMember10<Tb, M>()) {
        return DirectMemberEntry10<Tb, M, T, Fam::LocksDirectMembers, r.Lock>();
    } else if constexpr (Tb == EntryTable10::Dxgi) {
        static_assert(r.How == Serve::Own || r.How == Serve::Fail, "DXGI entries are own or failing");
        using P = DxgiPlaceholder10<T, id, M, r.Lock != LockRule::None>;
        return reinterpret_cast<void*>(r.How == Serve::Fail ? &P::Fail : &P::Entry);
    } else if constexpr (r.How == Serve::Own) {
        return reinterpret_cast<void*>(&Placeholder10<T, id, Tb, M, r.Lock>::Entry);
    } else if constexpr (r.How == Serve::Nop) {
        return reinterpret_cast<void*>(&EntryStub10<T>::Nop);
    } else if constexpr (r.How == Serve::LockUnlock) {
        return reinterpret_cast<void*>(&EntryStub10<T>::LockUnlock);
    } else if constexpr (r.How == Serve::Fail) {
        return reinterpret_cast<void*>(&EntryStub10<T>::Fail);
    } else {
        return reinterpret_cast<void*>(&EntryStub10<T>::CalcPrivateObjectSize);
    }
}

// Ties a family id to its descriptor.
#define TDN_ENTRY_FAMILY10(id, descriptor) \
    template <>                            \
    struct FamilyOf<Family10::id> {        \
        using Type = descriptor;           \
    };

template <typename Fam, size_t... K>
void PutExtensionEntries(EntrySet10& set, std::index_sequence<K...>) {
    ((set.Extension[K] = K == 64 ? nullptr : EntryOf<Fam, EntryTable10::Extension, UINT(K), PFNTDN_EXTENSIONENTRY>()),
     ...);
}

// Builds family Fam's set: every device row, DXGI, video and extension entry; extension
// entries 68 and 69 are the family's ResourceMap and ResourceUnmap.
template <typename Fam>
EntrySet10 BuildEntrySet10(const char* name) {
    EntrySet10 set = {};
    set.Name = name;
    UINT row = 0;
#define TDN_ROW(gate, slot, member, type) \
    set.Device[row++] = EntryOf<Fam, EntryTable10::Device, UINT(DeviceMember::member), type>();
    TDN_DEVICE_ROWS(TDN_ROW, TDN_ROW, TDN_ROW)
#undef TDN_ROW
#define TDN_DXGI(member, type) \
    set.Dxgi[UINT(DxgiMember::member)] = EntryOf<Fam, EntryTable10::Dxgi, UINT(DxgiMember::member), type>();
    TDN_DXGI_MEMBERS(TDN_DXGI)
#undef TDN_DXGI
#define TDN_VIDEO(member, type) \
    set.Video[UINT(VideoMember::member)] = EntryOf<Fam, EntryTable10::Video, UINT(VideoMember::member), type>();
    TDN_VIDEO_MEMBERS(TDN_VIDEO)
#undef TDN_VIDEO
    PutExtensionEntries<Fam>(set, std::make_index_sequence<kDeviceExtensionEntries>());
    set.Extension[68] = EntryOf<Fam, EntryTable10::Device, UINT(DeviceMember::ResourceMap), PFND3D10DDI_RESOURCEMAP>();
    set.Extension[69] =
        EntryOf<Fam, EntryTable10::Device, UINT(DeviceMember::ResourceUnmap), PFND3D10DDI_RESOURCEUNMAP>();
    set.RetrieveSubObject = reinterpret_cast<PFND3D10DDI_RETRIEVESUBOBJECT>(
        EntryOf<Fam, EntryTable10::Other, UINT(OtherEntry10::RetrieveSubObject), PFND3D10DDI_RETRIEVESUBOBJECT>());
    set.SwitchGpuMode = Fam::SwitchGpuMode;
    return set;
}

}
