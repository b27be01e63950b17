// The Windows services the module calls, by their Windows names.
//
// On Windows this header is a thin layer over <windows.h>; elsewhere it declares the
// same names with the 64-bit Windows widths (DWORD, LONG, ULONG and UINT are 32 bits,
// WCHAR is a 16-bit UTF-16 unit) and libtdnwin32 implements them on POSIX.
// Wide literals are written TDN_W("text") on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdarg>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The NTSTATUS codes come from <ntstatus.h> with their NTSTATUS type, not from winnt.h as
// exception codes.
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <intrin.h>
#include <mmsystem.h>
#include <process.h>
#include <stdio.h>
#include <tlhelp32.h>
#include <wchar.h>
// The paste sits in an inner macro so that TDN_W expands its argument first; a macro passed as s
// would otherwise have the prefix glued to its name instead of its text.
#define TDN_W_(s) L##s
#define TDN_W(s) TDN_W_(s)

// Macros of 16-bit Windows that <windows.h> still defines over ordinary names.
#undef FreeModule
#undef MakeProcInstance
#undef FreeProcInstance

// What the MinGW-w64 headers lack.
typedef LONG NTSTATUS;

#if __has_include(<appmodel.h>)
#include <appmodel.h>
#else
// Package identity (appmodel.h); the module finds GetCurrentPackageId by name.
typedef struct PACKAGE_VERSION {
    union {
        UINT64 Version;
        struct {
            USHORT Revision;
            USHORT Build;
            USHORT Minor;
            USHORT Major;
        };
    };
} PACKAGE_VERSION;

typedef struct PACKAGE_ID {
    UINT32 reserved;
    UINT32 processorArchitecture;
    PACKAGE_VERSION version;
    PWSTR name;
    PWSTR publisher;
    PWSTR resourceId;
    PWSTR publisherId;
} PACKAGE_ID;
#endif

#else  // POSIX stand-in

// The u prefix yields char16_t units, which match WCHAR below; an L literal would have the
// platform's wchar_t, usually 32 bits on POSIX, and would not convert to LPCWSTR.
#define TDN_W_(s) u##s
#define TDN_W(s) TDN_W_(s)

#define WINAPI
#define APIENTRY
#define CALLBACK
#define __stdcall
#define __cdecl
// C linkage keeps the names unmangled, so they can be found by their plain Windows names, and
// default visibility keeps them exported even when a library is built with hidden visibility.
#define TDN_WIN32_API extern "C" __attribute__((visibility("default")))

typedef unsigned char BYTE;
typedef unsigned char UCHAR;
// One byte wide, unlike the four-byte BOOL, so the two cannot be swapped in a structure or a
// callback signature.
typedef unsigned char BOOLEAN;
typedef char CHAR;
// char16_t is a type of its own, so WCHAR and WORD can be overloaded separately, but the wchar_t
// functions of the C library do not accept it.
typedef char16_t WCHAR;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
// A fixed-width type rather than unsigned long, which is 64 bits on LP64 systems and would change
// the layout of the structures below.
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int32_t INT;
// Here BOOL, INT, LONG, HRESULT and NTSTATUS are one and the same type. On Windows LONG is a long
// and BOOL an int, so overloads on the two compile there and collide here.
typedef int32_t BOOL;
typedef int32_t HRESULT;
typedef int32_t NTSTATUS;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
typedef uint64_t DWORD64;
typedef uint64_t ULONG64;
typedef int64_t LONG64;
// The _PTR types are as wide as a pointer. Carry a pointer or handle through an integer in one of
// these; a DWORD would drop the upper 32 bits.
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef intptr_t INT_PTR;
typedef size_t SIZE_T;
typedef intptr_t SSIZE_T;
typedef float FLOAT;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef BOOL* PBOOL;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef UINT* PUINT;
typedef DWORD_PTR* PDWORD_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef UINT32* PUINT32;
typedef UINT64* PUINT64;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef DWORD REGSAM;
typedef DWORD ACCESS_MASK;
// As a plain void pointer, HANDLE gives no type checking: the compiler accepts an event where a
// thread is expected.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// Pointers to structures that are never defined here, each with its own tag, so that an HWND
// cannot be passed as an HMONITOR without a cast. HMODULE is the same type as HINSTANCE.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HWND__* HWND;
typedef struct HMONITOR__* HMONITOR;
typedef struct HDC__* HDC;
// In C++ the empty list means no parameters, so a looked-up address must be cast to the function's
// real signature before it is called.
typedef intptr_t (*FARPROC)();

