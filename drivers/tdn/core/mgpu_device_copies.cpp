// The device's copy services: the packed layout of subresources and boxes for updates and
// uploads.
#include "core/subresource_layout.h"

#include "core/mgpu_resource.h"

namespace tdn {

namespace {

UINT64 CeilDiv(UINT64 v, UINT64 b) { return (v + b - 1) / b; }

}  // namespace

bool ComputeSubresourceLayout(SubresourceLayout* layout) {
    if (!layout) return false;
    layout->BytesPerElement = layout->ElementsPerRow = layout->Rows = layout->Depth = 0;
    layout->RowPitch = layout->DepthPitch = layout->TotalSize = 0;
    const MgpuResource* r = layout->Resource;
    const MgpuSubresource* s = r ? r->GetSubresource(layout->Subresource) : nullptr;
    if (!s) return false;
    const INT format = r->Desc.Format;
    const UINT64 b = IsBlockCompressed(format) ? 4 : 1;
    UINT64 perRow, rows, depth;
    if (const SubresourceBox* box = layout->Box) {
        // An inverted box, or one reaching past the subresource, describes no bytes of it.
        if (box->Left < 0 || box->Top < 0 || box->Front < 0 || box->Right < box->Left || box->Bottom < box->Top ||
            box->Back < box->Front || UINT(box->Right) > CeilDiv(s->Width, b) * b ||
            UINT(box->Bottom) > CeilDiv(s->Height, b) * b || UINT(box->Back) > s->Depth) {
            return false;
        }
        perRow = CeilDiv(UINT(box->Right), b) - UINT(box->Left) / b;
        rows = CeilDiv(UINT(box->Bottom), b) - UINT(box->Top) / b;
        depth = UINT(box->Back) - UINT(box->Front);
    } else {
        perRow = CeilDiv(s->Width, b);
        rows = CeilDiv(s->Height, b);
        depth = s->Depth;
    }
    layout->BytesPerElement = BytesPerElement(format);
    layout->ElementsPerRow = UINT(perRow);
    layout->Rows = UINT(rows);
    layout->Depth = UINT(depth);
    layout->RowPitch = perRow * layout->BytesPerElement;
    layout->DepthPitch = layout->RowPitch * rows;
    layout->TotalSize = layout->DepthPitch * depth;
    return true;
}

}  // namespace tdn
