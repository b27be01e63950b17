// Named sections backed by the page file, and memory access that reports faults: the shared
// blocks another component hands to the process and may revoke.
#include "internal.h"
#include "win32/failpoints.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tdnwin32 {
namespace {

struct Section {
    std::string name;
    SIZE_T size = 0;
    BYTE* bytes = nullptr;  // zero-filled, kept until the machine is reset
};

struct Sections {
    std::mutex lock;
    std::map<std::string, Section> byName;
    std::map<HANDLE, std::string> handles;  // section handles (each an event object underneath)
    unsigned views = 0;
    std::map<void*, SIZE_T> shared;
    std::vector<BYTE*> retired;  // memory of forgotten sections, still mapped where it was
    int pipe[2] = {-1, -1};  // probes memory: the kernel answers EFAULT for a page that faults
};

Sections& S() {
    static Sections* sections = new Sections;
    return *sections;
}

Section& SectionLocked(Sections& s, const std::string& name, SIZE_T size) {
    Section& sec = s.byName[name];
    if (!sec.bytes) {
        sec.name = name;
        sec.size = size;
        sec.bytes = static_cast<BYTE*>(std::calloc(1, size ? size : 1));
    }
    return sec;
}

// Copies n bytes from src to dst through a pipe, so that a page that faults on either side
// makes the copy fail instead of the process. The lock is held.
bool GuardedCopy(Sections& s, void* dst, const void* src, SIZE_T n) {
    if (s.pipe[0] < 0 && ::pipe2(s.pipe, O_CLOEXEC) != 0) return false;
    const BYTE* from = static_cast<const BYTE*>(src);
    BYTE* to = static_cast<BYTE*>(dst);
    while (n > 0) {
        size_t chunk = n < 4096 ? n : 4096;
        ssize_t w = ::write(s.pipe[1], from, chunk);
        if (w <= 0) return false;
        ssize_t r = ::read(s.pipe[0], to, size_t(w));
        if (r != w) {
            // The destination faulted: drain what the pipe still holds.
            BYTE sink[4096];
            ssize_t left = w - (r > 0 ? r : 0);
            while (left > 0) {
                ssize_t d = ::read(s.pipe[0], sink, size_t(left));
                if (d <= 0) break;
                left -= d;
            }
            return false;
        }
        from += w;
        to += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

void ResetSections() {
    Sections& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    // Section memory stays mapped in views the module may keep; only the names are forgotten.
    for (auto& [name, sec] : s.byName) s.retired.push_back(sec.bytes);
    s.byName.clear();
    s.handles.clear();
    s.views = 0;
}

BYTE* SectionBytes(const std::string& name, SIZE_T size) {
    std::lock_guard<std::mutex> g(S().lock);
    return SectionLocked(S(), name, size).bytes;
}

void FailSectionCreate(unsigned skip, unsigned count) { FailPoint("win32:CreateFileMapping", skip, count); }
void FailSectionMap(unsigned skip, unsigned count) { FailPoint("win32:MapViewOfFile", skip, count); }

unsigned LiveViews() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().views;
}

void* AllocateSharedBlock(SIZE_T size) {
    SIZE_T page = SIZE_T(sysconf(_SC_PAGESIZE));
    SIZE_T bytes = (size + page - 1) / page * page;
    void* p = mmap(nullptr, bytes ? bytes : page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::lock_guard<std::mutex> g(S().lock);
    S().shared[p] = bytes ? bytes : page;
    return p;
}

void RevokeSharedBlock(void* block) {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().shared.find(block);
    // The pages stay reserved, so that no later mapping takes their addresses.
    if (it != S().shared.end()) mprotect(block, it->second, PROT_NONE);
}

}  // namespace tdnwin32

using namespace tdnwin32;

HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCSTR lpName) {
    if (hFile != INVALID_HANDLE_VALUE || flProtect != PAGE_READWRITE || dwMaximumSizeHigh != 0 ||
        dwMaximumSizeLow == 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (PointFails("win32", "CreateFileMapping")) {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    Sections& s = S();
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::lock_guard<std::mutex> g(s.lock);
    std::string name = lpName ? std::string(lpName) : "\x01anonymous" + std::to_string(uintptr_t(h));
    bool existed = s.byName.count(name) != 0;
    SectionLocked(s, name, dwMaximumSizeLow);
    s.handles[h] = name;
    SetError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD, DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                            SIZE_T dwNumberOfBytesToMap) {
    Sections& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.handles.find(hFileMappingObject);
    if (it == s.handles.end()) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Section& sec = s.byName[it->second];
    if (dwFileOffsetHigh != 0 || dwFileOffsetLow != 0 || dwNumberOfBytesToMap > sec.size || !sec.bytes) {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (PointFails("win32", "MapViewOfFile")) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ++s.views;
    return sec.bytes;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
    std::lock_guard<std::mutex> g(S().lock);
    if (!lpBaseAddress || S().views == 0) return FALSE;
    --S().views;
    return TRUE;
}

static BOOL ProcessMemoryCopy(HANDLE hProcess, void* dst, const void* src, SIZE_T n, SIZE_T* done) {
    if (done) *done = 0;
    if (hProcess != GetCurrentProcess()) {
        SetError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(S().lock);
    if (!src || !dst || !GuardedCopy(S(), dst, src, n)) {
        SetError(kErrorNoAccess);
        return FALSE;
    }
    if (done) *done = n;
    return TRUE;
}

// Reads of the current process go through process_vm_readv, which answers EFAULT for memory
// that cannot be read instead of faulting.
BOOL WINAPI ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                              SIZE_T* lpNumberOfBytesRead) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (hProcess != GetCurrentProcess()) {
        SetError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!lpBaseAddress || !lpBuffer) {
        SetError(kErrorNoAccess);
        return FALSE;
    }
    if (PointFails("win32", "ReadProcessMemory")) {
        SetError(ERROR_PARTIAL_COPY);
        return FALSE;
    }
    SIZE_T done = 0;
    while (done < nSize) {
        iovec local = {static_cast<BYTE*>(lpBuffer) + done, nSize - done};
        iovec remote = {const_cast<BYTE*>(static_cast<const BYTE*>(lpBaseAddress)) + done, nSize - done};
        ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
                // Without the system call the guarded copy reads what is left.
                std::lock_guard<std::mutex> g(S().lock);
                if (!GuardedCopy(S(), local.iov_base, remote.iov_base, local.iov_len)) break;
                done = nSize;
                break;
            }
            break;
        }
        done += SIZE_T(n);
    }
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
    if (done == nSize) return TRUE;
    SetError(done ? ERROR_PARTIAL_COPY : kErrorNoAccess);
    return FALSE;
}

BOOL WINAPI WriteProcessMemory(HANDLE hProcess, LPVOID lpBaseAddress, LPCVOID lpBuffer, SIZE_T nSize,
                               SIZE_T* lpNumberOfBytesWritten) {
    return ProcessMemoryCopy(hProcess, lpBaseAddress, lpBuffer, nSize, lpNumberOfBytesWritten);
}
