#include "tests/support/DialogDriver.h"
#include "host/ImportPatch.h"
#include "tests/support/PluginFixture.h"

// The template is chosen from the system's code page and its double-byte
// support, both faked in the plug-in's imports; the dialog itself is
// replaced so that only the choice is seen.
namespace {
UINT fakeAcp;
int fakeDbcs;
int templateShown;

UINT WINAPI FakeGetACP() { return fakeAcp; }
int WINAPI FakeGetSystemMetrics(int index)
{
    return index == SM_DBCSENABLED ? fakeDbcs : GetSystemMetrics(index);
}
INT_PTR WINAPI RecordingDialogBoxParamA(HINSTANCE, LPCSTR name, HWND, DLGPROC, LPARAM)
{
    templateShown = (int)(INT_PTR)name;
    return 1;
}
} // namespace

class TemplateChoiceTest : public PluginTest {
protected:
    int Choose(UINT acp, int dbcs)
    {
        fakeAcp = acp;
        fakeDbcs = dbcs;
        templateShown = 0;
        ImportPatch a(plugin, "KERNEL32.dll", "GetACP", (void*)FakeGetACP);
        ImportPatch m(plugin, "USER32.dll", "GetSystemMetrics", (void*)FakeGetSystemMetrics);
        ImportPatch d(plugin, "USER32.dll", "DialogBoxParamA", (void*)RecordingDialogBoxParamA);
        EXPECT_TRUE(a.applied() && m.applied() && d.applied());
        EXPECT_EQ(1, descriptor->configure(nullptr));
        return templateShown;
    }
};

TEST_F(TemplateChoiceTest, CodePageAndDoubleByteSupport)
{
    struct Row { UINT acp; int dbcs; int expected; };
    const Row rows[] = {
        { 936, 1, 102 }, { 936, 0, 101 }, { 932, 1, 101 }, { 950, 1, 101 },
        { 949, 1, 101 }, { 1252, 0, 101 }, { 1252, 1, 101 }, { 9360, 1, 101 },
    };
    for (const Row& r : rows) {
        UnloadPlugin();
        LoadPlugin();
        EXPECT_EQ(r.expected, Choose(r.acp, r.dbcs)) << "code page " << r.acp << ", dbcs " << r.dbcs;
    }
}

TEST_F(TemplateChoiceTest, ChineseStaysChosenWhileLoaded)
{
    EXPECT_EQ(101, Choose(1252, 0));
    EXPECT_EQ(102, Choose(936, 1));
    EXPECT_EQ(102, Choose(1252, 0));
    UnloadPlugin();
    LoadPlugin();
    EXPECT_EQ(101, Choose(1252, 0));
}

// Run with LC_ALL=zh_CN.UTF-8, under which Wine reports code page 936 with
// double-byte support; elsewhere the system's own choice is shown in English.
TEST_F(TemplateChoiceTest, RealSystemShowsItsLanguage)
{
    bool chinese = GetACP() == 936 && GetSystemMetrics(SM_DBCSENABLED) != 0;
    if (getenv("RUVEX_EXPECT_CHINESE") != nullptr)
        ASSERT_TRUE(chinese) << "code page " << GetACP();
    WriteSettingsFile("[RUVEX]\r\nENCLAYER=1\r\n");
    std::wstring ok, layer1, saveAs;
    EXPECT_EQ(1, RunDialog(descriptor, [&](DialogDriver& d) {
        ok = d.TextW(IDOK);
        layer1 = d.TextW(1000);
        saveAs = d.TextW(1010);
        d.Click(1002); // every identifier behaves the same in both languages
        EXPECT_EQ(d.Text(1009), "C:\\NONAME.MP3");
        d.Click(IDOK);
    }));
    EXPECT_TRUE(ok == (chinese ? L"确认" : L"OK"));
    EXPECT_TRUE(layer1 == (chinese ? L"第一层" : L"Layer1"));
    EXPECT_TRUE(saveAs == (chinese ? L"另存为" : L"Save As"));
    char layer[8];
    GetPrivateProfileStringA("RUVEX", "ENCLAYER", "", layer, sizeof layer, settingsFile().c_str());
    EXPECT_STREQ("3", layer);
}
