// The device's side of its resources: the lists and registry they join, re-sending their
// bindings after they changed instances, flip-chain identity rotation and the shader replay.
#include "core/mgpu_device.h"

#include "base/byte_fields.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_view.h"

namespace tdn {

namespace {

// The mask of GPUs that already hold an allocation of the resource.
UINT HoldingMask(const MgpuResource* r) { return UINT(r->Desc.OpenedGpuMask); }

// Asked anew on registering and unregistering, so a resource must give the same answer both times
// for its Insert to be matched by a Remove.
bool InRegistry(const MgpuDevice* d, const MgpuResource* r) {
    return (d->Adapter && d->Adapter->AppMigrationActive) || r->RenameMode != kRenameNone;
}

// Linear search for the first match; null when the payload is not listed, which callers test
// before removing.
PtrListNode* FindNode(PtrList* list, const void* payload) {
    for (PtrListNode* n = list->Head; n; n = n->Next) {
        if (n->Payload == payload) return n;
    }
    return nullptr;
}

// Makes each state block current in turn for `op`, the old current block restored after.
template <typename Op>
void ForEachStateBlock(MgpuDevice* d, Op op) {
    // The rebroadcast calls receive no block argument, so the device's current block has to be
    // switched for them. The next node is read after op returns, so op must not remove the node it
    // is visiting.
    MgpuStateBlock* saved = d->CurrentStateBlock;
    for (PtrListNode* n = d->StateBlocks.Head; n; n = n->Next) {
        d->CurrentStateBlock = static_cast<MgpuStateBlock*>(n->Payload);
        op(d->CurrentStateBlock);
    }
    d->CurrentStateBlock = saved;
}

}  // namespace

void MgpuDevice::RegisterResource(MgpuResource* r) {
    if (!r) return;
    if ((DeviceFlags & kDeviceFlagLazyOpen) && r->IsDisplayResource()) {
        // GPUs are re-evaluated only if the resource really joined the list.
        if (DisplayResources.PushBack(r)) DeviceFlags |= kDeviceFlagReevaluateGpus;
    }
    // The test means a GPU other than 0 holds it, not that several do: mask 2 passes as well as
    // mask 3. Bit 0 is then dropped, so mask 5 adds 4 to SpreadGpuMask.
    if (r->IsListForm() && HoldingMask(r) > 1) {
        if (SpreadResources.PushBack(r)) SpreadGpuMask |= HoldingMask(r) & ~1u;
    }
    if (Policy) Policy->OnResourceRegistered(r);
    if (InRegistry(this, r) && ResourceRegistry) MgpuRegistry::Insert(ResourceRegistry, r);
}

void MgpuDevice::UnregisterResource(MgpuResource* r) {
    if (!r) return;
    if ((DeviceFlags & kDeviceFlagLazyOpen) && r->IsDisplayResource()) {
        if (PtrListNode* n = FindNode(&DisplayResources, r)) DisplayResources.Remove(n);
        DeviceFlags |= kDeviceFlagReevaluateGpus;
    }
    if (r->IsListForm() && HoldingMask(r) >= 2) {
        if (PtrListNode* n = FindNode(&SpreadResources, r)) SpreadResources.Remove(n);
        // SpreadGpuMask only grows while resources are listed; the GPUs are given back together
        // once the last one has left.
        if (SpreadResources.Count == 0) {
            ReleaseGpus(SpreadGpuMask);
            SpreadGpuMask = 0;
        }
    }
    if (InRegistry(this, r) && ResourceRegistry) MgpuRegistry::Remove(ResourceRegistry, r);
}

void MgpuDevice::RebindResourceEverywhere(MgpuResource* r) {
    if (!r) return;
    UINT props = r->Desc.PropertyFlags;
    ForEachStateBlock(this, [&](MgpuStateBlock* b) {
        // The property bits are tested independently, as one buffer may be bound in several roles
        // at once.
        if (props & kResConstantBuffer) {
            for (UINT stage = 0; stage < kStateStages; ++stage) {
                MgpuStageState* s = b->Stages[stage];
                for (UINT slot = 0; s && slot < kStageConstantBuffers; ++slot) {
                    if (s->ConstantBuffers[slot] == r) RebroadcastConstantBuffers(stage, slot, 1);
                }
            }
        }
        if (props & kResShaderResource) {
            for (UINT stage = 0; stage < kStateStages; ++stage) {
                MgpuStageState* s = b->Stages[stage];
                for (UINT slot = 0; s && slot < kStageViews; ++slot) {
                    const auto* view = static_cast<const MgpuView*>(s->ShaderResourceViews[slot]);
                    // These slots hold views, so the match goes through the view's resource, and
                    // views of other resources stay untouched.
                    if (view && view->Desc.Resource == r) RebroadcastShaderResources(stage, slot, 1);
                }
            }
        }
        if (props & kResVertexBuffer) {
            for (UINT slot = 0; slot < kStateVertexBuffers; ++slot) {
                if (b->VertexBuffers[slot] != r) continue;
                b->DirtyBits |= kDirtyVertexBuffers;
                // A one-element record that points into the block's own arrays, so just this slot
                // is sent again with its current stride and offset.
                MgpuVertexBuffersRecord one = {&b->VertexBuffers[slot], &b->VertexStrides[slot],
                                               &b->VertexOffsets[slot], &b->VertexExtra[slot], 1};
                ForEachBroadcastGpu([&](UINT g) { SetVertexBuffersOnGpu(g, slot, &one); });
            }
        }
        if (ReadPtr(b->IndexBuffer, 0) == r) {
            b->DirtyBits |= kDirtyIndexBuffer;
            ForEachBroadcastGpu([&](UINT g) { SetIndexBufferOnGpu(g, b->IndexBuffer); });
        }
    });
}

void MgpuDevice::RotateResourceIdentities(const void* record) {
    if (!record) return;
    auto* const* list = ReadPtr<MgpuResource* const>(record, 8);
    UINT count = Read32(record, 16);
    // The list pointer is read at byte 8 and the count at byte 16; a single surface has nothing to
    // trade places with.
    if (!list || count < 2) return;
    // Swapping neighbours in order rotates the list by one: identities a, b, c become b, a, c and
    // then b, c, a. A null entry drops both pairs it belongs to.
    for (UINT i = 1; i < count; ++i) {
        MgpuResource* earlier = list[i - 1];
        MgpuResource* later = list[i];
        if (!earlier || !later) continue;
        // The swap is called on the later surface when the earlier one is a display resource, and
        // the other way round otherwise.
        if (earlier->IsDisplayResource()) {
            later->SwapWithFlipSurface(this, earlier);
        } else {
            earlier->SwapWithFlipSurface(this, later);
        }
    }
}

void MgpuDevice::ReplayAllShaders() {
    ForEachStateBlock(this, [&](MgpuStateBlock* b) {
        for (UINT stage = 0; stage < kStateStages; ++stage) {
            MgpuStageState* s = b->Stages[stage];
            // Stages without a shader are skipped, so the replay sends bindings but does not clear
            // any.
            if (!s || !s->Shader) continue;
            ForEachBroadcastGpu([&](UINT g) { SetShaderOnGpu(g, stage, s->Shader); });
        }
    });
}

}  // namespace tdn
