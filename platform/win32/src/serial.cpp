// The serial ports "\\.\COMn": absent, present, busy or failing their comm state; writes are
// overlapped and complete when the test says so.
#include "internal.h"

#include <cstring>

namespace tdnwin32 {
namespace {

// COM3 gets 0x7C00000 + 48 = 0x7C00030. The object table in sync.cpp numbers its handles upward
// from 0x1000, well below this base.
constexpr uintptr_t kPortHandleBase = 0x7C00000;  // port n's handle is base + 16 n
// Value held in OVERLAPPED::Internal from WriteFile until CompleteSerialWrites stores 0 there.
// GetOverlappedResult tells an unfinished write by it alone.
constexpr ULONG_PTR kStatusPending = 0x103;

// The bytes are a copy, so the caller may reuse its buffer at once. The OVERLAPPED is only pointed
// to and must stay valid until CompleteSerialWrites has filled it in.
struct PendingWrite {
    LPOVERLAPPED overlapped;
    std::string bytes;
};

struct Port {
    SerialPortState state = SerialPortState::Absent;
    bool open = false;
    // Counts successful opens only; a refused CreateFileA leaves it unchanged.
    unsigned opens = 0;
    DCB dcb{};
    std::vector<PendingWrite> pending;
    std::string written;
};

struct Serial {
    std::mutex lock;
    std::map<unsigned, Port> ports;
};

// Allocated once and never destroyed, so calls made while the process shuts down still find a
// valid lock and map.
Serial& Ser() {
    static Serial* serial = new Serial;
    return *serial;
}

// Reverses the handle arithmetic: 0x7C00030 gives 48 / 16 = port 3, while 0x7C00031 leaves a
// remainder and is refused. A port that is not open yields null, so callers need no separate test.
// The result points into the map and holds only while the caller keeps the serial lock.
Port* PortOf(Serial& s, HANDLE h, unsigned* number) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v < kPortHandleBase || (v - kPortHandleBase) % 16 != 0) return nullptr;
    unsigned n = unsigned((v - kPortHandleBase) / 16);
    auto it = s.ports.find(n);
    if (it == s.ports.end() || !it->second.open) return nullptr;
    if (number) *number = n;
    return &it->second;
}

// "\\.\COMn" (also "COMn"): n, or 0 when the name is no serial port.
unsigned PortNumber(const char* name) {
    if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    // The tests run left to right and stop at the first mismatch, so a name shorter than three
    // characters is not read past its terminator.
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') || (name[2] != 'M' && name[2] != 'm'))
        return 0;
    unsigned n = 0;
    for (const char* p = name + 3; *p; ++p) {
        // The size test sees the value before the next digit is added, which keeps n from
        // overflowing: "COM2559" passes because n is 255 at the last digit, "COM2560" gives 0
        // because n is already 256. "COM" alone also gives 0.
        if (*p < '0' || *p > '9' || n > 255) return 0;
        n = n * 10 + unsigned(*p - '0');
    }
    return n;
}

}  // namespace

void ResetSerial() {
    std::lock_guard<std::mutex> g(Ser().lock);
    // Writes still pending complete as failed-free no-ops: their records belong to the caller.
    Ser().ports.clear();
}

void SetSerialPort(unsigned number, SerialPortState state) {
    std::lock_guard<std::mutex> g(Ser().lock);
    // Creates the port on first use. Changing the state of an open port leaves its handle,
    // settings and pending writes as they are, so a comm state failure can be switched on after
    // the open.
    Ser().ports[number].state = state;
}

// Finishes all pending writes of a port in the order they were issued and returns how many there
// were. A port with none, or one not seen before, returns 0.
unsigned CompleteSerialWrites(unsigned number) {
    std::vector<HANDLE> events;
    unsigned n = 0;
    {
        std::lock_guard<std::mutex> g(Ser().lock);
        Port& p = Ser().ports[number];
        for (PendingWrite& w : p.pending) {
            p.written += w.bytes;
            // The byte count must be in place before Internal changes: the release store below
            // pairs with the acquire load in GetOverlappedResult, so whoever sees the write
            // finished also sees its length.
            w.overlapped->InternalHigh = w.bytes.size();
            __atomic_store_n(&w.overlapped->Internal, ULONG_PTR(0), __ATOMIC_RELEASE);
            if (w.overlapped->hEvent) events.push_back(w.overlapped->hEvent);
            ++n;
        }
        p.pending.clear();
    }
    // Events are signalled only after the serial lock is dropped, so a woken thread can call
    // GetOverlappedResult without first blocking on this one.
    for (HANDLE e : events) SetEvent(e);
    return n;
}

unsigned PendingSerialWrites(unsigned number) {
    std::lock_guard<std::mutex> g(Ser().lock);
    // Indexing adds an entry for an unknown number. That is harmless, since a new port starts as
    // Absent and CreateFileA treats it like a missing one.
    return unsigned(Ser().ports[number].pending.size());
}

std::string SerialBytes(unsigned number) {
    std::lock_guard<std::mutex> g(Ser().lock);
    return Ser().ports[number].written;
}

DCB SerialSettings(unsigned number) {
    std::lock_guard<std::mutex> g(Ser().lock);
    return Ser().ports[number].dcb;
}

unsigned SerialOpens(unsigned number) {
    std::lock_guard<std::mutex> g(Ser().lock);
    return Ser().ports[number].opens;
}

}  // namespace tdnwin32

