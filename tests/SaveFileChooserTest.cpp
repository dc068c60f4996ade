#include "tests/support/DialogDriver.h"
#include "tests/support/PluginFixture.h"
#include "tests/support/Wait.h"

// Wine's real save-file dialog, driven like the configuration dialog.
namespace {
HWND FindEdit(HWND chooser)
{
    struct Search { HWND found; } search = { nullptr };
    EnumChildWindows(
        chooser,
        [](HWND w, LPARAM p) -> BOOL CALLBACK {
            char cls[32] = "";
            GetClassNameA(w, cls, sizeof cls);
            if (lstrcmpiA(cls, "Edit") == 0 && IsWindowVisible(w)) {
                ((Search*)p)->found = w;
                return FALSE;
            }
            return TRUE;
        },
        (LPARAM)&search);
    return search.found;
}
} // namespace

class SaveFileChooserTest : public PluginTest {};

TEST_F(SaveFileChooserTest, NameWithoutExtensionGetsTheLayers)
{
    struct Row { int layer; const char* suffix; };
    const Row rows[] = { { 1, "\\take1.MP1" }, { 3, "\\take1.MP3" } };
    for (const Row& row : rows) {
        SCOPED_TRACE("layer " + std::to_string(row.layer));
        DeleteFileA(("C:\\take1.MP" + std::to_string(row.layer)).c_str());
        WriteSettingsFile("[RUVEX]\r\nENCLAYER=" + std::to_string(row.layer) + "\r\n"
                          "OUTFILENAME=C:\\NONAME.MP" + std::to_string(row.layer) + "\r\n");
        std::string field;
        EXPECT_EQ(0, RunDialog(descriptor, [&](DialogDriver& d) {
            d.PostClick(1010); // the chooser is modal: don't wait for it
            HWND chooser = WaitForWindow("Save File");
            ASSERT_NE(nullptr, chooser);
            HWND edit = FindEdit(chooser);
            ASSERT_NE(nullptr, edit);
            SendMessageA(edit, WM_SETTEXT, 0, (LPARAM)"take1");
            PostMessageA(chooser, WM_COMMAND, IDOK, 0);
            WaitUntil([chooser] { return !IsWindow(chooser); }, kWaitMs, 10);
            field = d.Text(1009);
            d.Click(IDCANCEL);
        }));
        ASSERT_GT(field.size(), strlen(row.suffix));
        // Wine appends the filter's extension in lower case; Windows file
        // names don't tell the two apart.
        EXPECT_EQ(0, lstrcmpiA(row.suffix, field.substr(field.size() - strlen(row.suffix)).c_str()))
            << field;
    }
}