// The halves overlay QuadPart in little-endian order: 0x0000000100000002 has HighPart 1 and
// LowPart 2. HighPart carries the sign, so -1 splits into HighPart -1 and LowPart 0xFFFFFFFF.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER;

typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

// The first three fields are integers in native byte order, so a GUID whose text starts with
// 00112233 begins in little-endian memory with the bytes 33 22 11 00. Data4 keeps the order of the
// text.
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

// By Windows convention right and bottom lie just outside the rectangle, so the width is right -
// left: 0 to 1920 is 1920 pixels.
typedef struct _RECT {
    LONG left, top, right, bottom;
} RECT, *PRECT, *LPRECT;

typedef struct _POINT {
    LONG x, y;
} POINT, *PPOINT, *LPPOINT;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The same 40 bytes as on 64-bit Windows; the stand-in keeps a recursive mutex inside.
typedef struct _CRITICAL_SECTION {
    // The alignment is stated because a bare char array has an alignment of 1, too little for the
    // mutex kept in it. Once initialised, the object must stay at its address and must not be
    // copied.
    alignas(8) unsigned char Opaque[40];
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;
// The size fixes the offsets of members that follow an embedded critical section, and it is the
// limit the mutex has to fit in.
static_assert(sizeof(CRITICAL_SECTION) == 40, "CRITICAL_SECTION is 40 bytes on x64");

// dwOSVersionInfoSize has to hold sizeof(OSVERSIONINFOEXW) before the structure is passed on;
// Windows tells the versions of the structure apart by it.
typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

typedef enum _LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
    RelationGroup = 4,
    // A request for every kind of record, not a kind that a returned record carries.
    RelationAll = 0xffff
} LOGICAL_PROCESSOR_RELATIONSHIP;

typedef enum _PROCESSOR_CACHE_TYPE {
    CacheUnified,
    CacheInstruction,
    CacheData,
    CacheTrace
} PROCESSOR_CACHE_TYPE;

typedef struct _CACHE_DESCRIPTOR {
    BYTE Level;
    BYTE Associativity;
    WORD LineSize;
    DWORD Size;
    PROCESSOR_CACHE_TYPE Type;
} CACHE_DESCRIPTOR;

// Relationship selects which union member may be read. ProcessorMask has one bit for each logical
// processor covered: a RelationProcessorCore record with mask 0x3 is a core with two logical
// processors.
typedef struct _SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
    ULONG_PTR ProcessorMask;
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    union {
        struct {
            BYTE Flags;
        } ProcessorCore;
        struct {
            DWORD NodeNumber;
        } NumaNode;
        CACHE_DESCRIPTOR Cache;
        // Fixes the union at 16 bytes with 8-byte alignment; the largest of the other members, the
        // cache descriptor, takes only 12.
        ULONGLONG Reserved[2];
    };
} SYSTEM_LOGICAL_PROCESSOR_INFORMATION, *PSYSTEM_LOGICAL_PROCESSOR_INFORMATION;
// Callers divide the returned byte length by this size to count the records, for example 256 / 32
// = 8, so a different size would make them walk the array wrongly.
static_assert(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) == 32, "x64 layout");

typedef struct PACKAGE_VERSION {
    union {
        UINT64 Version;
        struct {
            USHORT Revision;
            USHORT Build;
            USHORT Minor;
            USHORT Major;
        };
    };
} PACKAGE_VERSION;

// The strings are held by pointer, so copying the structure does not copy them; they last only as
// long as the buffer they point into.
typedef struct PACKAGE_ID {
    UINT32 reserved;
    UINT32 processorArchitecture;
    PACKAGE_VERSION version;
    PWSTR name;
    PWSTR publisher;
    PWSTR resourceId;
    PWSTR publisherId;
} PACKAGE_ID;