using namespace tdnwin32;

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD, DWORD dwShareMode, LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                          DWORD, HANDLE) {
    // A null name and a name that is no serial port both become 0, which skips the lookup and ends
    // as file not found.
    unsigned n = lpFileName ? PortNumber(lpFileName) : 0;
    std::lock_guard<std::mutex> g(Ser().lock);
    auto it = n ? Ser().ports.find(n) : Ser().ports.end();
    if (it == Ser().ports.end() || it->second.state == SerialPortState::Absent || dwCreationDisposition != OPEN_EXISTING) {
        SetError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Port& p = it->second;
    // Ports are exclusive: a second open, or one that asks for sharing, is denied.
    if (p.state == SerialPortState::Busy || p.open || dwShareMode != 0) {
        SetError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    p.open = true;
    ++p.opens;
    // Each open starts from fresh settings, 9600 baud with 8 data bits, and the zeroed fields mean
    // no parity and one stop bit. Nothing carries over from earlier use.
    p.dcb = DCB{};
    p.dcb.DCBlength = sizeof(DCB);
    p.dcb.BaudRate = 9600;
    p.dcb.ByteSize = 8;
    return reinterpret_cast<HANDLE>(kPortHandleBase + 16 * uintptr_t(n));
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
    std::lock_guard<std::mutex> g(Ser().lock);
    Port* p = PortOf(Ser(), hFile, nullptr);
    if (!p || (!lpBuffer && nNumberOfBytesToWrite)) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::string bytes(static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (!lpOverlapped) {
        // The port was opened for overlapped input and output: a write needs its record.
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The record is marked pending and its event cleared before the write is queued, so the result
    // of an earlier write with the same record cannot be taken for this one.
    __atomic_store_n(&lpOverlapped->Internal, kStatusPending, __ATOMIC_RELEASE);
    lpOverlapped->InternalHigh = 0;
    if (lpOverlapped->hEvent) ResetEvent(lpOverlapped->hEvent);
    p->pending.push_back({lpOverlapped, std::move(bytes)});
    // An accepted write also returns FALSE; ERROR_IO_PENDING is what sets it apart from a refused
    // one.
    SetError(ERROR_IO_PENDING);
    return FALSE;
}

// Does not block: the wait flag is ignored and an unfinished write reports ERROR_IO_INCOMPLETE
// straight away.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL) {
    std::lock_guard<std::mutex> g(Ser().lock);
    if (!PortOf(Ser(), hFile, nullptr) || !lpOverlapped) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == kStatusPending) {
        SetError(996);  // ERROR_IO_INCOMPLETE
        return FALSE;
    }
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = DWORD(lpOverlapped->InternalHigh);
    return TRUE;
}

BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB) {
    std::lock_guard<std::mutex> g(Ser().lock);
    Port* p = PortOf(Ser(), hFile, nullptr);
    if (!p || !lpDCB || p->state == SerialPortState::GetStateFails) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpDCB = p->dcb;
    return TRUE;
}

BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB) {
    std::lock_guard<std::mutex> g(Ser().lock);
    Port* p = PortOf(Ser(), hFile, nullptr);
    if (!p || !lpDCB || p->state == SerialPortState::SetStateFails) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    p->dcb = *lpDCB;
    return TRUE;
}

// "baud=B parity=n|e|o data=D stop=S", the words in any order.
BOOL WINAPI BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB) {
    {
        std::lock_guard<std::mutex> g(Ser().lock);
        // The call carries no port handle, so a single open port in the BuildFails state makes it
        // fail for everyone.
        for (const auto& [n, port] : Ser().ports) {
            if (port.open && port.state == SerialPortState::BuildFails) {
                SetError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
        }
    }
    if (!lpDef || !lpDCB) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string def(lpDef);
    size_t pos = 0;
    while (pos < def.size()) {
        size_t end = def.find(' ', pos);
        std::string word = def.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Steps past the space: in "baud=9600 data=8" the first word ends at 9 and the next starts
        // at 10. Doubled spaces give empty words, which are skipped.
        pos = end == std::string::npos ? def.size() : end + 1;
        if (word.empty()) continue;
        size_t eq = word.find('=');
        if (eq == std::string::npos) {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string key = Lower(word.substr(0, eq)), value = Lower(word.substr(eq + 1));
        char* stop = nullptr;
        unsigned long number = std::strtoul(value.c_str(), &stop, 10);
        // The whole value must be digits: "96x" stops at the x and is rejected. The empty test is
        // needed because an empty value also leaves stop at the terminator.
        bool numeric = !value.empty() && *stop == '\0';
        if (key == "baud" && numeric) {
            lpDCB->BaudRate = DWORD(number);
        } else if (key == "data" && numeric && number >= 5 && number <= 8) {
            lpDCB->ByteSize = BYTE(number);
        } else if (key == "stop" && (value == "1" || value == "1.5" || value == "2")) {
            lpDCB->StopBits = BYTE(value == "1" ? 0 : value == "1.5" ? 1 : 2);
        } else if (key == "parity" && (value == "n" || value == "o" || value == "e" || value == "m" || value == "s")) {
            // The position in the string is the Win32 parity code: n 0, o 1, e 2, m 3, s 4.
            lpDCB->Parity = BYTE(std::string("noems").find(value[0]));
            lpDCB->fParity = value != "n";
        } else {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    // Fields that no word named, apart from these two, keep what the caller had put in the
    // structure.
    lpDCB->DCBlength = sizeof(DCB);
    lpDCB->fBinary = 1;
    return TRUE;
}
