// Direct3D 10/11 user-mode driver interface: the records and tables that pass between the
// runtime, this module and the single-GPU drivers. Fixed-width fields; sizes pinned below.
#pragma once

#include "ddi/dxgiddi.h"
#include "win32/win32.h"

// ---------------------------------------------------------------------------------------
// Handles: the runtime's handles and the driver's handles are one-pointer records.
// ---------------------------------------------------------------------------------------
#define TDN_DDI_HANDLE(name, field) \
    typedef struct name {           \
        void* field;                \
    } name;

// Five distinct struct types rather than five void pointers, so handing an adapter handle to
// something that wants a device handle fails to compile. The runtime's own handles keep their
// value in a field named handle, the driver's in pDrvPrivate. The macro body already ends in a
// semicolon, so these uses carry none.
TDN_DDI_HANDLE(D3D10DDI_HRTADAPTER, handle)
TDN_DDI_HANDLE(D3D10DDI_HADAPTER, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTDEVICE, handle)
TDN_DDI_HANDLE(D3D10DDI_HDEVICE, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTCORELAYER, handle)

// Interface versions: the high half is the interface, the low half its build.
#define D3D10_DDI_INTERFACE_VERSION 0x000A0001u
#define D3D10_1_DDI_INTERFACE_VERSION 0x000A0002u
#define D3D11_0_DDI_INTERFACE_VERSION 0x000B0009u

// ---------------------------------------------------------------------------------------
// Runtime adapter callbacks
// ---------------------------------------------------------------------------------------
typedef enum D3DDDI_QUERYADAPTERTYPE {
    // The buffer holds the driver's own blob, in a format that the user-mode and kernel-mode
    // halves of the driver agree between themselves.
    D3DDDI_QUERYADAPTERTYPE_DRIVERPRIVATE = 0,
    // The buffer holds a D3DDDI_QUERYREGISTRY_INFO, and its size field covers that record together
    // with the output area behind it.
    D3DDDI_QUERYADAPTERTYPE_QUERYREGISTRY = 1,
} D3DDDI_QUERYADAPTERTYPE;

// The first form of the adapter query, with no type in front. The callback takes this record as
// const, but pPrivateDriverData is a pointer to writable memory, so the answer comes back through
// the buffer while the record keeps its values.
typedef struct D3DDDICB_QUERYADAPTERINFO {
    void* pPrivateDriverData;
    UINT PrivateDriverDataSize;
} D3DDDICB_QUERYADAPTERINFO;

// The second form puts a type first, which moves the buffer pointer from offset 0 to offset 8. The
// two records can't stand in for one another: a pointer to this one, read as the first form, would
// take QueryType and its padding for the buffer address.
typedef struct D3DDDICB_QUERYADAPTERINFO2 {
    D3DDDI_QUERYADAPTERTYPE QueryType;
    void* pPrivateDriverData;
    UINT PrivateDriverDataSize;
} D3DDDICB_QUERYADAPTERINFO2;

// Chooses what a registry query looks up. The first two values name a key in which ValueName is
// sought, while the last two ask for a path that belongs to the driver package.
typedef enum D3DDDI_QUERYREGISTRY_TYPE {
    D3DDDI_QUERYREGISTRY_SERVICEKEY = 0,
    D3DDDI_QUERYREGISTRY_ADAPTERKEY = 1,
    D3DDDI_QUERYREGISTRY_DRIVERSTOREPATH = 2,
    D3DDDI_QUERYREGISTRY_DRIVERIMAGEPATH = 3,
} D3DDDI_QUERYREGISTRY_TYPE;

// The outcome of the lookup itself, reported inside the query record next to the HRESULT of the
// callback. Check both, since the call can go through and still report here that the value was not
// delivered.
typedef enum D3DDDI_QUERYREGISTRY_STATUS {
    D3DDDI_QUERYREGISTRY_STATUS_SUCCESS = 0,
    // The output area was too small. OutputValueSize then tells how many bytes the value takes, so
    // the caller can allocate the header plus that many bytes and ask again.
    D3DDDI_QUERYREGISTRY_STATUS_BUFFER_OVERFLOW = 1,
    D3DDDI_QUERYREGISTRY_STATUS_FAIL = 2,
} D3DDDI_QUERYREGISTRY_STATUS;

// A struct around one UINT, so it takes four bytes in the query record. Setting the first flag
// gives 1, the second gives 2, and both together give 3.
typedef struct D3DDDI_QUERYREGISTRY_FLAGS {
    UINT Value;  // bit 0 TranslatePath, bit 1 MutableValue
} D3DDDI_QUERYREGISTRY_FLAGS;

// The runtime's registry query record: the caller sizes it as the header plus its output
// area and puts that whole size in PrivateDriverDataSize.
typedef struct D3DDDI_QUERYREGISTRY_INFO {
    D3DDDI_QUERYREGISTRY_TYPE QueryType;
    D3DDDI_QUERYREGISTRY_FLAGS QueryFlags;
    // The name is stored in the record itself, not pointed to. MAX_PATH is 260, so it takes 520
    // bytes with its terminating null, and the next field lands at 8 + 520 = 528.
    WCHAR ValueName[MAX_PATH];
    // The registry type of the value, such as REG_DWORD or REG_SZ. It decides which member of the
    // union at the end of the record is the right one to read.
    ULONG ValueType;
    // Picks one physical adapter when several are linked into a single logical adapter, counted
    // from 0.
    ULONG PhysicalAdapterIndex;
    ULONG OutputValueSize;  // in: room in the output area; out: bytes the value needs
    D3DDDI_QUERYREGISTRY_STATUS Status;
    // The start of the output area. The one-element arrays are a way to reach bytes past the end
    // of the struct: a string of 40 bytes begins at OutputString[0] and runs into the extra memory
    // that the caller allocated behind the record. OutputQword gives the union 8-byte alignment.
    union {
        DWORD OutputDword;
        UINT64 OutputQword;
        WCHAR OutputString[1];
        BYTE OutputBinary[1];
    };
} D3DDDI_QUERYREGISTRY_INFO;
// Two 4-byte fields, QueryType and QueryFlags, come before the name. If the flags struct grew, the
// runtime would read the name from the wrong place, and this line stops the build first.
static_assert(offsetof(D3DDDI_QUERYREGISTRY_INFO, ValueName) == 8, "layout");
static_assert(offsetof(D3DDDI_QUERYREGISTRY_INFO, ValueType) == 528, "layout");
// Four ULONG-sized fields follow the name, so 528 + 16 = 544. This is also the header size to use
// when working out an allocation: a value of 20 bytes needs 544 + 20 = 564 bytes in total.
static_assert(offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputDword) == 544, "layout");

// One supported combination: a sample count, and how many quality levels exist for it. Quality
// levels are counted from 0, so 4 levels means that the values 0 to 3 can be used.
typedef struct D3DDDI_MULTISAMPLINGMETHOD {
    UINT NumSamples;
    UINT NumQualityLevels;
} D3DDDI_MULTISAMPLINGMETHOD;

// Asks which multisampling methods a display source offers for one mode, given by size and format.
// The answers go into the array at pMethodList, whose length is MethodCount, so the caller must
// have memory for that many 8-byte entries.
typedef struct D3DDDICB_GETMULTISAMPLEMETHODLIST {
    UINT VidPnSourceId;
    UINT Width;
    UINT Height;
    UINT Format;
    D3DDDI_MULTISAMPLINGMETHOD* pMethodList;
    UINT MethodCount;
} D3DDDICB_GETMULTISAMPLEMETHODLIST;

// The first argument is the runtime's adapter handle, the value kept in
// D3D10DDI_HRTADAPTER::handle, and not the driver's own adapter pointer. Both are plain pointers
// once unwrapped, so the compiler can't catch a mix-up here.
typedef HRESULT(APIENTRY* PFND3DDDI_QUERYADAPTERINFOCB)(HANDLE hAdapter, const D3DDDICB_QUERYADAPTERINFO*);
typedef HRESULT(APIENTRY* PFND3DDDI_GETMULTISAMPLEMETHODLISTCB)(HANDLE hAdapter, D3DDDICB_GETMULTISAMPLEMETHODLIST*);
// Same shape as the first query callback but with the record that leads with a type. The two
// function types differ only in that parameter, so a cast between them would compile and then make
// the runtime misread the record.
typedef HRESULT(APIENTRY* PFND3DDDI_QUERYADAPTERINFOCB2)(HANDLE hAdapter, const D3DDDICB_QUERYADAPTERINFO2*);

// The table the runtime hands over when an adapter is opened. The second query form comes last, at
// byte 16, which leaves the first two entries at bytes 0 and 8.
typedef struct D3DDDI_ADAPTERCALLBACKS {
    PFND3DDDI_QUERYADAPTERINFOCB pfnQueryAdapterInfoCb;
    PFND3DDDI_GETMULTISAMPLEMETHODLISTCB pfnGetMultisampleMethodListCb;
    PFND3DDDI_QUERYADAPTERINFOCB2 pfnQueryAdapterInfoCb2;
} D3DDDI_ADAPTERCALLBACKS;
// Three pointers make 24 bytes only where a pointer has 8 bytes. This and the other pinned sizes
// that contain pointers mean that the header compiles for 64-bit targets and stops the build for
// 32-bit ones.
static_assert(sizeof(D3DDDI_ADAPTERCALLBACKS) == 24, "three entries");

// ---------------------------------------------------------------------------------------
// Adapter functions
// ---------------------------------------------------------------------------------------
struct D3D10DDI_DEVICEFUNCS;
// Declared ahead because the device creation record below holds pointers to these tables. A
// pointer needs no more than the name, and the 10.x, 11.x and WDDM 1.3 tables get their layout
// further down.
struct D3D10_1DDI_DEVICEFUNCS;
struct D3D11DDI_DEVICEFUNCS;
struct D3D11_1DDI_DEVICEFUNCS;
struct D3DWDDM1_3DDI_DEVICEFUNCS;
// For this table and the later WDDM 2.x tables the header gives a name and no layout. They can be
// passed on by pointer, but sizeof, copying or member access on them won't compile from this
// header alone.
struct D3DWDDM2_0DDI_DEVICEFUNCS;
struct D3DWDDM2_2DDI_DEVICEFUNCS;
struct D3DWDDM2_3DDI_DEVICEFUNCS;
struct D3DWDDM2_6DDI_DEVICEFUNCS;
struct D3DDDI_DEVICECALLBACKS;
struct D3D10DDI_CORELAYER_DEVICECALLBACKS;
struct D3D11DDI_CORELAYER_DEVICECALLBACKS;

// What the runtime tells the driver before a device exists. The driver answers with a byte count,
// the runtime allocates that much, and the memory comes back as hDrvDevice in the creation record.
// The size must therefore be worked out for the same Interface and Version that creation will see.
typedef struct D3D10DDIARG_CALCPRIVATEDEVICESIZE {
    UINT Interface;
    UINT Version;
    UINT Flags;
} D3D10DDIARG_CALCPRIVATEDEVICESIZE;
static_assert(sizeof(D3D10DDIARG_CALCPRIVATEDEVICESIZE) == 12, "layout");

// Sub-objects of a device (the video functions) that the runtime asks for later.
typedef HRESULT(APIENTRY* PFND3D10DDI_RETRIEVESUBOBJECT)(D3D10DDI_HDEVICE, UINT32 SubDeviceID, SIZE_T ParamSize,
                                                        void* pParams, SIZE_T OutputParamSize,
                                                        void* pOutputParamsBuffer);

// Everything that passes between runtime and driver when a device is made. The runtime supplies
// its handles, the interface version, its two callback tables, the device memory and an empty
// function table, and the driver fills that table before it returns. The two unions hold one
// pointer each, and Interface tells which type it has.
typedef struct D3D10DDIARG_CREATEDEVICE {
    // Keep this for the life of the device: it is the first argument of the kernel-thunk callbacks
    // in pKTCallbacks, except for the escape.
    D3D10DDI_HRTDEVICE hRTDevice;
    // Decides how both unions below are read. For example 0x000B000F means the 155-entry 11.1
    // table, and 0x000B0010 the 164-entry WDDM 1.3 table.
    UINT Interface;
    UINT Version;
    // The runtime's table of 65 entries for memory, contexts, synchronization and presentation. It
    // is const: the driver calls through it and doesn't change it.
    const struct D3DDDI_DEVICECALLBACKS* pKTCallbacks;
    // One pointer under nine names. The runtime has allocated a table of the size that belongs to
    // Interface, so writing through a later type overruns it: filling 164 entries where 101 were
    // allocated would write 63 pointers, 504 bytes, past the end.
    union {
        struct D3D10DDI_DEVICEFUNCS* pDeviceFuncs;
        struct D3D10_1DDI_DEVICEFUNCS* p10_1DeviceFuncs;
        struct D3D11DDI_DEVICEFUNCS* p11DeviceFuncs;
        struct D3D11_1DDI_DEVICEFUNCS* p11_1DeviceFuncs;
        struct D3DWDDM1_3DDI_DEVICEFUNCS* pWDDM1_3DeviceFuncs;
        struct D3DWDDM2_0DDI_DEVICEFUNCS* pWDDM2_0DeviceFuncs;
        struct D3DWDDM2_2DDI_DEVICEFUNCS* pWDDM2_2DeviceFuncs;
        struct D3DWDDM2_3DDI_DEVICEFUNCS* pWDDM2_3DeviceFuncs;
        struct D3DWDDM2_6DDI_DEVICEFUNCS* pWDDM2_6DeviceFuncs;
    };
    D3D10DDI_HDEVICE hDrvDevice;  // the device memory the runtime allocated
    // Embedded by value, not by pointer. It takes the 16 bytes from offset 40 to 56, so a change
    // of size in the DXGI header would show up in the checks below.
    DXGI_DDI_BASE_ARGS DXGIBaseDDI;
    // The first argument of the core-layer callbacks. It is a different handle from hRTDevice, and
    // the two callback tables don't accept each other's.
    D3D10DDI_HRTCORELAYER hRTCoreLayer;
    // With a 10.x interface this points to 26 entries, with an 11.x one to 40. Reading entry 34
    // through the second name on a 10.x device would go past the end of the runtime's table.
    union {
        const struct D3D10DDI_CORELAYER_DEVICECALLBACKS* pUMCallbacks;
        const struct D3D11DDI_CORELAYER_DEVICECALLBACKS* p11UMCallbacks;
    };
    UINT Flags;
    // A pointer to a function pointer: the driver stores its entry through it. Test Interface
    // first, because with an older interface the runtime gives this field no meaning.
    PFND3D10DDI_RETRIEVESUBOBJECT* ppfnRetrieveSubObject;  // from interface 0xB000F on
} D3D10DDIARG_CREATEDEVICE;
// The last field starts at 80 and takes 8 bytes, which gives 88 with no padding at the end.
static_assert(sizeof(D3D10DDIARG_CREATEDEVICE) == 88, "layout");
// One handle of 8 bytes and two UINTs come first, so 8 + 4 + 4 = 16 and no padding is needed.
static_assert(offsetof(D3D10DDIARG_CREATEDEVICE, pKTCallbacks) == 16, "layout");
static_assert(offsetof(D3D10DDIARG_CREATEDEVICE, pDeviceFuncs) == 24, "layout");
static_assert(offsetof(D3D10DDIARG_CREATEDEVICE, hDrvDevice) == 32, "layout");
static_assert(offsetof(D3D10DDIARG_CREATEDEVICE, DXGIBaseDDI) == 40, "layout");
// Indirectly pins the size of the embedded DXGI record: 56 - 40 = 16 bytes.
static_assert(offsetof(D3D10DDIARG_CREATEDEVICE, hRTCoreLayer) == 56, "layout");
static_assert(offsetof(D3D10DDIARG_CREATEDEVICE, pUMCallbacks) == 64, "layout");
static_assert(offsetof(D3D10DDIARG_CREATEDEVICE, Flags) == 72, "layout");
// Flags ends at 76, and the compiler adds 4 bytes of padding so that this pointer is aligned to 8.
static_assert(offsetof(D3D10DDIARG_CREATEDEVICE, ppfnRetrieveSubObject) == 80, "layout");

// A capability question. Type says which one, pInfo can carry further input that belongs to the
// question, and the driver writes its answer to pData. DataSize is the room there, so check it
// against the size of the answer record before writing.
typedef struct D3D10_2DDIARG_GETCAPS {
    UINT Type;
    void* pInfo;
    void* pData;
    UINT DataSize;
} D3D10_2DDIARG_GETCAPS;
// A second name for the same record, so code written with either spelling passes the same type.
typedef D3D10_2DDIARG_GETCAPS D3D10DDIARG_GETCAPS;

// Returns the byte count directly, so an error has no separate channel here. The runtime uses the
// result to allocate the memory behind hDrvDevice.
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATEDEVICESIZE)(D3D10DDI_HADAPTER,
                                                          const D3D10DDIARG_CALCPRIVATEDEVICESIZE*);
// Returns an HRESULT, unlike the creation entries inside the device tables, which return nothing.
// At this point no device exists yet, so a failure is reported by the return value.
typedef HRESULT(APIENTRY* PFND3D10DDI_CREATEDEVICE)(D3D10DDI_HADAPTER, D3D10DDIARG_CREATEDEVICE*);
typedef HRESULT(APIENTRY* PFND3D10DDI_CLOSEADAPTER)(D3D10DDI_HADAPTER);
// Gives back a count and an array. The entries are 64-bit values that combine the interface with
// its version, while the creation record carries these as two 32-bit fields, so they can't be
// compared without splitting one or joining the other.
typedef HRESULT(APIENTRY* PFND3D10_2DDI_GETSUPPORTEDVERSIONS)(D3D10DDI_HADAPTER, UINT32* puEntries,
                                                              UINT64* pSupportedDDIInterfaceVersions);
// The record is const, but the pData pointer inside it leads to writable memory, and that is where
// the answer goes.
typedef HRESULT(APIENTRY* PFND3D10_2DDI_GETCAPS)(D3D10DDI_HADAPTER, const D3D10_2DDIARG_GETCAPS*);

// First form: three entries.
typedef struct D3D10DDI_ADAPTERFUNCS {
    // Comes first in use as well as in the table: this size is asked for, then the device is
    // created in memory of that size, and the adapter is closed last.
    PFND3D10DDI_CALCPRIVATEDEVICESIZE pfnCalcPrivateDeviceSize;
    PFND3D10DDI_CREATEDEVICE pfnCreateDevice;
    PFND3D10DDI_CLOSEADAPTER pfnCloseAdapter;
} D3D10DDI_ADAPTERFUNCS;
// 3 x 8 = 24 bytes. The memory belongs to the runtime, so a fourth entry added here would make the
// driver write past it.
static_assert(sizeof(D3D10DDI_ADAPTERFUNCS) == 24, "three entries");

// Second form: five entries.
typedef struct D3D10_2DDI_ADAPTERFUNCS {
    // The first three entries repeat the first form in the same order, so they can be filled by
    // the same code for either table.
    PFND3D10DDI_CALCPRIVATEDEVICESIZE pfnCalcPrivateDeviceSize;
    PFND3D10DDI_CREATEDEVICE pfnCreateDevice;
    PFND3D10DDI_CLOSEADAPTER pfnCloseAdapter;
    PFND3D10_2DDI_GETSUPPORTEDVERSIONS pfnGetSupportedVersions;
    PFND3D10_2DDI_GETCAPS pfnGetCaps;
} D3D10_2DDI_ADAPTERFUNCS;
// 5 x 8 = 40 bytes, which is 16 more than the first form.
static_assert(sizeof(D3D10_2DDI_ADAPTERFUNCS) == 40, "five entries");

// The first exchange with a driver. The runtime gives its adapter handle, the version, its
// callbacks and an empty table, and the driver stores its own adapter handle and fills the table.
// Both handles sit at the front, at bytes 0 and 8.
typedef struct D3D10DDIARG_OPENADAPTER {
    D3D10DDI_HRTADAPTER hRTAdapter;
    // Written by the driver, usually as a pointer to its adapter object. The runtime passes this
    // value back as the first argument of the adapter functions, so the object must live until
    // pfnCloseAdapter.
    D3D10DDI_HADAPTER hAdapter;
    UINT Interface;
    UINT Version;
    const D3DDDI_ADAPTERCALLBACKS* pAdapterCallbacks;
    // Which member applies follows from the entry point that was called, not from a field of this
    // record. Filling the five-entry form where the runtime allocated the three-entry one would
    // overrun it by 16 bytes.
    union {
        D3D10DDI_ADAPTERFUNCS* pAdapterFuncs;
        D3D10_2DDI_ADAPTERFUNCS* pAdapterFuncs_2;
    };
} D3D10DDIARG_OPENADAPTER;
// Two handles, two UINTs and two pointers: 8 + 8 + 4 + 4 + 8 + 8 = 40.
static_assert(sizeof(D3D10DDIARG_OPENADAPTER) == 40, "layout");
static_assert(offsetof(D3D10DDIARG_OPENADAPTER, Interface) == 16, "layout");
static_assert(offsetof(D3D10DDIARG_OPENADAPTER, pAdapterFuncs) == 32, "layout");

// OpenAdapter10 and OpenAdapter10_2 share this signature. The caller must remember which of the
// two it looked up, because that settles the form of the function table.
typedef HRESULT(APIENTRY* PFND3D10DDI_OPENADAPTER)(D3D10DDIARG_OPENADAPTER*);

// Capability types asked through GetCaps.
#define D3D11DDICAPS_THREADING 128u
// Answered with a D3D11DDI_SHADER_CAPS record at pData.
#define D3D11DDICAPS_SHADER 129u
// Answered with a D3D11DDI_3DPIPELINESUPPORT_CAPS record, whose bits are made with
// D3D11DDI_ENCODE_3DPIPELINESUPPORT_CAP.
#define D3D11DDICAPS_3DPIPELINESUPPORT 130u

// =======================================================================================
// Device level: the records, entry prototypes and function tables of a Direct3D 10/11
// device, and the runtime's device callbacks (kernel-thunk and core-layer tables).
// =======================================================================================

// ---------------------------------------------------------------------------------------
// Object handles: the driver's object (its private memory) and the runtime's object.
// ---------------------------------------------------------------------------------------
TDN_DDI_HANDLE(D3D10DDI_HRESOURCE, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTRESOURCE, handle)
TDN_DDI_HANDLE(D3D10DDI_HSHADERRESOURCEVIEW, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTSHADERRESOURCEVIEW, handle)
TDN_DDI_HANDLE(D3D10DDI_HRENDERTARGETVIEW, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTRENDERTARGETVIEW, handle)
TDN_DDI_HANDLE(D3D10DDI_HDEPTHSTENCILVIEW, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTDEPTHSTENCILVIEW, handle)
TDN_DDI_HANDLE(D3D10DDI_HELEMENTLAYOUT, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTELEMENTLAYOUT, handle)
TDN_DDI_HANDLE(D3D10DDI_HBLENDSTATE, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTBLENDSTATE, handle)
TDN_DDI_HANDLE(D3D10DDI_HDEPTHSTENCILSTATE, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTDEPTHSTENCILSTATE, handle)
TDN_DDI_HANDLE(D3D10DDI_HRASTERIZERSTATE, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTRASTERIZERSTATE, handle)
TDN_DDI_HANDLE(D3D10DDI_HSHADER, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTSHADER, handle)
TDN_DDI_HANDLE(D3D10DDI_HSAMPLER, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTSAMPLER, handle)
TDN_DDI_HANDLE(D3D10DDI_HQUERY, pDrvPrivate)
TDN_DDI_HANDLE(D3D10DDI_HRTQUERY, handle)
TDN_DDI_HANDLE(D3D11DDI_HUNORDEREDACCESSVIEW, pDrvPrivate)
TDN_DDI_HANDLE(D3D11DDI_HRTUNORDEREDACCESSVIEW, handle)
TDN_DDI_HANDLE(D3D11DDI_HCOMMANDLIST, pDrvPrivate)
TDN_DDI_HANDLE(D3D11DDI_HRTCOMMANDLIST, handle)
static_assert(sizeof(D3D10DDI_HRESOURCE) == 8, "one pointer");

// Compare this with the high half of a version, not with the whole of it: 0x000A0002 >> 16 gives
// 10. The full value 0x000A0002 would of course never equal 10.
#define D3D10_1_DDI_INTERFACE_VERSION_MAJOR 10u
#define D3D11_DDI_INTERFACE_VERSION_MAJOR 11u
// From this value on the device uses the 11.1 table, and the sub-object pointer in the creation
// record counts. Since the build is in the low half, versions within one interface can be compared
// as plain numbers: 0x000B0009 is below 0x000B000F.
#define D3D11_1_DDI_INTERFACE_VERSION 0x000B000Fu
#define D3DWDDM1_3_DDI_INTERFACE_VERSION 0x000B0010u
#define D3DWDDM2_0_DDI_INTERFACE_VERSION 0x000B0020u

// ---------------------------------------------------------------------------------------
// Resources
// ---------------------------------------------------------------------------------------
typedef enum D3D10DDIRESOURCE_TYPE {
    // The numbering starts at 1, so a record filled with zeros doesn't name a resource kind by
    // accident.
    D3D10DDIRESOURCE_BUFFER = 1,
    D3D10DDIRESOURCE_TEXTURE1D = 2,
    D3D10DDIRESOURCE_TEXTURE2D = 3,
    D3D10DDIRESOURCE_TEXTURE3D = 4,
    // A cube is its own kind here, while the public API describes it as a 2D texture with a misc
    // flag. Code that switches on the kind must handle both 3 and 5 for 2D images.
    D3D10DDIRESOURCE_TEXTURECUBE = 5,
    // Used as the dimension of a shader resource view on a buffer, where it selects the BufferEx
    // member, the one that carries flags.
    D3D11DDIRESOURCE_BUFFEREX = 6,
} D3D10DDIRESOURCE_TYPE;

// The creation records store this as a plain UINT named Usage, so comparing it with these values
// relies on the implicit conversion of the enum.
typedef enum D3D10_DDI_RESOURCE_USAGE {
    D3D10_DDI_USAGE_DEFAULT = 0,
    // The contents can't change after creation, so the initial data is the one chance to fill the
    // resource.
    D3D10_DDI_USAGE_IMMUTABLE = 1,
    // Written by the CPU again and again, through maps that discard the old contents or promise
    // not to touch what the GPU still reads.
    D3D10_DDI_USAGE_DYNAMIC = 2,
    // A CPU-side copy, which serves to move data to and from the GPU and is not bound to the
    // pipeline. The device tables have separate map entries for it.
    D3D10_DDI_USAGE_STAGING = 3,
} D3D10_DDI_RESOURCE_USAGE;

// Bind flags (D3D11DDIARG_CREATERESOURCE::BindFlags).
#define D3D10_DDI_BIND_VERTEX_BUFFER 0x00000001u
// The bind flags are single bits that combine: a buffer for both vertices and indices has 0x1 |
// 0x2 = 0x3. Test with a mask, not with equality.
#define D3D10_DDI_BIND_INDEX_BUFFER 0x00000002u
#define D3D10_DDI_BIND_CONSTANT_BUFFER 0x00000004u
#define D3D10_DDI_BIND_SHADER_RESOURCE 0x00000008u
#define D3D10_DDI_BIND_STREAM_OUTPUT 0x00000010u
#define D3D10_DDI_BIND_RENDER_TARGET 0x00000020u
#define D3D10_DDI_BIND_DEPTH_STENCIL 0x00000040u
// Here the numbering leaves the public API, where 0x80 means unordered access. Bind flags from an
// application can't be copied into a creation record unchanged once this bit or a higher one is
// involved.
#define D3D10_DDI_BIND_PRESENT 0x00000080u
// The public D3D11_BIND_UNORDERED_ACCESS is 0x80, half of this value. Passing the public value
// through would ask for a presentable resource instead.
#define D3D11_DDI_BIND_UNORDERED_ACCESS 0x00000100u
#define D3D11_1_DDI_BIND_DECODER 0x00000200u
#define D3D11_1_DDI_BIND_VIDEO_ENCODER 0x00000400u
#define D3D11_1_DDI_BIND_CAPTURE 0x00000800u

