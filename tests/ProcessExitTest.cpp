#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "tests/support/PluginFixture.h"

// At process end the system reclaims everything and other modules may
// already be gone: the plug-in frees nothing then. A dynamic unload, by
// contrast, releases the encoder library.
TEST(ProcessExitTest, FreesNothingWhenTheProcessEnds)
{
    struct Row { const char* mode; const char* expectedNote; };
    const Row rows[] = { { "exit", "" }, { "unload", "FreeLibrary\n" } };
    for (const Row& row : rows) {
        std::string notes = ExeDir() + "exit-child-" + row.mode + ".txt";
        std::string command = "\"" + ExeDir() + "exit_child.exe\" " + row.mode + " \"" + notes +
                              "\" \"" + ExeDir() + "fakes\\cdecl\"";
        STARTUPINFOA si = { sizeof si };
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi));
        ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 30000));
        DWORD code = 99;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        EXPECT_EQ(0u, code) << row.mode;
        EXPECT_EQ(row.expectedNote, ReadFileBytes(notes)) << row.mode;
        DeleteFileA(notes.c_str());
    }
}
