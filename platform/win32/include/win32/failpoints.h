// The failure switch of the whole simulated machine.
//
// Every call of the simulated machine that can be made to fail is a failure point named
// "family:name":
//   gpu:<entry>       the simulated GPU driver's entries, as its log names them
//                     ("gpu:CreateResource", "gpu:CloseAdapter")
//   kmt:<thunk>       gdi32's kernel thunks ("kmt:D3DKMTEscape")
//   rt:<callback>     the simulated runtime's callbacks ("rt:pfnAllocateCb", "rt:pfnDxgiPresentCb")
//   win32:<service>   the stand-in's services: HeapCreate, HeapAlloc, HeapReAlloc, TlsAlloc,
//                     TlsSetValue, _beginthreadex, CreateEvent, CreateSemaphore,
//                     LoadLibrary/<file name>
//                     ("win32:LoadLibrary/gdi32.dll") and GetProcAddress/<export>
//                     ("win32:GetProcAddress/OpenAdapter10_2"), CreateTimerQueueTimer,
//                     timeGetDevCaps, CreateFileMapping, MapViewOfFile, GetModuleHandleEx/pin,
//                     ReadProcessMemory
// Each component asks the switch at each of its points whether this call fails; the switch
// counts every call it is asked about, so that a run tells which points it reached and how
// often. A rule fails the `count` matching calls that follow `skip` matching calls; every rule
// counts the calls it matches on its own. The scope narrows a rule to one GPU (gpu family);
// the code is what the failed call answers (HRESULT, NTSTATUS), 0 for the point's own.
//
// Used by the stand-in (POSIX) and by the simulated components on both platforms; the module
// never includes it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define TDN_FAILPOINT_API
#else
#define TDN_FAILPOINT_API __attribute__((visibility("default")))
#endif

namespace tdnwin32 {

constexpr int kAnyScope = -1;

struct FailPointRule {
    std::string point;  // "family:name"
    unsigned skip = 0;
    unsigned count = 1;
    int scope = kAnyScope;
    long long code = 0;
    unsigned fired = 0;  // calls this rule has failed
};

// The families above; a point of another family is refused (false).
TDN_FAILPOINT_API bool IsFailPointFamily(const std::string& family);
// Adds a rule; false when the point has no known family or no name.
TDN_FAILPOINT_API bool FailPoint(const std::string& point, unsigned skip = 0, unsigned count = 1,
                                 int scope = kAnyScope, long long code = 0);
// Asked at a failure point: counts the call and answers whether it fails, with the rule's code
// in *code when it has one (left alone otherwise).
TDN_FAILPOINT_API bool PointFails(const char* family, const std::string& name, int scope = kAnyScope,
                                  long long* code = nullptr);
// The rules, with how often each has fired, in the order they were added.
TDN_FAILPOINT_API std::vector<FailPointRule> FailPointRules();
// Drops the rules of one family, or of all when family is empty.
TDN_FAILPOINT_API void ClearFailPoints(const std::string& family = std::string());
// Every point asked about since the last clear, "family:name" with its calls, sorted by name.
TDN_FAILPOINT_API std::vector<std::pair<std::string, unsigned>> ReachedPoints();
TDN_FAILPOINT_API void ClearReachedPoints();

}  // namespace tdnwin32