// CPU access (MapFlags).
#define D3D10_DDI_CPU_ACCESS_WRITE 0x00000001u
// Write is bit 0 and read is bit 1, the reverse of D3D10_DDI_MAP, where READ is 1 and WRITE is 2.
// The two sets describe different things, access wanted at creation and the kind of one map, and
// must not be mixed.
#define D3D10_DDI_CPU_ACCESS_READ 0x00000002u

// Misc flags.
#define D3D10_DDI_RESOURCE_MISC_GENERATE_MIPS 0x00000001u
// Lets the resource be opened by another device, which then receives it through
// D3D10DDIARG_OPENRESOURCE rather than through a creation record.
#define D3D10_DDI_RESOURCE_MISC_SHARED 0x00000002u
#define D3D10_DDI_RESOURCE_MISC_TEXTURECUBE 0x00000004u
#define D3D10_DDI_RESOURCE_MISC_DISCARD_ON_PRESENT 0x00000008u
#define D3D11_DDI_RESOURCE_MISC_DRAWINDIRECT_ARGS 0x00000010u
// Needed at creation for views that address the buffer as raw 32-bit words. Such a view asks for
// it again in its own flags.
#define D3D11_DDI_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS 0x00000020u
#define D3D11_DDI_RESOURCE_MISC_BUFFER_STRUCTURED 0x00000040u
#define D3D10_DDI_RESOURCE_MISC_REMOTE 0x00000080u
// Another place where the public API differs: D3D11_RESOURCE_MISC_RESOURCE_CLAMP is 0x80 there and
// 0x100 here, because 0x80 is taken by the remote flag above.
#define D3D11_DDI_RESOURCE_MISC_RESOURCE_CLAMP 0x00000100u
// The public value is 0x100, which here means the clamp flag. Translate the flag by name and not
// by number.
#define D3D11_DDI_RESOURCE_MISC_SHARED_KEYEDMUTEX 0x00000200u

// The size of one mip level, given twice. The texel size is the logical one, and the physical size
// is what is stored once compressed formats are rounded up to whole blocks: a 2 x 2 level of a
// format with 4 x 4 blocks has texel size 2 x 2 and physical size 4 x 4.
typedef struct D3D10DDI_MIPINFO {
    UINT TexelWidth;
    UINT TexelHeight;
    UINT TexelDepth;
    UINT PhysicalWidth;
    UINT PhysicalHeight;
    UINT PhysicalDepth;
} D3D10DDI_MIPINFO;
static_assert(sizeof(D3D10DDI_MIPINFO) == 24, "layout");

// Initial data of one subresource in system memory. Row y of depth slice z begins at pSysMem + z *
// SysMemSlicePitch + y * SysMemPitch. Entries are ordered mips first, so mip 1 of array slice 2 in
// a texture with 3 mips is entry 1 + 2 * 3 = 7.
typedef struct D3D10_DDIARG_SUBRESOURCE_UP {
    const void* pSysMem;
    UINT SysMemPitch;
    UINT SysMemSlicePitch;
} D3D10_DDIARG_SUBRESOURCE_UP;
static_assert(sizeof(D3D10_DDIARG_SUBRESOURCE_UP) == 16, "layout");

// Gives the DecoderBufferType field of the resource record its type and its four bytes. Zero, the
// value of a zeroed record, means that no decoder buffer kind is given.
typedef enum D3D11DDIRESOURCE_DECODER_BUFFERTYPE {
    D3D11DDIRESOURCE_DECODER_BUFFER_UNKNOWN = 0,
} D3D11DDIRESOURCE_DECODER_BUFFERTYPE;

typedef enum D3DWDDM1_3DDI_TEXTURE_LAYOUT {
    // Leaves the arrangement of texels to the driver, and is what a zeroed record asks for.
    D3DWDDM1_3DDI_TL_UNDEFINED = 0,
    // Rows lie one after another, so a texel's address can be computed from a pitch.
    D3DWDDM1_3DDI_TL_ROW_MAJOR = 1,
    // A tiled arrangement in blocks of 64 KB that is defined by the interface, so different
    // drivers agree on it.
    D3DWDDM1_3DDI_TL_64K_STANDARD_SWIZZLE = 2,
    // The drivers' own layouts.
    D3DWDDM1_3DDI_TL_DEVICE_DEPENDENT_FIRST = 0x100,
    // The bound is inclusive: 0x100 to 0x115 gives 22 layouts. A range test must use <= with this
    // value, and what a number within it stands for is known to the driver that chose it.
    D3DWDDM1_3DDI_TL_DEVICE_DEPENDENT_LAST = 0x115,
} D3DWDDM1_3DDI_TEXTURE_LAYOUT;

// The Direct3D 10 form: the leading part of the Direct3D 11 form below.
typedef struct D3D10DDIARG_CREATERESOURCE {
    // The record has no width or height of its own: the size of the resource is in entry 0 of this
    // list, and the following entries give the smaller mips. The list holds MipLevels entries and
    // is shared by the array slices.
    const D3D10DDI_MIPINFO* pMipInfoList;
    const D3D10_DDIARG_SUBRESOURCE_UP* pInitialDataUP;  // MipLevels x ArraySize entries, or null
    D3D10DDIRESOURCE_TYPE ResourceDimension;
    // Holds a D3D10_DDI_RESOURCE_USAGE value, one of four, and not a set of bits like the three
    // fields after it.
    UINT Usage;
    UINT BindFlags;
    UINT MapFlags;
    UINT MiscFlags;
    DXGI_FORMAT Format;
    // A count of 1 means no multisampling. The two UINTs of this struct take bytes 40 to 48.
    DXGI_SAMPLE_DESC SampleDesc;
    // Multiplied by ArraySize this is the number of subresources: 10 mips and 6 slices make 60,
    // numbered 0 to 59.
    UINT MipLevels;
    UINT ArraySize;
    // Describes the display mode when the resource is meant to be scanned out as a primary, and is
    // null for ordinary resources, so test it before reading.
    DXGI_DDI_PRIMARY_DESC* pPrimaryDesc;
} D3D10DDIARG_CREATERESOURCE;
// Two pointers (16), five 4-byte fields up to 36, the format to 40, the sample description to 48,
// two counts to 56 and one pointer to 64.
static_assert(sizeof(D3D10DDIARG_CREATERESOURCE) == 64, "layout");

// The first 64 bytes match the Direct3D 10 form field by field, so shared code can read the common
// part of both. It doesn't work the other way: the 16 bytes from ByteStride on don't exist in a
// 10.x record and must not be read from one.
typedef struct D3D11DDIARG_CREATERESOURCE {
    const D3D10DDI_MIPINFO* pMipInfoList;
    const D3D10_DDIARG_SUBRESOURCE_UP* pInitialDataUP;  // MipLevels x ArraySize entries, or null
    D3D10DDIRESOURCE_TYPE ResourceDimension;
    UINT Usage;
    UINT BindFlags;
    UINT MapFlags;
    UINT MiscFlags;
    DXGI_FORMAT Format;
    DXGI_SAMPLE_DESC SampleDesc;
    UINT MipLevels;
    UINT ArraySize;
    DXGI_DDI_PRIMARY_DESC* pPrimaryDesc;
    // The element size in bytes of a structured buffer. It is needed to turn an element index into
    // an address: element 5 at a stride of 24 starts at byte 120.
    UINT ByteStride;
    D3D11DDIRESOURCE_DECODER_BUFFERTYPE DecoderBufferType;
    // Introduced with the WDDM 1.3 interface. Check the interface version of the device before
    // giving its value a meaning.
    D3DWDDM1_3DDI_TEXTURE_LAYOUT TextureLayout;
} D3D11DDIARG_CREATERESOURCE;
// The added fields end at 76, and the struct is rounded up to 80 because its pointers need 8-byte
// alignment.
static_assert(sizeof(D3D11DDIARG_CREATERESOURCE) == 80, "layout");
static_assert(offsetof(D3D11DDIARG_CREATERESOURCE, ResourceDimension) == 16, "layout");
// Counts the five 4-byte fields from 16 on: 16 + 5 * 4 = 36. An extra field among the flags would
// move the format and fail here.
static_assert(offsetof(D3D11DDIARG_CREATERESOURCE, Format) == 36, "layout");
static_assert(offsetof(D3D11DDIARG_CREATERESOURCE, SampleDesc) == 40, "layout");
static_assert(offsetof(D3D11DDIARG_CREATERESOURCE, pPrimaryDesc) == 56, "layout");
static_assert(offsetof(D3D11DDIARG_CREATERESOURCE, ByteStride) == 64, "layout");
// ByteStride at 64 and the decoder type at 68 come before it, both four bytes.
static_assert(offsetof(D3D11DDIARG_CREATERESOURCE, TextureLayout) == 72, "layout");

// One allocation of a resource that already exists and is now being opened. The private data is
// what the creating side attached to the allocation, and is how the opener learns its layout,
// since no sizes or formats are passed. The 4-byte handle is followed by 4 bytes of padding.
typedef struct D3D10DDI_OPENALLOCATIONINFO {
    D3DKMT_HANDLE hAllocation;
    const VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
} D3D10DDI_OPENALLOCATIONINFO;
static_assert(sizeof(D3D10DDI_OPENALLOCATIONINFO) == 24, "layout");

// Opens a shared resource from its kernel handles. pOpenAllocationInfo has NumAllocations entries
// with data of their own, and the private data at the end of this record describes the resource as
// a whole. No creation record comes with it, so whatever the opener must know has to be in these
// two places.
typedef struct D3D10DDIARG_OPENRESOURCE {
    UINT NumAllocations;
    D3D10DDI_OPENALLOCATIONINFO* pOpenAllocationInfo;
    D3DKMT_HANDLE hKMResource;
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
} D3D10DDIARG_OPENRESOURCE;
// Both the count and the kernel handle are 4-byte fields in front of a pointer, so each brings 4
// bytes of padding: 8 + 8 + 8 + 8 + 8 = 40.
static_assert(sizeof(D3D10DDIARG_OPENRESOURCE) == 40, "layout");

// The right, bottom and back edges lie just outside the region: left 16 and right 48 cover 32
// texels, 16 to 47. Equal edges make an empty box. Note the order, three lower edges and then
// three upper ones, and that the members are signed.
typedef struct D3D10_DDI_BOX {
    INT left;
    INT top;
    INT front;
    INT right;
    INT bottom;
    INT back;
} D3D10_DDI_BOX;
static_assert(sizeof(D3D10_DDI_BOX) == 24, "layout");

// The same type as the Win32 RECT, so rectangles pass through without conversion. As there, right
// and bottom are exclusive.
typedef RECT D3D10_DDI_RECT;
static_assert(sizeof(D3D10_DDI_RECT) == 16, "layout");

// Position and size are floats, so a viewport can start at a fraction of a pixel. MinDepth and
// MaxDepth give the range onto which depth is mapped.
typedef struct D3D10_DDI_VIEWPORT {
    FLOAT TopLeftX;
    FLOAT TopLeftY;
    FLOAT Width;
    FLOAT Height;
    FLOAT MinDepth;
    FLOAT MaxDepth;
} D3D10_DDI_VIEWPORT;
static_assert(sizeof(D3D10_DDI_VIEWPORT) == 24, "layout");

// Values to compare for equality, not bits. READWRITE happens to be READ | WRITE, but 5 also has
// bit 0 set and yet a no-overwrite map gives no right to read.
typedef enum D3D10_DDI_MAP {
    D3D10_DDI_MAP_READ = 1,
    D3D10_DDI_MAP_WRITE = 2,
    D3D10_DDI_MAP_READWRITE = 3,
    // The old contents are given up, so the driver can hand out fresh memory while the GPU still
    // reads the old one. The caller must then write whatever it will need.
    D3D10_DDI_MAP_WRITE_DISCARD = 4,
    // The caller promises to leave alone the parts that the GPU may still be using, so no wait and
    // no new memory are needed.
    D3D10_DDI_MAP_WRITE_NOOVERWRITE = 5,
} D3D10_DDI_MAP;

// Passed in the Flags of a map. The map entries return nothing, so a busy resource is reported
// through pfnSetErrorCb with DXGI_DDI_ERR_WASSTILLDRAWING.
#define D3D10_DDI_MAP_FLAG_DONOTWAIT 0x00100000u

// Filled by the driver. With RowPitch 256 and DepthPitch 4096, row 2 of slice 1 begins at 4096 + 2
// * 256 = 4608 bytes from pData. Use these pitches and not width times texel size, because rows
// can be padded.
typedef struct D3D10DDI_MAPPED_SUBRESOURCE {
    void* pData;
    UINT RowPitch;
    UINT DepthPitch;
} D3D10DDI_MAPPED_SUBRESOURCE;
static_assert(sizeof(D3D10DDI_MAPPED_SUBRESOURCE) == 16, "layout");

// Copy flags of the 11.1 copy and update entries.
#define D3D11_1_DDI_COPY_NOOVERWRITE 0x00000001u
// The same two promises as the discard and no-overwrite maps, made for a copy or an update. They
// are numbered differently from D3D10_DDI_MAP, so the values can't be passed across.
#define D3D11_1_DDI_COPY_DISCARD 0x00000002u

// ---------------------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------------------
typedef struct D3D10DDIARG_BUFFER_RENDERTARGETVIEW {
    UINT FirstElement;
    UINT NumElements;
} D3D10DDIARG_BUFFER_RENDERTARGETVIEW;
typedef struct D3D10DDIARG_TEX1D_RENDERTARGETVIEW {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
} D3D10DDIARG_TEX1D_RENDERTARGETVIEW;
// Same three fields as the 1D form, but a separate type, so the compiler tells them apart. The
// depth-stencil views below use aliases for this instead.
typedef struct D3D10DDIARG_TEX2D_RENDERTARGETVIEW {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
} D3D10DDIARG_TEX2D_RENDERTARGETVIEW;
// A 3D texture has no array slices: the range is one of depth slices, and its limit shrinks with
// the mip. A texture 16 deep has 8 slices at mip 1.
typedef struct D3D10DDIARG_TEX3D_RENDERTARGETVIEW {
    UINT MipSlice;
    UINT FirstW;
    UINT WSize;
} D3D10DDIARG_TEX3D_RENDERTARGETVIEW;
// Faces are addressed as array slices here, so one face is FirstArraySlice 0 to 5 with ArraySize
// 1.
typedef struct D3D10DDIARG_TEXCUBE_RENDERTARGETVIEW {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
} D3D10DDIARG_TEXCUBE_RENDERTARGETVIEW;

// Describes a render target view. The format is the view's own and can differ from that of the
// resource, for instance when the resource is typeless. The resource is named by the driver's
// handle, so the driver reaches its object without a lookup.
typedef struct D3D10DDIARG_CREATERENDERTARGETVIEW {
    D3D10DDI_HRESOURCE hDrvResource;
    DXGI_FORMAT Format;
    D3D10DDIRESOURCE_TYPE ResourceDimension;
    // ResourceDimension tells which member holds the data. Several members have the same shape, so
    // reading the wrong one may appear to work, until the layout differs as with a buffer.
    union {
        D3D10DDIARG_BUFFER_RENDERTARGETVIEW Buffer;
        D3D10DDIARG_TEX1D_RENDERTARGETVIEW Tex1D;
        D3D10DDIARG_TEX2D_RENDERTARGETVIEW Tex2D;
        D3D10DDIARG_TEX3D_RENDERTARGETVIEW Tex3D;
        D3D10DDIARG_TEXCUBE_RENDERTARGETVIEW TexCube;
    };
} D3D10DDIARG_CREATERENDERTARGETVIEW;
// The union's widest members take 12 bytes, which gives 16 + 12 = 28, rounded up to 32 by the
// alignment of the handle.
static_assert(sizeof(D3D10DDIARG_CREATERENDERTARGETVIEW) == 32, "layout");
static_assert(offsetof(D3D10DDIARG_CREATERENDERTARGETVIEW, Tex2D) == 16, "layout");

typedef struct D3D10DDIARG_BUFFER_SHADERRESOURCEVIEW {
    UINT FirstElement;
    UINT NumElements;
} D3D10DDIARG_BUFFER_SHADERRESOURCEVIEW;
// The buffer range with a flags word added, which is where a raw view is asked for. Its first two
// fields match the plain buffer form.
typedef struct D3D11DDIARG_BUFFEREX_SHADERRESOURCEVIEW {
    UINT FirstElement;
    UINT NumElements;
    UINT Flags;
} D3D11DDIARG_BUFFEREX_SHADERRESOURCEVIEW;
// The slice start stands between the two mip fields. The public D3D11 array view has both mip
// fields first, so copying that struct as a block would swap MipLevels and FirstArraySlice.
typedef struct D3D10DDIARG_TEX1D_SHADERRESOURCEVIEW {
    UINT MostDetailedMip;
    UINT FirstArraySlice;
    UINT MipLevels;
    UINT ArraySize;
} D3D10DDIARG_TEX1D_SHADERRESOURCEVIEW;
typedef struct D3D10DDIARG_TEX2D_SHADERRESOURCEVIEW {
    UINT MostDetailedMip;
    UINT FirstArraySlice;
    UINT MipLevels;
    UINT ArraySize;
} D3D10DDIARG_TEX2D_SHADERRESOURCEVIEW;
// No slice range: a shader resource view of a 3D texture covers its full depth, unlike a render
// target view.
typedef struct D3D10DDIARG_TEX3D_SHADERRESOURCEVIEW {
    UINT MostDetailedMip;
    UINT MipLevels;
} D3D10DDIARG_TEX3D_SHADERRESOURCEVIEW;
// The 10.0 form can't pick faces or cubes, so it stands for one whole cube.
typedef struct D3D10DDIARG_TEXCUBE_SHADERRESOURCEVIEW {
    UINT MostDetailedMip;
    UINT MipLevels;
} D3D10DDIARG_TEXCUBE_SHADERRESOURCEVIEW;
// Adds cube arrays. Its first two fields are those of the 10.0 form, so the shared part is read
// the same way.
typedef struct D3D10_1DDIARG_TEXCUBE_SHADERRESOURCEVIEW {
    UINT MostDetailedMip;
    UINT MipLevels;
    // Counted in faces, while NumCubes after it counts cubes. The third cube of an array begins at
    // face 12, and a view of 2 cubes spans 12 faces.
    UINT First2DArrayFace;
    UINT NumCubes;
} D3D10_1DDIARG_TEXCUBE_SHADERRESOURCEVIEW;

// The first of three forms of this record. They share their 16-byte head and differ in the union,
// so the interface version of the device decides which one the driver has been given.
typedef struct D3D10DDIARG_CREATESHADERRESOURCEVIEW {
    D3D10DDI_HRESOURCE hDrvResource;
    DXGI_FORMAT Format;
    D3D10DDIRESOURCE_TYPE ResourceDimension;
    union {
        D3D10DDIARG_BUFFER_SHADERRESOURCEVIEW Buffer;
        D3D10DDIARG_TEX1D_SHADERRESOURCEVIEW Tex1D;
        D3D10DDIARG_TEX2D_SHADERRESOURCEVIEW Tex2D;
        D3D10DDIARG_TEX3D_SHADERRESOURCEVIEW Tex3D;
        D3D10DDIARG_TEXCUBE_SHADERRESOURCEVIEW TexCube;
    };
} D3D10DDIARG_CREATESHADERRESOURCEVIEW;

// Differs from the 10.0 form in TexCube alone. The struct doesn't grow, because Tex1D and Tex2D
// already take 16 bytes in the union, and so the size gives no hint as to which form it is.
typedef struct D3D10_1DDIARG_CREATESHADERRESOURCEVIEW {
    D3D10DDI_HRESOURCE hDrvResource;
    DXGI_FORMAT Format;
    D3D10DDIRESOURCE_TYPE ResourceDimension;
    union {
        D3D10DDIARG_BUFFER_SHADERRESOURCEVIEW Buffer;
        D3D10DDIARG_TEX1D_SHADERRESOURCEVIEW Tex1D;
        D3D10DDIARG_TEX2D_SHADERRESOURCEVIEW Tex2D;
        D3D10DDIARG_TEX3D_SHADERRESOURCEVIEW Tex3D;
        D3D10_1DDIARG_TEXCUBE_SHADERRESOURCEVIEW TexCube;
    };
} D3D10_1DDIARG_CREATESHADERRESOURCEVIEW;

// The 10.1 form with BufferEx added. That member is chosen by dimension 6, whereas dimension 1
// still means the plain Buffer member without flags.
typedef struct D3D11DDIARG_CREATESHADERRESOURCEVIEW {
    D3D10DDI_HRESOURCE hDrvResource;
    DXGI_FORMAT Format;
    D3D10DDIRESOURCE_TYPE ResourceDimension;
    union {
        D3D10DDIARG_BUFFER_SHADERRESOURCEVIEW Buffer;
        D3D10DDIARG_TEX1D_SHADERRESOURCEVIEW Tex1D;
        D3D10DDIARG_TEX2D_SHADERRESOURCEVIEW Tex2D;
        D3D10DDIARG_TEX3D_SHADERRESOURCEVIEW Tex3D;
        D3D10_1DDIARG_TEXCUBE_SHADERRESOURCEVIEW TexCube;
        D3D11DDIARG_BUFFEREX_SHADERRESOURCEVIEW BufferEx;
    };
} D3D11DDIARG_CREATESHADERRESOURCEVIEW;
// 16 bytes of head plus 16 bytes for the widest member, so there is no padding at the end.
static_assert(sizeof(D3D11DDIARG_CREATESHADERRESOURCEVIEW) == 32, "layout");
static_assert(offsetof(D3D11DDIARG_CREATESHADERRESOURCEVIEW, Tex2D) == 16, "layout");

// Depth-stencil views: one mip slice and a range of array slices (or cube faces); from 11.0 a
// flags word (bit 0 read-only depth, bit 1 read-only stencil) comes before them.
typedef struct D3D10DDIARG_TEX1D_DEPTHSTENCILVIEW {
    // A view covers a single mip level, because depth is written at one size at a time. The array
    // range still allows several slices to be bound at once.
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
} D3D10DDIARG_TEX1D_DEPTHSTENCILVIEW;
// An alias and not a new type: the 1D, 2D and cube members of the unions below have exactly the
// same type, and function overloads can't tell them apart.
typedef D3D10DDIARG_TEX1D_DEPTHSTENCILVIEW D3D10DDIARG_TEX2D_DEPTHSTENCILVIEW;
typedef D3D10DDIARG_TEX1D_DEPTHSTENCILVIEW D3D10DDIARG_TEXCUBE_DEPTHSTENCILVIEW;

// The 10.x form, where the union directly follows the dimension at byte 16. There is no way to ask
// for read-only depth here.
typedef struct D3D10DDIARG_CREATEDEPTHSTENCILVIEW {
    D3D10DDI_HRESOURCE hDrvResource;
    DXGI_FORMAT Format;
    D3D10DDIRESOURCE_TYPE ResourceDimension;
    union {
        D3D10DDIARG_TEX1D_DEPTHSTENCILVIEW Tex1D;
        D3D10DDIARG_TEX2D_DEPTHSTENCILVIEW Tex2D;
        D3D10DDIARG_TEXCUBE_DEPTHSTENCILVIEW TexCube;
    };
} D3D10DDIARG_CREATEDEPTHSTENCILVIEW;
static_assert(offsetof(D3D10DDIARG_CREATEDEPTHSTENCILVIEW, Tex2D) == 16, "layout");

// The 11.0 form puts a flags word in front of the union. Unlike the shader resource views, the two
// forms disagree on the position of their common data: reading this one as the 10.x form would
// take Flags for the mip slice and shift the rest by one field.
typedef struct D3D11DDIARG_CREATEDEPTHSTENCILVIEW {
    D3D10DDI_HRESOURCE hDrvResource;
    DXGI_FORMAT Format;
    D3D10DDIRESOURCE_TYPE ResourceDimension;
    UINT Flags;
    union {
        D3D10DDIARG_TEX1D_DEPTHSTENCILVIEW Tex1D;
        D3D10DDIARG_TEX2D_DEPTHSTENCILVIEW Tex2D;
        D3D10DDIARG_TEXCUBE_DEPTHSTENCILVIEW TexCube;
    };
} D3D11DDIARG_CREATEDEPTHSTENCILVIEW;
// 8 + 4 + 4 + 4 = 20, four bytes further than in the 10.x form. Both records are 32 bytes long, so
// their size can't tell them apart.
static_assert(offsetof(D3D11DDIARG_CREATEDEPTHSTENCILVIEW, Tex2D) == 20, "layout");

// Unordered-access views: a buffer's element range and flags (bit 0 raw, bit 1 append, bit 2
// counter), or one mip slice and a range of array (or depth) slices.
typedef struct D3D11DDIARG_BUFFER_UNORDEREDACCESSVIEW {
    UINT FirstElement;
    UINT NumElements;
    UINT Flags;
} D3D11DDIARG_BUFFER_UNORDEREDACCESSVIEW;
// Again one mip level for each view. Covering several mips takes several views.
typedef struct D3D11DDIARG_TEX1D_UNORDEREDACCESSVIEW {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
} D3D11DDIARG_TEX1D_UNORDEREDACCESSVIEW;
typedef D3D11DDIARG_TEX1D_UNORDEREDACCESSVIEW D3D11DDIARG_TEX2D_UNORDEREDACCESSVIEW;
// For a 3D texture the range counts depth slices of the chosen mip, as it does for render target
// views.
typedef struct D3D11DDIARG_TEX3D_UNORDEREDACCESSVIEW {
    UINT MipSlice;
    UINT FirstW;
    UINT WSize;
} D3D11DDIARG_TEX3D_UNORDEREDACCESSVIEW;

// There is no cube member: a cube is viewed for unordered access through its faces as slices of a
// 2D array.
typedef struct D3D11DDIARG_CREATEUNORDEREDACCESSVIEW {
    D3D10DDI_HRESOURCE hDrvResource;
    DXGI_FORMAT Format;
    D3D10DDIRESOURCE_TYPE ResourceDimension;
    union {
        D3D11DDIARG_BUFFER_UNORDEREDACCESSVIEW Buffer;
        D3D11DDIARG_TEX1D_UNORDEREDACCESSVIEW Tex1D;
        D3D11DDIARG_TEX2D_UNORDEREDACCESSVIEW Tex2D;
        D3D11DDIARG_TEX3D_UNORDEREDACCESSVIEW Tex3D;
    };
} D3D11DDIARG_CREATEUNORDEREDACCESSVIEW;
static_assert(offsetof(D3D11DDIARG_CREATEUNORDEREDACCESSVIEW, Tex2D) == 16, "layout");

// ---------------------------------------------------------------------------------------
// Input layouts, shaders, state objects and queries
// ---------------------------------------------------------------------------------------
typedef enum D3D10_DDI_INPUT_CLASSIFICATION {
    D3D10_DDI_INPUT_PER_VERTEX_DATA = 0,
    D3D10_DDI_INPUT_PER_INSTANCE_DATA = 1,
} D3D10_DDI_INPUT_CLASSIFICATION;

// One vertex shader input. It joins a place in a vertex buffer, given by slot and byte offset, to
// an input register. Semantic names are gone at this level: the runtime has already matched them
// and passes the register number.
typedef struct D3D10DDIARG_INPUT_ELEMENT_DESC {
    UINT InputSlot;
    UINT AlignedByteOffset;
    DXGI_FORMAT Format;
    D3D10_DDI_INPUT_CLASSIFICATION InputSlotClass;
    // How many instances use the same element before the next is fetched. With a rate of 3,
    // instances 0 to 2 read element 0 and instances 3 to 5 read element 1. It matters for
    // per-instance data.
    UINT InstanceDataStepRate;
    UINT InputRegister;
} D3D10DDIARG_INPUT_ELEMENT_DESC;
// Six 4-byte fields. The elements form an array, so a wrong size here would spoil the ones after
// the first.
static_assert(sizeof(D3D10DDIARG_INPUT_ELEMENT_DESC) == 24, "layout");

// The array belongs to the caller. A driver that wants the elements after the creation call has to
// copy them into its own layout object.
typedef struct D3D10DDIARG_CREATEELEMENTLAYOUT {
    const D3D10DDIARG_INPUT_ELEMENT_DESC* pVertexElements;
    UINT NumElements;
} D3D10DDIARG_CREATEELEMENTLAYOUT;
static_assert(sizeof(D3D10DDIARG_CREATEELEMENTLAYOUT) == 16, "layout");