// cb must be set to sizeof(DISPLAY_DEVICEW), 840 bytes, before each enumeration begins; the
// two-byte WCHAR is what makes the size match Windows.
typedef struct _DISPLAY_DEVICEW {
    DWORD cb;
    WCHAR DeviceName[32];
    WCHAR DeviceString[128];
    DWORD StateFlags;
    WCHAR DeviceID[128];
    WCHAR DeviceKey[128];
} DISPLAY_DEVICEW, *PDISPLAY_DEVICEW, *LPDISPLAY_DEVICEW;

// Each version is split over two DWORDs with two 16-bit parts in each: a dwFileVersionMS of
// 0x000A0001 means 10.1, read with HIWORD and LOWORD.
typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

#define TRUE 1
#define FALSE 0
#define CONST const

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
// The cast matters where long is 64 bits: the bare literal is then positive and would never equal
// a negative 32-bit HRESULT.
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
// The test is on the sign alone, so S_FALSE, which is 1, also counts as success; code that needs
// to tell them apart must compare with S_OK.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define MAX_PATH 260
// WAIT_FAILED and TLS_OUT_OF_INDEXES have this same value, so its meaning depends on whether it is
// a timeout, a wait result or a TLS index.
#define INFINITE 0xFFFFFFFFu
// The base of a range: when waiting for one of several objects, the result minus WAIT_OBJECT_0 is
// the array index, so 2 means the third handle. WAIT_ABANDONED is offset in the same way.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// A thread that really exits with 259 looks as if it were still running, so wait on the handle to
// learn whether it has ended.
#define STILL_ACTIVE 259u
#define MAXIMUM_WAIT_OBJECTS 64
// This is -1, not null. CreateFileA reports failure with it, while the calls that create events,
// semaphores and file mappings report failure with null, so the check must suit the call.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#define CREATE_SUSPENDED 0x4u

#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define APPMODEL_ERROR_NO_PACKAGE 15700L

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
// Windows does not allow this flag together with the LOAD_LIBRARY_SEARCH_ flags, which choose the
// directories in another way.
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200u
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
// Stands for the application directory, System32 and the user directories together, the last being
// those added with AddDllDirectory.
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
// The lookup takes no reference, so the handle must not be given to FreeLibrary and is valid only
// while something else keeps the module loaded.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
// The name argument is then not text but an address inside the wanted module, cast to the string
// type.
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

#define REG_NONE 0u
// Registry strings are stored as written and may lack the final zero, so a reader has to terminate
// them itself.
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
// Going through the signed LONG extends the sign, giving 0xFFFFFFFF80000000 as on 64-bit Windows;
// a direct cast of the unsigned literal would give a different handle value.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define KEY_QUERY_VALUE 0x0001u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
// Together with KEY_WOW64_32KEY this picks the 64-bit or 32-bit registry view, whatever the width
// of the caller; use at most one of the two.
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
// Already contains KEY_QUERY_VALUE (0x1) and KEY_ENUMERATE_SUB_KEYS (0x8), so neither has to be
// added.
#define KEY_READ 0x20019u

#define VER_MINORVERSION 0x0000001u
#define VER_MAJORVERSION 0x0000002u
#define VER_BUILDNUMBER 0x0000004u
#define VER_PLATFORMID 0x0000008u
#define VER_SERVICEPACKMINOR 0x0000010u
#define VER_SERVICEPACKMAJOR 0x0000020u
// Unlike the field bits above, these conditions are plain numbers and must not be combined:
// VER_EQUAL | VER_GREATER would be VER_GREATER_EQUAL by value.
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5

#define CP_ACP 0u
#define CP_UTF8 65001u

#define EDD_GET_DEVICE_INTERFACE_NAME 0x00000001u
#define DISPLAY_DEVICE_ATTACHED_TO_DESKTOP 0x00000001u
#define DISPLAY_DEVICE_MULTI_DRIVER 0x00000002u
#define DISPLAY_DEVICE_PRIMARY_DEVICE 0x00000004u
#define DISPLAY_DEVICE_MIRRORING_DRIVER 0x00000008u

// Passed as the count of the secure formatters, it asks for output cut to fit and still
// terminated; the return value is then -1 when text was lost.
#define _TRUNCATE ((size_t)-1)

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
// The mask drops anything above bit 31: 0x00120034 gives 0x12 here and 0x34 from LOWORD.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))

