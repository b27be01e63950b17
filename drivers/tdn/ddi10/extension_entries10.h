// The device-extension entries of the direct set: the application extension channel calls them
// by index with the device and one argument (args below), and they do the work on top of the
// policy and the per-GPU extension slots. Entries not served here keep their placeholders.
#pragma once

#include "ddi10/direct_members10.h"

namespace tdn {

// The argument records of the entries that take more than one argument. An operand the channel
// popped is passed as the address of the slot that holds the object (the object may be null).
struct ExtensionCopyArgs {  // entry 3
    UINT Value;
    void* const* Destination;
    void* const* Source;
};
struct ExtensionValueArgs {  // entry 12
    UINT Value;
    const void* Data;
};
struct ExtensionObjectArgs {  // entry 60: the operand and its region list
    void* const* Object;
    const void* Record;
};

// The region list of entry 60 (40 bytes): two words the application keeps, its subresource
// array (4 bytes each, or none), its rectangle array (16 bytes each, or none) and the count of
// regions, as the EpMt entries copy it.
struct ExtensionRegionList {
    UINT64 Reserved[2];
    const UINT* Subresources;
    const RECT* Rectangles;
    UINT Count;
};
static_assert(sizeof(ExtensionRegionList) == 40, "40 bytes");

// The record of entry 16 (command 21/1): the address of the output word and the value.
struct ExtensionOutputArgs {
    UINT64 Output;
    UINT64 Value;
};

namespace DirectDdi10 {
// 0: *args (a UINT) = every GPU slot's bit when the policy shows the application every GPU,
// else 1; nothing without args.
HRESULT APIENTRY Extension0(D3D10DDI_HDEVICE device, void* args);
// 3, 4: driver extension 4/1 (ExtensionCopyArgs) and 4/2 (the operand) through the policy.
HRESULT APIENTRY Extension3(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension4(D3D10DDI_HDEVICE device, void* args);
// 10, 11: driver extensions 2/3 and 2/2 through the policy; 12: 9/1 (ExtensionValueArgs).
HRESULT APIENTRY Extension10(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension11(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension12(D3D10DDI_HDEVICE device, void* args);
// 13: the state block's extension state {u32 mode, f32 a, f32 b} kept and sent to every GPU of
// the broadcast mask; 14: 15 on each GPU of the adapter's mask (args: the u32 value).
HRESULT APIENTRY Extension13(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension14(D3D10DDI_HDEVICE device, void* args);
// 15: the policy's draw of the 56-byte request: its kind, then its arguments from byte 8.
HRESULT APIENTRY Extension15(D3D10DDI_HDEVICE device, void* args);
// 16 to 19: driver extension 21 on the adapter's GPUs. 16 fails when a further GPU's output word
// differs from the first GPU's; 17 stops at the first failure and fails with no GPU.
HRESULT APIENTRY Extension16(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension17(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension18(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension19(D3D10DDI_HDEVICE device, void* args);
// 20 to 31: driver extension 10 on every GPU of the policy's mask; the last non-zero code is
// the answer (23 and 24 answer nothing).
template <UINT N>
HRESULT APIENTRY Extension10Family(D3D10DDI_HDEVICE device, void* args);
// 48, 49: the application's transfer and work masks (u32 at record +16).
HRESULT APIENTRY Extension48(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension49(D3D10DDI_HDEVICE device, void* args);
// 52: the GPU slot count, the adapter's mask and 1 written at record +16, +20, +24.
HRESULT APIENTRY Extension52(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension53(D3D10DDI_HDEVICE device, void* args);
// 54 to 57: the application's semaphores (record +16 the handle or the initial count, +24 the
// GPU or the output address, +28 the copy-engine word); 58: driver extension 18/0.
HRESULT APIENTRY Extension54(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension55(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension56(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension57(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension58(D3D10DDI_HDEVICE device, void* args);
// 59 to 63, 65 to 67: application control of AFR transfers and the transfer log. 60 takes
// ExtensionObjectArgs (the region list may be null), 61 and 62 the operand, 65 the record whose
// +16 and +24 hold the entry array and the count's address.
HRESULT APIENTRY Extension59(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension60(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension61(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension62(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension63(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension65(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension66(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension67(D3D10DDI_HDEVICE device, void* args);
// 70, 71: driver extensions 23/1 and 23/2 through the policy.
HRESULT APIENTRY Extension70(D3D10DDI_HDEVICE device, void* args);
HRESULT APIENTRY Extension71(D3D10DDI_HDEVICE device, void* args);
}  // namespace DirectDdi10

TDN_DIRECT_EXTENSION10(0, &DirectDdi10::Extension0)
TDN_DIRECT_EXTENSION10(3, &DirectDdi10::Extension3)
TDN_DIRECT_EXTENSION10(4, &DirectDdi10::Extension4)
TDN_DIRECT_EXTENSION10(10, &DirectDdi10::Extension10)
TDN_DIRECT_EXTENSION10(11, &DirectDdi10::Extension11)
TDN_DIRECT_EXTENSION10(12, &DirectDdi10::Extension12)
TDN_DIRECT_EXTENSION10(13, &DirectDdi10::Extension13)
TDN_DIRECT_EXTENSION10(14, &DirectDdi10::Extension14)
TDN_DIRECT_EXTENSION10(15, &DirectDdi10::Extension15)
TDN_DIRECT_EXTENSION10(16, &DirectDdi10::Extension16)
TDN_DIRECT_EXTENSION10(17, &DirectDdi10::Extension17)
TDN_DIRECT_EXTENSION10(18, &DirectDdi10::Extension18)
TDN_DIRECT_EXTENSION10(19, &DirectDdi10::Extension19)
TDN_DIRECT_EXTENSION10(20, &DirectDdi10::Extension10Family<20>)
TDN_DIRECT_EXTENSION10(21, &DirectDdi10::Extension10Family<21>)
TDN_DIRECT_EXTENSION10(22, &DirectDdi10::Extension10Family<22>)
TDN_DIRECT_EXTENSION10(23, &DirectDdi10::Extension10Family<23>)
TDN_DIRECT_EXTENSION10(24, &DirectDdi10::Extension10Family<24>)
TDN_DIRECT_EXTENSION10(25, &DirectDdi10::Extension10Family<25>)
TDN_DIRECT_EXTENSION10(26, &DirectDdi10::Extension10Family<26>)
TDN_DIRECT_EXTENSION10(27, &DirectDdi10::Extension10Family<27>)
TDN_DIRECT_EXTENSION10(28, &DirectDdi10::Extension10Family<28>)
TDN_DIRECT_EXTENSION10(29, &DirectDdi10::Extension10Family<29>)
TDN_DIRECT_EXTENSION10(30, &DirectDdi10::Extension10Family<30>)
TDN_DIRECT_EXTENSION10(31, &DirectDdi10::Extension10Family<31>)
TDN_DIRECT_EXTENSION10(48, &DirectDdi10::Extension48)
TDN_DIRECT_EXTENSION10(49, &DirectDdi10::Extension49)
TDN_DIRECT_EXTENSION10(52, &DirectDdi10::Extension52)
TDN_DIRECT_EXTENSION10(53, &DirectDdi10::Extension53)
TDN_DIRECT_EXTENSION10(54, &DirectDdi10::Extension54)
TDN_DIRECT_EXTENSION10(55, &DirectDdi10::Extension55)
TDN_DIRECT_EXTENSION10(56, &DirectDdi10::Extension56)
TDN_DIRECT_EXTENSION10(57, &DirectDdi10::Extension57)
TDN_DIRECT_EXTENSION10(58, &DirectDdi10::Extension58)
TDN_DIRECT_EXTENSION10(59, &DirectDdi10::Extension59)
TDN_DIRECT_EXTENSION10(60, &DirectDdi10::Extension60)
TDN_DIRECT_EXTENSION10(61, &DirectDdi10::Extension61)
TDN_DIRECT_EXTENSION10(62, &DirectDdi10::Extension62)
TDN_DIRECT_EXTENSION10(63, &DirectDdi10::Extension63)
TDN_DIRECT_EXTENSION10(65, &DirectDdi10::Extension65)
TDN_DIRECT_EXTENSION10(66, &DirectDdi10::Extension66)
TDN_DIRECT_EXTENSION10(67, &DirectDdi10::Extension67)
TDN_DIRECT_EXTENSION10(70, &DirectDdi10::Extension70)
TDN_DIRECT_EXTENSION10(71, &DirectDdi10::Extension71)

}  // namespace tdn