// The system value of a signature entry as a plain 32-bit number, in the numbering of the shader
// token format. Zero marks an ordinary value with no system meaning.
typedef UINT D3D10_SB_NAME;

// One element of a shader's input or output: the register it lives in, and in Mask the components
// it uses, from bit 0 for x to bit 3 for w. A mask of 0x7 means x, y and z. Two entries can share
// a register with different masks.
typedef struct D3D10DDIARG_SIGNATURE_ENTRY {
    D3D10_SB_NAME SystemValue;
    UINT Register;
    BYTE Mask;
} D3D10DDIARG_SIGNATURE_ENTRY;
// Nine bytes of data rounded up to 12, so the three bytes after Mask are padding with no defined
// contents. Don't compare or hash entries as raw memory.
static_assert(sizeof(D3D10DDIARG_SIGNATURE_ENTRY) == 12, "layout");

// The inputs and outputs of one shader stage, passed next to its code. Each list is a pointer with
// its own count, and the counts can differ.
typedef struct D3D10DDIARG_STAGE_IO_SIGNATURES {
    D3D10DDIARG_SIGNATURE_ENTRY* pInputSignature;
    UINT NumInputSignatureEntries;
    D3D10DDIARG_SIGNATURE_ENTRY* pOutputSignature;
    UINT NumOutputSignatureEntries;
} D3D10DDIARG_STAGE_IO_SIGNATURES;
static_assert(sizeof(D3D10DDIARG_STAGE_IO_SIGNATURES) == 32, "layout");

// The 11.1 signature entry adds the register's component type and minimum precision.
typedef struct D3D11_1DDIARG_SIGNATURE_ENTRY {
    D3D10_SB_NAME SystemValue;
    UINT Register;
    BYTE Mask;
    // Tells whether the register holds floats or signed or unsigned integers, which the shorter
    // 10.x entry leaves out.
    UINT RegisterComponentType;
    // Names the lowest precision the shader accepts for this value. A driver may compute with
    // more.
    UINT MinPrecision;
} D3D11_1DDIARG_SIGNATURE_ENTRY;
// The 10.x entry has 12 bytes and this one 20. After Mask at byte 8 come 3 bytes of padding, then
// the two added fields at 12 and 16.
static_assert(sizeof(D3D11_1DDIARG_SIGNATURE_ENTRY) == 20, "layout");

// Has the same 32-byte shape as the 10.x record, and only the entry type behind the pointers
// differs. Nothing in the record itself shows which it is, and stepping through 20-byte entries as
// if they had 12 reads garbage from the second entry on. Trust the prototype of the table entry
// that was called.
typedef struct D3D11_1DDIARG_STAGE_IO_SIGNATURES {
    D3D11_1DDIARG_SIGNATURE_ENTRY* pInputSignature;
    UINT NumInputSignatureEntries;
    D3D11_1DDIARG_SIGNATURE_ENTRY* pOutputSignature;
    UINT NumOutputSignatureEntries;
} D3D11_1DDIARG_STAGE_IO_SIGNATURES;
static_assert(sizeof(D3D11_1DDIARG_STAGE_IO_SIGNATURES) == 32, "layout");

// Hull and domain shaders have a third list, for values that hold for a whole patch. For a hull
// shader this is an output, for a domain shader an input.
typedef struct D3D11DDIARG_TESSELLATION_IO_SIGNATURES {
    D3D10DDIARG_SIGNATURE_ENTRY* pInputSignature;
    UINT NumInputSignatureEntries;
    D3D10DDIARG_SIGNATURE_ENTRY* pOutputSignature;
    UINT NumOutputSignatureEntries;
    D3D10DDIARG_SIGNATURE_ENTRY* pPatchConstantSignature;
    UINT NumPatchConstantSignatureEntries;
} D3D11DDIARG_TESSELLATION_IO_SIGNATURES;
// Three pairs of pointer and count, 16 bytes for each pair with its padding.
static_assert(sizeof(D3D11DDIARG_TESSELLATION_IO_SIGNATURES) == 48, "layout");

// The tessellation record with the 20-byte entries. As with the plain stages, its own layout
// equals the older one, so a cast between the two would compile and misread the lists.
typedef struct D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES {
    D3D11_1DDIARG_SIGNATURE_ENTRY* pInputSignature;
    UINT NumInputSignatureEntries;
    D3D11_1DDIARG_SIGNATURE_ENTRY* pOutputSignature;
    UINT NumOutputSignatureEntries;
    D3D11_1DDIARG_SIGNATURE_ENTRY* pPatchConstantSignature;
    UINT NumPatchConstantSignatureEntries;
} D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES;
static_assert(sizeof(D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES) == 48, "layout");

// Stream output of a geometry shader: one stride (10.x), or a stream per entry, several
// strides and the rasterized stream (11.0 on).
typedef struct D3D10DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY {
    // The buffer that receives the data, not a register. RegisterIndex and the mask say what is
    // written there.
    UINT OutputSlot;
    UINT RegisterIndex;
    BYTE RegisterMask;
} D3D10DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY;
static_assert(sizeof(D3D10DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY) == 12, "layout");

// The 10.x form. The one stride serves for the whole declaration, and the shader code travels
// inside this record rather than as a separate argument.
typedef struct D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT {
    const UINT* pShaderCode;
    const D3D10DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY* pOutputStreamDecl;
    UINT NumEntries;
    UINT StreamOutputStrideInBytes;
} D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT;
static_assert(sizeof(D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT) == 24, "layout");

// Stream comes first and pushes the other fields back by four bytes, so the 10.x entry is not a
// prefix of this one. Convert field by field: OutputSlot is at 0 there and at 4 here.
typedef struct D3D11DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY {
    UINT Stream;
    UINT OutputSlot;
    UINT RegisterIndex;
    BYTE RegisterMask;
} D3D11DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY;
static_assert(sizeof(D3D11DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY) == 16, "layout");

typedef struct D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT {
    const UINT* pShaderCode;
    const D3D11DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY* pOutputStreamDecl;
    UINT NumEntries;
    // An array with NumStrides entries, indexed by output buffer. In the 10.x form the same
    // information is a single number stored in the record.
    const UINT* BufferStridesInBytes;
    UINT NumStrides;
    // The stream that goes on to the rasterizer. The value 0xFFFFFFFF means that none does and the
    // shader only writes to buffers.
    UINT RasterizedStream;
} D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT;
// The two counts that stand before or after pointers set the layout: NumEntries at 16 is followed
// by padding, the strides pointer is at 24, and the last two fields fill 32 to 40.
static_assert(sizeof(D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT) == 40, "layout");

// Named here, not laid out: the later signature, stream-output and state descriptions.
struct D3D10_DDI_BLEND_DESC;
// State descriptions are named by version because their layout differs between interfaces. The
// prototypes below take them by pointer, so the compiler keeps the 10.0, 10.1 and 11.1 forms apart
// even though they are incomplete types here.
struct D3D10_1_DDI_BLEND_DESC;
struct D3D11_1_DDI_BLEND_DESC;
struct D3D10_DDI_DEPTH_STENCIL_DESC;
struct D3D10_DDI_RASTERIZER_DESC;
struct D3D11_1_DDI_RASTERIZER_DESC;
struct D3D10_DDI_SAMPLER_DESC;
// Where the data of one class instance bound to an interface lies: bits 0-11 the byte offset
// in the constant buffer, 12-15 the constant buffer, 16-19 the first sampler, 20-26 the first
// texture, 27-31 zero.
typedef struct D3D11DDIARG_POINTERDATA {
    // Worked example: byte offset 64, constant buffer 2, first sampler 1 and first texture 3 give
    // 0x40 | 2 << 12 | 1 << 16 | 3 << 20 = 0x00312040. The offset field has 12 bits, so 4095 is
    // the largest offset that fits. Mask each field when packing, or a value too large spills into
    // the next.
    UINT Value;
} D3D11DDIARG_POINTERDATA;
static_assert(sizeof(D3D11DDIARG_POINTERDATA) == 4, "one 32-bit word");
// Declared here and given its layout further down, before the prototype that uses it.
struct D3D10DDI_COUNTER_INFO;
// The deferred-context and command-list arguments are used by pointer in this header. A layer that
// merely passes these calls on needs no layout for them.
struct D3D11DDIARG_CALCPRIVATEDEFERREDCONTEXTSIZE;
struct D3D11DDIARG_CREATEDEFERREDCONTEXT;
struct D3D11DDIARG_CREATECOMMANDLIST;
struct D3D11DDI_HANDLESIZE;
// A tile's position in a tiled resource (in tiles) and its subresource.
struct D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE {
    UINT X;
    UINT Y;
    UINT Z;
    // Selects the mip and slice, while X, Y and Z count tiles inside it. X = 2 with tiles 128
    // texels wide therefore means texel 256.
    UINT Subresource;
};
static_assert(sizeof(D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE) == 16, "layout");
// A region of tiles: a count, or a box of width x height x depth tiles when bUseBox is set.
struct D3DWDDM1_3DDI_TILE_REGION_SIZE {
    // Set in both cases: with a box of 4 x 2 x 1 it is 8, the same as the product of the sides.
    // Without a box the tiles are taken in order from the start coordinate.
    UINT NumTiles;
    BOOL bUseBox;
    UINT Width;
    // Height and depth are 16 bits wide, unlike the width, so assigning from a UINT can cut off
    // the value. The narrow pair is what keeps the struct at 16 bytes.
    UINT16 Height;
    UINT16 Depth;
};
static_assert(sizeof(D3DWDDM1_3DDI_TILE_REGION_SIZE) == 16, "layout");

typedef enum D3D10_DDI_PRIMITIVE_TOPOLOGY {
    // Zero means that no topology has been set, which is the state of a new device and not
    // something to draw with.
    D3D10_DDI_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
    D3D10_DDI_PRIMITIVE_TOPOLOGY_POINTLIST = 1,
    D3D10_DDI_PRIMITIVE_TOPOLOGY_LINELIST = 2,
    D3D10_DDI_PRIMITIVE_TOPOLOGY_LINESTRIP = 3,
    D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
    D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
    // The numbers jump from 5 to 10, so a lookup table indexed by topology needs room for the gap.
    // The adjacency forms carry neighbouring vertices for the geometry shader: a line takes 4
    // vertices instead of 2, a triangle 6 instead of 3.
    D3D10_DDI_PRIMITIVE_TOPOLOGY_LINELIST_ADJ = 10,
    D3D10_DDI_PRIMITIVE_TOPOLOGY_LINESTRIP_ADJ = 11,
    D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST_ADJ = 12,
    D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP_ADJ = 13,
} D3D10_DDI_PRIMITIVE_TOPOLOGY;

// The kinds of query and, from 0x40000000 on, counters. The kind fixes what pfnQueryGetData
// writes, so buffer sizes have to be chosen by it.
typedef enum D3D10DDI_QUERY {
    D3D10DDI_QUERY_EVENT = 0,
    D3D10DDI_QUERY_OCCLUSION = 1,
    D3D10DDI_QUERY_TIMESTAMP = 2,
    D3D10DDI_QUERY_TIMESTAMPDISJOINT = 3,
    D3D10DDI_QUERY_PIPELINESTATS = 4,
    // A predicate gives a yes or no result and can also be passed to pfnSetPredication, unlike the
    // plain occlusion query, which returns a sample count.
    D3D10DDI_QUERY_OCCLUSIONPREDICATE = 5,
    D3D10DDI_QUERY_STREAMOUTPUTSTATS = 6,
    D3D10DDI_QUERY_STREAMOVERFLOWPREDICATE = 7,
    // Separate from the 10.x pipeline statistics because the result is longer: it adds counts for
    // the hull, domain and compute stages.
    D3D11DDI_QUERY_PIPELINESTATS = 8,
    // The stream number is the value minus 9, so 9 to 12 stand for streams 0 to 3. The overflow
    // predicates work the same way from 13 on.
    D3D11DDI_QUERY_STREAMOUTPUTSTATS_STREAM0 = 9,
    D3D11DDI_QUERY_STREAMOUTPUTSTATS_STREAM1 = 10,
    D3D11DDI_QUERY_STREAMOUTPUTSTATS_STREAM2 = 11,
    D3D11DDI_QUERY_STREAMOUTPUTSTATS_STREAM3 = 12,
    D3D11DDI_QUERY_STREAMOVERFLOWPREDICATE_STREAM0 = 13,
    D3D11DDI_QUERY_STREAMOVERFLOWPREDICATE_STREAM1 = 14,
    D3D11DDI_QUERY_STREAMOVERFLOWPREDICATE_STREAM2 = 15,
    D3D11DDI_QUERY_STREAMOVERFLOWPREDICATE_STREAM3 = 16,
    // The first number of the driver's own counters. The last one is reported by
    // pfnCheckCounterInfo, and values in between are valid without having a name here.
    D3D10DDI_COUNTER_DEVICE_DEPENDENT_0 = 0x40000000,
} D3D10DDI_QUERY;

// Used for queries and counters alike, since both share the one enum. The misc flags can mark a
// predicate as a hint.
typedef struct D3D10DDIARG_CREATEQUERY {
    D3D10DDI_QUERY Query;
    UINT MiscFlags;
} D3D10DDIARG_CREATEQUERY;
static_assert(sizeof(D3D10DDIARG_CREATEQUERY) == 8, "layout");

// The device's counter capabilities (CheckCounterInfo).
struct D3D10DDI_COUNTER_INFO {
    // The inclusive end of the driver's counter range: 0x40000009 would mean ten counters,
    // starting at 0x40000000.
    D3D10DDI_QUERY LastDeviceDependentCounter;
    UINT NumSimultaneousCounters;
    // A single byte, followed by 3 bytes of padding that bring the struct to 12.
    UINT8 NumDetectableParallelUnits;
};
static_assert(sizeof(D3D10DDI_COUNTER_INFO) == 12, "layout");

// Results of a timestamp-disjoint query.
typedef struct D3D10_DDI_QUERY_DATA_TIMESTAMP_DISJOINT {
    // Ticks per second, for turning the difference of two timestamps into time: 25,000 ticks at
    // 25,000,000 per second are one millisecond.
    UINT64 Frequency;
    // When TRUE the clock changed or stopped between begin and end, and timestamps taken in that
    // span must be thrown away.
    BOOL Disjoint;
} D3D10_DDI_QUERY_DATA_TIMESTAMP_DISJOINT;

// Goes into the Flags of pfnQueryGetData. Without it, asking for a result may push waiting
// commands to the GPU, so a loop that merely polls should set it.
#define D3D10_DDI_GET_DATA_DO_NOT_FLUSH 0x1u

// Tells how to read a counter's result, and so its size: 4, 2, 4 and 8 bytes in the order of the
// values.
typedef enum D3D10DDI_COUNTER_TYPE {
    D3D10DDI_COUNTER_TYPE_FLOAT32 = 0,
    D3D10DDI_COUNTER_TYPE_UINT16 = 1,
    D3D10DDI_COUNTER_TYPE_UINT32 = 2,
    D3D10DDI_COUNTER_TYPE_UINT64 = 3,
} D3D10DDI_COUNTER_TYPE;

// Goes with an untyped handle in the entries that accept several kinds of object, such as
// pfnDiscard, pfnClearView and the tiled resource barrier. The number must match the object: the
// pointer itself carries no type, and a mismatch makes the driver read one kind of object as
// another.
typedef enum D3D11DDI_HANDLETYPE {
    D3D10DDI_HT_RESOURCE = 0,
    D3D10DDI_HT_SHADERRESOURCEVIEW = 1,
    D3D10DDI_HT_RENDERTARGETVIEW = 2,
    D3D10DDI_HT_DEPTHSTENCILVIEW = 3,
    D3D11DDI_HT_UNORDEREDACCESSVIEW = 4,
    D3D10DDI_HT_ELEMENTLAYOUT = 5,
    D3D10DDI_HT_BLENDSTATE = 6,
    D3D10DDI_HT_DEPTHSTENCILSTATE = 7,
    D3D10DDI_HT_RASTERIZERSTATE = 8,
    D3D10DDI_HT_SHADER = 9,
    D3D10DDI_HT_SAMPLER = 10,
    D3D10DDI_HT_QUERY = 11,
    D3D11DDI_HT_COMMANDLIST = 12,
} D3D11DDI_HANDLETYPE;

// The mode passed to pfnSetMarkerMode. Zero turns markers off.
typedef enum D3DWDDM1_3DDI_MARKER_TYPE {
    D3DWDDM1_3DDI_MARKER_TYPE_NONE = 0,
    D3DWDDM1_3DDI_MARKER_TYPE_PROFILE = 1,
    D3DWDDM1_3DDI_MARKER_TYPE_BROADCAST = 2,
} D3DWDDM1_3DDI_MARKER_TYPE;

// Capability records answered through GetCaps.
#define D3D11DDICAPS_FREETHREADED 0x00000001u
// The threading bits combine: free-threaded creation with driver command lists is 0x1 | 0x2 = 0x3.
// They answer capability type 128.
#define D3D11DDICAPS_COMMANDLISTS 0x00000002u
#define D3D11DDICAPS_COMMANDLISTS_BUILD_2 0x00000004u

// The answer to D3D11DDICAPS_THREADING, one word of the bits above. A caller sets DataSize to the
// size of this record.
typedef struct D3D11DDI_THREADING_CAPS {
    UINT Caps;
} D3D11DDI_THREADING_CAPS;

// The same one-word shape as the other capability records, but a type of its own. The meaning of
// its bits depends on the capability type that was asked for, so don't share code that interprets
// them.
typedef struct D3D11DDI_SHADER_CAPS {
    UINT Caps;
} D3D11DDI_SHADER_CAPS;

// A set of supported levels, not the highest one: a level counts as supported when its own bit is
// set.
typedef struct D3D11DDI_3DPIPELINESUPPORT_CAPS {
    UINT Caps;
} D3D11DDI_3DPIPELINESUPPORT_CAPS;

// These values are bit positions, not masks. Put them through the macro below before storing them
// in Caps.
typedef enum D3D11DDI_3DPIPELINELEVEL {
    D3D11DDI_3DPIPELINELEVEL_10_0 = 0,
    D3D11DDI_3DPIPELINELEVEL_10_1 = 1,
    D3D11DDI_3DPIPELINELEVEL_11_0 = 2,
    D3D11DDI_3DPIPELINELEVEL_11_1 = 3,
    D3D11DDI_3DPIPELINELEVEL_12_0 = 4,
    D3D11DDI_3DPIPELINELEVEL_12_1 = 5,
} D3D11DDI_3DPIPELINELEVEL;
// Example: supporting 10.0, 10.1 and 11.0 gives 1 | 2 | 4 = 7. Adding 11.1, whose level is 3, sets
// 8 and gives 15. The level is evaluated once, and must be below 32 for the shift to be defined.
#define D3D11DDI_ENCODE_3DPIPELINESUPPORT_CAP(level) (1u << (level))

// Format support bits answered by CheckFormatSupport.
#define D3D10_DDI_FORMAT_SUPPORT_SHADER_SAMPLE 0x00000001u
// These bits are a numbering of this interface. The public format support flags have other values,
// so the runtime's answer to an application is a translation and not a copy.
#define D3D10_DDI_FORMAT_SUPPORT_RENDERTARGET 0x00000002u
#define D3D10_DDI_FORMAT_SUPPORT_BLENDABLE 0x00000004u
// Rendering to a multisampled surface and loading single samples from one in a shader are separate
// abilities. A format can have this bit without the next.
#define D3D10_DDI_FORMAT_SUPPORT_MULTISAMPLE_RENDERTARGET 0x00000008u
#define D3D10_DDI_FORMAT_SUPPORT_MULTISAMPLE_LOAD 0x00000010u
// Stands apart in the top bit, away from the ability bits. Test it on its own, as the unsigned
// constant keeps the comparison free of sign trouble.
#define D3D10_DDI_FORMAT_SUPPORT_NOT_SUPPORTED 0x80000000u

// ---------------------------------------------------------------------------------------
// Device entry prototypes
// ---------------------------------------------------------------------------------------
struct D3D10DDI_DEVICEFUNCS;
// Repeats some of the declarations near the top, which the language allows. The prototypes for
// relocating a table need these names before the tables are laid out.
struct D3D10_1DDI_DEVICEFUNCS;
struct D3D11DDI_DEVICEFUNCS;
struct D3D11_1DDI_DEVICEFUNCS;
struct D3DWDDM1_3DDI_DEVICEFUNCS;

// Drawing and pipeline state
typedef void(APIENTRY* PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hDstResource,
                                                               UINT DstSubresource, const D3D10_DDI_BOX* pDstBox,
                                                               const VOID* pSysMemUP, UINT RowPitch, UINT DepthPitch);
// The update with a flags word at the end. Apart from that the arguments are those of the older
// form, yet the older one must not be installed in an 11.1 table, because the driver would read a
// flags argument that the caller never passed.
typedef void(APIENTRY* PFND3D11_1DDI_RESOURCEUPDATESUBRESOURCEUP)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hDstResource,
                                                                 UINT DstSubresource, const D3D10_DDI_BOX* pDstBox,
                                                                 const VOID* pSysMemUP, UINT RowPitch,
                                                                 UINT DepthPitch, UINT CopyFlags);
// Replaces the bindings from StartBuffer on, NumBuffers of them. Slots outside the range keep what
// they had, and a null handle in the array empties its slot.
typedef void(APIENTRY* PFND3D10DDI_SETCONSTANTBUFFERS)(D3D10DDI_HDEVICE, UINT StartBuffer, UINT NumBuffers,
                                                      const D3D10DDI_HRESOURCE* phBuffers);
// The two added arrays select a window in each buffer, counted in shader constants of 16 bytes: a
// first constant of 16 starts at byte 256. When the arrays are null the buffers are bound whole.
typedef void(APIENTRY* PFND3D11_1DDI_SETCONSTANTBUFFERS)(D3D10DDI_HDEVICE, UINT StartBuffer, UINT NumBuffers,
                                                        const D3D10DDI_HRESOURCE* phBuffers,
                                                        const UINT* pFirstConstant, const UINT* pNumConstants);
typedef void(APIENTRY* PFND3D10DDI_SETSHADERRESOURCES)(D3D10DDI_HDEVICE, UINT Offset, UINT NumViews,
                                                      const D3D10DDI_HSHADERRESOURCEVIEW* phShaderResourceViews);
// One prototype for the shader of any stage, so the stage is known only from the table entry that
// was called. A handle with a null pDrvPrivate unbinds it.
typedef void(APIENTRY* PFND3D10DDI_SETSHADER)(D3D10DDI_HDEVICE, D3D10DDI_HSHADER);
typedef void(APIENTRY* PFND3D10DDI_SETSAMPLERS)(D3D10DDI_HDEVICE, UINT Offset, UINT NumSamplers,
                                               const D3D10DDI_HSAMPLER* phSamplers);
// BaseVertexLocation is signed and is added to each index after it has been read: index 5 with a
// base of -2 fetches vertex 3.
typedef void(APIENTRY* PFND3D10DDI_DRAWINDEXED)(D3D10DDI_HDEVICE, UINT IndexCount, UINT StartIndexLocation,
                                               INT BaseVertexLocation);
typedef void(APIENTRY* PFND3D10DDI_DRAW)(D3D10DDI_HDEVICE, UINT VertexCount, UINT StartVertexLocation);
// Shared by the general map and the special ones for dynamic and staging resources. It returns
// nothing: the result goes into the last argument, and a failure is reported through
// pfnSetErrorCb, so a layer in between has to watch that callback to learn whether the map worked.
typedef void(APIENTRY* PFND3D10DDI_RESOURCEMAP)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT Subresource,
                                               D3D10_DDI_MAP, UINT Flags, D3D10DDI_MAPPED_SUBRESOURCE*);
// Ends a map of the same resource and subresource. Use the unmap entry that belongs to the map
// entry, since a driver can treat the kinds differently.
typedef void(APIENTRY* PFND3D10DDI_RESOURCEUNMAP)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT Subresource);
typedef void(APIENTRY* PFND3D10DDI_SETINPUTLAYOUT)(D3D10DDI_HDEVICE, D3D10DDI_HELEMENTLAYOUT);
// Three parallel arrays of NumBuffers entries. Index them together: slot StartBuffer + i gets
// buffer i with stride i and offset i, both in bytes.
typedef void(APIENTRY* PFND3D10DDI_IA_SETVERTEXBUFFERS)(D3D10DDI_HDEVICE, UINT StartBuffer, UINT NumBuffers,
                                                       const D3D10DDI_HRESOURCE* phBuffers, const UINT* pStrides,
                                                       const UINT* pOffsets);
// The format gives the index width, 16 or 32 bits. Offset is in bytes, so 16-bit index number 10
// at offset 100 lies at byte 120.
typedef void(APIENTRY* PFND3D10DDI_IA_SETINDEXBUFFER)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hBuffer, DXGI_FORMAT,
                                                     UINT Offset);
// StartInstanceLocation moves the place from which per-instance data is read. It doesn't change
// the instance number that a shader sees.
typedef void(APIENTRY* PFND3D10DDI_DRAWINDEXEDINSTANCED)(D3D10DDI_HDEVICE, UINT IndexCountPerInstance,
                                                        UINT InstanceCount, UINT StartIndexLocation,
                                                        INT BaseVertexLocation, UINT StartInstanceLocation);
typedef void(APIENTRY* PFND3D10DDI_DRAWINSTANCED)(D3D10DDI_HDEVICE, UINT VertexCountPerInstance, UINT InstanceCount,
                                                 UINT StartVertexLocation, UINT StartInstanceLocation);
typedef void(APIENTRY* PFND3D10DDI_IA_SETTOPOLOGY)(D3D10DDI_HDEVICE, D3D10_DDI_PRIMITIVE_TOPOLOGY);
// Passes the new targets and how many slots after them have become free. Going from 4 targets to 1
// is RenderTargetViews 1 with ClearTargets 3. A driver that ignored the second number would keep
// writing to the old ones.
typedef void(APIENTRY* PFND3D10DDI_SETRENDERTARGETS)(D3D10DDI_HDEVICE,
                                                    const D3D10DDI_HRENDERTARGETVIEW* phRenderTargetView,
                                                    UINT RenderTargetViews, UINT ClearTargets,
                                                    D3D10DDI_HDEPTHSTENCILVIEW hDepthStencilView);
// Takes the same slot as the 10.x entry but has quite another list of arguments, as render targets
// and unordered access views share the output slots and are set together. The last two arguments
// narrow down which views have changed. An initial count of 0xFFFFFFFF keeps a view's hidden
// counter as it is.
typedef void(APIENTRY* PFND3D11DDI_SETRENDERTARGETS)(D3D10DDI_HDEVICE,
                                                    const D3D10DDI_HRENDERTARGETVIEW* phRenderTargetView,
                                                    UINT NumRTVs, UINT RTVNumbertoUnbind,
                                                    D3D10DDI_HDEPTHSTENCILVIEW hDepthStencilView,
                                                    const D3D11DDI_HUNORDEREDACCESSVIEW* phUnorderedAccessView,
                                                    const UINT* pUAVInitialCounts, UINT UAVIndex, UINT NumUAVs,
                                                    UINT UAVFirsttoSet, UINT UAVNumberUpdated);
// Tells the driver that a resource it has been writing to is about to be read through this view,
// so pending writes must be finished and caches made consistent first.
typedef void(APIENTRY* PFND3D10DDI_SHADERRESOURCEVIEWREADAFTERWRITEHAZARD)(D3D10DDI_HDEVICE,
                                                                          D3D10DDI_HSHADERRESOURCEVIEW,
                                                                          D3D10DDI_HRESOURCE);
typedef void(APIENTRY* PFND3D10DDI_RESOURCEREADAFTERWRITEHAZARD)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE);
// The array parameter is really a pointer to four floats. In SampleMask, bit n enables sample n,
// so 0xFFFFFFFF lets every sample through.
typedef void(APIENTRY* PFND3D10DDI_SETBLENDSTATE)(D3D10DDI_HDEVICE, D3D10DDI_HBLENDSTATE, const FLOAT BlendFactor[4],
                                                 UINT SampleMask);