// Heap
TDN_WIN32_API HANDLE WINAPI HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize);
TDN_WIN32_API BOOL WINAPI HeapDestroy(HANDLE hHeap);
TDN_WIN32_API LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// On failure the result is null and the old block stays allocated, so keep the old pointer until
// the result has been checked. On success the block may have moved.
TDN_WIN32_API LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
TDN_WIN32_API BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
TDN_WIN32_API SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);
TDN_WIN32_API HANDLE WINAPI GetProcessHeap(void);

// Virtual memory: committed zero-filled regions, released whole.
#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_RELEASE 0x00008000u
TDN_WIN32_API LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
// For MEM_RELEASE Windows requires a size of 0 and the base address that VirtualAlloc returned.
TDN_WIN32_API BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);

// Errors
TDN_WIN32_API DWORD WINAPI GetLastError(void);
// The code is kept for each thread, and later calls may overwrite it, so read it straight after
// the call that failed.
TDN_WIN32_API void WINAPI SetLastError(DWORD dwErrCode);

// Critical sections
TDN_WIN32_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
TDN_WIN32_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
TDN_WIN32_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);
TDN_WIN32_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
TDN_WIN32_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);
// The owning thread may enter again without blocking, but it has to leave once for each successful
// enter or try before another thread gets in.
TDN_WIN32_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);

// Kernel objects: events, semaphores, threads; all waitable, all closed with CloseHandle
TDN_WIN32_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
// With bManualReset set, the event releases all waiters and stays signalled until ResetEvent;
// without it, one waiter is released and the event resets itself.
TDN_WIN32_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
TDN_WIN32_API BOOL WINAPI SetEvent(HANDLE hEvent);
TDN_WIN32_API BOOL WINAPI ResetEvent(HANDLE hEvent);
TDN_WIN32_API HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount, LPCWSTR lpName);
// If the release would pass the maximum, the call fails and the count stays as it was: at 3 of 4,
// releasing 2 adds nothing.
TDN_WIN32_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG releaseCount, LONG* previous);
// Closing a thread's handle neither stops the thread nor waits for it.
TDN_WIN32_API BOOL WINAPI CloseHandle(HANDLE hObject);
TDN_WIN32_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// nCount may be at most MAXIMUM_WAIT_OBJECTS. Without bWaitAll, the lowest signalled index is
// reported when several are ready, so order the handles by priority.
TDN_WIN32_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
TDN_WIN32_API void WINAPI Sleep(DWORD dwMilliseconds);
TDN_WIN32_API BOOL WINAPI SwitchToThread(void);

// Returns 0 on failure, otherwise a handle as an integer that the caller must close. With
// CREATE_SUSPENDED the thread does not run until ResumeThread, which leaves time to store the
// handle first.
TDN_WIN32_API uintptr_t __cdecl _beginthreadex(void* security, unsigned stackSize,
                                               unsigned(__stdcall* startAddress)(void*), void* argList,
                                               unsigned initFlag, unsigned* thrdAddr);
TDN_WIN32_API DWORD WINAPI ResumeThread(HANDLE hThread);
TDN_WIN32_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
TDN_WIN32_API DWORD WINAPI GetCurrentThreadId(void);
// On Windows this is a pseudo-handle meaning whichever thread uses it, so it cannot be handed to
// another thread to name this one.
TDN_WIN32_API HANDLE WINAPI GetCurrentThread(void);
TDN_WIN32_API HANDLE WINAPI GetCurrentProcess(void);
TDN_WIN32_API DWORD WINAPI GetCurrentProcessId(void);
TDN_WIN32_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);

// Thread-local storage
TDN_WIN32_API DWORD WINAPI TlsAlloc(void);
TDN_WIN32_API BOOL WINAPI TlsFree(DWORD dwTlsIndex);
TDN_WIN32_API LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex);
TDN_WIN32_API BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);

// Time
TDN_WIN32_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
// Counter differences are divided by this rate: at 10,000,000 per second, 50,000 counts are 5 ms.
// Multiply before dividing, or the fraction is lost.
TDN_WIN32_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
// Wraps after 2^32 ms, about 49.7 days. Subtracting as DWORD still works across the wrap: from
// 0xFFFFFFF0 to 0x10 gives 0x20, or 32 ms.
TDN_WIN32_API DWORD WINAPI GetTickCount(void);
TDN_WIN32_API ULONGLONG WINAPI GetTickCount64(void);

