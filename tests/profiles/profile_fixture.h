// A machine, a simulated kernel-mode driver and an adapter description for the profile tests.
#pragma once

#include "base/heap.h"
#include "base/kmt_adapter.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace profile_test {

// One entry of a driver database record. valueBytes, when given, is written in place of the
// value's true size (the bytes written stay those of the value).
struct RecordEntry {
    std::string Name;
    std::u16string Value;
    std::optional<UINT> ValueBytes;
};

// A record as the kernel driver hands it out: u32, u32 entry count (or `count`), the entries
// padded to 8 bytes.
std::vector<uint8_t> DriverRecord(const std::vector<RecordEntry>& entries, std::optional<UINT> count = {});

// Adds a database record answered for `name` (a file name or a launcher identifier).
void AddRecord(const std::u16string& name, const std::vector<uint8_t>& bytes, UINT subCode = 0);

// A linked symmetric pair of a current driver on an 8-core machine: Direct3D 10/11.
tdn::MgpuSettingsFacts PairFacts();

struct ProfileDeleter {
    void operator()(tdn::AppProfile* profile) const { delete profile; }
};
using ProfilePtr = std::unique_ptr<tdn::AppProfile, ProfileDeleter>;

struct SettingsDeleter {
    void operator()(tdn::MgpuSettings* settings) const { delete settings; }
};
using SettingsPtr = std::unique_ptr<tdn::MgpuSettings, SettingsDeleter>;

std::u16string Text(const WCHAR* s);

// A resource description as the policies hand it.
struct Desc {
    UINT PropertyFlags;
    UINT ResourceDimension;
    INT Format;
    UINT Width, Height, Depth;
    UINT ArraySize, MipLevels, SampleCount;
};

inline Desc Texture(UINT w, UINT h, INT format = 0x15) { return {0x28, 3, format, w, h, 1, 1, 1, 1}; }

class ProfileTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The settings words the profile reads (defaults), element 0 being word 4.
    UINT& Word(UINT word) { return words_[word - tdn::MgpuSettings::FirstWord]; }
    // Opens the kernel adapter that facts_ hands to the profile.
    void OpenKernel();
    // Detects the process running `host` (default: the machine's host executable).
    ProfilePtr Detect(const std::u16string& host = u"");
    // A profile on facts_ that has not detected anything (for loading rows by hand).
    ProfilePtr Bare(const tdn::MgpuSettingsFacts* facts);

    tdn::MgpuSettingsFacts facts_ = {};
    std::vector<UINT> words_;
    tdn::KmtAdapter* kmt_ = nullptr;
    SIZE_T heapBlocks_ = 0;
};

}  // namespace profile_test