typedef void(APIENTRY* PFND3D10DDI_SETDEPTHSTENCILSTATE)(D3D10DDI_HDEVICE, D3D10DDI_HDEPTHSTENCILSTATE,
                                                        UINT StencilRef);
typedef void(APIENTRY* PFND3D10DDI_SETRASTERIZERSTATE)(D3D10DDI_HDEVICE, D3D10DDI_HRASTERIZERSTATE);
// End is listed before begin, here and in the tables. Event and timestamp queries have no
// beginning and use this call alone.
typedef void(APIENTRY* PFND3D10DDI_QUERYEND)(D3D10DDI_HDEVICE, D3D10DDI_HQUERY);
typedef void(APIENTRY* PFND3D10DDI_QUERYBEGIN)(D3D10DDI_HDEVICE, D3D10DDI_HQUERY);
// A null source box means the whole source subresource. The destination gets a corner and no size,
// because a copy doesn't scale: the size comes from the box.
typedef void(APIENTRY* PFND3D10DDI_RESOURCECOPYREGION)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hDstResource,
                                                      UINT DstSubresource, UINT DstX, UINT DstY, UINT DstZ,
                                                      D3D10DDI_HRESOURCE hSrcResource, UINT SrcSubresource,
                                                      const D3D10_DDI_BOX* pSrcBox);
// The 11.1 copy with the D3D11_1_DDI_COPY flags at the end. Both the copy and the convert entries
// of the later tables use it.
typedef void(APIENTRY* PFND3D11_1DDI_RESOURCECOPYREGION)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hDstResource,
                                                        UINT DstSubresource, UINT DstX, UINT DstY, UINT DstZ,
                                                        D3D10DDI_HRESOURCE hSrcResource, UINT SrcSubresource,
                                                        const D3D10_DDI_BOX* pSrcBox, UINT CopyFlags);
// Binds the stream output buffers. An offset of 0xFFFFFFFF means to go on writing after the data
// that is already there.
typedef void(APIENTRY* PFND3D10DDI_SO_SETTARGETS)(D3D10DDI_HDEVICE, UINT NumTargets, UINT ClearTargets,
                                                 const D3D10DDI_HRESOURCE* phResource, const UINT* pOffsets);
// Has no vertex count: the driver takes it from how much stream output has written into the bound
// vertex buffer.
typedef void(APIENTRY* PFND3D10DDI_DRAWAUTO)(D3D10DDI_HDEVICE);
// ClearViewports counts the slots after the new ones that are no longer in use, in the same way as
// ClearTargets. The scissor entry follows this pattern too.
typedef void(APIENTRY* PFND3D10DDI_SETVIEWPORTS)(D3D10DDI_HDEVICE, UINT NumViewports, UINT ClearViewports,
                                                const D3D10_DDI_VIEWPORT* pViewports);
typedef void(APIENTRY* PFND3D10DDI_SETSCISSORRECTS)(D3D10DDI_HDEVICE, UINT NumRects, UINT ClearRects,
                                                   const D3D10_DDI_RECT* pRects);
typedef void(APIENTRY* PFND3D10DDI_CLEARRENDERTARGETVIEW)(D3D10DDI_HDEVICE, D3D10DDI_HRENDERTARGETVIEW,
                                                         FLOAT ColorRGBA[4]);
// Flags says whether depth, stencil or both are cleared. The value for a part that is not selected
// is passed anyway and has to be ignored.
typedef void(APIENTRY* PFND3D10DDI_CLEARDEPTHSTENCILVIEW)(D3D10DDI_HDEVICE, D3D10DDI_HDEPTHSTENCILVIEW, UINT Flags,
                                                         FLOAT Depth, UINT8 Stencil);
// Drawing is skipped while the query's result equals PredicateValue. A null query handle ends
// predication.
typedef void(APIENTRY* PFND3D10DDI_SETPREDICATION)(D3D10DDI_HDEVICE, D3D10DDI_HQUERY, BOOL PredicateValue);
// Returns nothing, so a result that isn't ready is reported through pfnSetErrorCb with
// DXGI_DDI_ERR_WASSTILLDRAWING. The buffer then holds nothing of use.
typedef void(APIENTRY* PFND3D10DDI_QUERYGETDATA)(D3D10DDI_HDEVICE, D3D10DDI_HQUERY, VOID* pData, UINT DataSize,
                                                UINT Flags);
// The older flush reports nothing back. In the 11.1 table the same slot returns a BOOL, so a
// caller must not take a result from this form.
typedef void(APIENTRY* PFND3D10DDI_FLUSH)(D3D10DDI_HDEVICE);
// TRUE when the commands were flushed.
typedef BOOL(APIENTRY* PFND3D11_1DDI_FLUSH)(D3D10DDI_HDEVICE, UINT FlushFlags);
// Works through a view, so the view's mip range and slices decide what is filled: its first mip is
// the source for the ones after it.
typedef void(APIENTRY* PFND3D10DDI_GENMIPS)(D3D10DDI_HDEVICE, D3D10DDI_HSHADERRESOURCEVIEW);
typedef void(APIENTRY* PFND3D10DDI_RESOURCECOPY)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hDstResource,
                                                D3D10DDI_HRESOURCE hSrcResource);
// Turns a multisampled subresource into a single-sampled one. The format is passed separately
// since the resources may be typeless, and averaging samples needs to know how to read them.
typedef void(APIENTRY* PFND3D10DDI_RESOURCERESOLVESUBRESOURCE)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hDstResource,
                                                              UINT DstSubresource, D3D10DDI_HRESOURCE hSrcResource,
                                                              UINT SrcSubresource, DXGI_FORMAT ResolveFormat);
// Asks without waiting whether a map of the staging resource would have to wait.
typedef BOOL(APIENTRY* PFND3D10DDI_RESOURCEISSTAGINGBUSY)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE);
// The runtime has moved the function table and passes its new address. There is one prototype for
// each table type, so that a driver that fills in the table again writes as many entries as the
// memory holds.
typedef void(APIENTRY* PFND3D10DDI_RELOCATEDEVICEFUNCS)(D3D10DDI_HDEVICE, struct D3D10DDI_DEVICEFUNCS*);
typedef void(APIENTRY* PFND3D10_1DDI_RELOCATEDEVICEFUNCS)(D3D10DDI_HDEVICE, struct D3D10_1DDI_DEVICEFUNCS*);
typedef void(APIENTRY* PFND3D11DDI_RELOCATEDEVICEFUNCS)(D3D10DDI_HDEVICE, struct D3D11DDI_DEVICEFUNCS*);
typedef void(APIENTRY* PFND3D11_1DDI_RELOCATEDEVICEFUNCS)(D3D10DDI_HDEVICE, struct D3D11_1DDI_DEVICEFUNCS*);
// The same notice for the WDDM 1.3 table. A layer that keeps a pointer to the runtime's table must
// replace it here, or later changes go to the old place.
typedef void(APIENTRY* PFND3DWDDM1_3DDI_RELOCATEDEVICEFUNCS)(D3D10DDI_HDEVICE, struct D3DWDDM1_3DDI_DEVICEFUNCS*);

// Resources
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATERESOURCESIZE)(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATERESOURCE*);
// The first step of making an object: the driver gives a size, the runtime allocates that many
// bytes, and creation gets their address as pDrvPrivate. The creation call receives the same
// description, so the size has to hold for whatever creation will store there.
typedef SIZE_T(APIENTRY* PFND3D11DDI_CALCPRIVATERESOURCESIZE)(D3D10DDI_HDEVICE, const D3D11DDIARG_CREATERESOURCE*);
// Opening has its own size entry because it is given kernel handles and private data instead of a
// creation record. The size may well differ from that for a new resource.
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATEOPENEDRESOURCESIZE)(D3D10DDI_HDEVICE, const D3D10DDIARG_OPENRESOURCE*);
// Builds the driver's object in the memory behind the first handle. The second handle is the
// runtime's name for the object, to be kept for callbacks such as allocation. Nothing is returned,
// so a failure has to be reported through pfnSetErrorCb before the call ends.
typedef void(APIENTRY* PFND3D10DDI_CREATERESOURCE)(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATERESOURCE*,
                                                  D3D10DDI_HRESOURCE, D3D10DDI_HRTRESOURCE);
typedef void(APIENTRY* PFND3D11DDI_CREATERESOURCE)(D3D10DDI_HDEVICE, const D3D11DDIARG_CREATERESOURCE*,
                                                  D3D10DDI_HRESOURCE, D3D10DDI_HRTRESOURCE);
typedef void(APIENTRY* PFND3D10DDI_OPENRESOURCE)(D3D10DDI_HDEVICE, const D3D10DDIARG_OPENRESOURCE*,
                                                D3D10DDI_HRESOURCE, D3D10DDI_HRTRESOURCE);
// The driver releases what the object refers to, such as its allocations, but not the memory
// behind the handle. The runtime allocated that and frees it afterwards.
typedef void(APIENTRY* PFND3D10DDI_DESTROYRESOURCE)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE);

// Views
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE)(D3D10DDI_HDEVICE,
                                                                       const D3D10DDIARG_CREATESHADERRESOURCEVIEW*);
// The size query for the 10.1 view record. It must be paired with the creation entry of the same
// form, since both read the same description.
typedef SIZE_T(APIENTRY* PFND3D10_1DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE)(
    D3D10DDI_HDEVICE, const D3D10_1DDIARG_CREATESHADERRESOURCEVIEW*);
typedef SIZE_T(APIENTRY* PFND3D11DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE)(D3D10DDI_HDEVICE,
                                                                       const D3D11DDIARG_CREATESHADERRESOURCEVIEW*);
typedef void(APIENTRY* PFND3D10DDI_CREATESHADERRESOURCEVIEW)(D3D10DDI_HDEVICE,
                                                            const D3D10DDIARG_CREATESHADERRESOURCEVIEW*,
                                                            D3D10DDI_HSHADERRESOURCEVIEW,
                                                            D3D10DDI_HRTSHADERRESOURCEVIEW);
typedef void(APIENTRY* PFND3D10_1DDI_CREATESHADERRESOURCEVIEW)(D3D10DDI_HDEVICE,
                                                              const D3D10_1DDIARG_CREATESHADERRESOURCEVIEW*,
                                                              D3D10DDI_HSHADERRESOURCEVIEW,
                                                              D3D10DDI_HRTSHADERRESOURCEVIEW);
// Creation with the 11.0 record, the form that can hold a BufferEx range. The two handles come in
// the usual order, driver's first and runtime's second.
typedef void(APIENTRY* PFND3D11DDI_CREATESHADERRESOURCEVIEW)(D3D10DDI_HDEVICE,
                                                            const D3D11DDIARG_CREATESHADERRESOURCEVIEW*,
                                                            D3D10DDI_HSHADERRESOURCEVIEW,
                                                            D3D10DDI_HRTSHADERRESOURCEVIEW);
// Destruction needs just the handle and not the description, which is why one prototype serves the
// 10.0, 10.1 and 11.x tables.
typedef void(APIENTRY* PFND3D10DDI_DESTROYSHADERRESOURCEVIEW)(D3D10DDI_HDEVICE, D3D10DDI_HSHADERRESOURCEVIEW);
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATERENDERTARGETVIEWSIZE)(D3D10DDI_HDEVICE,
                                                                     const D3D10DDIARG_CREATERENDERTARGETVIEW*);
typedef void(APIENTRY* PFND3D10DDI_CREATERENDERTARGETVIEW)(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATERENDERTARGETVIEW*,
                                                          D3D10DDI_HRENDERTARGETVIEW, D3D10DDI_HRTRENDERTARGETVIEW);
typedef void(APIENTRY* PFND3D10DDI_DESTROYRENDERTARGETVIEW)(D3D10DDI_HDEVICE, D3D10DDI_HRENDERTARGETVIEW);
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATEDEPTHSTENCILVIEWSIZE)(D3D10DDI_HDEVICE,
                                                                     const struct D3D10DDIARG_CREATEDEPTHSTENCILVIEW*);
// Takes the 11.0 record, whose flags word moves the range by four bytes. In a table that mixed
// this with the 10.x creation entry, one of the two would misread its argument.
typedef SIZE_T(APIENTRY* PFND3D11DDI_CALCPRIVATEDEPTHSTENCILVIEWSIZE)(D3D10DDI_HDEVICE,
                                                                     const struct D3D11DDIARG_CREATEDEPTHSTENCILVIEW*);
typedef void(APIENTRY* PFND3D10DDI_CREATEDEPTHSTENCILVIEW)(D3D10DDI_HDEVICE,
                                                          const struct D3D10DDIARG_CREATEDEPTHSTENCILVIEW*,
                                                          D3D10DDI_HDEPTHSTENCILVIEW, D3D10DDI_HRTDEPTHSTENCILVIEW);
typedef void(APIENTRY* PFND3D11DDI_CREATEDEPTHSTENCILVIEW)(D3D10DDI_HDEVICE,
                                                          const struct D3D11DDIARG_CREATEDEPTHSTENCILVIEW*,
                                                          D3D10DDI_HDEPTHSTENCILVIEW, D3D10DDI_HRTDEPTHSTENCILVIEW);
typedef void(APIENTRY* PFND3D10DDI_DESTROYDEPTHSTENCILVIEW)(D3D10DDI_HDEVICE, D3D10DDI_HDEPTHSTENCILVIEW);

// Input layouts and state objects
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATEELEMENTLAYOUTSIZE)(D3D10DDI_HDEVICE,
                                                                  const D3D10DDIARG_CREATEELEMENTLAYOUT*);
typedef void(APIENTRY* PFND3D10DDI_CREATEELEMENTLAYOUT)(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATEELEMENTLAYOUT*,
                                                       D3D10DDI_HELEMENTLAYOUT, D3D10DDI_HRTELEMENTLAYOUT);
typedef void(APIENTRY* PFND3D10DDI_DESTROYELEMENTLAYOUT)(D3D10DDI_HDEVICE, D3D10DDI_HELEMENTLAYOUT);
// The blend description has three forms. The later two appear under the same table slots as this
// one, so the table's own type settles which description is passed.
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATEBLENDSTATESIZE)(D3D10DDI_HDEVICE, const struct D3D10_DDI_BLEND_DESC*);
typedef SIZE_T(APIENTRY* PFND3D10_1DDI_CALCPRIVATEBLENDSTATESIZE)(D3D10DDI_HDEVICE,
                                                                 const struct D3D10_1_DDI_BLEND_DESC*);
typedef SIZE_T(APIENTRY* PFND3D11_1DDI_CALCPRIVATEBLENDSTATESIZE)(D3D10DDI_HDEVICE,
                                                                 const struct D3D11_1_DDI_BLEND_DESC*);
typedef void(APIENTRY* PFND3D10DDI_CREATEBLENDSTATE)(D3D10DDI_HDEVICE, const struct D3D10_DDI_BLEND_DESC*,
                                                    D3D10DDI_HBLENDSTATE, D3D10DDI_HRTBLENDSTATE);
typedef void(APIENTRY* PFND3D10_1DDI_CREATEBLENDSTATE)(D3D10DDI_HDEVICE, const struct D3D10_1_DDI_BLEND_DESC*,
                                                      D3D10DDI_HBLENDSTATE, D3D10DDI_HRTBLENDSTATE);
typedef void(APIENTRY* PFND3D11_1DDI_CREATEBLENDSTATE)(D3D10DDI_HDEVICE, const struct D3D11_1_DDI_BLEND_DESC*,
                                                      D3D10DDI_HBLENDSTATE, D3D10DDI_HRTBLENDSTATE);
typedef void(APIENTRY* PFND3D10DDI_DESTROYBLENDSTATE)(D3D10DDI_HDEVICE, D3D10DDI_HBLENDSTATE);
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATEDEPTHSTENCILSTATESIZE)(D3D10DDI_HDEVICE,
                                                                      const struct D3D10_DDI_DEPTH_STENCIL_DESC*);
typedef void(APIENTRY* PFND3D10DDI_CREATEDEPTHSTENCILSTATE)(D3D10DDI_HDEVICE,
                                                           const struct D3D10_DDI_DEPTH_STENCIL_DESC*,
                                                           D3D10DDI_HDEPTHSTENCILSTATE, D3D10DDI_HRTDEPTHSTENCILSTATE);
typedef void(APIENTRY* PFND3D10DDI_DESTROYDEPTHSTENCILSTATE)(D3D10DDI_HDEVICE, D3D10DDI_HDEPTHSTENCILSTATE);
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATERASTERIZERSTATESIZE)(D3D10DDI_HDEVICE,
                                                                    const struct D3D10_DDI_RASTERIZER_DESC*);
// Rasterizer state skips a version: the 10.0 form stays in use up to the 11.0 table, and this one
// replaces it from 11.1 on.
typedef SIZE_T(APIENTRY* PFND3D11_1DDI_CALCPRIVATERASTERIZERSTATESIZE)(D3D10DDI_HDEVICE,
                                                                      const struct D3D11_1_DDI_RASTERIZER_DESC*);
typedef void(APIENTRY* PFND3D10DDI_CREATERASTERIZERSTATE)(D3D10DDI_HDEVICE, const struct D3D10_DDI_RASTERIZER_DESC*,
                                                         D3D10DDI_HRASTERIZERSTATE, D3D10DDI_HRTRASTERIZERSTATE);
typedef void(APIENTRY* PFND3D11_1DDI_CREATERASTERIZERSTATE)(D3D10DDI_HDEVICE,
                                                           const struct D3D11_1_DDI_RASTERIZER_DESC*,
                                                           D3D10DDI_HRASTERIZERSTATE, D3D10DDI_HRTRASTERIZERSTATE);
typedef void(APIENTRY* PFND3D10DDI_DESTROYRASTERIZERSTATE)(D3D10DDI_HDEVICE, D3D10DDI_HRASTERIZERSTATE);
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATESAMPLERSIZE)(D3D10DDI_HDEVICE, const struct D3D10_DDI_SAMPLER_DESC*);
typedef void(APIENTRY* PFND3D10DDI_CREATESAMPLER)(D3D10DDI_HDEVICE, const struct D3D10_DDI_SAMPLER_DESC*,
                                                 D3D10DDI_HSAMPLER, D3D10DDI_HRTSAMPLER);
typedef void(APIENTRY* PFND3D10DDI_DESTROYSAMPLER)(D3D10DDI_HDEVICE, D3D10DDI_HSAMPLER);

// Shaders: pShaderCode is the shader token stream (its second token is the length in tokens).
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATESHADERSIZE)(D3D10DDI_HDEVICE, const UINT* pShaderCode,
                                                           const D3D10DDIARG_STAGE_IO_SIGNATURES*);
// Same arguments as the older size query except for the signature record. Since the two signature
// records look alike from outside, this prototype is what tells the driver that the entries have
// 20 bytes.
typedef SIZE_T(APIENTRY* PFND3D11_1DDI_CALCPRIVATESHADERSIZE)(D3D10DDI_HDEVICE, const UINT* pShaderCode,
                                                             const struct D3D11_1DDIARG_STAGE_IO_SIGNATURES*);
// The handles stand between the code and the signatures. The size query has no handles, so the two
// argument lists can't be forwarded by the same code. The code is the caller's memory, to be
// copied if it is needed after the call.
typedef void(APIENTRY* PFND3D10DDI_CREATEVERTEXSHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                      D3D10DDI_HRTSHADER, const D3D10DDIARG_STAGE_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D10DDI_CREATEGEOMETRYSHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                        D3D10DDI_HRTSHADER, const D3D10DDIARG_STAGE_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D10DDI_CREATEPIXELSHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                     D3D10DDI_HRTSHADER, const D3D10DDIARG_STAGE_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D11_1DDI_CREATEVERTEXSHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                        D3D10DDI_HRTSHADER,
                                                        const struct D3D11_1DDIARG_STAGE_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D11_1DDI_CREATEGEOMETRYSHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                          D3D10DDI_HRTSHADER,
                                                          const struct D3D11_1DDIARG_STAGE_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D11_1DDI_CREATEPIXELSHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                       D3D10DDI_HRTSHADER,
                                                       const struct D3D11_1DDIARG_STAGE_IO_SIGNATURES*);
// The size query for a geometry shader with stream output. Code, declaration and strides are in
// one record, and the signatures follow as a separate argument.
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT)(
    D3D10DDI_HDEVICE, const struct D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*,
    const D3D10DDIARG_STAGE_IO_SIGNATURES*);
typedef SIZE_T(APIENTRY* PFND3D11DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT)(
    D3D10DDI_HDEVICE, const struct D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*,
    const D3D10DDIARG_STAGE_IO_SIGNATURES*);
// Mixes versions on purpose: the stream output record is still the 11.0 one, while the signatures
// are those of 11.1. The creation entry for 11.1 has the same mixture.
typedef SIZE_T(APIENTRY* PFND3D11_1DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT)(
    D3D10DDI_HDEVICE, const struct D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*,
    const struct D3D11_1DDIARG_STAGE_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D10DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT)(
    D3D10DDI_HDEVICE, const struct D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*, D3D10DDI_HSHADER,
    D3D10DDI_HRTSHADER, const D3D10DDIARG_STAGE_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D11DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT)(
    D3D10DDI_HDEVICE, const struct D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*, D3D10DDI_HSHADER,
    D3D10DDI_HRTSHADER, const D3D10DDIARG_STAGE_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D11_1DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT)(
    D3D10DDI_HDEVICE, const struct D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*, D3D10DDI_HSHADER,
    D3D10DDI_HRTSHADER, const struct D3D11_1DDIARG_STAGE_IO_SIGNATURES*);
// One entry for shaders of every stage, including those with stream output. The driver has to
// remember the stage in its own object if the cleanup depends on it.
typedef void(APIENTRY* PFND3D10DDI_DESTROYSHADER)(D3D10DDI_HDEVICE, D3D10DDI_HSHADER);
typedef void(APIENTRY* PFND3D11DDI_CREATEHULLSHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                    D3D10DDI_HRTSHADER,
                                                    const struct D3D11DDIARG_TESSELLATION_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D11DDI_CREATEDOMAINSHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                      D3D10DDI_HRTSHADER,
                                                      const struct D3D11DDIARG_TESSELLATION_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D11_1DDI_CREATEHULLSHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                      D3D10DDI_HRTSHADER,
                                                      const struct D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES*);
typedef void(APIENTRY* PFND3D11_1DDI_CREATEDOMAINSHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                        D3D10DDI_HRTSHADER,
                                                        const struct D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES*);
// One size query for hull and domain shaders. It isn't told which of them it is for, so the driver
// has to find out from the token stream.
typedef SIZE_T(APIENTRY* PFND3D11DDI_CALCPRIVATETESSELLATIONSHADERSIZE)(
    D3D10DDI_HDEVICE, const UINT* pShaderCode, const struct D3D11DDIARG_TESSELLATION_IO_SIGNATURES*);
typedef SIZE_T(APIENTRY* PFND3D11_1DDI_CALCPRIVATETESSELLATIONSHADERSIZE)(
    D3D10DDI_HDEVICE, const UINT* pShaderCode, const struct D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES*);
// Takes no signatures, because a compute shader has no stage inputs or outputs to link.
typedef void(APIENTRY* PFND3D11DDI_CREATECOMPUTESHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                       D3D10DDI_HRTSHADER);
// The arguments are the same as in the 11.0 form. The separate name changes nothing in the call
// and keeps the 11.1 table uniform.
typedef void(APIENTRY* PFND3D11_1DDI_CREATECOMPUTESHADER)(D3D10DDI_HDEVICE, const UINT* pCode, D3D10DDI_HSHADER,
                                                         D3D10DDI_HRTSHADER);
// Binds a shader together with the class instances chosen for its interfaces. The two arrays run
// in parallel and have NumClassInstances entries: an entry of pIfaces selects the implementation,
// and the matching entry of pPointerData says where its data lies.
typedef void(APIENTRY* PFND3D11DDI_SETSHADER_WITH_IFACES)(D3D10DDI_HDEVICE, D3D10DDI_HSHADER, UINT NumClassInstances,
                                                         const UINT* pIfaces,
                                                         const struct D3D11DDIARG_POINTERDATA* pPointerData);

// Queries and checks
typedef SIZE_T(APIENTRY* PFND3D10DDI_CALCPRIVATEQUERYSIZE)(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATEQUERY*);
typedef void(APIENTRY* PFND3D10DDI_CREATEQUERY)(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATEQUERY*, D3D10DDI_HQUERY,
                                               D3D10DDI_HRTQUERY);
typedef void(APIENTRY* PFND3D10DDI_DESTROYQUERY)(D3D10DDI_HDEVICE, D3D10DDI_HQUERY);
// The answer is a set of D3D10_DDI_FORMAT_SUPPORT bits for one format, stored through the last
// argument.
typedef void(APIENTRY* PFND3D10DDI_CHECKFORMATSUPPORT)(D3D10DDI_HDEVICE, DXGI_FORMAT, UINT* pFormatCaps);
// Zero levels means that the format can't be used with this sample count. Otherwise the valid
// quality values run from 0 to the result minus 1.
typedef void(APIENTRY* PFND3D10DDI_CHECKMULTISAMPLEQUALITYLEVELS)(D3D10DDI_HDEVICE, DXGI_FORMAT, UINT SampleCount,
                                                                 UINT* pNumQualityLevels);
// Adds a flags argument before the output pointer, not at the end. Calling the older form through
// this type would make the driver take the flags for the address of the result.
typedef void(APIENTRY* PFND3DWDDM1_3DDI_CHECKMULTISAMPLEQUALITYLEVELS)(D3D10DDI_HDEVICE, DXGI_FORMAT,
                                                                      UINT SampleCount, UINT Flags,
                                                                      UINT* pNumQualityLevels);
typedef void(APIENTRY* PFND3D10DDI_CHECKCOUNTERINFO)(D3D10DDI_HDEVICE, struct D3D10DDI_COUNTER_INFO*);
// Describes one counter. The three texts each come with a length pointer, so that a caller can
// learn the length needed before it supplies a buffer.
typedef void(APIENTRY* PFND3D10DDI_CHECKCOUNTER)(D3D10DDI_HDEVICE, D3D10DDI_QUERY, D3D10DDI_COUNTER_TYPE*,
                                                UINT* pActiveCounters, LPSTR szName, UINT* pNameLength,
                                                LPSTR szUnits, UINT* pUnitsLength, LPSTR szDescription,
                                                UINT* pDescriptionLength);
// The last call on a device. As with other objects the memory behind the handle is the runtime's,
// so the driver tears down its device in place and leaves the memory alone.
typedef void(APIENTRY* PFND3D10DDI_DESTROYDEVICE)(D3D10DDI_HDEVICE);
typedef void(APIENTRY* PFND3D10DDI_SETTEXTFILTERSIZE)(D3D10DDI_HDEVICE, UINT Width, UINT Height);

// Direct3D 11: indirect draws, command lists, deferred contexts, compute, unordered access
typedef void(APIENTRY* PFND3D11DDI_DRAWINDEXEDINSTANCEDINDIRECT)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hBufferForArgs,
                                                                UINT AlignedByteOffsetForArgs);
// The draw arguments are read from the buffer when the GPU gets there: four UINTs, 16 bytes, in
// the order of pfnDrawInstanced. The indexed form reads five, 20 bytes. The offset must be a
// multiple of 4.
typedef void(APIENTRY* PFND3D11DDI_DRAWINSTANCEDINDIRECT)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hBufferForArgs,
                                                         UINT AlignedByteOffsetForArgs);
// Runs on the immediate context what was recorded on a deferred one.
typedef void(APIENTRY* PFND3D11DDI_COMMANDLISTEXECUTE)(D3D10DDI_HDEVICE, D3D11DDI_HCOMMANDLIST);
// Reports for which kinds of object a deferred context needs its own driver memory, and how much.
// The count is passed by pointer, so it can carry the number of entries back to the caller.
typedef void(APIENTRY* PFND3D11DDI_CHECKDEFERREDCONTEXTHANDLESIZES)(D3D10DDI_HDEVICE, UINT* pHSizes,
                                                                   struct D3D11DDI_HANDLESIZE* pHandleSize);