// Wide text (the WCHAR string functions of kernel32 and the secure formatter of the C runtime)
TDN_WIN32_API int WINAPI lstrlenW(LPCWSTR s);
TDN_WIN32_API int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b);
TDN_WIN32_API int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b);
// maxChars includes the final zero: copying "abcdef" with 4 stores "abc".
TDN_WIN32_API LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int maxChars);
// sizeOfBuffer counts WCHAR units, not bytes; passing sizeof of the array would claim twice the
// room there is.
TDN_WIN32_API int __cdecl _vsnwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format,
                                        va_list args);
TDN_WIN32_API int __cdecl _snwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, ...);
// A source length of -1 means zero-terminated text, and the result then counts the terminator. A
// destination size of 0 writes nothing and returns the size needed.
TDN_WIN32_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst,
                                             int dstChars);
TDN_WIN32_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst,
                                             int dstBytes, LPCSTR defaultChar, BOOL* usedDefaultChar);

// System facts
TDN_WIN32_API ULONGLONG WINAPI VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
// versionInfo holds the version to compare against and is not filled in. The condition mask must
// cover each field named in typeMask.
TDN_WIN32_API BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW versionInfo, DWORD typeMask, DWORDLONG conditionMask);
TDN_WIN32_API BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR processMask, PDWORD_PTR systemMask);
// Meant to be called twice: the first call fails with ERROR_INSUFFICIENT_BUFFER and stores the
// needed byte count in returnedLength, the second fills a buffer of that size.
TDN_WIN32_API BOOL WINAPI GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer,
                                                         PDWORD returnedLength);
TDN_WIN32_API LONG WINAPI GetCurrentPackageId(UINT32* bufferLength, BYTE* buffer);
TDN_WIN32_API BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL wow64Process);
// The array receives EAX, EBX, ECX and EDX in that order.
TDN_WIN32_API void __cpuid(int cpuInfo[4], int function);
// The result has two meanings: on success the length without the terminator, for a short buffer
// the size needed with it. For the value "abc", 3 means copied and 4 means too small.
TDN_WIN32_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
TDN_WIN32_API DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
TDN_WIN32_API void WINAPI OutputDebugStringA(LPCSTR text);
TDN_WIN32_API void WINAPI OutputDebugStringW(LPCWSTR text);

// File version information of a file (version.dll)
TDN_WIN32_API DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
TDN_WIN32_API BOOL WINAPI GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD len, LPVOID data);
// The returned pointer leads into the version block itself, so that block must outlive its use.
TDN_WIN32_API BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT len);

// Modules
TDN_WIN32_API HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
TDN_WIN32_API HMODULE WINAPI LoadLibraryExA(LPCSTR fileName, HANDLE hFile, DWORD flags);
TDN_WIN32_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
TDN_WIN32_API HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE hFile, DWORD flags);
TDN_WIN32_API BOOL WINAPI FreeLibrary(HMODULE hModule);
TDN_WIN32_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR procName);
// Takes no reference on the module, unlike the LoadLibrary calls, so it must not be balanced with
// FreeLibrary.
TDN_WIN32_API HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName);
TDN_WIN32_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
TDN_WIN32_API BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* phModule);
TDN_WIN32_API BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* phModule);
TDN_WIN32_API DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR fileName, DWORD size);
// A path that does not fit is cut and the result equals size, so compare the two before using the
// text.
TDN_WIN32_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR fileName, DWORD size);
TDN_WIN32_API UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size);
TDN_WIN32_API UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size);
TDN_WIN32_API PVOID WINAPI AddDllDirectory(PCWSTR newDirectory);

