// Resource creation of every entry family, with the application extension channel's part of it.
//
// An application that knows the driver asks for an extension resource by creating a buffer whose
// initial data begins with an ExtensionHeader tagged "QELX": the layer then makes an
// MgpuExtResource10 instead of an ordinary resource and, when the header asks for it, hands the
// application the address of a 32-byte command block through the header's reply. The device keeps
// the first extension resource as ExtResource0 and the most recent one after it as ExtResource1.
#pragma once

#include "d3d10/mgpu_resource10.h"

namespace tdn {

// The channel's 32-byte record, little-endian.
struct ExtensionHeader {
    UINT Magic;  // "QELX", first character at the lowest address
    UINT Command;
    UINT Subcommand;
    UINT Reserved;
    UINT Status;
    UINT DataSize;
    UINT64 Data;
};
static_assert(sizeof(ExtensionHeader) == 32, "32 bytes");

// The tag as its stored u32 value, and the per-GPU object request one above it.
constexpr UINT kExtensionTag = UINT('Q') | UINT('E') << 8 | UINT('L') << 16 | UINT('X') << 24;
constexpr UINT kExtensionObjectTag = kExtensionTag + 1;
// The reply an extension creation writes at Data when DataSize is this.
constexpr UINT kExtensionReplyBytes = 24;
constexpr UINT kExtensionCommandBlockBytes = 32;

// The creation is an extension request: a buffer with initial data whose first record (row and
// slice pitch 0) points at a tagged header of command 0, subcommand 0 and either no data or the
// 24-byte reply room, with CPU read and write access and either staging usage without other
// property or second flag bits, or unordered access.
bool IsExtensionRequest(const MgpuResourceDesc& desc);

// The application's creation hints that the thread's extension slot holds, copied into the
// description; nothing without the slot or a tagged record. The record stays in the slot.
void ReadExtensionCreateHints(MgpuDevice10* device, MgpuResourceDesc* desc);

// The device-level creation of every entry family: an extension resource for an extension
// request (none, with E_OUTOFMEMORY reported, while settings word 45 is not 1), else an ordinary
// resource. *out is the new object or null; failures other than the refused extension request
// report through the device's error path as the ordinary creation does.
void CreateResourceObject(MgpuDevice10* device, const ResourceCreateRecord10* record, MgpuResource10** out,
                          UINT64 runtimeHandle);

}  // namespace tdn