// The size for one particular object. The type says what pICObject points to, which is the object
// as the immediate context knows it.
typedef SIZE_T(APIENTRY* PFND3D11DDI_CALCDEFERREDCONTEXTHANDLESIZE)(D3D10DDI_HDEVICE, D3D11DDI_HANDLETYPE,
                                                                   VOID* pICObject);
// Follows the same pattern as other objects: the size comes first, and the runtime then provides
// the memory for the context that is created.
typedef SIZE_T(APIENTRY* PFND3D11DDI_CALCPRIVATEDEFERREDCONTEXTSIZE)(
    D3D10DDI_HDEVICE, const struct D3D11DDIARG_CALCPRIVATEDEFERREDCONTEXTSIZE*);
typedef void(APIENTRY* PFND3D11DDI_CREATEDEFERREDCONTEXT)(D3D10DDI_HDEVICE,
                                                         const struct D3D11DDIARG_CREATEDEFERREDCONTEXT*);
// Throws away what has been recorded on the deferred context so far, without making a command list
// of it.
typedef void(APIENTRY* PFND3D11DDI_ABANDONCOMMANDLIST)(D3D10DDI_HDEVICE);
typedef SIZE_T(APIENTRY* PFND3D11DDI_CALCPRIVATECOMMANDLISTSIZE)(D3D10DDI_HDEVICE,
                                                                const struct D3D11DDIARG_CREATECOMMANDLIST*);
// Ends the recording and turns it into a command list. The device argument here is the deferred
// context, whose recorded commands the list takes over.
typedef void(APIENTRY* PFND3D11DDI_CREATECOMMANDLIST)(D3D10DDI_HDEVICE, const struct D3D11DDIARG_CREATECOMMANDLIST*,
                                                     D3D11DDI_HCOMMANDLIST, D3D11DDI_HRTCOMMANDLIST);
typedef void(APIENTRY* PFND3D11DDI_DESTROYCOMMANDLIST)(D3D10DDI_HDEVICE, D3D11DDI_HCOMMANDLIST);
typedef SIZE_T(APIENTRY* PFND3D11DDI_CALCPRIVATEUNORDEREDACCESSVIEWSIZE)(
    D3D10DDI_HDEVICE, const struct D3D11DDIARG_CREATEUNORDEREDACCESSVIEW*);
typedef void(APIENTRY* PFND3D11DDI_CREATEUNORDEREDACCESSVIEW)(D3D10DDI_HDEVICE,
                                                             const struct D3D11DDIARG_CREATEUNORDEREDACCESSVIEW*,
                                                             D3D11DDI_HUNORDEREDACCESSVIEW,
                                                             D3D11DDI_HRTUNORDEREDACCESSVIEW);
typedef void(APIENTRY* PFND3D11DDI_DESTROYUNORDEREDACCESSVIEW)(D3D10DDI_HDEVICE, D3D11DDI_HUNORDEREDACCESSVIEW);
// Writes the four integers without converting them to the view's format. A component keeps as many
// of the low bits as it has room for.
typedef void(APIENTRY* PFND3D11DDI_CLEARUNORDEREDACCESSVIEWUINT)(D3D10DDI_HDEVICE, D3D11DDI_HUNORDEREDACCESSVIEW,
                                                                const UINT Values[4]);
// The float version, which does convert to the view's format. Choose by the format of the view and
// not by the type of the value at hand.
typedef void(APIENTRY* PFND3D11DDI_CLEARUNORDEREDACCESSVIEWFLOAT)(D3D10DDI_HDEVICE, D3D11DDI_HUNORDEREDACCESSVIEW,
                                                                 const FLOAT Values[4]);
// Binds views for the compute stage. The initial counts set the hidden counters of append and
// counter buffers, and 0xFFFFFFFF keeps the current count.
typedef void(APIENTRY* PFND3D11DDI_SETUNORDEREDACCESSVIEWS)(D3D10DDI_HDEVICE, UINT HwSlot, UINT NumViews,
                                                           const D3D11DDI_HUNORDEREDACCESSVIEW* phUnorderedAccessView,
                                                           const UINT* pUAVInitialCounts);
// Starts X * Y * Z thread groups, so 8, 4 and 2 make 64. If one of the counts is zero, no group
// runs.
typedef void(APIENTRY* PFND3D11DDI_DISPATCH)(D3D10DDI_HDEVICE, UINT ThreadGroupCountX, UINT ThreadGroupCountY,
                                            UINT ThreadGroupCountZ);
// Reads three UINTs, 12 bytes, from the buffer in place of the three counts.
typedef void(APIENTRY* PFND3D11DDI_DISPATCHINDIRECT)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hBufferForArgs,
                                                    UINT AlignedByteOffsetForArgs);
// Limits the most detailed mip that sampling may use, as a float so that it can lie between
// levels. The resource must have been created with the clamp flag.
typedef void(APIENTRY* PFND3D11DDI_SETRESOURCEMINLOD)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, FLOAT MinLOD);
// Copies the hidden counter of a view into a buffer as one 32-bit number, which makes it usable as
// a count for an indirect draw.
typedef void(APIENTRY* PFND3D11DDI_COPYSTRUCTURECOUNT)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hDstBuffer,
                                                      UINT DstAlignedByteOffset,
                                                      D3D11DDI_HUNORDEREDACCESSVIEW hSrcView);
typedef void(APIENTRY* PFND3D11DDI_RECYCLECOMMANDLIST)(D3D10DDI_HDEVICE, D3D11DDI_HCOMMANDLIST);
// Returns an HRESULT, while the plain creation of a command list returns nothing. A layer that
// forwards both has to pass this result on and can't rely on the error callback alone.
typedef HRESULT(APIENTRY* PFND3D11DDI_RECYCLECREATECOMMANDLIST)(D3D10DDI_HDEVICE,
                                                               const struct D3D11DDIARG_CREATECOMMANDLIST*,
                                                               D3D11DDI_HCOMMANDLIST, D3D11DDI_HRTCOMMANDLIST);
typedef HRESULT(APIENTRY* PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT)(D3D10DDI_HDEVICE,
                                                                   const struct D3D11DDIARG_CREATEDEFERREDCONTEXT*);
// Destroys a list through the recycling path, where the driver can keep memory for the next
// recording.
typedef void(APIENTRY* PFND3D11DDI_RECYCLEDESTROYCOMMANDLIST)(D3D10DDI_HDEVICE, D3D11DDI_HCOMMANDLIST);

// Direct3D 11.1
typedef void(APIENTRY* PFND3D11_1DDI_DISCARD)(D3D10DDI_HDEVICE, D3D11DDI_HANDLETYPE, VOID* hResourceOrView,
                                             const D3D10_DDI_RECT* pRects, UINT NumRects);
// Hands the driver an unmodified form of a bound shader for debugging. The size is in bytes,
// unlike the token counts used for shader code elsewhere.
typedef void(APIENTRY* PFND3D11_1DDI_ASSIGNDEBUGBINARY)(D3D10DDI_HDEVICE, D3D10DDI_HSHADER, UINT uBinarySize,
                                                       const VOID* pBinary);
// Asks whether scan-out can switch straight from one resource to the other. The answer is written
// through the last pointer.
typedef void(APIENTRY* PFND3D11_1DDI_CHECKDIRECTFLIPSUPPORT)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hResource1,
                                                            D3D10DDI_HRESOURCE hResource2,
                                                            UINT CheckDirectFlipFlags, BOOL* pSupported);
// Clears part of a view. NumRects rectangles are read from pRect, and with none given the whole
// view is cleared. The color is four floats whatever the format of the view is.
typedef void(APIENTRY* PFND3D11_1DDI_CLEARVIEW)(D3D10DDI_HDEVICE, D3D11DDI_HANDLETYPE, VOID* hView,
                                               const FLOAT Color[4], const D3D10_DDI_RECT* pRect, UINT NumRects);

// WDDM 1.3: tiled resources and markers
typedef void(APIENTRY* PFND3DWDDM1_3DDI_UPDATETILEMAPPINGS)(
    D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hTiledResource, UINT NumTiledResourceRegions,
    const struct D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* pTiledResourceRegionStartCoords,
    const struct D3DWDDM1_3DDI_TILE_REGION_SIZE* pTiledResourceRegionSizes, D3D10DDI_HRESOURCE hTilePool,
    UINT NumRanges, const UINT* pRangeFlags, const UINT* pTilePoolStartOffsets, const UINT* pRangeTileCounts,
    UINT Flags);
// Copies which tiles are mapped, not what they contain. After the call both regions refer to the
// same memory in the tile pool.
typedef void(APIENTRY* PFND3DWDDM1_3DDI_COPYTILEMAPPINGS)(
    D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hDestTiledResource,
    const struct D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* pDestStartCoords, D3D10DDI_HRESOURCE hSrcTiledResource,
    const struct D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* pSourceStartCoords,
    const struct D3DWDDM1_3DDI_TILE_REGION_SIZE* pTileRegion, UINT Flags);
// Copies tile contents between a tiled resource and a buffer, in the direction given by Flags. A
// tile is 64 KB, so 3 tiles take 196,608 bytes in the buffer, starting at BufferOffset.
typedef void(APIENTRY* PFND3DWDDM1_3DDI_COPYTILES)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hTiledResource,
                                                  const struct D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* pStartCoords,
                                                  const struct D3DWDDM1_3DDI_TILE_REGION_SIZE* pTileRegion,
                                                  D3D10DDI_HRESOURCE hBuffer, UINT64 BufferOffset, UINT Flags);
// Fills tiles from system memory. The source carries no size of its own, so it must hold 65,536
// bytes for each tile in the region.
typedef void(APIENTRY* PFND3DWDDM1_3DDI_UPDATETILES)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hDestTiledResource,
                                                    const struct D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* pDestStart,
                                                    const struct D3DWDDM1_3DDI_TILE_REGION_SIZE* pDestRegion,
                                                    const VOID* pSourceTileData, UINT Flags);
// Two tiled resources can share the same memory, which the driver can't see from the handles. This
// tells it that work through the first must be finished before work through the second. Both
// objects come with a type, because they are untyped pointers.
typedef void(APIENTRY* PFND3DWDDM1_3DDI_TILEDRESOURCEBARRIER)(D3D10DDI_HDEVICE, D3D11DDI_HANDLETYPE BeforeType,
                                                             VOID* hBefore, D3D11DDI_HANDLETYPE AfterType,
                                                             VOID* hAfter);
// The smallest mips may not fill a tile and are packed together. The two results are how many mips
// are packed that way, and how many tiles the pack takes.
typedef void(APIENTRY* PFND3DWDDM1_3DDI_GETMIPPACKING)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hTiledResource,
                                                      UINT* pNumPackedMips, UINT* pNumTilesForPackedMips);
// The new size is in bytes and has 64 bits. Since memory is mapped in whole tiles, it is a
// multiple of 65,536.
typedef void(APIENTRY* PFND3DWDDM1_3DDI_RESIZETILEPOOL)(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE hTilePool,
                                                       UINT64 NewSize);
typedef void(APIENTRY* PFND3DWDDM1_3DDI_SETMARKER)(D3D10DDI_HDEVICE);
typedef void(APIENTRY* PFND3DWDDM1_3DDI_SETMARKERMODE)(D3D10DDI_HDEVICE, D3DWDDM1_3DDI_MARKER_TYPE, UINT Flags);

// ---------------------------------------------------------------------------------------
// Device function tables, by interface version: 10.0 (101 entries), 10.1 (103), 11.0 (150),
// 11.1 (155), WDDM 1.3 (164). Each extends the one before; an entry keeps its slot.
// ---------------------------------------------------------------------------------------
typedef struct D3D10DDI_DEVICEFUNCS {
    // Slot 0. The runtime calls a driver by position in the table, so the order of these fields is
    // the contract, and the names exist for the C++ side alone.
    PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP pfnDefaultConstantBufferUpdateSubresourceUP;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnVsSetConstantBuffers;
    PFND3D10DDI_SETSHADERRESOURCES pfnPsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnPsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnPsSetSamplers;
    PFND3D10DDI_SETSHADER pfnVsSetShader;
    PFND3D10DDI_DRAWINDEXED pfnDrawIndexed;
    PFND3D10DDI_DRAW pfnDraw;
    // The special map entries share one prototype with the general one. The split tells the driver
    // the usage and the kind of map from the slot, so it can skip tests on paths that run often.
    // As the types are equal, swapping two of them would compile without a word.
    PFND3D10DDI_RESOURCEMAP pfnDynamicIABufferMapNoOverwrite;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicIABufferUnmap;
    PFND3D10DDI_RESOURCEMAP pfnDynamicConstantBufferMapDiscard;
    PFND3D10DDI_RESOURCEMAP pfnDynamicIABufferMapDiscard;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicConstantBufferUnmap;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnPsSetConstantBuffers;
    PFND3D10DDI_SETINPUTLAYOUT pfnIaSetInputLayout;
    PFND3D10DDI_IA_SETVERTEXBUFFERS pfnIaSetVertexBuffers;
    PFND3D10DDI_IA_SETINDEXBUFFER pfnIaSetIndexBuffer;
    PFND3D10DDI_DRAWINDEXEDINSTANCED pfnDrawIndexedInstanced;
    PFND3D10DDI_DRAWINSTANCED pfnDrawInstanced;
    // For dynamic resources other than the buffer kinds above, textures among them.
    PFND3D10DDI_RESOURCEMAP pfnDynamicResourceMapDiscard;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicResourceUnmap;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnGsSetConstantBuffers;
    PFND3D10DDI_SETSHADER pfnGsSetShader;
    PFND3D10DDI_IA_SETTOPOLOGY pfnIaSetTopology;
    PFND3D10DDI_RESOURCEMAP pfnStagingResourceMap;
    PFND3D10DDI_RESOURCEUNMAP pfnStagingResourceUnmap;
    PFND3D10DDI_SETSHADERRESOURCES pfnVsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnVsSetSamplers;
    PFND3D10DDI_SETSHADERRESOURCES pfnGsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnGsSetSamplers;
    // The prototype in this slot changes with the 11.0 table, and the position stays at 30.
    PFND3D10DDI_SETRENDERTARGETS pfnSetRenderTargets;
    PFND3D10DDI_SHADERRESOURCEVIEWREADAFTERWRITEHAZARD pfnShaderResourceViewReadAfterWriteHazard;
    PFND3D10DDI_RESOURCEREADAFTERWRITEHAZARD pfnResourceReadAfterWriteHazard;
    PFND3D10DDI_SETBLENDSTATE pfnSetBlendState;
    PFND3D10DDI_SETDEPTHSTENCILSTATE pfnSetDepthStencilState;
    PFND3D10DDI_SETRASTERIZERSTATE pfnSetRasterizerState;
    PFND3D10DDI_QUERYEND pfnQueryEnd;
    PFND3D10DDI_QUERYBEGIN pfnQueryBegin;
    PFND3D10DDI_RESOURCECOPYREGION pfnResourceCopyRegion;
    // The general update. It has the same type as slot 0, which is meant for default constant
    // buffers.
    PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP pfnResourceUpdateSubresourceUP;
    PFND3D10DDI_SO_SETTARGETS pfnSoSetTargets;
    PFND3D10DDI_DRAWAUTO pfnDrawAuto;
    PFND3D10DDI_SETVIEWPORTS pfnSetViewports;
    PFND3D10DDI_SETSCISSORRECTS pfnSetScissorRects;
    PFND3D10DDI_CLEARRENDERTARGETVIEW pfnClearRenderTargetView;
    PFND3D10DDI_CLEARDEPTHSTENCILVIEW pfnClearDepthStencilView;
    PFND3D10DDI_SETPREDICATION pfnSetPredication;
    PFND3D10DDI_QUERYGETDATA pfnQueryGetData;
    PFND3D10DDI_FLUSH pfnFlush;
    PFND3D10DDI_GENMIPS pfnGenMips;
    PFND3D10DDI_RESOURCECOPY pfnResourceCopy;
    PFND3D10DDI_RESOURCERESOLVESUBRESOURCE pfnResourceResolveSubresource;
    PFND3D10DDI_RESOURCEMAP pfnResourceMap;
    PFND3D10DDI_RESOURCEUNMAP pfnResourceUnmap;
    PFND3D10DDI_RESOURCEISSTAGINGBUSY pfnResourceIsStagingBusy;
    // Slot 55, whose type differs in each of the five tables because its argument is a pointer to
    // the table itself.
    PFND3D10DDI_RELOCATEDEVICEFUNCS pfnRelocateDeviceFuncs;
    // From here on the entries come in groups: size, then creation, then destruction. Within a
    // group the size entry must be called first, since its result is the memory that creation
    // works in.
    PFND3D10DDI_CALCPRIVATERESOURCESIZE pfnCalcPrivateResourceSize;
    PFND3D10DDI_CALCPRIVATEOPENEDRESOURCESIZE pfnCalcPrivateOpenedResourceSize;
    PFND3D10DDI_CREATERESOURCE pfnCreateResource;
    PFND3D10DDI_OPENRESOURCE pfnOpenResource;
    PFND3D10DDI_DESTROYRESOURCE pfnDestroyResource;
    PFND3D10DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE pfnCalcPrivateShaderResourceViewSize;
    PFND3D10DDI_CREATESHADERRESOURCEVIEW pfnCreateShaderResourceView;
    PFND3D10DDI_DESTROYSHADERRESOURCEVIEW pfnDestroyShaderResourceView;
    PFND3D10DDI_CALCPRIVATERENDERTARGETVIEWSIZE pfnCalcPrivateRenderTargetViewSize;
    PFND3D10DDI_CREATERENDERTARGETVIEW pfnCreateRenderTargetView;
    PFND3D10DDI_DESTROYRENDERTARGETVIEW pfnDestroyRenderTargetView;
    PFND3D10DDI_CALCPRIVATEDEPTHSTENCILVIEWSIZE pfnCalcPrivateDepthStencilViewSize;
    PFND3D10DDI_CREATEDEPTHSTENCILVIEW pfnCreateDepthStencilView;
    PFND3D10DDI_DESTROYDEPTHSTENCILVIEW pfnDestroyDepthStencilView;
    PFND3D10DDI_CALCPRIVATEELEMENTLAYOUTSIZE pfnCalcPrivateElementLayoutSize;
    PFND3D10DDI_CREATEELEMENTLAYOUT pfnCreateElementLayout;
    PFND3D10DDI_DESTROYELEMENTLAYOUT pfnDestroyElementLayout;
    PFND3D10DDI_CALCPRIVATEBLENDSTATESIZE pfnCalcPrivateBlendStateSize;
    PFND3D10DDI_CREATEBLENDSTATE pfnCreateBlendState;
    PFND3D10DDI_DESTROYBLENDSTATE pfnDestroyBlendState;
    PFND3D10DDI_CALCPRIVATEDEPTHSTENCILSTATESIZE pfnCalcPrivateDepthStencilStateSize;
    PFND3D10DDI_CREATEDEPTHSTENCILSTATE pfnCreateDepthStencilState;
    PFND3D10DDI_DESTROYDEPTHSTENCILSTATE pfnDestroyDepthStencilState;
    PFND3D10DDI_CALCPRIVATERASTERIZERSTATESIZE pfnCalcPrivateRasterizerStateSize;
    PFND3D10DDI_CREATERASTERIZERSTATE pfnCreateRasterizerState;
    PFND3D10DDI_DESTROYRASTERIZERSTATE pfnDestroyRasterizerState;
    PFND3D10DDI_CALCPRIVATESHADERSIZE pfnCalcPrivateShaderSize;
    PFND3D10DDI_CREATEVERTEXSHADER pfnCreateVertexShader;
    PFND3D10DDI_CREATEGEOMETRYSHADER pfnCreateGeometryShader;
    PFND3D10DDI_CREATEPIXELSHADER pfnCreatePixelShader;
    PFND3D10DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT pfnCalcPrivateGeometryShaderWithStreamOutput;
    PFND3D10DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT pfnCreateGeometryShaderWithStreamOutput;
    PFND3D10DDI_DESTROYSHADER pfnDestroyShader;
    PFND3D10DDI_CALCPRIVATESAMPLERSIZE pfnCalcPrivateSamplerSize;
    PFND3D10DDI_CREATESAMPLER pfnCreateSampler;
    PFND3D10DDI_DESTROYSAMPLER pfnDestroySampler;
    PFND3D10DDI_CALCPRIVATEQUERYSIZE pfnCalcPrivateQuerySize;
    PFND3D10DDI_CREATEQUERY pfnCreateQuery;
    PFND3D10DDI_DESTROYQUERY pfnDestroyQuery;
    PFND3D10DDI_CHECKFORMATSUPPORT pfnCheckFormatSupport;
    PFND3D10DDI_CHECKMULTISAMPLEQUALITYLEVELS pfnCheckMultisampleQualityLevels;
    PFND3D10DDI_CHECKCOUNTERINFO pfnCheckCounterInfo;
    PFND3D10DDI_CHECKCOUNTER pfnCheckCounter;
    // Near the end of the 10.0 table but not the last entry, and later tables continue after it.
    // Don't look for it by its distance from the end.
    PFND3D10DDI_DESTROYDEVICE pfnDestroyDevice;
    PFND3D10DDI_SETTEXTFILTERSIZE pfnSetTextFilterSize;
} D3D10DDI_DEVICEFUNCS;
// 101 x 8 = 808 bytes. The size catches an entry that was added or dropped. It can't catch two
// that were swapped, and that is what the slot checks further down are for.
static_assert(sizeof(D3D10DDI_DEVICEFUNCS) == 101 * sizeof(void*), "101 entries");

// Against the 10.0 table five entries change their type, namely relocation and the size and
// creation entries for shader resource views and blend states, and two entries are added at the
// end. The rest is written out again in full, so a correction to one table has to be made in the
// others as well.
typedef struct D3D10_1DDI_DEVICEFUNCS {
    PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP pfnDefaultConstantBufferUpdateSubresourceUP;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnVsSetConstantBuffers;
    PFND3D10DDI_SETSHADERRESOURCES pfnPsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnPsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnPsSetSamplers;
    PFND3D10DDI_SETSHADER pfnVsSetShader;
    PFND3D10DDI_DRAWINDEXED pfnDrawIndexed;
    PFND3D10DDI_DRAW pfnDraw;
    PFND3D10DDI_RESOURCEMAP pfnDynamicIABufferMapNoOverwrite;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicIABufferUnmap;
    PFND3D10DDI_RESOURCEMAP pfnDynamicConstantBufferMapDiscard;
    PFND3D10DDI_RESOURCEMAP pfnDynamicIABufferMapDiscard;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicConstantBufferUnmap;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnPsSetConstantBuffers;
    PFND3D10DDI_SETINPUTLAYOUT pfnIaSetInputLayout;
    PFND3D10DDI_IA_SETVERTEXBUFFERS pfnIaSetVertexBuffers;
    PFND3D10DDI_IA_SETINDEXBUFFER pfnIaSetIndexBuffer;
    PFND3D10DDI_DRAWINDEXEDINSTANCED pfnDrawIndexedInstanced;
    PFND3D10DDI_DRAWINSTANCED pfnDrawInstanced;
    PFND3D10DDI_RESOURCEMAP pfnDynamicResourceMapDiscard;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicResourceUnmap;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnGsSetConstantBuffers;
    PFND3D10DDI_SETSHADER pfnGsSetShader;
    PFND3D10DDI_IA_SETTOPOLOGY pfnIaSetTopology;
    PFND3D10DDI_RESOURCEMAP pfnStagingResourceMap;
    PFND3D10DDI_RESOURCEUNMAP pfnStagingResourceUnmap;
    PFND3D10DDI_SETSHADERRESOURCES pfnVsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnVsSetSamplers;
    PFND3D10DDI_SETSHADERRESOURCES pfnGsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnGsSetSamplers;
    PFND3D10DDI_SETRENDERTARGETS pfnSetRenderTargets;
    PFND3D10DDI_SHADERRESOURCEVIEWREADAFTERWRITEHAZARD pfnShaderResourceViewReadAfterWriteHazard;
    PFND3D10DDI_RESOURCEREADAFTERWRITEHAZARD pfnResourceReadAfterWriteHazard;
    PFND3D10DDI_SETBLENDSTATE pfnSetBlendState;
    PFND3D10DDI_SETDEPTHSTENCILSTATE pfnSetDepthStencilState;
    PFND3D10DDI_SETRASTERIZERSTATE pfnSetRasterizerState;
    PFND3D10DDI_QUERYEND pfnQueryEnd;
    PFND3D10DDI_QUERYBEGIN pfnQueryBegin;
    PFND3D10DDI_RESOURCECOPYREGION pfnResourceCopyRegion;
    PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP pfnResourceUpdateSubresourceUP;
    PFND3D10DDI_SO_SETTARGETS pfnSoSetTargets;
    PFND3D10DDI_DRAWAUTO pfnDrawAuto;
    PFND3D10DDI_SETVIEWPORTS pfnSetViewports;
    PFND3D10DDI_SETSCISSORRECTS pfnSetScissorRects;
    PFND3D10DDI_CLEARRENDERTARGETVIEW pfnClearRenderTargetView;
    PFND3D10DDI_CLEARDEPTHSTENCILVIEW pfnClearDepthStencilView;
    PFND3D10DDI_SETPREDICATION pfnSetPredication;
    PFND3D10DDI_QUERYGETDATA pfnQueryGetData;
    PFND3D10DDI_FLUSH pfnFlush;
    PFND3D10DDI_GENMIPS pfnGenMips;
    PFND3D10DDI_RESOURCECOPY pfnResourceCopy;
    PFND3D10DDI_RESOURCERESOLVESUBRESOURCE pfnResourceResolveSubresource;
    PFND3D10DDI_RESOURCEMAP pfnResourceMap;
    PFND3D10DDI_RESOURCEUNMAP pfnResourceUnmap;
    PFND3D10DDI_RESOURCEISSTAGINGBUSY pfnResourceIsStagingBusy;
    PFND3D10_1DDI_RELOCATEDEVICEFUNCS pfnRelocateDeviceFuncs;
    PFND3D10DDI_CALCPRIVATERESOURCESIZE pfnCalcPrivateResourceSize;
    PFND3D10DDI_CALCPRIVATEOPENEDRESOURCESIZE pfnCalcPrivateOpenedResourceSize;
    PFND3D10DDI_CREATERESOURCE pfnCreateResource;
    PFND3D10DDI_OPENRESOURCE pfnOpenResource;
    PFND3D10DDI_DESTROYRESOURCE pfnDestroyResource;
    PFND3D10_1DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE pfnCalcPrivateShaderResourceViewSize;
    PFND3D10_1DDI_CREATESHADERRESOURCEVIEW pfnCreateShaderResourceView;
    PFND3D10DDI_DESTROYSHADERRESOURCEVIEW pfnDestroyShaderResourceView;
    PFND3D10DDI_CALCPRIVATERENDERTARGETVIEWSIZE pfnCalcPrivateRenderTargetViewSize;
    PFND3D10DDI_CREATERENDERTARGETVIEW pfnCreateRenderTargetView;
    PFND3D10DDI_DESTROYRENDERTARGETVIEW pfnDestroyRenderTargetView;
    PFND3D10DDI_CALCPRIVATEDEPTHSTENCILVIEWSIZE pfnCalcPrivateDepthStencilViewSize;
    PFND3D10DDI_CREATEDEPTHSTENCILVIEW pfnCreateDepthStencilView;
    PFND3D10DDI_DESTROYDEPTHSTENCILVIEW pfnDestroyDepthStencilView;
    PFND3D10DDI_CALCPRIVATEELEMENTLAYOUTSIZE pfnCalcPrivateElementLayoutSize;
    PFND3D10DDI_CREATEELEMENTLAYOUT pfnCreateElementLayout;
    PFND3D10DDI_DESTROYELEMENTLAYOUT pfnDestroyElementLayout;
    PFND3D10_1DDI_CALCPRIVATEBLENDSTATESIZE pfnCalcPrivateBlendStateSize;
    PFND3D10_1DDI_CREATEBLENDSTATE pfnCreateBlendState;
    PFND3D10DDI_DESTROYBLENDSTATE pfnDestroyBlendState;
    PFND3D10DDI_CALCPRIVATEDEPTHSTENCILSTATESIZE pfnCalcPrivateDepthStencilStateSize;
    PFND3D10DDI_CREATEDEPTHSTENCILSTATE pfnCreateDepthStencilState;
    PFND3D10DDI_DESTROYDEPTHSTENCILSTATE pfnDestroyDepthStencilState;
    PFND3D10DDI_CALCPRIVATERASTERIZERSTATESIZE pfnCalcPrivateRasterizerStateSize;
    PFND3D10DDI_CREATERASTERIZERSTATE pfnCreateRasterizerState;
    PFND3D10DDI_DESTROYRASTERIZERSTATE pfnDestroyRasterizerState;
    PFND3D10DDI_CALCPRIVATESHADERSIZE pfnCalcPrivateShaderSize;
    PFND3D10DDI_CREATEVERTEXSHADER pfnCreateVertexShader;
    PFND3D10DDI_CREATEGEOMETRYSHADER pfnCreateGeometryShader;
    PFND3D10DDI_CREATEPIXELSHADER pfnCreatePixelShader;
    PFND3D10DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT pfnCalcPrivateGeometryShaderWithStreamOutput;
    PFND3D10DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT pfnCreateGeometryShaderWithStreamOutput;
    PFND3D10DDI_DESTROYSHADER pfnDestroyShader;
    PFND3D10DDI_CALCPRIVATESAMPLERSIZE pfnCalcPrivateSamplerSize;
    PFND3D10DDI_CREATESAMPLER pfnCreateSampler;
    PFND3D10DDI_DESTROYSAMPLER pfnDestroySampler;
    PFND3D10DDI_CALCPRIVATEQUERYSIZE pfnCalcPrivateQuerySize;
    PFND3D10DDI_CREATEQUERY pfnCreateQuery;
    PFND3D10DDI_DESTROYQUERY pfnDestroyQuery;
    PFND3D10DDI_CHECKFORMATSUPPORT pfnCheckFormatSupport;
    PFND3D10DDI_CHECKMULTISAMPLEQUALITYLEVELS pfnCheckMultisampleQualityLevels;
    PFND3D10DDI_CHECKCOUNTERINFO pfnCheckCounterInfo;
    PFND3D10DDI_CHECKCOUNTER pfnCheckCounter;
    PFND3D10DDI_DESTROYDEVICE pfnDestroyDevice;
    PFND3D10DDI_SETTEXTFILTERSIZE pfnSetTextFilterSize;
    // Slot 101, the first one after the 10.0 table. It uses the prototype of the plain copy, so
    // the slot alone tells the driver that the data is to be read in another format.
    PFND3D10DDI_RESOURCECOPY pfnResourceConvert;
    PFND3D10DDI_RESOURCECOPYREGION pfnResourceConvertRegion;
} D3D10_1DDI_DEVICEFUNCS;
static_assert(sizeof(D3D10_1DDI_DEVICEFUNCS) == 103 * sizeof(void*), "103 entries");