// Registry
TDN_WIN32_API LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result);
TDN_WIN32_API LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR subKey, DWORD options, REGSAM samDesired, PHKEY result);
// The registry calls return their error code directly instead of through GetLastError. cbData is
// in bytes even in this wide form and is overwritten with the actual size.
TDN_WIN32_API LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                           LPBYTE data, LPDWORD cbData);
TDN_WIN32_API LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                           LPDWORD cbData);
// cchValueName counts characters, and the call replaces it with the name's length, so a loop must
// restore the buffer size before each index. ERROR_NO_MORE_ITEMS ends the loop.
TDN_WIN32_API LONG WINAPI RegEnumValueW(HKEY hKey, DWORD index, LPWSTR valueName, LPDWORD cchValueName,
                                        LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
TDN_WIN32_API LONG WINAPI RegCloseKey(HKEY hKey);

// Display devices (user32)
TDN_WIN32_API BOOL WINAPI EnumDisplayDevicesW(LPCWSTR device, DWORD devNum, PDISPLAY_DEVICEW displayDevice,
                                              DWORD flags);

// Monitors (user32). A monitor handle stands for one monitor of the desktop; MONITORINFOEXW
// extends MONITORINFO with the display device's name, as in the C++ form of the Windows
// headers.
typedef LONG_PTR LPARAM;
typedef const RECT* LPCRECT;

#define CCHDEVICENAME 32
#define MONITOR_DEFAULTTONULL 0x00000000u
#define MONITOR_DEFAULTTOPRIMARY 0x00000001u
#define MONITOR_DEFAULTTONEAREST 0x00000002u
#define MONITORINFOF_PRIMARY 0x00000001u

typedef struct tagMONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
} MONITORINFO, *LPMONITORINFO;
static_assert(sizeof(MONITORINFO) == 40, "MONITORINFO is 40 bytes");

// Deriving lets a pointer to this pass to GetMonitorInfoW as LPMONITORINFO; cbSize tells which
// form it is, so it must be set to 104 here and to 40 for the base.
typedef struct tagMONITORINFOEXW : public tagMONITORINFO {
    WCHAR szDevice[CCHDEVICENAME];
} MONITORINFOEXW, *LPMONITORINFOEXW;
static_assert(sizeof(MONITORINFOEXW) == 104, "MONITORINFOEXW is 104 bytes");

// Returning TRUE continues the enumeration and FALSE stops it; data is the caller's value, passed
// through unchanged.
typedef BOOL(CALLBACK* MONITORENUMPROC)(HMONITOR monitor, HDC dc, LPRECT rect, LPARAM data);

TDN_WIN32_API HMONITOR WINAPI MonitorFromWindow(HWND hwnd, DWORD flags);
TDN_WIN32_API HMONITOR WINAPI MonitorFromPoint(POINT pt, DWORD flags);
TDN_WIN32_API HMONITOR WINAPI MonitorFromRect(LPCRECT rect, DWORD flags);
TDN_WIN32_API BOOL WINAPI GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info);
TDN_WIN32_API BOOL WINAPI EnumDisplayMonitors(HDC dc, LPCRECT clip, MONITORENUMPROC proc, LPARAM data);

// Interlocked operations: full barriers, as on Windows.
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value from before the addition, unlike InterlockedIncrement: adding 3 to 5 returns 5
// and leaves 8.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // On a mismatch the builtin writes the value it found into comparand; on a match comparand
    // already equals it. Either way comparand ends as the previous value: with 7 stored and 5
    // expected, 7 is returned and kept. The false asks for the strong form, which does not fail
    // spuriously.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedIncrement64(LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// An x86 instruction hint for spin loops, so this header's POSIX side builds only for x86 targets.
inline void YieldProcessor() { __builtin_ia32_pause(); }

// Timer-queue timers and the multimedia timer's resolution (kernel32, winmm)
typedef VOID(CALLBACK* WAITORTIMERCALLBACK)(PVOID parameter, BOOLEAN timerOrWaitFired);
#define WT_EXECUTEDEFAULT 0x00000000u
#define WT_EXECUTEONLYONCE 0x00000008u
#define ERROR_IO_PENDING 997L
TDN_WIN32_API BOOL WINAPI CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback,
                                                PVOID parameter, DWORD dueTime, DWORD period, ULONG flags);
// With INVALID_HANDLE_VALUE as the event, the call waits for running callbacks, so doing that from
// the timer's own callback deadlocks. With null it does not wait, and the callback's parameter may
// still be in use.
TDN_WIN32_API BOOL WINAPI DeleteTimerQueueTimer(HANDLE timerQueue, HANDLE timer, HANDLE completionEvent);
typedef UINT MMRESULT;
typedef struct timecaps_tag {
    UINT wPeriodMin;
    UINT wPeriodMax;
} TIMECAPS, *PTIMECAPS, *LPTIMECAPS;
#define MMSYSERR_NOERROR 0u
#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u
TDN_WIN32_API MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);
TDN_WIN32_API MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
// Each timeBeginPeriod needs one matching call here with the same period.
TDN_WIN32_API MMRESULT WINAPI timeEndPeriod(UINT uPeriod);

