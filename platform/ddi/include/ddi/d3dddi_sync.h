// The runtime's synchronisation-object callback records (device callback entries 16-19 and
// 24-26), in the first and the second-generation forms.
#pragma once

#include "ddi/d3d10umddi.h"
#include "ddi/d3dkmthk.h"

#include <cstddef>

typedef struct D3DDDI_SYNCHRONIZATIONOBJECTINFO {
    D3DDDI_SYNCHRONIZATIONOBJECT_TYPE Type;
    union {
        struct {
            BOOL InitialState;
        } SynchronizationMutex;
        struct {
            UINT MaxCount;
            UINT InitialCount;
        } Semaphore;
        struct {
            UINT Reserved[16];
        } Reserved;
    };
} D3DDDI_SYNCHRONIZATIONOBJECTINFO;
static_assert(sizeof(D3DDDI_SYNCHRONIZATIONOBJECTINFO) == 68, "layout");

typedef struct D3DDDICB_CREATESYNCHRONIZATIONOBJECT {
    D3DKMT_HANDLE hContext;
    D3DDDI_SYNCHRONIZATIONOBJECTINFO Info;
    D3DKMT_HANDLE hSyncObject;  // out
} D3DDDICB_CREATESYNCHRONIZATIONOBJECT;
static_assert(sizeof(D3DDDICB_CREATESYNCHRONIZATIONOBJECT) == 76, "layout");

typedef struct D3DDDICB_CREATESYNCHRONIZATIONOBJECT2 {
    D3DKMT_HANDLE hContext;
    D3DDDI_SYNCHRONIZATIONOBJECTINFO2 Info;
    D3DKMT_HANDLE hSyncObject;  // out
} D3DDDICB_CREATESYNCHRONIZATIONOBJECT2;
static_assert(offsetof(D3DDDICB_CREATESYNCHRONIZATIONOBJECT2, Info) == 8, "layout");
static_assert(offsetof(D3DDDICB_CREATESYNCHRONIZATIONOBJECT2, hSyncObject) == 88, "layout");

typedef struct D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT {
    D3DKMT_HANDLE hSyncObject;
} D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT;
static_assert(sizeof(D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT) == 4, "layout");

typedef struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT {
    D3DKMT_HANDLE hContext;
    UINT ObjectCount;
    D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_WAITED_ON];
} D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT;
static_assert(sizeof(D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT) == 136, "layout");

typedef struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT {
    D3DKMT_HANDLE hContext;
    UINT ObjectCount;
    D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_SIGNALED];
    D3DDDICB_SIGNALFLAGS Flags;
} D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT;
static_assert(sizeof(D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT) == 140, "layout");

typedef struct D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2 {
    D3DKMT_HANDLE hContext;
    UINT ObjectCount;
    D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_WAITED_ON];
    union {
        struct {
            UINT64 FenceValue;
        } Fence;
        UINT64 Reserved[8];
    };
} D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2;
static_assert(offsetof(D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2, Fence) == 136, "layout");
static_assert(sizeof(D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2) == 200, "layout");

typedef struct D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2 {
    D3DKMT_HANDLE hContext;
    UINT ObjectCount;
    D3DKMT_HANDLE ObjectHandleArray[D3DDDI_MAX_OBJECT_SIGNALED];
    D3DDDICB_SIGNALFLAGS Flags;
    ULONG BroadcastContextCount;
    D3DKMT_HANDLE BroadcastContext[D3DDDI_MAX_BROADCAST_CONTEXT];
    union {
        struct {
            UINT64 FenceValue;
        } Fence;
        HANDLE CpuEventHandle;
        UINT64 Reserved[8];
    };
} D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2;
static_assert(offsetof(D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2, Flags) == 136, "layout");
static_assert(offsetof(D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2, Fence) == 400, "layout");
static_assert(sizeof(D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2) == 464, "layout");