// Against 10.1, ten entries get 11.0 types: render targets, relocation, and the size and creation
// entries for resources, shader resource views, depth-stencil views and stream output shaders.
// Blend states keep their 10.1 form and the basic shader entries their 10.0 form. Another 47
// entries follow, from slot 103 to 149.
typedef struct D3D11DDI_DEVICEFUNCS {
    PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP pfnDefaultConstantBufferUpdateSubresourceUP;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnVsSetConstantBuffers;
    PFND3D10DDI_SETSHADERRESOURCES pfnPsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnPsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnPsSetSamplers;
    PFND3D10DDI_SETSHADER pfnVsSetShader;
    PFND3D10DDI_DRAWINDEXED pfnDrawIndexed;
    PFND3D10DDI_DRAW pfnDraw;
    PFND3D10DDI_RESOURCEMAP pfnDynamicIABufferMapNoOverwrite;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicIABufferUnmap;
    PFND3D10DDI_RESOURCEMAP pfnDynamicConstantBufferMapDiscard;
    PFND3D10DDI_RESOURCEMAP pfnDynamicIABufferMapDiscard;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicConstantBufferUnmap;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnPsSetConstantBuffers;
    PFND3D10DDI_SETINPUTLAYOUT pfnIaSetInputLayout;
    PFND3D10DDI_IA_SETVERTEXBUFFERS pfnIaSetVertexBuffers;
    PFND3D10DDI_IA_SETINDEXBUFFER pfnIaSetIndexBuffer;
    PFND3D10DDI_DRAWINDEXEDINSTANCED pfnDrawIndexedInstanced;
    PFND3D10DDI_DRAWINSTANCED pfnDrawInstanced;
    PFND3D10DDI_RESOURCEMAP pfnDynamicResourceMapDiscard;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicResourceUnmap;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnGsSetConstantBuffers;
    PFND3D10DDI_SETSHADER pfnGsSetShader;
    PFND3D10DDI_IA_SETTOPOLOGY pfnIaSetTopology;
    PFND3D10DDI_RESOURCEMAP pfnStagingResourceMap;
    PFND3D10DDI_RESOURCEUNMAP pfnStagingResourceUnmap;
    PFND3D10DDI_SETSHADERRESOURCES pfnVsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnVsSetSamplers;
    PFND3D10DDI_SETSHADERRESOURCES pfnGsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnGsSetSamplers;
    // The first entry that can't be forwarded to a 10.x table as it is: unordered access views are
    // part of the call.
    PFND3D11DDI_SETRENDERTARGETS pfnSetRenderTargets;
    PFND3D10DDI_SHADERRESOURCEVIEWREADAFTERWRITEHAZARD pfnShaderResourceViewReadAfterWriteHazard;
    PFND3D10DDI_RESOURCEREADAFTERWRITEHAZARD pfnResourceReadAfterWriteHazard;
    PFND3D10DDI_SETBLENDSTATE pfnSetBlendState;
    PFND3D10DDI_SETDEPTHSTENCILSTATE pfnSetDepthStencilState;
    PFND3D10DDI_SETRASTERIZERSTATE pfnSetRasterizerState;
    PFND3D10DDI_QUERYEND pfnQueryEnd;
    PFND3D10DDI_QUERYBEGIN pfnQueryBegin;
    PFND3D10DDI_RESOURCECOPYREGION pfnResourceCopyRegion;
    PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP pfnResourceUpdateSubresourceUP;
    PFND3D10DDI_SO_SETTARGETS pfnSoSetTargets;
    PFND3D10DDI_DRAWAUTO pfnDrawAuto;
    PFND3D10DDI_SETVIEWPORTS pfnSetViewports;
    PFND3D10DDI_SETSCISSORRECTS pfnSetScissorRects;
    PFND3D10DDI_CLEARRENDERTARGETVIEW pfnClearRenderTargetView;
    PFND3D10DDI_CLEARDEPTHSTENCILVIEW pfnClearDepthStencilView;
    PFND3D10DDI_SETPREDICATION pfnSetPredication;
    PFND3D10DDI_QUERYGETDATA pfnQueryGetData;
    PFND3D10DDI_FLUSH pfnFlush;
    PFND3D10DDI_GENMIPS pfnGenMips;
    PFND3D10DDI_RESOURCECOPY pfnResourceCopy;
    PFND3D10DDI_RESOURCERESOLVESUBRESOURCE pfnResourceResolveSubresource;
    PFND3D10DDI_RESOURCEMAP pfnResourceMap;
    PFND3D10DDI_RESOURCEUNMAP pfnResourceUnmap;
    PFND3D10DDI_RESOURCEISSTAGINGBUSY pfnResourceIsStagingBusy;
    PFND3D11DDI_RELOCATEDEVICEFUNCS pfnRelocateDeviceFuncs;
    PFND3D11DDI_CALCPRIVATERESOURCESIZE pfnCalcPrivateResourceSize;
    PFND3D10DDI_CALCPRIVATEOPENEDRESOURCESIZE pfnCalcPrivateOpenedResourceSize;
    PFND3D11DDI_CREATERESOURCE pfnCreateResource;
    PFND3D10DDI_OPENRESOURCE pfnOpenResource;
    PFND3D10DDI_DESTROYRESOURCE pfnDestroyResource;
    PFND3D11DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE pfnCalcPrivateShaderResourceViewSize;
    PFND3D11DDI_CREATESHADERRESOURCEVIEW pfnCreateShaderResourceView;
    PFND3D10DDI_DESTROYSHADERRESOURCEVIEW pfnDestroyShaderResourceView;
    PFND3D10DDI_CALCPRIVATERENDERTARGETVIEWSIZE pfnCalcPrivateRenderTargetViewSize;
    PFND3D10DDI_CREATERENDERTARGETVIEW pfnCreateRenderTargetView;
    PFND3D10DDI_DESTROYRENDERTARGETVIEW pfnDestroyRenderTargetView;
    PFND3D11DDI_CALCPRIVATEDEPTHSTENCILVIEWSIZE pfnCalcPrivateDepthStencilViewSize;
    PFND3D11DDI_CREATEDEPTHSTENCILVIEW pfnCreateDepthStencilView;
    PFND3D10DDI_DESTROYDEPTHSTENCILVIEW pfnDestroyDepthStencilView;
    PFND3D10DDI_CALCPRIVATEELEMENTLAYOUTSIZE pfnCalcPrivateElementLayoutSize;
    PFND3D10DDI_CREATEELEMENTLAYOUT pfnCreateElementLayout;
    PFND3D10DDI_DESTROYELEMENTLAYOUT pfnDestroyElementLayout;
    PFND3D10_1DDI_CALCPRIVATEBLENDSTATESIZE pfnCalcPrivateBlendStateSize;
    PFND3D10_1DDI_CREATEBLENDSTATE pfnCreateBlendState;
    PFND3D10DDI_DESTROYBLENDSTATE pfnDestroyBlendState;
    PFND3D10DDI_CALCPRIVATEDEPTHSTENCILSTATESIZE pfnCalcPrivateDepthStencilStateSize;
    PFND3D10DDI_CREATEDEPTHSTENCILSTATE pfnCreateDepthStencilState;
    PFND3D10DDI_DESTROYDEPTHSTENCILSTATE pfnDestroyDepthStencilState;
    PFND3D10DDI_CALCPRIVATERASTERIZERSTATESIZE pfnCalcPrivateRasterizerStateSize;
    PFND3D10DDI_CREATERASTERIZERSTATE pfnCreateRasterizerState;
    PFND3D10DDI_DESTROYRASTERIZERSTATE pfnDestroyRasterizerState;
    PFND3D10DDI_CALCPRIVATESHADERSIZE pfnCalcPrivateShaderSize;
    PFND3D10DDI_CREATEVERTEXSHADER pfnCreateVertexShader;
    PFND3D10DDI_CREATEGEOMETRYSHADER pfnCreateGeometryShader;
    PFND3D10DDI_CREATEPIXELSHADER pfnCreatePixelShader;
    PFND3D11DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT pfnCalcPrivateGeometryShaderWithStreamOutput;
    PFND3D11DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT pfnCreateGeometryShaderWithStreamOutput;
    PFND3D10DDI_DESTROYSHADER pfnDestroyShader;
    PFND3D10DDI_CALCPRIVATESAMPLERSIZE pfnCalcPrivateSamplerSize;
    PFND3D10DDI_CREATESAMPLER pfnCreateSampler;
    PFND3D10DDI_DESTROYSAMPLER pfnDestroySampler;
    PFND3D10DDI_CALCPRIVATEQUERYSIZE pfnCalcPrivateQuerySize;
    PFND3D10DDI_CREATEQUERY pfnCreateQuery;
    PFND3D10DDI_DESTROYQUERY pfnDestroyQuery;
    PFND3D10DDI_CHECKFORMATSUPPORT pfnCheckFormatSupport;
    PFND3D10DDI_CHECKMULTISAMPLEQUALITYLEVELS pfnCheckMultisampleQualityLevels;
    PFND3D10DDI_CHECKCOUNTERINFO pfnCheckCounterInfo;
    PFND3D10DDI_CHECKCOUNTER pfnCheckCounter;
    PFND3D10DDI_DESTROYDEVICE pfnDestroyDevice;
    PFND3D10DDI_SETTEXTFILTERSIZE pfnSetTextFilterSize;
    PFND3D10DDI_RESOURCECOPY pfnResourceConvert;
    PFND3D10DDI_RESOURCECOPYREGION pfnResourceConvertRegion;
    // Slot 103, the start of what 11.0 adds: 1 indexed and 1 plain indirect draw, command lists,
    // tessellation, deferred contexts, compute and unordered access.
    PFND3D11DDI_DRAWINDEXEDINSTANCEDINDIRECT pfnDrawIndexedInstancedIndirect;
    PFND3D11DDI_DRAWINSTANCEDINDIRECT pfnDrawInstancedIndirect;
    PFND3D11DDI_COMMANDLISTEXECUTE pfnCommandListExecute;
    // The groups for the hull, domain and compute stages don't follow one order, and compute
    // starts with its shader. Copying a group and changing the stage letters would therefore put
    // entries into the wrong slots.
    PFND3D10DDI_SETSHADERRESOURCES pfnHsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnHsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnHsSetSamplers;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnHsSetConstantBuffers;
    PFND3D10DDI_SETSHADERRESOURCES pfnDsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnDsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnDsSetSamplers;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnDsSetConstantBuffers;
    PFND3D11DDI_CREATEHULLSHADER pfnCreateHullShader;
    PFND3D11DDI_CREATEDOMAINSHADER pfnCreateDomainShader;
    PFND3D11DDI_CHECKDEFERREDCONTEXTHANDLESIZES pfnCheckDeferredContextHandleSizes;
    PFND3D11DDI_CALCDEFERREDCONTEXTHANDLESIZE pfnCalcDeferredContextHandleSize;
    PFND3D11DDI_CALCPRIVATEDEFERREDCONTEXTSIZE pfnCalcPrivateDeferredContextSize;
    PFND3D11DDI_CREATEDEFERREDCONTEXT pfnCreateDeferredContext;
    PFND3D11DDI_ABANDONCOMMANDLIST pfnAbandonCommandList;
    PFND3D11DDI_CALCPRIVATECOMMANDLISTSIZE pfnCalcPrivateCommandListSize;
    PFND3D11DDI_CREATECOMMANDLIST pfnCreateCommandList;
    PFND3D11DDI_DESTROYCOMMANDLIST pfnDestroyCommandList;
    PFND3D11DDI_CALCPRIVATETESSELLATIONSHADERSIZE pfnCalcPrivateTessellationShaderSize;
    // Six entries of one type, in the order pixel, vertex, geometry, hull, domain, compute. The
    // compiler can't notice if two of them change places, and the result would be a shader bound
    // to the wrong stage.
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnPsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnVsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnGsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnHsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnDsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnCsSetShaderWithIfaces;
    PFND3D11DDI_CREATECOMPUTESHADER pfnCreateComputeShader;
    PFND3D10DDI_SETSHADER pfnCsSetShader;
    PFND3D10DDI_SETSHADERRESOURCES pfnCsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnCsSetSamplers;
    PFND3D10DDI_SETCONSTANTBUFFERS pfnCsSetConstantBuffers;
    PFND3D11DDI_CALCPRIVATEUNORDEREDACCESSVIEWSIZE pfnCalcPrivateUnorderedAccessViewSize;
    PFND3D11DDI_CREATEUNORDEREDACCESSVIEW pfnCreateUnorderedAccessView;
    PFND3D11DDI_DESTROYUNORDEREDACCESSVIEW pfnDestroyUnorderedAccessView;
    PFND3D11DDI_CLEARUNORDEREDACCESSVIEWUINT pfnClearUnorderedAccessViewUint;
    PFND3D11DDI_CLEARUNORDEREDACCESSVIEWFLOAT pfnClearUnorderedAccessViewFloat;
    PFND3D11DDI_SETUNORDEREDACCESSVIEWS pfnCsSetUnorderedAccessViews;
    PFND3D11DDI_DISPATCH pfnDispatch;
    PFND3D11DDI_DISPATCHINDIRECT pfnDispatchIndirect;
    PFND3D11DDI_SETRESOURCEMINLOD pfnSetResourceMinLOD;
    PFND3D11DDI_COPYSTRUCTURECOUNT pfnCopyStructureCount;
    // The last four entries belong to the recycling of command lists and deferred contexts, an
    // addition to the plain entries from slot 118 on.
    PFND3D11DDI_RECYCLECOMMANDLIST pfnRecycleCommandList;
    PFND3D11DDI_RECYCLECREATECOMMANDLIST pfnRecycleCreateCommandList;
    PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT pfnRecycleCreateDeferredContext;
    PFND3D11DDI_RECYCLEDESTROYCOMMANDLIST pfnRecycleDestroyCommandList;
} D3D11DDI_DEVICEFUNCS;
static_assert(sizeof(D3D11DDI_DEVICEFUNCS) == 150 * sizeof(void*), "150 entries");

// No slot moves against 11.0, but many change their type. Constant buffers take windows in all six
// stages, updates and region copies take flags, flush returns a result, and shader creation uses
// the longer signature entries. Code that copies pointers from an 11.0 table to this one would
// mismatch in those slots.
typedef struct D3D11_1DDI_DEVICEFUNCS {
    PFND3D11_1DDI_RESOURCEUPDATESUBRESOURCEUP pfnDefaultConstantBufferUpdateSubresourceUP;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnVsSetConstantBuffers;
    PFND3D10DDI_SETSHADERRESOURCES pfnPsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnPsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnPsSetSamplers;
    PFND3D10DDI_SETSHADER pfnVsSetShader;
    PFND3D10DDI_DRAWINDEXED pfnDrawIndexed;
    PFND3D10DDI_DRAW pfnDraw;
    PFND3D10DDI_RESOURCEMAP pfnDynamicIABufferMapNoOverwrite;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicIABufferUnmap;
    PFND3D10DDI_RESOURCEMAP pfnDynamicConstantBufferMapDiscard;
    PFND3D10DDI_RESOURCEMAP pfnDynamicIABufferMapDiscard;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicConstantBufferUnmap;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnPsSetConstantBuffers;
    PFND3D10DDI_SETINPUTLAYOUT pfnIaSetInputLayout;
    PFND3D10DDI_IA_SETVERTEXBUFFERS pfnIaSetVertexBuffers;
    PFND3D10DDI_IA_SETINDEXBUFFER pfnIaSetIndexBuffer;
    PFND3D10DDI_DRAWINDEXEDINSTANCED pfnDrawIndexedInstanced;
    PFND3D10DDI_DRAWINSTANCED pfnDrawInstanced;
    PFND3D10DDI_RESOURCEMAP pfnDynamicResourceMapDiscard;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicResourceUnmap;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnGsSetConstantBuffers;
    PFND3D10DDI_SETSHADER pfnGsSetShader;
    PFND3D10DDI_IA_SETTOPOLOGY pfnIaSetTopology;
    PFND3D10DDI_RESOURCEMAP pfnStagingResourceMap;
    PFND3D10DDI_RESOURCEUNMAP pfnStagingResourceUnmap;
    PFND3D10DDI_SETSHADERRESOURCES pfnVsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnVsSetSamplers;
    PFND3D10DDI_SETSHADERRESOURCES pfnGsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnGsSetSamplers;
    PFND3D11DDI_SETRENDERTARGETS pfnSetRenderTargets;
    PFND3D10DDI_SHADERRESOURCEVIEWREADAFTERWRITEHAZARD pfnShaderResourceViewReadAfterWriteHazard;
    PFND3D10DDI_RESOURCEREADAFTERWRITEHAZARD pfnResourceReadAfterWriteHazard;
    PFND3D10DDI_SETBLENDSTATE pfnSetBlendState;
    PFND3D10DDI_SETDEPTHSTENCILSTATE pfnSetDepthStencilState;
    PFND3D10DDI_SETRASTERIZERSTATE pfnSetRasterizerState;
    PFND3D10DDI_QUERYEND pfnQueryEnd;
    PFND3D10DDI_QUERYBEGIN pfnQueryBegin;
    // Gains a flags argument, as do the update entries and, further down, the region convert.
    PFND3D11_1DDI_RESOURCECOPYREGION pfnResourceCopyRegion;
    PFND3D11_1DDI_RESOURCEUPDATESUBRESOURCEUP pfnResourceUpdateSubresourceUP;
    PFND3D10DDI_SO_SETTARGETS pfnSoSetTargets;
    PFND3D10DDI_DRAWAUTO pfnDrawAuto;
    PFND3D10DDI_SETVIEWPORTS pfnSetViewports;
    PFND3D10DDI_SETSCISSORRECTS pfnSetScissorRects;
    PFND3D10DDI_CLEARRENDERTARGETVIEW pfnClearRenderTargetView;
    PFND3D10DDI_CLEARDEPTHSTENCILVIEW pfnClearDepthStencilView;
    PFND3D10DDI_SETPREDICATION pfnSetPredication;
    PFND3D10DDI_QUERYGETDATA pfnQueryGetData;
    // Returns a BOOL here. A wrapper for this table must pass the driver's answer back, whereas
    // one for the older tables has none to give.
    PFND3D11_1DDI_FLUSH pfnFlush;
    PFND3D10DDI_GENMIPS pfnGenMips;
    PFND3D10DDI_RESOURCECOPY pfnResourceCopy;
    PFND3D10DDI_RESOURCERESOLVESUBRESOURCE pfnResourceResolveSubresource;
    PFND3D10DDI_RESOURCEMAP pfnResourceMap;
    PFND3D10DDI_RESOURCEUNMAP pfnResourceUnmap;
    PFND3D10DDI_RESOURCEISSTAGINGBUSY pfnResourceIsStagingBusy;
    PFND3D11_1DDI_RELOCATEDEVICEFUNCS pfnRelocateDeviceFuncs;
    PFND3D11DDI_CALCPRIVATERESOURCESIZE pfnCalcPrivateResourceSize;
    PFND3D10DDI_CALCPRIVATEOPENEDRESOURCESIZE pfnCalcPrivateOpenedResourceSize;
    PFND3D11DDI_CREATERESOURCE pfnCreateResource;
    PFND3D10DDI_OPENRESOURCE pfnOpenResource;
    PFND3D10DDI_DESTROYRESOURCE pfnDestroyResource;
    PFND3D11DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE pfnCalcPrivateShaderResourceViewSize;
    PFND3D11DDI_CREATESHADERRESOURCEVIEW pfnCreateShaderResourceView;
    PFND3D10DDI_DESTROYSHADERRESOURCEVIEW pfnDestroyShaderResourceView;
    PFND3D10DDI_CALCPRIVATERENDERTARGETVIEWSIZE pfnCalcPrivateRenderTargetViewSize;
    PFND3D10DDI_CREATERENDERTARGETVIEW pfnCreateRenderTargetView;
    PFND3D10DDI_DESTROYRENDERTARGETVIEW pfnDestroyRenderTargetView;
    PFND3D11DDI_CALCPRIVATEDEPTHSTENCILVIEWSIZE pfnCalcPrivateDepthStencilViewSize;
    PFND3D11DDI_CREATEDEPTHSTENCILVIEW pfnCreateDepthStencilView;
    PFND3D10DDI_DESTROYDEPTHSTENCILVIEW pfnDestroyDepthStencilView;
    PFND3D10DDI_CALCPRIVATEELEMENTLAYOUTSIZE pfnCalcPrivateElementLayoutSize;
    PFND3D10DDI_CREATEELEMENTLAYOUT pfnCreateElementLayout;
    PFND3D10DDI_DESTROYELEMENTLAYOUT pfnDestroyElementLayout;
    PFND3D11_1DDI_CALCPRIVATEBLENDSTATESIZE pfnCalcPrivateBlendStateSize;
    PFND3D11_1DDI_CREATEBLENDSTATE pfnCreateBlendState;
    PFND3D10DDI_DESTROYBLENDSTATE pfnDestroyBlendState;
    PFND3D10DDI_CALCPRIVATEDEPTHSTENCILSTATESIZE pfnCalcPrivateDepthStencilStateSize;
    PFND3D10DDI_CREATEDEPTHSTENCILSTATE pfnCreateDepthStencilState;
    PFND3D10DDI_DESTROYDEPTHSTENCILSTATE pfnDestroyDepthStencilState;
    PFND3D11_1DDI_CALCPRIVATERASTERIZERSTATESIZE pfnCalcPrivateRasterizerStateSize;
    PFND3D11_1DDI_CREATERASTERIZERSTATE pfnCreateRasterizerState;
    PFND3D10DDI_DESTROYRASTERIZERSTATE pfnDestroyRasterizerState;
    PFND3D11_1DDI_CALCPRIVATESHADERSIZE pfnCalcPrivateShaderSize;
    PFND3D11_1DDI_CREATEVERTEXSHADER pfnCreateVertexShader;
    PFND3D11_1DDI_CREATEGEOMETRYSHADER pfnCreateGeometryShader;
    PFND3D11_1DDI_CREATEPIXELSHADER pfnCreatePixelShader;
    PFND3D11_1DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT pfnCalcPrivateGeometryShaderWithStreamOutput;
    PFND3D11_1DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT pfnCreateGeometryShaderWithStreamOutput;
    PFND3D10DDI_DESTROYSHADER pfnDestroyShader;
    PFND3D10DDI_CALCPRIVATESAMPLERSIZE pfnCalcPrivateSamplerSize;
    PFND3D10DDI_CREATESAMPLER pfnCreateSampler;
    PFND3D10DDI_DESTROYSAMPLER pfnDestroySampler;
    PFND3D10DDI_CALCPRIVATEQUERYSIZE pfnCalcPrivateQuerySize;
    PFND3D10DDI_CREATEQUERY pfnCreateQuery;
    PFND3D10DDI_DESTROYQUERY pfnDestroyQuery;
    PFND3D10DDI_CHECKFORMATSUPPORT pfnCheckFormatSupport;
    PFND3D10DDI_CHECKMULTISAMPLEQUALITYLEVELS pfnCheckMultisampleQualityLevels;
    PFND3D10DDI_CHECKCOUNTERINFO pfnCheckCounterInfo;
    PFND3D10DDI_CHECKCOUNTER pfnCheckCounter;
    PFND3D10DDI_DESTROYDEVICE pfnDestroyDevice;
    PFND3D10DDI_SETTEXTFILTERSIZE pfnSetTextFilterSize;
    // The full-resource convert keeps its 10.0 type, although its region counterpart in the next
    // slot takes the 11.1 one.
    PFND3D10DDI_RESOURCECOPY pfnResourceConvert;
    PFND3D11_1DDI_RESOURCECOPYREGION pfnResourceConvertRegion;
    PFND3D11DDI_DRAWINDEXEDINSTANCEDINDIRECT pfnDrawIndexedInstancedIndirect;
    PFND3D11DDI_DRAWINSTANCEDINDIRECT pfnDrawInstancedIndirect;
    PFND3D11DDI_COMMANDLISTEXECUTE pfnCommandListExecute;
    PFND3D10DDI_SETSHADERRESOURCES pfnHsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnHsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnHsSetSamplers;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnHsSetConstantBuffers;
    PFND3D10DDI_SETSHADERRESOURCES pfnDsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnDsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnDsSetSamplers;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnDsSetConstantBuffers;
    PFND3D11_1DDI_CREATEHULLSHADER pfnCreateHullShader;
    PFND3D11_1DDI_CREATEDOMAINSHADER pfnCreateDomainShader;
    PFND3D11DDI_CHECKDEFERREDCONTEXTHANDLESIZES pfnCheckDeferredContextHandleSizes;
    PFND3D11DDI_CALCDEFERREDCONTEXTHANDLESIZE pfnCalcDeferredContextHandleSize;
    PFND3D11DDI_CALCPRIVATEDEFERREDCONTEXTSIZE pfnCalcPrivateDeferredContextSize;
    PFND3D11DDI_CREATEDEFERREDCONTEXT pfnCreateDeferredContext;
    PFND3D11DDI_ABANDONCOMMANDLIST pfnAbandonCommandList;
    PFND3D11DDI_CALCPRIVATECOMMANDLISTSIZE pfnCalcPrivateCommandListSize;
    PFND3D11DDI_CREATECOMMANDLIST pfnCreateCommandList;
    PFND3D11DDI_DESTROYCOMMANDLIST pfnDestroyCommandList;
    PFND3D11_1DDI_CALCPRIVATETESSELLATIONSHADERSIZE pfnCalcPrivateTessellationShaderSize;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnPsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnVsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnGsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnHsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnDsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnCsSetShaderWithIfaces;
    PFND3D11_1DDI_CREATECOMPUTESHADER pfnCreateComputeShader;
    PFND3D10DDI_SETSHADER pfnCsSetShader;
    PFND3D10DDI_SETSHADERRESOURCES pfnCsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnCsSetSamplers;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnCsSetConstantBuffers;
    PFND3D11DDI_CALCPRIVATEUNORDEREDACCESSVIEWSIZE pfnCalcPrivateUnorderedAccessViewSize;
    PFND3D11DDI_CREATEUNORDEREDACCESSVIEW pfnCreateUnorderedAccessView;
    PFND3D11DDI_DESTROYUNORDEREDACCESSVIEW pfnDestroyUnorderedAccessView;
    PFND3D11DDI_CLEARUNORDEREDACCESSVIEWUINT pfnClearUnorderedAccessViewUint;
    PFND3D11DDI_CLEARUNORDEREDACCESSVIEWFLOAT pfnClearUnorderedAccessViewFloat;
    PFND3D11DDI_SETUNORDEREDACCESSVIEWS pfnCsSetUnorderedAccessViews;
    PFND3D11DDI_DISPATCH pfnDispatch;
    PFND3D11DDI_DISPATCHINDIRECT pfnDispatchIndirect;
    PFND3D11DDI_SETRESOURCEMINLOD pfnSetResourceMinLOD;
    PFND3D11DDI_COPYSTRUCTURECOUNT pfnCopyStructureCount;
    PFND3D11DDI_RECYCLECOMMANDLIST pfnRecycleCommandList;
    PFND3D11DDI_RECYCLECREATECOMMANDLIST pfnRecycleCreateCommandList;
    PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT pfnRecycleCreateDeferredContext;
    PFND3D11DDI_RECYCLEDESTROYCOMMANDLIST pfnRecycleDestroyCommandList;
    PFND3D11_1DDI_DISCARD pfnDiscard;
    PFND3D11_1DDI_ASSIGNDEBUGBINARY pfnAssignDebugBinary;
    // Slot 152. It completes the constant buffer maps: discard has existed since slot 10 of the
    // 10.0 table, and the unmap entry there serves both.
    PFND3D10DDI_RESOURCEMAP pfnDynamicConstantBufferMapNoOverwrite;
    PFND3D11_1DDI_CHECKDIRECTFLIPSUPPORT pfnCheckDirectFlipSupport;
    PFND3D11_1DDI_CLEARVIEW pfnClearView;
} D3D11_1DDI_DEVICEFUNCS;
static_assert(sizeof(D3D11_1DDI_DEVICEFUNCS) == 155 * sizeof(void*), "155 entries");

