// The files the tools hand the stand-in: bounded reads, registry files with the file and line
// in every message, large registry files, and the root folder the machine made for itself.
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Writes small and large files into a folder below the machine's root, has the machine read them,
// and checks the text, the exact error message or the resulting registry keys. The fixture makes
// that folder before each test and removes it afterwards. The root folder test stands outside the
// fixture, because it needs a child process whose end can be watched from the parent.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        tdnwin32::ResetMachine();
        dir_ = std::filesystem::path(tdnwin32::RootDirectory()) / "files-test";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        tdnwin32::ResetMachine();
    }
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = (dir_ / name).string();
        // Binary mode keeps the bytes as given, which the size limits depend on. The temporary
        // stream closes at the end of this statement, so the file is complete before its path is
        // returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(Files, ReadsAreBoundedAndNameThePath) {
    struct Case {
        std::string path;
        size_t limit;
        bool ok;
        std::string message;  // after "<path>: "
    };
    std::string small = Write("small.txt", "abc");
    // The limit is inclusive: three bytes pass with limit 3 and fail with limit 2. /dev/zero never
    // ends, so the read has to stop by counting what it got, here past 1 << 16 = 65536 bytes.
    const Case cases[] = {
        {small, 3, true, ""},
        {small, 2, false, "larger than 2 bytes"},
        {dir_.string(), 100, false, "is a directory"},
        {(dir_ / "missing").string(), 100, false, "cannot open"},
        {"/dev/zero", 1 << 16, false, "larger than 65536 bytes"},
        {"", 100, false, "cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
        std::string text, error;
        EXPECT_EQ(tdnwin32::ReadBoundedFile(c.path, c.limit, &text, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(text, "abc");
        } else {
            EXPECT_EQ(error, c.path + ": " + c.message);
        }
    }
}

TEST_F(Files, RegistryFileMessagesNameTheFileAndLine) {
    struct Case {
        const char* text;
        const char* message;  // after "<path>:"
    };
    const Case cases[] = {
        {"[HKLM\\A]\nX=dword:1\nY=dword:-1\n", "3: bad dword: Y=dword:-1"},
        {"X=dword:1\n", "1: value before any [key] line: X=dword:1"},
        {"[HKLM\\A]\n\n# note\nZ=qword:0x10000000000000000\n", "4: bad qword: Z=qword:0x10000000000000000"},
        {"[NOPE\\A]\n", "1: unknown root key: [NOPE\\A]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = Write("bad.reg", c.text), error;
        EXPECT_FALSE(tdnwin32::LoadRegistryFile(path, &error));
        EXPECT_EQ(error, path + ":" + c.message);
        HKEY key = nullptr;
        // A refused file leaves nothing behind: the first case has a good key and value before its
        // bad third line, yet key A must not exist.
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TDN_W("A"), 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
    }
    std::string error;
    EXPECT_FALSE(tdnwin32::LoadRegistryFile(dir_.string(), &error));
    // A file that cannot be read at all has no line number in its message.
    EXPECT_EQ(error, dir_.string() + ": is a directory");
}

TEST_F(Files, ALargeRegistryFileLoadsWhole) {
    // Many values in one key and many keys below one key: every name is found, in any case,
    // and the values enumerate in file order, also after one is deleted.
    constexpr unsigned kValues = 20000, kKeys = 5000;
    std::string text = "[HKLM\\SOFTWARE\\Big]\n";
    // Each value holds its own index, so a lookup that lands on the wrong entry shows in the
    // number read.
    for (unsigned i = 0; i < kValues; ++i) text += "Value" + std::to_string(i) + "=dword:" + std::to_string(i) + "\n";
    for (unsigned i = 0; i < kKeys; ++i) text += "[HKLM\\SOFTWARE\\Keys\\K" + std::to_string(i) + "]\nV=dword:7\n";
    std::string error;
    ASSERT_TRUE(tdnwin32::LoadRegistryFile(Write("big.reg", text), &error)) << error;

    HKEY big = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TDN_W("software\\BIG"), 0, KEY_QUERY_VALUE, &big), ERROR_SUCCESS);
    // Answers -1 for a failed query, which no stored value from 0 to 19999 can be mistaken for.
    auto read = [&](const WCHAR* name) {
        DWORD value = 0, size = sizeof value, type = 0;
        LONG r = RegQueryValueExW(big, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        return r == ERROR_SUCCESS ? long(value) : -1L;
    };
    EXPECT_EQ(read(TDN_W("Value0")), 0);
    EXPECT_EQ(read(TDN_W("VALUE19999")), 19999);
    EXPECT_EQ(read(TDN_W("Value20000")), -1);
    // Deletes from the middle, after which the names stored behind it must still lead to their own
    // values.
    tdnwin32::DeleteRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Big", u"value5");
    EXPECT_EQ(read(TDN_W("Value5")), -1);
    EXPECT_EQ(read(TDN_W("Value6")), 6);
    EXPECT_EQ(read(TDN_W("Value19999")), 19999);
    WCHAR name[32];
    DWORD chars = 32;
    // Index 5 belonged to Value5; with that gone, Value6 moves down into its place.
    ASSERT_EQ(RegEnumValueW(big, 5, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // On return the count leaves out the terminator, so it is the length of the name.
    EXPECT_EQ(tdnwin32::Utf8(std::u16string(name, chars)), "Value6");
    RegCloseKey(big);

    HKEY last = nullptr;
    // The last of the 5000 keys, K4999, shows that the load reached the end of the file.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TDN_W("SOFTWARE\\Keys\\k4999"), 0, KEY_QUERY_VALUE, &last),
              ERROR_SUCCESS);
    RegCloseKey(last);
}

// A process that lets the machine choose its root folder leaves nothing behind when it ends.
TEST(MachineRoot, TheFolderTheMachineMadeGoesWithTheProcess) {
    // The child picks its root folder after the fork, so its path has to come back through a pipe.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        tdnwin32::SetRootDirectory("");
        std::string root = tdnwin32::RootDirectory();
        // With a file inside, the folder cannot be removed as an empty one.
        std::ofstream(root + "/file") << "x";
        ssize_t written = write(pipeEnds[1], root.data(), root.size());
        close(pipeEnds[1]);
        // std::exit runs the exit handlers and static destructors, which _exit would skip together
        // with any cleanup tied to them.
        std::exit(written == ssize_t(root.size()) ? 0 : 1);
    }
    // With the parent's write end closed, the read below returns 0 if the child dies without
    // writing, instead of blocking forever.
    close(pipeEnds[1]);
    char buffer[4096];
    ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
    close(pipeEnds[0]);
    int status = 0;
    // The folder may exist while the child runs, so its absence is checked only after the child
    // has ended.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_GT(n, 0);
    std::string root(buffer, size_t(n));
    // Confirms that the path is a folder named by the machine, so that the absence check below is
    // not met by some unrelated string.
    EXPECT_NE(root.find("tdnwin32-"), std::string::npos) << root;
    EXPECT_FALSE(std::filesystem::exists(root)) << root;
}

}  // namespace
