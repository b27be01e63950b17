// The policy's escape: one exact packet, word for word.
#include "policy_escape.h"

#include <array>
#include <cstring>
#include <mutex>

namespace simkmd {
namespace {

constexpr UINT kStatusServedWord = 0;
constexpr UINT kStatusBad = 2;
// Word 37 is byte 148. The comparison passes over it, so a sender may leave any value there.
constexpr UINT kOffStatusWord = 37;  // the status word the driver writes back

struct PolicyEscapeState {
    std::mutex lock;
    bool refuse = false;
    NTSTATUS refusal = STATUS_UNSUCCESSFUL;
    unsigned received = 0;
};

// The state is allocated once and never deleted, so calls made during static destruction still
// find a live mutex.
PolicyEscapeState& P() {
    static PolicyEscapeState* state = new PolicyEscapeState;
    return *state;
}

// The packet as the sender must build it: zero-filled, these words set.
std::array<UINT, kPolicyInitEscapeBytes / 4> Expected() {
    // The braces zero the whole array, so any word not listed below has to be zero in the sender's
    // packet.
    std::array<UINT, kPolicyInitEscapeBytes / 4> w{};
    w[0] = 2;
    w[1] = 0x10002;
    w[18] = 272;
    w[19] = 128;
    w[20] = 0x10000;
    w[21] = kEscapePolicyInit;
    w[22] = 3;
    w[51] = 64;  // input bytes
    w[52] = 3;
    w[53] = 1;
    w[54] = 1;
    w[68] = 72;  // output bytes
    return w;
}

}  // namespace

// Counts the packet before judging it, so refused and malformed packets are counted too. A
// standing refusal wins over the packet check.
UINT ServePolicyInitEscape(const uint8_t* packet, UINT size, NTSTATUS* result) {
    PolicyEscapeState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    ++p.received;
    if (p.refuse) {
        *result = p.refusal;
        return kStatusBad;
    }
    const auto expected = Expected();
    // A wrong size clears the flag before the loop starts, and the loop tests the flag first, so
    // no byte is read from a packet shorter than expected.
    bool same = size == kPolicyInitEscapeBytes;
    for (UINT i = 0; same && i < expected.size(); ++i) {
        UINT word;
        std::memcpy(&word, packet + 4 * i, 4);
        if (i != kOffStatusWord && word != expected[i]) same = false;
    }
    if (!same) {
        *result = STATUS_INVALID_PARAMETER;
        return kStatusBad;
    }
    return kStatusServedWord;
}

void ResetPolicyInitEscape() {
    PolicyEscapeState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    p.refuse = false;
    p.refusal = STATUS_UNSUCCESSFUL;
    p.received = 0;
}

void RefusePolicyInitEscape(bool refuse, NTSTATUS status) {
    PolicyEscapeState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    p.refuse = refuse;
    p.refusal = status;
}

unsigned PolicyInitEscapes() {
    PolicyEscapeState& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.received;
}

}  // namespace simkmd