// Two slots differ in type from the 11.1 table, relocation and the multisample quality check, and
// nine entries are added for tiled resources and markers, slots 155 to 163. Apart from these a
// wrapper written for 11.1 can be used unchanged.
typedef struct D3DWDDM1_3DDI_DEVICEFUNCS {
    PFND3D11_1DDI_RESOURCEUPDATESUBRESOURCEUP pfnDefaultConstantBufferUpdateSubresourceUP;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnVsSetConstantBuffers;
    PFND3D10DDI_SETSHADERRESOURCES pfnPsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnPsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnPsSetSamplers;
    PFND3D10DDI_SETSHADER pfnVsSetShader;
    PFND3D10DDI_DRAWINDEXED pfnDrawIndexed;
    PFND3D10DDI_DRAW pfnDraw;
    PFND3D10DDI_RESOURCEMAP pfnDynamicIABufferMapNoOverwrite;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicIABufferUnmap;
    PFND3D10DDI_RESOURCEMAP pfnDynamicConstantBufferMapDiscard;
    PFND3D10DDI_RESOURCEMAP pfnDynamicIABufferMapDiscard;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicConstantBufferUnmap;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnPsSetConstantBuffers;
    PFND3D10DDI_SETINPUTLAYOUT pfnIaSetInputLayout;
    PFND3D10DDI_IA_SETVERTEXBUFFERS pfnIaSetVertexBuffers;
    PFND3D10DDI_IA_SETINDEXBUFFER pfnIaSetIndexBuffer;
    PFND3D10DDI_DRAWINDEXEDINSTANCED pfnDrawIndexedInstanced;
    PFND3D10DDI_DRAWINSTANCED pfnDrawInstanced;
    PFND3D10DDI_RESOURCEMAP pfnDynamicResourceMapDiscard;
    PFND3D10DDI_RESOURCEUNMAP pfnDynamicResourceUnmap;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnGsSetConstantBuffers;
    PFND3D10DDI_SETSHADER pfnGsSetShader;
    PFND3D10DDI_IA_SETTOPOLOGY pfnIaSetTopology;
    PFND3D10DDI_RESOURCEMAP pfnStagingResourceMap;
    PFND3D10DDI_RESOURCEUNMAP pfnStagingResourceUnmap;
    PFND3D10DDI_SETSHADERRESOURCES pfnVsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnVsSetSamplers;
    PFND3D10DDI_SETSHADERRESOURCES pfnGsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnGsSetSamplers;
    PFND3D11DDI_SETRENDERTARGETS pfnSetRenderTargets;
    PFND3D10DDI_SHADERRESOURCEVIEWREADAFTERWRITEHAZARD pfnShaderResourceViewReadAfterWriteHazard;
    PFND3D10DDI_RESOURCEREADAFTERWRITEHAZARD pfnResourceReadAfterWriteHazard;
    PFND3D10DDI_SETBLENDSTATE pfnSetBlendState;
    PFND3D10DDI_SETDEPTHSTENCILSTATE pfnSetDepthStencilState;
    PFND3D10DDI_SETRASTERIZERSTATE pfnSetRasterizerState;
    PFND3D10DDI_QUERYEND pfnQueryEnd;
    PFND3D10DDI_QUERYBEGIN pfnQueryBegin;
    PFND3D11_1DDI_RESOURCECOPYREGION pfnResourceCopyRegion;
    PFND3D11_1DDI_RESOURCEUPDATESUBRESOURCEUP pfnResourceUpdateSubresourceUP;
    PFND3D10DDI_SO_SETTARGETS pfnSoSetTargets;
    PFND3D10DDI_DRAWAUTO pfnDrawAuto;
    PFND3D10DDI_SETVIEWPORTS pfnSetViewports;
    PFND3D10DDI_SETSCISSORRECTS pfnSetScissorRects;
    PFND3D10DDI_CLEARRENDERTARGETVIEW pfnClearRenderTargetView;
    PFND3D10DDI_CLEARDEPTHSTENCILVIEW pfnClearDepthStencilView;
    PFND3D10DDI_SETPREDICATION pfnSetPredication;
    PFND3D10DDI_QUERYGETDATA pfnQueryGetData;
    PFND3D11_1DDI_FLUSH pfnFlush;
    PFND3D10DDI_GENMIPS pfnGenMips;
    PFND3D10DDI_RESOURCECOPY pfnResourceCopy;
    PFND3D10DDI_RESOURCERESOLVESUBRESOURCE pfnResourceResolveSubresource;
    PFND3D10DDI_RESOURCEMAP pfnResourceMap;
    PFND3D10DDI_RESOURCEUNMAP pfnResourceUnmap;
    PFND3D10DDI_RESOURCEISSTAGINGBUSY pfnResourceIsStagingBusy;
    PFND3DWDDM1_3DDI_RELOCATEDEVICEFUNCS pfnRelocateDeviceFuncs;
    PFND3D11DDI_CALCPRIVATERESOURCESIZE pfnCalcPrivateResourceSize;
    PFND3D10DDI_CALCPRIVATEOPENEDRESOURCESIZE pfnCalcPrivateOpenedResourceSize;
    PFND3D11DDI_CREATERESOURCE pfnCreateResource;
    PFND3D10DDI_OPENRESOURCE pfnOpenResource;
    PFND3D10DDI_DESTROYRESOURCE pfnDestroyResource;
    PFND3D11DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE pfnCalcPrivateShaderResourceViewSize;
    PFND3D11DDI_CREATESHADERRESOURCEVIEW pfnCreateShaderResourceView;
    PFND3D10DDI_DESTROYSHADERRESOURCEVIEW pfnDestroyShaderResourceView;
    PFND3D10DDI_CALCPRIVATERENDERTARGETVIEWSIZE pfnCalcPrivateRenderTargetViewSize;
    PFND3D10DDI_CREATERENDERTARGETVIEW pfnCreateRenderTargetView;
    PFND3D10DDI_DESTROYRENDERTARGETVIEW pfnDestroyRenderTargetView;
    PFND3D11DDI_CALCPRIVATEDEPTHSTENCILVIEWSIZE pfnCalcPrivateDepthStencilViewSize;
    PFND3D11DDI_CREATEDEPTHSTENCILVIEW pfnCreateDepthStencilView;
    PFND3D10DDI_DESTROYDEPTHSTENCILVIEW pfnDestroyDepthStencilView;
    PFND3D10DDI_CALCPRIVATEELEMENTLAYOUTSIZE pfnCalcPrivateElementLayoutSize;
    PFND3D10DDI_CREATEELEMENTLAYOUT pfnCreateElementLayout;
    PFND3D10DDI_DESTROYELEMENTLAYOUT pfnDestroyElementLayout;
    PFND3D11_1DDI_CALCPRIVATEBLENDSTATESIZE pfnCalcPrivateBlendStateSize;
    PFND3D11_1DDI_CREATEBLENDSTATE pfnCreateBlendState;
    PFND3D10DDI_DESTROYBLENDSTATE pfnDestroyBlendState;
    PFND3D10DDI_CALCPRIVATEDEPTHSTENCILSTATESIZE pfnCalcPrivateDepthStencilStateSize;
    PFND3D10DDI_CREATEDEPTHSTENCILSTATE pfnCreateDepthStencilState;
    PFND3D10DDI_DESTROYDEPTHSTENCILSTATE pfnDestroyDepthStencilState;
    PFND3D11_1DDI_CALCPRIVATERASTERIZERSTATESIZE pfnCalcPrivateRasterizerStateSize;
    PFND3D11_1DDI_CREATERASTERIZERSTATE pfnCreateRasterizerState;
    PFND3D10DDI_DESTROYRASTERIZERSTATE pfnDestroyRasterizerState;
    PFND3D11_1DDI_CALCPRIVATESHADERSIZE pfnCalcPrivateShaderSize;
    PFND3D11_1DDI_CREATEVERTEXSHADER pfnCreateVertexShader;
    PFND3D11_1DDI_CREATEGEOMETRYSHADER pfnCreateGeometryShader;
    PFND3D11_1DDI_CREATEPIXELSHADER pfnCreatePixelShader;
    PFND3D11_1DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT pfnCalcPrivateGeometryShaderWithStreamOutput;
    PFND3D11_1DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT pfnCreateGeometryShaderWithStreamOutput;
    PFND3D10DDI_DESTROYSHADER pfnDestroyShader;
    PFND3D10DDI_CALCPRIVATESAMPLERSIZE pfnCalcPrivateSamplerSize;
    PFND3D10DDI_CREATESAMPLER pfnCreateSampler;
    PFND3D10DDI_DESTROYSAMPLER pfnDestroySampler;
    PFND3D10DDI_CALCPRIVATEQUERYSIZE pfnCalcPrivateQuerySize;
    PFND3D10DDI_CREATEQUERY pfnCreateQuery;
    PFND3D10DDI_DESTROYQUERY pfnDestroyQuery;
    PFND3D10DDI_CHECKFORMATSUPPORT pfnCheckFormatSupport;
    // Takes the additional flags argument, so an 11.1 wrapper doesn't fit this slot even though
    // its name is the same.
    PFND3DWDDM1_3DDI_CHECKMULTISAMPLEQUALITYLEVELS pfnCheckMultisampleQualityLevels;
    PFND3D10DDI_CHECKCOUNTERINFO pfnCheckCounterInfo;
    PFND3D10DDI_CHECKCOUNTER pfnCheckCounter;
    PFND3D10DDI_DESTROYDEVICE pfnDestroyDevice;
    PFND3D10DDI_SETTEXTFILTERSIZE pfnSetTextFilterSize;
    PFND3D10DDI_RESOURCECOPY pfnResourceConvert;
    PFND3D11_1DDI_RESOURCECOPYREGION pfnResourceConvertRegion;
    PFND3D11DDI_DRAWINDEXEDINSTANCEDINDIRECT pfnDrawIndexedInstancedIndirect;
    PFND3D11DDI_DRAWINSTANCEDINDIRECT pfnDrawInstancedIndirect;
    PFND3D11DDI_COMMANDLISTEXECUTE pfnCommandListExecute;
    PFND3D10DDI_SETSHADERRESOURCES pfnHsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnHsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnHsSetSamplers;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnHsSetConstantBuffers;
    PFND3D10DDI_SETSHADERRESOURCES pfnDsSetShaderResources;
    PFND3D10DDI_SETSHADER pfnDsSetShader;
    PFND3D10DDI_SETSAMPLERS pfnDsSetSamplers;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnDsSetConstantBuffers;
    PFND3D11_1DDI_CREATEHULLSHADER pfnCreateHullShader;
    PFND3D11_1DDI_CREATEDOMAINSHADER pfnCreateDomainShader;
    PFND3D11DDI_CHECKDEFERREDCONTEXTHANDLESIZES pfnCheckDeferredContextHandleSizes;
    PFND3D11DDI_CALCDEFERREDCONTEXTHANDLESIZE pfnCalcDeferredContextHandleSize;
    PFND3D11DDI_CALCPRIVATEDEFERREDCONTEXTSIZE pfnCalcPrivateDeferredContextSize;
    PFND3D11DDI_CREATEDEFERREDCONTEXT pfnCreateDeferredContext;
    PFND3D11DDI_ABANDONCOMMANDLIST pfnAbandonCommandList;
    PFND3D11DDI_CALCPRIVATECOMMANDLISTSIZE pfnCalcPrivateCommandListSize;
    PFND3D11DDI_CREATECOMMANDLIST pfnCreateCommandList;
    PFND3D11DDI_DESTROYCOMMANDLIST pfnDestroyCommandList;
    PFND3D11_1DDI_CALCPRIVATETESSELLATIONSHADERSIZE pfnCalcPrivateTessellationShaderSize;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnPsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnVsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnGsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnHsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnDsSetShaderWithIfaces;
    PFND3D11DDI_SETSHADER_WITH_IFACES pfnCsSetShaderWithIfaces;
    PFND3D11_1DDI_CREATECOMPUTESHADER pfnCreateComputeShader;
    PFND3D10DDI_SETSHADER pfnCsSetShader;
    PFND3D10DDI_SETSHADERRESOURCES pfnCsSetShaderResources;
    PFND3D10DDI_SETSAMPLERS pfnCsSetSamplers;
    PFND3D11_1DDI_SETCONSTANTBUFFERS pfnCsSetConstantBuffers;
    PFND3D11DDI_CALCPRIVATEUNORDEREDACCESSVIEWSIZE pfnCalcPrivateUnorderedAccessViewSize;
    PFND3D11DDI_CREATEUNORDEREDACCESSVIEW pfnCreateUnorderedAccessView;
    PFND3D11DDI_DESTROYUNORDEREDACCESSVIEW pfnDestroyUnorderedAccessView;
    PFND3D11DDI_CLEARUNORDEREDACCESSVIEWUINT pfnClearUnorderedAccessViewUint;
    PFND3D11DDI_CLEARUNORDEREDACCESSVIEWFLOAT pfnClearUnorderedAccessViewFloat;
    PFND3D11DDI_SETUNORDEREDACCESSVIEWS pfnCsSetUnorderedAccessViews;
    PFND3D11DDI_DISPATCH pfnDispatch;
    PFND3D11DDI_DISPATCHINDIRECT pfnDispatchIndirect;
    PFND3D11DDI_SETRESOURCEMINLOD pfnSetResourceMinLOD;
    PFND3D11DDI_COPYSTRUCTURECOUNT pfnCopyStructureCount;
    PFND3D11DDI_RECYCLECOMMANDLIST pfnRecycleCommandList;
    PFND3D11DDI_RECYCLECREATECOMMANDLIST pfnRecycleCreateCommandList;
    PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT pfnRecycleCreateDeferredContext;
    PFND3D11DDI_RECYCLEDESTROYCOMMANDLIST pfnRecycleDestroyCommandList;
    PFND3D11_1DDI_DISCARD pfnDiscard;
    PFND3D11_1DDI_ASSIGNDEBUGBINARY pfnAssignDebugBinary;
    PFND3D10DDI_RESOURCEMAP pfnDynamicConstantBufferMapNoOverwrite;
    PFND3D11_1DDI_CHECKDIRECTFLIPSUPPORT pfnCheckDirectFlipSupport;
    PFND3D11_1DDI_CLEARVIEW pfnClearView;
    // Slot 155, the first of the tiled resource entries.
    PFND3DWDDM1_3DDI_UPDATETILEMAPPINGS pfnUpdateTileMappings;
    PFND3DWDDM1_3DDI_COPYTILEMAPPINGS pfnCopyTileMappings;
    PFND3DWDDM1_3DDI_COPYTILES pfnCopyTiles;
    PFND3DWDDM1_3DDI_UPDATETILES pfnUpdateTiles;
    PFND3DWDDM1_3DDI_TILEDRESOURCEBARRIER pfnTiledResourceBarrier;
    PFND3DWDDM1_3DDI_GETMIPPACKING pfnGetMipPacking;
    PFND3DWDDM1_3DDI_RESIZETILEPOOL pfnResizeTilePool;
    PFND3DWDDM1_3DDI_SETMARKER pfnSetMarker;
    PFND3DWDDM1_3DDI_SETMARKERMODE pfnSetMarkerMode;
} D3DWDDM1_3DDI_DEVICEFUNCS;
// 164 x 8 = 1312 bytes, the largest of the five tables laid out here.
static_assert(sizeof(D3DWDDM1_3DDI_DEVICEFUNCS) == 164 * sizeof(void*), "164 entries");
// Compares a field's byte offset with its slot times the pointer size, so slot 7 must lie at byte
// 56. The field name goes into the message, which then tells which entry has moved. The macro
// leaves out the closing semicolon, so its uses supply it.
#define TDN_DDI_SLOT(table, member, slot) \
    static_assert(offsetof(table, member) == (slot) * sizeof(void*), #member " is entry " #slot)
// The checks are spread over the tables at chosen points. Between two pinned entries a swap can
// still pass unseen, so check the neighbours by hand after editing a table.
TDN_DDI_SLOT(D3D10DDI_DEVICEFUNCS, pfnDraw, 7);
TDN_DDI_SLOT(D3D10DDI_DEVICEFUNCS, pfnSetRenderTargets, 30);
TDN_DDI_SLOT(D3D10DDI_DEVICEFUNCS, pfnClearRenderTargetView, 44);
TDN_DDI_SLOT(D3D10DDI_DEVICEFUNCS, pfnFlush, 48);
TDN_DDI_SLOT(D3D10DDI_DEVICEFUNCS, pfnRelocateDeviceFuncs, 55);
TDN_DDI_SLOT(D3D10DDI_DEVICEFUNCS, pfnCreateResource, 58);
TDN_DDI_SLOT(D3D10DDI_DEVICEFUNCS, pfnCalcPrivateShaderSize, 82);
// Together with the total of 101 this pins the end of the 10.0 table: one entry follows, at slot
// 100.
TDN_DDI_SLOT(D3D10DDI_DEVICEFUNCS, pfnDestroyDevice, 99);
// The last slot that 11.0 inherits from 10.1. It proves that the shared part has the same length
// in both tables, so the new entries start at 103.
TDN_DDI_SLOT(D3D11DDI_DEVICEFUNCS, pfnResourceConvertRegion, 102);
TDN_DDI_SLOT(D3D11DDI_DEVICEFUNCS, pfnCalcPrivateDeferredContextSize, 118);
TDN_DDI_SLOT(D3D11DDI_DEVICEFUNCS, pfnCreateComputeShader, 131);
TDN_DDI_SLOT(D3D11DDI_DEVICEFUNCS, pfnDestroyUnorderedAccessView, 138);
TDN_DDI_SLOT(D3D11DDI_DEVICEFUNCS, pfnRecycleDestroyCommandList, 149);
TDN_DDI_SLOT(D3D11_1DDI_DEVICEFUNCS, pfnCheckDirectFlipSupport, 153);
// The last entry: slot 163 of 164.
TDN_DDI_SLOT(D3DWDDM1_3DDI_DEVICEFUNCS, pfnSetMarkerMode, 163);
#undef TDN_DDI_SLOT

// ---------------------------------------------------------------------------------------
// Runtime device callbacks: the kernel-thunk table (pKTCallbacks)
// ---------------------------------------------------------------------------------------
typedef struct D3DDDI_ALLOCATIONINFO {
    D3DKMT_HANDLE hAllocation;  // out: set by the runtime
    // Non-null when the allocation is to use system memory that exists already, and null when
    // video memory management provides the memory.
    const VOID* pSystemMem;
    // The driver's description of this one allocation. It is not const, so the kernel-mode side
    // can write to it, and it is also what another device receives on opening the resource.
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    // The same four bytes as single bits and as one number. Primary is the lowest bit, so setting
    // it in a cleared record makes Value 1. Clear Value first, because otherwise the reserved bits
    // keep whatever was in memory.
    union {
        struct {
            UINT Primary : 1;
            UINT Stereo : 1;
            UINT Reserved : 30;
        };
        UINT Value;
    } Flags;
} D3DDDI_ALLOCATIONINFO;
// The 4-byte handle and the flags word are each followed by 4 bytes of padding, which makes 40.
// The records form an array, so the size is also the distance between entries.
static_assert(sizeof(D3DDDI_ALLOCATIONINFO) == 40, "layout");
static_assert(offsetof(D3DDDI_ALLOCATIONINFO, pSystemMem) == 8, "layout");
static_assert(offsetof(D3DDDI_ALLOCATIONINFO, PrivateDriverDataSize) == 24, "layout");
static_assert(offsetof(D3DDDI_ALLOCATIONINFO, Flags) == 32, "layout");

// Asks the runtime for memory. The driver fills in the resource data and an array of
// NumAllocations descriptions, and on return has a kernel handle in each description and one for
// the resource. Those handles have to be kept, for they are what freeing and rendering refer to.
typedef struct D3DDDICB_ALLOCATE {
    const VOID* pPrivateDriverData;  // resource-level private data
    UINT PrivateDriverDataSize;
    // The value from D3D10DDI_HRTRESOURCE for memory that belongs to a resource. Null makes
    // allocations that stand alone and must later be freed by handle.
    HANDLE hResource;                // the runtime's resource, or null
    D3DKMT_HANDLE hKMResource;       // out
    UINT NumAllocations;
    D3DDDI_ALLOCATIONINFO* pAllocationInfo;
} D3DDDICB_ALLOCATE;
static_assert(sizeof(D3DDDICB_ALLOCATE) == 40, "layout");
static_assert(offsetof(D3DDDICB_ALLOCATE, hResource) == 16, "layout");
// hResource ends at 24, and two 4-byte fields fill the space up to the array pointer at 32.
static_assert(offsetof(D3DDDICB_ALLOCATE, hKMResource) == 24, "layout");
static_assert(offsetof(D3DDDICB_ALLOCATE, pAllocationInfo) == 32, "layout");

// Frees in one of two ways: by resource, or by a list of kernel handles. The list is what counts
// when hResource is null, and HandleList must then hold NumAllocations entries.
typedef struct D3DDDICB_DEALLOCATE {
    HANDLE hResource;  // when non-null every allocation of the resource is released
    UINT NumAllocations;
    const D3DKMT_HANDLE* HandleList;
} D3DDDICB_DEALLOCATE;
static_assert(sizeof(D3DDDICB_DEALLOCATE) == 24, "layout");

// Sends a private message to the kernel-mode driver. The record can name a device and a context,
// although the call itself goes to the adapter. The buffer is writable, so it can carry an answer
// back.
typedef struct D3DDDICB_ESCAPE {
    HANDLE hDevice;
    D3DDDI_ESCAPEFLAGS Flags;
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
    HANDLE hContext;
} D3DDDICB_ESCAPE;
// Flags takes 4 bytes at offset 8, and the size field 4 at offset 24. Both are padded to 8, so
// five fields make 40.
static_assert(sizeof(D3DDDICB_ESCAPE) == 40, "layout");
static_assert(offsetof(D3DDDICB_ESCAPE, pPrivateDriverData) == 16, "layout");
static_assert(offsetof(D3DDDICB_ESCAPE, hContext) == 32, "layout");

// The arguments of the remaining callbacks, named here and laid out where they are used.
struct D3DDDICB_SETPRIORITY;
// Names for the compiler. A parameter list that used such a name for the first time would declare
// a struct of its own, visible just inside that list, and calls would then fail to match.
// Declaring the names here first prevents this.
struct D3DDDICB_QUERYRESIDENCY;
struct D3DDDICB_SETDISPLAYMODE;
struct D3DDDICB_PRESENT;
struct D3DDDICB_RENDER;
struct D3DDDICB_LOCK;
struct D3DDDICB_UNLOCK;
struct D3DDDICB_CREATEOVERLAY;
struct D3DDDICB_UPDATEOVERLAY;
struct D3DDDICB_FLIPOVERLAY;
struct D3DDDICB_DESTROYOVERLAY;
struct D3DDDICB_CREATECONTEXT;
struct D3DDDICB_DESTROYCONTEXT;
struct D3DDDICB_CREATESYNCHRONIZATIONOBJECT;
struct D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT;
struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT;
struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT;
struct D3DDDICB_SETDISPLAYPRIVATEDRIVERFORMAT;
struct D3DDDICB_OFFERALLOCATIONS;
struct D3DDDICB_RECLAIMALLOCATIONS;
struct D3DDDICB_CREATESYNCHRONIZATIONOBJECT2;
struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2;
struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2;
struct D3DDDICB_PRESENTMULTIPLANEOVERLAY;
struct D3DDDICB_LOGUMDMARKER;
// Some of these begin with D3DDDI_ rather than D3DDDICB_. Take the spelling from here and don't
// derive it from the callback's name.
struct D3DDDI_MAKERESIDENT;
struct D3DDDICB_EVICT;
struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECTFROMCPU;
struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMCPU;
struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECTFROMGPU;
struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU;
struct D3DDDI_CREATEPAGINGQUEUE;
struct D3DDDI_DESTROYPAGINGQUEUE;
struct D3DDDICB_LOCK2;
struct D3DDDICB_UNLOCK2;
struct D3DDDICB_INVALIDATECACHE;
struct D3DDDI_RESERVEGPUVIRTUALADDRESS;
struct D3DDDI_MAPGPUVIRTUALADDRESS;
struct D3DDDICB_FREEGPUVIRTUALADDRESS;
struct D3DDDI_UPDATEGPUVIRTUALADDRESS;
struct D3DDDICB_CREATECONTEXTVIRTUAL;
struct D3DDDICB_SUBMITCOMMAND;
struct D3DDDICB_DEALLOCATE2;
struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2;
struct D3DDDICB_RECLAIMALLOCATIONS2;
// The present private data of a resource: with size 0 in, the runtime reports the size it has.
struct D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA {
    // A kernel handle of 4 bytes, followed directly by the 4-byte size, so the pointer is aligned
    // at 8 without padding and the record has 16 bytes.
    D3DKMT_HANDLE hResource;
    // Two calls are needed to read the data: the first with 0 to learn the size, the second with a
    // buffer of that size at pPrivateDriverData.
    UINT PrivateDriverDataSize;
    void* pPrivateDriverData;
};
struct D3DDDI_UPDATEALLOCPROPERTY;
struct D3DDDICB_OFFERALLOCATIONS2;
struct D3DDDICB_RECLAIMALLOCATIONS3;

// The first argument is the runtime's device handle (hRTDevice), except for the escape,
// which takes the runtime's adapter handle.
typedef HRESULT(APIENTRY* PFND3DDDI_ALLOCATECB)(HANDLE hDevice, D3DDDICB_ALLOCATE*);
// The const means that the runtime doesn't write to the record. Allocation takes its record
// without const since it returns handles in it, and the same reading helps with the prototypes
// below.
typedef HRESULT(APIENTRY* PFND3DDDI_DEALLOCATECB)(HANDLE hDevice, const D3DDDICB_DEALLOCATE*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETPRIORITYCB)(HANDLE hDevice, struct D3DDDICB_SETPRIORITY*);
typedef HRESULT(APIENTRY* PFND3DDDI_QUERYRESIDENCYCB)(HANDLE hDevice, const struct D3DDDICB_QUERYRESIDENCY*);
typedef HRESULT(APIENTRY* PFND3DDDI_SETDISPLAYMODECB)(HANDLE hDevice, struct D3DDDICB_SETDISPLAYMODE*);
// Presents go through here, so a layer that wants to see or redirect them puts its own function in
// this entry of the table it hands to a driver.
typedef HRESULT(APIENTRY* PFND3DDDI_PRESENTCB)(HANDLE hDevice, struct D3DDDICB_PRESENT*);
typedef HRESULT(APIENTRY* PFND3DDDI_RENDERCB)(HANDLE hDevice, struct D3DDDICB_RENDER*);
// Gives CPU access to an allocation and returns its address in the record, which is why the record
// isn't const while that of the unlock is.
typedef HRESULT(APIENTRY* PFND3DDDI_LOCKCB)(HANDLE hDevice, struct D3DDDICB_LOCK*);
typedef HRESULT(APIENTRY* PFND3DDDI_UNLOCKCB)(HANDLE hDevice, const struct D3DDDICB_UNLOCK*);
// The exception named above: passing the device handle here would compile, as both are a HANDLE,
// and send the runtime the wrong kind of object.
typedef HRESULT(APIENTRY* PFND3DDDI_ESCAPECB)(HANDLE hAdapter, const D3DDDICB_ESCAPE*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEOVERLAYCB)(HANDLE hDevice, struct D3DDDICB_CREATEOVERLAY*);
typedef HRESULT(APIENTRY* PFND3DDDI_UPDATEOVERLAYCB)(HANDLE hDevice, const struct D3DDDICB_UPDATEOVERLAY*);
typedef HRESULT(APIENTRY* PFND3DDDI_FLIPOVERLAYCB)(HANDLE hDevice, const struct D3DDDICB_FLIPOVERLAY*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYOVERLAYCB)(HANDLE hDevice, const struct D3DDDICB_DESTROYOVERLAY*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATECONTEXTCB)(HANDLE hDevice, struct D3DDDICB_CREATECONTEXT*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYCONTEXTCB)(HANDLE hDevice, const struct D3DDDICB_DESTROYCONTEXT*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATESYNCHRONIZATIONOBJECTCB)(HANDLE hDevice,
                                                                  struct D3DDDICB_CREATESYNCHRONIZATIONOBJECT*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYSYNCHRONIZATIONOBJECTCB)(
    HANDLE hDevice, const struct D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT*);
typedef HRESULT(APIENTRY* PFND3DDDI_WAITFORSYNCHRONIZATIONOBJECTCB)(
    HANDLE hDevice, const struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT*);
typedef HRESULT(APIENTRY* PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECTCB)(
    HANDLE hDevice, const struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT*);
// Takes a BOOL where the other entries of this table take a pointer to a record. Generic code that
// forwards a handle and a pointer can't be used for it.
typedef HRESULT(APIENTRY* PFND3DDDI_SETASYNCCALLBACKSCB)(HANDLE hDevice, BOOL Enable);
typedef HRESULT(APIENTRY* PFND3DDDI_SETDISPLAYPRIVATEDRIVERFORMATCB)(
    HANDLE hDevice, const struct D3DDDICB_SETDISPLAYPRIVATEDRIVERFORMAT*);
typedef HRESULT(APIENTRY* PFND3DDDI_OFFERALLOCATIONSCB)(HANDLE hDevice, const struct D3DDDICB_OFFERALLOCATIONS*);
typedef HRESULT(APIENTRY* PFND3DDDI_RECLAIMALLOCATIONSCB)(HANDLE hDevice, struct D3DDDICB_RECLAIMALLOCATIONS*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATESYNCHRONIZATIONOBJECT2CB)(HANDLE hDevice,
                                                                   struct D3DDDICB_CREATESYNCHRONIZATIONOBJECT2*);
typedef HRESULT(APIENTRY* PFND3DDDI_WAITFORSYNCHRONIZATIONOBJECT2CB)(
    HANDLE hDevice, const struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2*);
typedef HRESULT(APIENTRY* PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECT2CB)(
    HANDLE hDevice, const struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2*);
typedef HRESULT(APIENTRY* PFND3DDDI_PRESENTMULTIPLANEOVERLAYCB)(HANDLE hDevice,
                                                               const struct D3DDDICB_PRESENTMULTIPLANEOVERLAY*);
typedef HRESULT(APIENTRY* PFND3DDDI_LOGUMDMARKERCB)(HANDLE hDevice, const struct D3DDDICB_LOGUMDMARKER*);
// May answer E_PENDING, which isn't a failure: the memory is on its way, and the GPU must wait for
// the paging fence before it uses the allocations.
typedef HRESULT(APIENTRY* PFND3DDDI_MAKERESIDENTCB)(HANDLE hDevice, struct D3DDDI_MAKERESIDENT*);
typedef HRESULT(APIENTRY* PFND3DDDI_EVICTCB)(HANDLE hDevice, struct D3DDDICB_EVICT*);
// The CPU side of a wait on a fence, with no GPU context involved. The variants with FromGpu in
// their name are queued to a context and hold up the GPU instead, so the caller goes on at once.
typedef HRESULT(APIENTRY* PFND3DDDI_WAITFORSYNCHRONIZATIONOBJECTFROMCPUCB)(
    HANDLE hDevice, const struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECTFROMCPU*);
typedef HRESULT(APIENTRY* PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECTFROMCPUCB)(
    HANDLE hDevice, const struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMCPU*);
typedef HRESULT(APIENTRY* PFND3DDDI_WAITFORSYNCHRONIZATIONOBJECTFROMGPUCB)(
    HANDLE hDevice, const struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECTFROMGPU*);
typedef HRESULT(APIENTRY* PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECTFROMGPUCB)(
    HANDLE hDevice, const struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU*);
// A paging queue carries the fence that tells when memory operations such as making resident are
// complete.
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEPAGINGQUEUECB)(HANDLE hDevice, struct D3DDDI_CREATEPAGINGQUEUE*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYPAGINGQUEUECB)(HANDLE hDevice, struct D3DDDI_DESTROYPAGINGQUEUE*);
typedef HRESULT(APIENTRY* PFND3DDDI_LOCK2CB)(HANDLE hDevice, struct D3DDDICB_LOCK2*);
typedef HRESULT(APIENTRY* PFND3DDDI_UNLOCK2CB)(HANDLE hDevice, const struct D3DDDICB_UNLOCK2*);
typedef HRESULT(APIENTRY* PFND3DDDI_INVALIDATECACHECB)(HANDLE hDevice, const struct D3DDDICB_INVALIDATECACHE*);
typedef HRESULT(APIENTRY* PFND3DDDI_RESERVEGPUVIRTUALADDRESSCB)(HANDLE hDevice,
                                                               struct D3DDDI_RESERVEGPUVIRTUALADDRESS*);