// Keyboard, mouse and windows (user32), tones (kernel32)
#define KEYEVENTF_EXTENDEDKEY 0x0001u
#define KEYEVENTF_KEYUP 0x0002u
// The top bit tells that the key is down, so as a signed SHORT the result is negative then.
TDN_WIN32_API SHORT WINAPI GetAsyncKeyState(int vKey);
TDN_WIN32_API HWND WINAPI GetCapture(void);
TDN_WIN32_API HWND WINAPI GetFocus(void);
TDN_WIN32_API HWND WINAPI GetForegroundWindow(void);
TDN_WIN32_API BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
TDN_WIN32_API BOOL WINAPI GetCursorPos(LPPOINT lpPoint);
TDN_WIN32_API BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint);
TDN_WIN32_API void WINAPI keybd_event(BYTE bVk, BYTE bScan, DWORD dwFlags, ULONG_PTR dwExtraInfo);
TDN_WIN32_API BOOL WINAPI Beep(DWORD dwFreq, DWORD dwDuration);

// Named sections backed by the page file
#define PAGE_READWRITE 0x04u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
#define ERROR_ALREADY_EXISTS 183L
// An existing name still yields a valid handle, to the existing section, with GetLastError giving
// ERROR_ALREADY_EXISTS; only the creator should initialise the contents.
TDN_WIN32_API HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES sa, DWORD flProtect,
                                               DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName);
TDN_WIN32_API LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                          DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
TDN_WIN32_API BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress);

// Memory of a process, with access faults reported as failures
#define ERROR_PARTIAL_COPY 299L
TDN_WIN32_API BOOL WINAPI ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                                            SIZE_T* lpNumberOfBytesRead);
TDN_WIN32_API BOOL WINAPI WriteProcessMemory(HANDLE hProcess, LPVOID lpBaseAddress, LPCVOID lpBuffer, SIZE_T nSize,
                                             SIZE_T* lpNumberOfBytesWritten);

// Files: the serial ports, with overlapped writes
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u
// The structure and the data buffer must stay in place until the operation completes, because the
// system writes the outcome here. Pointer shares storage with the two offsets.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
// Only the status in Internal is looked at, without waiting; it reads 0x103 while the operation is
// pending.
#define HasOverlappedIoCompleted(lpOverlapped) (((DWORD)(lpOverlapped)->Internal) != 0x00000103u)
// The bit-fields add up to exactly 32 bits, fDummy2 filling the last 17, so they occupy one DWORD.
// DCBlength must be set to the structure's size before use.
typedef struct _DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
} DCB, *LPDCB;
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");
#define NOPARITY 0
// A code, not a count: 0 in StopBits means one stop bit.
#define ONESTOPBIT 0
TDN_WIN32_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                        LPSECURITY_ATTRIBUTES sa, DWORD dwCreationDisposition,
                                        DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// For an overlapped write, FALSE with ERROR_IO_PENDING means started rather than failed; the
// outcome then comes from GetOverlappedResult.
TDN_WIN32_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                    LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
TDN_WIN32_API BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                              LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
TDN_WIN32_API BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB);
// Applies the whole structure, so fill it with GetCommState first and change only the wanted
// fields. BuildCommDCBA edits a DCB in memory and leaves the port alone.
TDN_WIN32_API BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB);
TDN_WIN32_API BOOL WINAPI BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB);

#endif  // POSIX stand-in

// The exports the module gives by name are the same on both platforms. Every library of the
// build names its exports itself: nothing relies on the linker exporting everything by default
// (which a DLL built from an archive of its objects does not do).
#if defined(_WIN32)
#define TDN_EXPORT extern "C" __declspec(dllexport)
#else
// C linkage gives each export its plain name, which also means that exported functions cannot be
// overloaded.
#define TDN_EXPORT extern "C" __attribute__((visibility("default")))
#endif
