// The Direct3D 10/11 views: the view object, the conversion of the runtime's view creation
// arguments into the common view description, and the per-GPU handles the dispatch resolves.
#pragma once

#include "core/mgpu_view.h"
#include "d3d10/mgpu_device10.h"

namespace tdn {

// The Direct3D 10/11 view: the common view and the runtime's handle of it.
class MgpuView10 final : public MgpuView {
public:
    MgpuView10() = default;
    void DeletingDestructor(UINT flags) override;

    UINT64 RuntimeHandle = 0;

private:
    ~MgpuView10() = default;
};

// The vendor's creation arguments of the three video views (the first word of each is the
// resource's handle on the GPU): the decoder output view's 16-byte profile, the processor
// views' enumerator handle on the GPU (the input view also the layer's format code), then the
// mip slice, first array slice and slice count.
union VideoViewArgs10 {
    struct {
        void* Resource;
        BYTE Profile[16];
        UINT MipSlice, FirstSlice, SliceCount;
    } DecoderOutput;
    struct {
        void* Resource;
        void* Enumerator;
        UINT Format;
        UINT MipSlice, FirstSlice, SliceCount;
    } ProcessorInput;
    struct {
        void* Resource;
        void* Enumerator;
        UINT MipSlice, FirstSlice, SliceCount;
    } ProcessorOutput;
};

// The runtime's view creation arguments as the common description: Kind, Resource, Subresource
// 0xFFFFFFFF, Format, Dimension and the dimension's fields by the device's interface. The
// caller zeroes the description; fields the view does not have stay as they were.
void ConvertShaderResourceViewDesc10(MgpuDevice10* device, const void* args, MgpuViewDesc* out);
void ConvertRenderTargetViewDesc10(MgpuDevice10* device, const void* args, MgpuViewDesc* out);
void ConvertDepthStencilViewDesc10(MgpuDevice10* device, const void* args, MgpuViewDesc* out);
void ConvertUnorderedAccessViewDesc10(MgpuDevice10* device, const void* args, MgpuViewDesc* out);

// A new view of the description on the policy's GPUs, or null (no memory, a failed creation:
// nothing is left behind).
MgpuView10* CreateView10(MgpuDevice10* device, const MgpuViewDesc* desc, UINT64 runtimeHandle);

// The runtime's handle types that name a view the layer translates (1, 2, 3, 12, 16, 17, 18);
// every other type becomes 0.
UINT FilterHandleType(UINT type);

// The per-GPU dispatch's resolvers of state objects and views (the dispatch's other resolvers
// are left as they are).
void RegisterObjectResolvers10();

}  // namespace tdn