// Maps an allocation to GPU addresses. This too is paging work, so the address must not be used
// before the fence value reported in the record has been reached.
typedef HRESULT(APIENTRY* PFND3DDDI_MAPGPUVIRTUALADDRESSCB)(HANDLE hDevice, struct D3DDDI_MAPGPUVIRTUALADDRESS*);
typedef HRESULT(APIENTRY* PFND3DDDI_FREEGPUVIRTUALADDRESSCB)(HANDLE hDevice,
                                                            const struct D3DDDICB_FREEGPUVIRTUALADDRESS*);
typedef HRESULT(APIENTRY* PFND3DDDI_UPDATEGPUVIRTUALADDRESSCB)(HANDLE hDevice,
                                                              const struct D3DDDI_UPDATEGPUVIRTUALADDRESS*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATECONTEXTVIRTUALCB)(HANDLE hDevice, struct D3DDDICB_CREATECONTEXTVIRTUAL*);
// Submits work for contexts made with the virtual-address form of context creation. Contexts of
// the older form submit through the render callback.
typedef HRESULT(APIENTRY* PFND3DDDI_SUBMITCOMMANDCB)(HANDLE hDevice, const struct D3DDDICB_SUBMITCOMMAND*);
typedef HRESULT(APIENTRY* PFND3DDDI_DEALLOCATE2CB)(HANDLE hDevice, const struct D3DDDICB_DEALLOCATE2*);
typedef HRESULT(APIENTRY* PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2CB)(
    HANDLE hDevice, const struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2*);
typedef HRESULT(APIENTRY* PFND3DDDI_RECLAIMALLOCATIONS2CB)(HANDLE hDevice, struct D3DDDICB_RECLAIMALLOCATIONS2*);
// Takes the kernel handle of a resource inside the record, in addition to the device handle in
// front.
typedef HRESULT(APIENTRY* PFND3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATACB)(
    HANDLE hDevice, struct D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA*);
typedef HRESULT(APIENTRY* PFND3DDDI_UPDATEALLOCATIONPROPERTYCB)(HANDLE hDevice, struct D3DDDI_UPDATEALLOCPROPERTY*);
typedef HRESULT(APIENTRY* PFND3DDDI_OFFERALLOCATIONS2CB)(HANDLE hDevice, const struct D3DDDICB_OFFERALLOCATIONS2*);
typedef HRESULT(APIENTRY* PFND3DDDI_RECLAIMALLOCATIONS3CB)(HANDLE hDevice, struct D3DDDICB_RECLAIMALLOCATIONS3*);
// An entry of the table whose prototype this description does not carry; it is never
// called through this type.
typedef HRESULT(APIENTRY* PFND3DDDI_UNDESCRIBEDCB)(HANDLE hDevice, void* pArgs);

// 65 entries in the order of the runtime's table; the later interfaces fill more of them.
typedef struct D3DDDI_DEVICECALLBACKS {
    // Entry 0, with the matching free at entry 1. A layer that wraps a driver's allocations must
    // replace both, and also entry 46, the newer way of freeing.
    PFND3DDDI_ALLOCATECB pfnAllocateCb;
    PFND3DDDI_DEALLOCATECB pfnDeallocateCb;
    PFND3DDDI_SETPRIORITYCB pfnSetPriorityCb;
    PFND3DDDI_QUERYRESIDENCYCB pfnQueryResidencyCb;
    PFND3DDDI_SETDISPLAYMODECB pfnSetDisplayModeCb;
    // Entry 5. The order is fixed by the runtime, which fills this table, so a field can't be
    // moved or left out even when no code calls it.
    PFND3DDDI_PRESENTCB pfnPresentCb;
    PFND3DDDI_RENDERCB pfnRenderCb;
    PFND3DDDI_LOCKCB pfnLockCb;
    PFND3DDDI_UNLOCKCB pfnUnlockCb;
    // Entry 9, the one that takes the adapter handle.
    PFND3DDDI_ESCAPECB pfnEscapeCb;
    PFND3DDDI_CREATEOVERLAYCB pfnCreateOverlayCb;
    PFND3DDDI_UPDATEOVERLAYCB pfnUpdateOverlayCb;
    PFND3DDDI_FLIPOVERLAYCB pfnFlipOverlayCb;
    PFND3DDDI_DESTROYOVERLAYCB pfnDestroyOverlayCb;
    PFND3DDDI_CREATECONTEXTCB pfnCreateContextCb;
    PFND3DDDI_DESTROYCONTEXTCB pfnDestroyContextCb;
    PFND3DDDI_CREATESYNCHRONIZATIONOBJECTCB pfnCreateSynchronizationObjectCb;
    PFND3DDDI_DESTROYSYNCHRONIZATIONOBJECTCB pfnDestroySynchronizationObjectCb;
    PFND3DDDI_WAITFORSYNCHRONIZATIONOBJECTCB pfnWaitForSynchronizationObjectCb;
    PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECTCB pfnSignalSynchronizationObjectCb;
    PFND3DDDI_SETASYNCCALLBACKSCB pfnSetAsyncCallbacksCb;
    PFND3DDDI_SETDISPLAYPRIVATEDRIVERFORMATCB pfnSetDisplayPrivateDriverFormatCb;
    PFND3DDDI_OFFERALLOCATIONSCB pfnOfferAllocationsCb;
    PFND3DDDI_RECLAIMALLOCATIONSCB pfnReclaimAllocationsCb;
    PFND3DDDI_CREATESYNCHRONIZATIONOBJECT2CB pfnCreateSynchronizationObject2Cb;
    PFND3DDDI_WAITFORSYNCHRONIZATIONOBJECT2CB pfnWaitForSynchronizationObject2Cb;
    PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECT2CB pfnSignalSynchronizationObject2Cb;
    PFND3DDDI_PRESENTMULTIPLANEOVERLAYCB pfnPresentMultiPlaneOverlayCb;
    PFND3DDDI_LOGUMDMARKERCB pfnLogUMDMarkerCb;
    // The entries from here on serve the memory model of WDDM 2.x, with residency, paging queues
    // and GPU addresses. With an older interface the runtime may leave them empty, so test an
    // entry for null before calling it.
    PFND3DDDI_MAKERESIDENTCB pfnMakeResidentCb;
    PFND3DDDI_EVICTCB pfnEvictCb;
    PFND3DDDI_WAITFORSYNCHRONIZATIONOBJECTFROMCPUCB pfnWaitForSynchronizationObjectFromCpuCb;
    PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECTFROMCPUCB pfnSignalSynchronizationObjectFromCpuCb;
    PFND3DDDI_WAITFORSYNCHRONIZATIONOBJECTFROMGPUCB pfnWaitForSynchronizationObjectFromGpuCb;
    PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECTFROMGPUCB pfnSignalSynchronizationObjectFromGpuCb;
    PFND3DDDI_CREATEPAGINGQUEUECB pfnCreatePagingQueueCb;
    PFND3DDDI_DESTROYPAGINGQUEUECB pfnDestroyPagingQueueCb;
    PFND3DDDI_LOCK2CB pfnLock2Cb;
    PFND3DDDI_UNLOCK2CB pfnUnlock2Cb;
    PFND3DDDI_INVALIDATECACHECB pfnInvalidateCacheCb;
    PFND3DDDI_RESERVEGPUVIRTUALADDRESSCB pfnReserveGpuVirtualAddressCb;
    PFND3DDDI_MAPGPUVIRTUALADDRESSCB pfnMapGpuVirtualAddressCb;
    PFND3DDDI_FREEGPUVIRTUALADDRESSCB pfnFreeGpuVirtualAddressCb;
    PFND3DDDI_UPDATEGPUVIRTUALADDRESSCB pfnUpdateGpuVirtualAddressCb;
    PFND3DDDI_CREATECONTEXTVIRTUALCB pfnCreateContextVirtualCb;
    PFND3DDDI_SUBMITCOMMANDCB pfnSubmitCommandCb;
    // Entry 46, a second form of freeing with flags. The first form remains at entry 1, and a
    // driver can use either.
    PFND3DDDI_DEALLOCATE2CB pfnDeallocate2Cb;
    PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2CB pfnSignalSynchronizationObjectFromGpu2Cb;
    PFND3DDDI_RECLAIMALLOCATIONS2CB pfnReclaimAllocations2Cb;
    PFND3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATACB pfnGetResourcePresentPrivateDriverDataCb;
    PFND3DDDI_UPDATEALLOCATIONPROPERTYCB pfnUpdateAllocationPropertyCb;
    PFND3DDDI_OFFERALLOCATIONS2CB pfnOfferAllocations2Cb;
    PFND3DDDI_RECLAIMALLOCATIONS3CB pfnReclaimAllocations3Cb;
    // Keeps the table at its full length, 53 + 12 = 65, so that a copy of the struct carries these
    // pointers along. They can be copied to another table as they are. Index 0 of the array is
    // entry 53 of the table.
    PFND3DDDI_UNDESCRIBEDCB pfnUndescribedCb[12];  // entries 53 to 64
} D3DDDI_DEVICECALLBACKS;
// 520 bytes. A copy of the runtime's table made with this size takes in the undescribed entries as
// well.
static_assert(sizeof(D3DDDI_DEVICECALLBACKS) == 65 * sizeof(void*), "65 entries");
static_assert(offsetof(D3DDDI_DEVICECALLBACKS, pfnPresentCb) == 5 * sizeof(void*), "entry 5");
static_assert(offsetof(D3DDDI_DEVICECALLBACKS, pfnEscapeCb) == 9 * sizeof(void*), "entry 9");
// This entry and the ones below are fixed points spread over the table. An entry inserted in front
// of one of them moves it by 8 bytes and stops the build.
static_assert(offsetof(D3DDDI_DEVICECALLBACKS, pfnSetAsyncCallbacksCb) == 20 * sizeof(void*), "entry 20");
static_assert(offsetof(D3DDDI_DEVICECALLBACKS, pfnPresentMultiPlaneOverlayCb) == 27 * sizeof(void*), "entry 27");
static_assert(offsetof(D3DDDI_DEVICECALLBACKS, pfnDeallocate2Cb) == 46 * sizeof(void*), "entry 46");
// Entry 49 is byte 392. It stands close behind entry 46, so it confirms the order of the reclaim
// and signal entries between them.
static_assert(offsetof(D3DDDI_DEVICECALLBACKS, pfnGetResourcePresentPrivateDriverDataCb) == 49 * sizeof(void*),
              "entry 49");

// ---------------------------------------------------------------------------------------
// Runtime device callbacks: the core-layer table (pUMCallbacks)
// ---------------------------------------------------------------------------------------
// Errors of entries that return nothing. E_OUTOFMEMORY, D3DDDIERR_DEVICEREMOVED and
// DXGI_DDI_ERR_WASSTILLDRAWING are the codes the runtime expects.
typedef void(APIENTRY* PFND3D10DDI_SETERROR_CB)(D3D10DDI_HRTCORELAYER, HRESULT);
// State refresh: the runtime re-sends a range of its current bindings of one kind.
typedef void(APIENTRY* PFND3D10DDI_STATE_RANGE_CB)(D3D10DDI_HRTCORELAYER, UINT Base, UINT Count);
// State refresh of one binding.
typedef void(APIENTRY* PFND3D10DDI_STATE_CB)(D3D10DDI_HRTCORELAYER);
// Has the same signature as a state refresh but isn't one: it switches off a behaviour of the
// runtime, namely delaying the destruction of staging resources.
typedef void(APIENTRY* PFND3D10DDI_DISABLE_DEFERRED_STAGING_RESOURCE_DESTRUCTION_CB)(D3D10DDI_HRTCORELAYER);
// Returns a BOOL, unlike the other entries of the core-layer tables. It gives the runtime a chance
// to do postponed work in small portions.
typedef BOOL(APIENTRY* PFND3D11DDI_PERFORM_AMORTIZED_PROCESSING_CB)(D3D10DDI_HRTCORELAYER);
// The names that follow are aliases of two shapes, with a range of slots or without. They document
// what each entry refreshes, but the compiler treats aliases of one shape as the same type and
// won't object to a mix-up. The runtime answers by calling the driver's own set entries, so expect
// to be entered again before the callback returns.
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D10DDI_STATE_VS_CONSTBUF_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D10DDI_STATE_PS_SRV_CB;
// A stage has a single shader, so there is no range to give. The same holds for the input layout,
// the index buffer and the topology.
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_PS_SHADER_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D10DDI_STATE_PS_SAMPLER_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_VS_SHADER_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D10DDI_STATE_PS_CONSTBUF_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_IA_INPUTLAYOUT_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D10DDI_STATE_IA_VERTEXBUF_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_IA_INDEXBUF_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D10DDI_STATE_GS_CONSTBUF_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_GS_SHADER_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_IA_PRIMITIVE_TOPOLOGY_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D10DDI_STATE_VS_SRV_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D10DDI_STATE_VS_SAMPLER_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D10DDI_STATE_GS_SRV_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D10DDI_STATE_GS_SAMPLER_CB;
// Render targets have slots but are refreshed as a whole, because pfnSetRenderTargets sets them
// together with the depth-stencil view. Stream output buffers, viewports and scissor rectangles
// are likewise sent in full.
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_OM_RENDERTARGETS_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_OM_BLENDSTATE_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_OM_DEPTHSTATE_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_RS_RASTSTATE_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_SO_TARGETS_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_RS_VIEWPORTS_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_RS_SCISSOR_CB;
typedef PFND3D10DDI_STATE_CB PFND3D10DDI_STATE_TEXTFILTERSIZE_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D11DDI_STATE_HS_SRV_CB;
typedef PFND3D10DDI_STATE_CB PFND3D11DDI_STATE_HS_SHADER_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D11DDI_STATE_HS_SAMPLER_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D11DDI_STATE_HS_CONSTBUF_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D11DDI_STATE_DS_SRV_CB;
typedef PFND3D10DDI_STATE_CB PFND3D11DDI_STATE_DS_SHADER_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D11DDI_STATE_DS_SAMPLER_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D11DDI_STATE_DS_CONSTBUF_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D11DDI_STATE_CS_SRV_CB;
// The range covers the compute stage's unordered access views. Those of the output stage come with
// the refresh of the render targets.
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D11DDI_STATE_CS_UAV_CB;
typedef PFND3D10DDI_STATE_CB PFND3D11DDI_STATE_CS_SHADER_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D11DDI_STATE_CS_SAMPLER_CB;
typedef PFND3D10DDI_STATE_RANGE_CB PFND3D11DDI_STATE_CS_CONSTBUF_CB;

// The 26 entries that the 10.x and 11.x tables have in common, written once so that the two can't
// drift apart. Each field brings its own semicolon, so the macro is used without one. The order is
// the runtime's: stages and kinds are mixed, so find an entry by name and not by counting.
#define TDN_CORELAYER_CALLBACKS_10                                                         \
    PFND3D10DDI_SETERROR_CB pfnSetErrorCb;                                                 \
    PFND3D10DDI_STATE_VS_CONSTBUF_CB pfnStateVsConstBufCb;                                 \
    PFND3D10DDI_STATE_PS_SRV_CB pfnStatePsSrvCb;                                           \
    PFND3D10DDI_STATE_PS_SHADER_CB pfnStatePsShaderCb;                                     \
    PFND3D10DDI_STATE_PS_SAMPLER_CB pfnStatePsSamplerCb;                                   \
    PFND3D10DDI_STATE_VS_SHADER_CB pfnStateVsShaderCb;                                     \
    PFND3D10DDI_STATE_PS_CONSTBUF_CB pfnStatePsConstBufCb;                                 \
    PFND3D10DDI_STATE_IA_INPUTLAYOUT_CB pfnStateIaInputLayoutCb;                           \
    PFND3D10DDI_STATE_IA_VERTEXBUF_CB pfnStateIaVertexBufCb;                               \
    PFND3D10DDI_STATE_IA_INDEXBUF_CB pfnStateIaIndexBufCb;                                 \
    PFND3D10DDI_STATE_GS_CONSTBUF_CB pfnStateGsConstBufCb;                                 \
    PFND3D10DDI_STATE_GS_SHADER_CB pfnStateGsShaderCb;                                     \
    PFND3D10DDI_STATE_IA_PRIMITIVE_TOPOLOGY_CB pfnStateIaPrimitiveTopologyCb;              \
    PFND3D10DDI_STATE_VS_SRV_CB pfnStateVsSrvCb;                                           \
    PFND3D10DDI_STATE_VS_SAMPLER_CB pfnStateVsSamplerCb;                                   \
    PFND3D10DDI_STATE_GS_SRV_CB pfnStateGsSrvCb;                                           \
    PFND3D10DDI_STATE_GS_SAMPLER_CB pfnStateGsSamplerCb;                                   \
    PFND3D10DDI_STATE_OM_RENDERTARGETS_CB pfnStateOmRenderTargetsCb;                       \
    PFND3D10DDI_STATE_OM_BLENDSTATE_CB pfnStateOmBlendStateCb;                             \
    PFND3D10DDI_STATE_OM_DEPTHSTATE_CB pfnStateOmDepthStateCb;                             \
    PFND3D10DDI_STATE_RS_RASTSTATE_CB pfnStateRsRastStateCb;                               \
    PFND3D10DDI_STATE_SO_TARGETS_CB pfnStateSoTargetsCb;                                   \
    PFND3D10DDI_STATE_RS_VIEWPORTS_CB pfnStateRsViewportsCb;                               \
    PFND3D10DDI_STATE_RS_SCISSOR_CB pfnStateRsScissorCb;                                   \
    PFND3D10DDI_DISABLE_DEFERRED_STAGING_RESOURCE_DESTRUCTION_CB                           \
        pfnDisableDeferredStagingResourceDestruction;                                      \
    PFND3D10DDI_STATE_TEXTFILTERSIZE_CB pfnStateTextFilterSizeCb;

// The table seen through pUMCallbacks on a 10.x device. It consists of the shared part and nothing
// else.
typedef struct D3D10DDI_CORELAYER_DEVICECALLBACKS {
    TDN_CORELAYER_CALLBACKS_10
} D3D10DDI_CORELAYER_DEVICECALLBACKS;
// 26 x 8 = 208 bytes. As both tables use the macro, an entry added to it fails here and in the
// 11.x check as well.
static_assert(sizeof(D3D10DDI_CORELAYER_DEVICECALLBACKS) == 26 * sizeof(void*), "26 entries");

// Begins with the shared part, so the first 26 entries can be read through either type, and an
// error callback installed in slot 0 works for both.
typedef struct D3D11DDI_CORELAYER_DEVICECALLBACKS {
    TDN_CORELAYER_CALLBACKS_10
    PFND3D11DDI_STATE_HS_SRV_CB pfnStateHsSrvCb;
    // Each of the hull and domain groups has four entries in the order views, shader, samplers,
    // constant buffers.
    PFND3D11DDI_STATE_HS_SHADER_CB pfnStateHsShaderCb;
    PFND3D11DDI_STATE_HS_SAMPLER_CB pfnStateHsSamplerCb;
    PFND3D11DDI_STATE_HS_CONSTBUF_CB pfnStateHsConstBufCb;
    PFND3D11DDI_STATE_DS_SRV_CB pfnStateDsSrvCb;
    PFND3D11DDI_STATE_DS_SHADER_CB pfnStateDsShaderCb;
    PFND3D11DDI_STATE_DS_SAMPLER_CB pfnStateDsSamplerCb;
    PFND3D11DDI_STATE_DS_CONSTBUF_CB pfnStateDsConstBufCb;
    // Sits between the graphics and compute groups, not at the end: 26 shared entries and 8 for
    // hull and domain put it at entry 34.
    PFND3D11DDI_PERFORM_AMORTIZED_PROCESSING_CB pfnPerformAmortizedProcessingCb;
    PFND3D11DDI_STATE_CS_SRV_CB pfnStateCsSrvCb;
    // Found in the compute group alone, which therefore has five entries where the hull and domain
    // groups have four.
    PFND3D11DDI_STATE_CS_UAV_CB pfnStateCsUavCb;
    PFND3D11DDI_STATE_CS_SHADER_CB pfnStateCsShaderCb;
    PFND3D11DDI_STATE_CS_SAMPLER_CB pfnStateCsSamplerCb;
    PFND3D11DDI_STATE_CS_CONSTBUF_CB pfnStateCsConstBufCb;
} D3D11DDI_CORELAYER_DEVICECALLBACKS;
// 26 + 4 + 4 + 1 + 5 = 40 entries, 320 bytes.
static_assert(sizeof(D3D11DDI_CORELAYER_DEVICECALLBACKS) == 40 * sizeof(void*), "40 entries");
// Pins the one entry that breaks the pattern of the groups. If it moved behind the compute
// entries, those would shift by one and the runtime would refresh the wrong kind of state.
static_assert(offsetof(D3D11DDI_CORELAYER_DEVICECALLBACKS, pfnPerformAmortizedProcessingCb) == 34 * sizeof(void*),
              "entry 34");

#undef TDN_CORELAYER_CALLBACKS_10

// The most entries a core-layer table holds across the interface versions (WDDM 2.3).
#define D3DDDI_CORELAYER_CALLBACKS_MAX 46u
