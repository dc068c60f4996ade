/*
 * Drives the plug-in's configuration dialog through its controls and checks what it shows, what OK
 * stores and what the next run hands to the encoder. A typical test writes a settings file, calls
 * Run with a script that works the open dialog, then reads the keys back or opens a run and looks
 * at the recorded encoder events. The save-file chooser is replaced by a fake in the plug-in's
 * imports; tests set its answer and read its captured arguments through namespace variables, and
 * SetUp resets the answer and the call count. The last test races OK against open on a second
 * thread, with an observer recording the values the encoder is given.
 */
#include "tests/support/DialogDriver.h"
#include "host/ImportPatch.h"
#include "tests/support/PluginFixture.h"
#include "tests/support/Wait.h"

#include <commdlg.h>

#include <sstream>

namespace {

// Nothing is checked here, so tests can also write rates, bitrates and layers that no control of
// the dialog can show.
std::string SettingsText(int rate, int bitrate, int layer, const std::string& path)
{
    std::ostringstream s;
    s << "[RUVEX]\r\nENCFREQ=" << rate << "\r\nENCBITRATE=" << bitrate << "\r\nENCLAYER=" << layer
      << "\r\nOUTFILENAME=" << path << "\r\n";
    return s.str();
}

std::vector<std::string> Row(std::initializer_list<int> values)
{
    std::vector<std::string> row;
    for (int v : values)
        row.push_back(std::to_string(v));
    return row;
}

// The rows the bitrate list must show. The LSF rows belong to 24000 and 22050 Hz, the MPEG-1 rows
// to the higher rates. All five have 14 entries, so position 13 is the last one in any of them.
const std::vector<std::string> kMpeg1Layer1 = Row({ 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 });
const std::vector<std::string> kLsfLayer1 = Row({ 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 });
const std::vector<std::string> kMpeg1Layer2 = Row({ 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 });
const std::vector<std::string> kLsfLayer23 = Row({ 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 });
const std::vector<std::string> kMpeg1Layer3 = Row({ 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 });

// In order: 48000, 44100, 32000, 24000 and 22050 Hz. The layer buttons below are Layers I, II and
// III.
const int kRateButtons[] = { 1003, 1004, 1005, 1006, 1007 };
const int kLayerButtons[] = { 1000, 1001, 1002 };

// The chooser as the plug-in calls it, replaced in its imports.
OPENFILENAMEA seenChooser;
// Text is copied out during the call, because the pointers kept in seenChooser belong to the
// caller and may be stale once it returns.
std::string seenFilter, seenFile, seenInitialDir, seenTitle, seenDefExt;
int chooserCalls;
const char* chooserAnswer; // nullptr: the user cancels

// Records the request first and only then answers it, so the captured fields show what the plug-in
// passed in, not the chosen name.
BOOL WINAPI FakeGetSaveFileNameA(OPENFILENAMEA* ofn)
{
    ++chooserCalls;
    seenChooser = *ofn;
    seenFilter.clear();
    // A filter is a series of NUL-terminated strings closed by an empty one, so the copy runs up
    // to and including two NULs in a row. The limit of 64 ends the loop if that pair never comes,
    // and the test against the start keeps f[-1] inside the string.
    for (const char* f = ofn->lpstrFilter; f != nullptr && seenFilter.size() < 64; ++f) {
        seenFilter += *f;
        if (f[0] == '\0' && f > ofn->lpstrFilter && f[-1] == '\0')
            break;
    }
    seenFile = ofn->lpstrFile;
    seenInitialDir = ofn->lpstrInitialDir ? ofn->lpstrInitialDir : "<null>";
    seenTitle = ofn->lpstrTitle ? ofn->lpstrTitle : "<null>";
    seenDefExt = ofn->lpstrDefExt ? ofn->lpstrDefExt : "<null>";
    if (chooserAnswer == nullptr)
        return FALSE;
    // Cuts the answer to the size the caller gave and always terminates it, as the buffer is the
    // plug-in's own.
    lstrcpynA(ofn->lpstrFile, chooserAnswer, ofn->nMaxFile);
    return TRUE;
}

} // namespace

class DialogTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        chooserCalls = 0;
        chooserAnswer = nullptr;
        // Needs the loaded module, so it comes after the base SetUp; TearDown releases it in the
        // reverse order, before the base fixture finishes.
        chooser.reset(new ImportPatch(plugin, "COMDLG32.dll", "GetSaveFileNameA",
                                      (void*)FakeGetSaveFileNameA));
        ASSERT_TRUE(chooser->applied());
    }

    void TearDown() override
    {
        chooser.reset();
        PluginTest::TearDown();
    }

    // Returns what configure returned: the tests expect 1 after OK and 0 after a cancel. A dialog
    // that never appeared is reported here, so that an expected 0 cannot hide a script that did
    // not run.
    int Run(const std::function<void(DialogDriver&)>& script)
    {
        bool shown = false;
        int result = RunDialog(descriptor, script, &shown);
        EXPECT_TRUE(shown) << "no dialog appeared";
        return result;
    }

    // The default text tells a key that is absent from one that is present but empty.
    std::string Key(const char* key)
    {
        char value[300];
        GetPrivateProfileStringA("RUVEX", key, "<missing>", value, sizeof value, settingsFile().c_str());
        return value;
    }

    std::unique_ptr<ImportPatch> chooser;
};

TEST_F(DialogTest, OpeningShowsTheSettings)
{
    struct Case {
        int rate, bitrate, layer;
        int rateButton, layerButton; // 0: none checked
        const std::vector<std::string>* row;
        int selection;
    };
    const Case cases[] = {
        { 44100, 128, 2, 1004, 1001, &kMpeg1Layer2, 7 },
        { 44100, 130, 2, 1004, 1001, &kMpeg1Layer2, 8 },  // next higher
        { 44100, 16, 2, 1004, 1001, &kMpeg1Layer2, 0 },   // below every entry: the lowest
        { 48000, 500, 1, 1003, 1000, &kMpeg1Layer1, -1 }, // above every entry: none
        { 32000, 320, 3, 1005, 1002, &kMpeg1Layer3, 13 },
        { 24000, 8, 3, 1006, 1002, &kLsfLayer23, 0 },
        { 22050, 256, 1, 1007, 1000, &kLsfLayer1, 13 },
        { 24000, 160, 2, 1006, 1001, &kLsfLayer23, 13 },
        { 44100, 128, 4, 1004, 0, &kMpeg1Layer3, 8 },     // layer outside 1 to 3: the Layer III row
        { 96000, 128, 2, 0, 1001, &kMpeg1Layer2, 7 },     // no rate button: an MPEG-1 row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(SettingsText(c.rate, c.bitrate, c.layer, "X"));
        WriteSettingsFile(SettingsText(c.rate, c.bitrate, c.layer, "C:\\music\\take.mp2"));
        int result = Run([&](DialogDriver& d) {
            // Comparing every id with the expected one also proves the other buttons clear. An
            // expected 0 matches no id, so then all of them must be clear.
            for (int id : kRateButtons)
                EXPECT_EQ(id == c.rateButton, d.Checked(id)) << "rate button " << id;
            for (int id : kLayerButtons)
                EXPECT_EQ(id == c.layerButton, d.Checked(id)) << "layer button " << id;
            EXPECT_EQ(*c.row, d.ListEntries());
            EXPECT_EQ(c.selection, d.Selection());
            EXPECT_EQ("C:\\music\\take.mp2", d.Text(1009));
            d.Click(IDCANCEL);
        });
        EXPECT_EQ(0, result);
    }
}

// A click sequence after an opening, and what the list shows after each step.
struct Step {
    enum { Click, Pick, Ok } what;
    int arg;                 // button id or list position
    int selectedValue;       // -1: no selection
};

struct RefillCase {
    const char* name;
    int rate, bitrate, layer;
    std::vector<Step> steps;
    int storedBitrate;       // ENCBITRATE after OK
};

TEST_F(DialogTest, RefillsKeepTheBitrate)
{
    // A refill treats a low value differently from an opening. An opening with 16 selects the
    // row's lowest entry, 32, yet still carries 16; a refill of the MPEG-1 row while 8 is carried
    // selects nothing and goes on with 128.
    const RefillCase cases[] = {
        { "Layer III 40 to Layer II: next higher", 44100, 40, 3,
          { { Step::Click, 1001, 48 }, { Step::Click, 1002, 48 } }, 48 },
        { "Layer II 24000 8 to 48000: none, then 128", 24000, 8, 2,
          { { Step::Click, 1003, -1 }, { Step::Click, 1006, 128 } }, 128 },
        { "Layer II 56 to Layer III: kept", 48000, 56, 2, { { Step::Click, 1002, 56 } }, 56 },
        { "opening below every entry keeps the key", 44100, 16, 2,
          { { Step::Click, 1006, 16 } }, 16 },
        { "user's pick is carried", 44100, 128, 2,
          { { Step::Pick, 10, 224 }, { Step::Click, 1002, 224 }, { Step::Click, 1000, 224 } }, 224 },
        { "nothing higher: none, row's highest carried", 48000, 384, 2,
          { { Step::Click, 1002, -1 }, { Step::Click, 1000, 320 } }, 320 },
        { "OK with no selection after a refill stores the carried value", 48000, 384, 2,
          { { Step::Click, 1002, -1 } }, 320 },
        { "OK with no selection at the opening stores the settings' value", 48000, 500, 1, {}, 500 },
        { "no selection reported: nothing changes", 48000, 384, 2,
          { { Step::Click, 1002, -1 }, { Step::Pick, -1, -1 }, { Step::Click, 1000, 320 } }, 320 },
        { "already checked button: no refill", 44100, 128, 2,
          { { Step::Pick, 3, 64 }, { Step::Click, 1001, 64 }, { Step::Click, 1004, 64 } }, 64 },
        { "layer outside 1 to 3, then a rate: the Layer III row", 44100, 128, 4,
          { { Step::Click, 1006, 128 }, { Step::Pick, 0, 8 }, { Step::Click, 1003, -1 } }, 128 },
        { "rate without a button, then 24000: refilled", 96000, 384, 2,
          { { Step::Click, 1006, -1 } }, 160 },
    };
    for (const RefillCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettingsFile(SettingsText(c.rate, c.bitrate, c.layer, "C:\\NONAME.MP2"));
        int result = Run([&](DialogDriver& d) {
            for (size_t i = 0; i < c.steps.size(); ++i) {
                const Step& s = c.steps[i];
                if (s.what == Step::Click)
                    d.Click(s.arg);
                else
                    d.Pick(s.arg);
                // Checked after every step, not just at the end, since a wrong carried value could
                // be hidden by a later refill.
                EXPECT_EQ(s.selectedValue, d.SelectedValue()) << "after step " << i;
            }
            d.Click(IDOK);
        });
        EXPECT_EQ(1, result);
        EXPECT_EQ(std::to_string(c.storedBitrate), Key("ENCBITRATE"));
    }
}

// A layer click works on a draft name the dialog keeps apart from the field, and then shows the
// draft. So E:\song.mp2 typed over C:\NONAME.MP2 gives way to C:\NONAME.MP3. An mp1, mp2 or mp3
// ending changes only its digit and keeps its case; other extensions are replaced in lower case. A
// dot in a directory name is no extension, and a path ending in a backslash stays as it is.
TEST_F(DialogTest, LayerDigitFollowsTheLayer)
{
    // Three characters plus 253. The table below holds pointers into this string, so it must
    // outlive the table.
    const std::string longName = "C:\\" + std::string(253, 'a');
    struct Case {
        const char* path;
        int layer;
        std::vector<int> clicks;
        const char* typed; // typed into the field before the clicks, or nullptr
        const char* field; // the field after the clicks
    };
    const Case cases[] = {
        { "C:\\NONAME.MP2", 2, { 1002 }, nullptr, "C:\\NONAME.MP3" },
        { "C:\\NONAME.MP2", 2, { 1000 }, nullptr, "C:\\NONAME.MP1" },
        { "D:\\take.wav", 1, { 1001 }, nullptr, "D:\\take.mp2" },
        { "C:\\copy.flac", 2, { 1002 }, nullptr, "C:\\copy.mp3" },
        { "C:\\my.music\\take", 2, { 1000 }, nullptr, "C:\\my.music\\take.mp1" },
        { "C:\\music\\", 2, { 1002 }, nullptr, "C:\\music\\" },
        { "C:\\x.mpeg", 2, { 1002 }, nullptr, "C:\\x.mp3" },
        { "C:\\NONAME.MP2", 2, { 1002 }, "E:\\song.mp2", "C:\\NONAME.MP3" },
        { "C:\\NONAME.MP2", 2, { 1001 }, "E:\\song.mp2", "E:\\song.mp2" }, // already checked
        { "C:\\NONAME.MP2", 2, { 1003, 1006 }, nullptr, "C:\\NONAME.MP2" }, // rates leave it
        { "", 2, { 1002 }, nullptr, "" },
        { "C:\\x.mp2", 4, { 1002 }, nullptr, "C:\\x.mp3" }, // layer index 3 differs from 2
        // 256 characters and no extension: ".mp3" would not fit in 259.
        { longName.c_str(), 2, { 1002 }, nullptr, longName.c_str() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.typed ? " typed " : "") + (c.typed ? c.typed : ""));
        WriteSettingsFile(SettingsText(44100, 128, c.layer, c.path));
        Run([&](DialogDriver& d) {
            if (c.typed)
                d.SetText(1009, c.typed);
            for (int id : c.clicks)
                d.Click(id);
            EXPECT_EQ(c.field, d.Text(1009));
            d.Click(IDOK);
        });
        // OK stores the text in the field, not the draft: in the case where Layer II was already
        // checked, the typed E:\song.mp2 is what reaches the file.
        EXPECT_EQ(c.field, Key("OUTFILENAME"));
    }
}

TEST_F(DialogTest, OkStoresTheControlsAndWritesAllKeys)
{
    // Leading zeros: a writer that skipped a key would leave them.
    WriteSettingsFile("[RUVEX]\r\nENCFREQ=044100\r\nENCBITRATE=0128\r\nENCLAYER=02\r\n"
                      "OUTFILENAME=C:\\NONAME.MP2\r\nOTHER=kept\r\n");
    EXPECT_EQ(1, Run([](DialogDriver& d) { d.Click(IDOK); }));
    EXPECT_EQ("44100", Key("ENCFREQ"));
    EXPECT_EQ("128", Key("ENCBITRATE"));
    EXPECT_EQ("2", Key("ENCLAYER"));
    EXPECT_EQ("C:\\NONAME.MP2", Key("OUTFILENAME"));
    // A key the dialog does not know must survive, so OK may replace single keys but not the whole
    // section.
    EXPECT_EQ("kept", Key("OTHER"));

    EXPECT_EQ(1, Run([](DialogDriver& d) {
        d.Click(1007);
        d.Click(1002);
        // 22050 Hz and Layer III show the low-rate row 8, 16, 24, 32, 40, so position 4 is 40.
        d.Pick(4);
        d.SetText(1009, "C:\\typed\\song.mp3");
        d.Click(IDOK);
    }));
    EXPECT_EQ("22050", Key("ENCFREQ"));
    EXPECT_EQ("3", Key("ENCLAYER"));
    EXPECT_EQ("40", Key("ENCBITRATE"));
    EXPECT_EQ("C:\\typed\\song.mp3", Key("OUTFILENAME"));

    // The next run uses what OK stored, without reading the file again.
    WriteSettingsFile(SettingsText(32000, 64, 1, "C:\\changed.mp1"));
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->close();
    std::vector<FakeEvent> e = Events();
    // An open and close without a write leave eight events. Those at positions 3 to 6 carry rate,
    // layer, bitrate and path, in that order; the assertion stops the test before a shorter list
    // is indexed.
    ASSERT_EQ(8u, e.size());
    EXPECT_EQ(22050, e[3].first);
    EXPECT_EQ(3, e[4].first);
    EXPECT_EQ(40, e[5].first);
    EXPECT_STREQ("C:\\typed\\song.mp3", e[6].text);
}

// Neither 96000 Hz nor layer 4 has a button, so no control holds these values. OK must write back
// what was read instead of a value taken from an empty group.
TEST_F(DialogTest, UnusualSettingsSurviveOk)
{
    WriteSettingsFile(SettingsText(96000, 1000, 4, "C:\\odd.mp3"));
    EXPECT_EQ(1, Run([](DialogDriver& d) { d.Click(IDOK); }));
    EXPECT_EQ("96000", Key("ENCFREQ"));
    EXPECT_EQ("4", Key("ENCLAYER"));
    EXPECT_EQ("1000", Key("ENCBITRATE")); // nothing selected: the value carried
}

TEST_F(DialogTest, CancelWritesNothing)
{
    // The leading zeros make any rewrite visible: even storing the same numbers again would change
    // the bytes compared below.
    const std::string original = "[RUVEX]\r\nENCFREQ=044100\r\nENCBITRATE=0128\r\nENCLAYER=02\r\n"
                                 "OUTFILENAME=C:\\NONAME.MP2\r\n";
    WriteSettingsFile(original);
    struct Way { const char* name; void (*end)(DialogDriver&); };
    // Escape is posted, not sent: the dialog manager turns the key into a cancel while taking
    // messages from the queue, and a sent message would go straight to the button.
    const Way ways[] = {
        { "Cancel", [](DialogDriver& d) { d.Click(IDCANCEL); } },
        { "close box", [](DialogDriver& d) { SendMessageA(d.dialog(), WM_CLOSE, 0, 0); } },
        { "Escape", [](DialogDriver& d) { PostMessageA(d.item(IDOK), WM_KEYDOWN, VK_ESCAPE, 0); } },
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(0, Run([&](DialogDriver& d) {
            // Layer, rate and path are all changed first, so that there is something to discard.
            d.Click(1002);
            d.Click(1007);
            d.SetText(1009, "C:\\other.mp3");
            w.end(d);
        }));
        EXPECT_EQ(original, ReadFileBytes(settingsFile()));
    }
    // Cancel keeps what the opening read: the next run uses the file's values.
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->close();
    EXPECT_EQ(44100, EventsOf(4)[0].first);
    EXPECT_EQ(2, EventsOf(6)[0].first);
}

TEST_F(DialogTest, ChooserFields)
{
    // The filter has NULs inside it, so its full length cannot come from strlen alone.
    struct Case { int layer; std::vector<int> clicks; const char* filter; const char* ext; };
    const Case cases[] = {
        { 1, {}, "MP1 File(*.MP1)\0*.MP1\0", "MP1" },
        { 2, {}, "MP2 File(*.MP2)\0*.MP2\0", "MP2" },
        { 3, {}, "MP3 File(*.MP3)\0*.MP3\0", "MP3" },
        { 4, {}, "MP3 File(*.MP3)\0*.MP3\0", "MP3" },
        { 2, { 1000 }, "MP1 File(*.MP1)\0*.MP1\0", "MP1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("layer " + std::to_string(c.layer));
        WriteSettingsFile(SettingsText(44100, 128, c.layer, "C:\\NONAME.MP2"));
        chooserCalls = 0;
        HWND dialog = nullptr;
        std::string field;
        Run([&](DialogDriver& d) {
            dialog = d.dialog();
            for (int id : c.clicks)
                d.Click(id);
            // Read after the layer clicks and before the typing, when the field still shows the
            // draft.
            std::string draft = d.Text(1009);
            d.SetText(1009, "E:\\typed.mp2"); // the chooser starts from the draft, not the field
            d.Click(1010);
            field = d.Text(1009);
            EXPECT_EQ(draft, seenFile);
            d.Click(IDCANCEL);
        });
        // Stops here if the chooser was not called, because the captured fields would then be left
        // over from an earlier case.
        ASSERT_EQ(1, chooserCalls);
        EXPECT_EQ(dialog, seenChooser.hwndOwner);
        // Both strings with their terminators. For MP1 that is 15 + 1 + 2 + 3 + 1 = 22 characters;
        // the extra NUL added in the comparison is the one that closes the list.
        size_t filterLength = strlen(c.filter) + 1 + strlen("*.") + strlen(c.ext) + 1;
        EXPECT_EQ(std::string(c.filter, filterLength) + '\0', seenFilter);
        EXPECT_EQ(nullptr, seenChooser.lpstrCustomFilter);
        EXPECT_EQ(1u, seenChooser.nFilterIndex);
        EXPECT_EQ(260u, seenChooser.nMaxFile);
        EXPECT_EQ("c:\\", seenInitialDir);
        EXPECT_EQ("Save File", seenTitle);
        EXPECT_EQ((DWORD)(OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST), seenChooser.Flags);
        EXPECT_EQ(c.ext, seenDefExt);
        EXPECT_EQ("E:\\typed.mp2", field) << "a cancelled chooser changed the field";
    }
}

TEST_F(DialogTest, RateIndexOfAnEarlierOpeningIsNotTrusted)
{
    // 24000 Hz at one opening, 96000 at the next: clicking 24000 must
    // still refill the MPEG-1 row that 96000 showed.
    WriteSettingsFile(SettingsText(24000, 64, 2, "C:\\a.mp2"));
    EXPECT_EQ(0, Run([](DialogDriver& d) { d.Click(IDCANCEL); }));
    WriteSettingsFile(SettingsText(96000, 384, 2, "C:\\a.mp2"));
    EXPECT_EQ(1, Run([](DialogDriver& d) {
        EXPECT_EQ(kMpeg1Layer2, d.ListEntries());
        d.Click(1006);
        EXPECT_EQ(kLsfLayer23, d.ListEntries());
        d.Click(IDOK);
    }));
    EXPECT_EQ("24000", Key("ENCFREQ"));
    // 384 is above the low-rate row's highest entry, so nothing is selected and that highest
    // entry, 160, is carried into OK.
    EXPECT_EQ("160", Key("ENCBITRATE"));
}

static BOOL WINAPI FailingGetSaveFileNameA(OPENFILENAMEA* ofn)
{
    // What a too-small buffer gets back: the size needed, in its first bytes.
    ofn->lpstrFile[0] = (char)0x2c;
    // Together, low byte first, the two bytes make 0x012c, or 300: more than the 260 characters
    // the plug-in offers.
    ofn->lpstrFile[1] = (char)0x01;
    return FALSE;
}

// The failing call damages the first two characters of the buffer it was given. The layer click
// afterwards shows the draft again, which would reveal any damage that had reached it.
TEST_F(DialogTest, FailedChooserLeavesTheDraft)
{
    WriteSettingsFile(SettingsText(44100, 128, 2, "C:\\NONAME.MP2"));
    // The fixture's own patch sits on the same import, so it is removed before the second one goes
    // in.
    chooser.reset();
    ImportPatch failing(plugin, "COMDLG32.dll", "GetSaveFileNameA", (void*)FailingGetSaveFileNameA);
    ASSERT_TRUE(failing.applied());
    EXPECT_EQ(0, Run([](DialogDriver& d) {
        d.Click(1010);
        EXPECT_EQ("C:\\NONAME.MP2", d.Text(1009));
        d.Click(1002);
        EXPECT_EQ("C:\\NONAME.MP3", d.Text(1009));
        d.Click(IDCANCEL);
    }));
}

TEST_F(DialogTest, ChosenFileReachesTheField)
{
    WriteSettingsFile(SettingsText(44100, 128, 2, "C:\\NONAME.MP2"));
    chooserAnswer = "C:\\chosen\\new.MP2";
    EXPECT_EQ(1, Run([](DialogDriver& d) {
        d.Click(1010);
        EXPECT_EQ("C:\\chosen\\new.MP2", d.Text(1009));
        d.Click(1002); // the chosen name is now the draft that follows the layer
        EXPECT_EQ("C:\\chosen\\new.MP3", d.Text(1009));
        d.Click(IDOK);
    }));
    EXPECT_EQ("C:\\chosen\\new.MP3", Key("OUTFILENAME"));
}

// A run keeps the settings it was opened with: OK during the run must neither stop the pumping nor
// cause an encoder event. The new values show up only at the next open.
TEST_F(DialogTest, ConfigureDuringARunLeavesTheRun)
{
    WriteSettingsFile(SettingsText(48000, 192, 2, "C:\\run.mp2"));
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->write(1, 2);
    ASSERT_TRUE(WaitForCount(TestPump::calls, 1));
    size_t before = EventKinds().size();
    EXPECT_EQ(1, Run([](DialogDriver& d) {
        d.Click(1002);
        d.Click(1005);
        d.Click(IDOK);
    }));
    // The target is worked out at the time of the call, so this waits for one more pump call after
    // the dialog has closed.
    EXPECT_TRUE(WaitForCount(TestPump::calls, TestPump::calls + 1)) << "pumping stopped";
    EXPECT_EQ(before, EventKinds().size()) << "the dialog reached the encoder";
    EXPECT_EQ(1, descriptor->close());
    // Without this, the first events of kinds 4 and 6 would be those of the earlier run.
    ClearEvents();
    ASSERT_EQ(1, descriptor->open(TestPump::HostPump));
    descriptor->close();
    EXPECT_EQ(32000, EventsOf(4)[0].first);
    EXPECT_EQ(3, EventsOf(6)[0].first);
}

TEST_F(DialogTest, NoSettingsFileNamedNothingWritten)
{
    // An empty installation path, or one too long for the suffix, names no
    // settings file: the dialog shows the defaults and OK writes nowhere.
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    // Names and sizes in the Windows directory, which is where the profile functions put a file
    // that is named without a path.
    auto listing = [&] {
        std::string names;
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA((std::string(windows) + "\\*").c_str(), &found);
        do
            names += std::string(found.cFileName) + "|" + std::to_string(found.nFileSizeLow) + "\n";
        while (FindNextFileA(h, &found));
        FindClose(h);
        return names;
    };
    const std::string tooLong = installDir() + std::string(250, 'x') + "\\";
    for (const std::string& path : { std::string(), tooLong }) {
        SCOPED_TRACE(path.size());
        WriteInstallRecord("[INSTALL]\r\nINSTALLPATH=" + path + "\r\n");
        // Taken after the install record is written, so that this write cannot count as a change.
        std::string before = listing();
        EXPECT_EQ(1, Run([](DialogDriver& d) {
            EXPECT_EQ(128, d.SelectedValue());
            EXPECT_TRUE(d.Checked(1004) && d.Checked(1001));
            // Moves away from the defaults, so OK has a changed setting to store.
            d.Click(1002);
            d.Click(IDOK);
        }));
        EXPECT_EQ(before, listing());
    }
}

namespace {

// What one Open handed the encoder: entries 4, 6, 5 and 7.
struct OpenedWith {
    int rate = 0, layer = 0, bitrate = 0;
    std::string path;
    bool operator==(const OpenedWith& o) const
    {
        return rate == o.rate && layer == o.layer && bitrate == o.bitrate && path == o.path;
    }
};

std::string Describe(const OpenedWith& o)
{
    return std::to_string(o.rate) + "/" + std::to_string(o.layer) + "/" + std::to_string(o.bitrate) + "/" + o.path;
}

// The two sets the dialog switches between; every value differs.
const OpenedWith kSetA = { 44100, 2, 192, "C:\\probe\\a.mp2" };
// The path differs from the first one in length as well, so a partly copied path equals neither.
const OpenedWith kSetB = { 22050, 1, 32, "C:\\probe\\bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.mp1" };

// Entry 4 of an Open on the opening thread waits, once, for the dialog's OK
// to finish; each Open's values are recorded as the entries see them.
struct SettingsRace {
    DWORD openThread = 0;
    // Both events are manual-reset and stay signalled once set, so it does not matter whether the
    // wait or the signal comes first.
    HANDLE reachedEntry4 = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE okDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    volatile LONG holdOnce = 0;
    // The first is filled entry by entry; it is copied to the second at entry 7, when the set is
    // complete.
    OpenedWith current, last;
    size_t opens = 0, mixedCount = 0;
    std::vector<OpenedWith> mixed; // the first few Opens given neither set
    ~SettingsRace()
    {
        CloseHandle(reachedEntry4);
        CloseHandle(okDone);
    }
};
// The observer is a plain function without a context argument, so it finds the test's state
// through this pointer.
SettingsRace* race;

// Keeps only phase 0 calls on the opening thread. The entries arrive as 4, 6, 5, 7, so entry 4
// starts a fresh set and entry 7 judges the finished one.
void RecordOpen(int kind, intptr_t first, intptr_t, int phase, int)
{
    if (phase != 0 || GetCurrentThreadId() != race->openThread)
        return;
    if (kind == 4) {
        race->current = OpenedWith();
        race->current.rate = (int)first;
        // The exchange disarms the hold as it reads it, so only the first entry 4 after arming
        // waits. The wait is limited to ten seconds, so a failed script cannot block the thread
        // for good.
        if (InterlockedExchange(&race->holdOnce, 0) == 1) {
            SetEvent(race->reachedEntry4);
            WaitForSingleObject(race->okDone, 10000);
        }
    } else if (kind == 6) {
        race->current.layer = (int)first;
    } else if (kind == 5) {
        race->current.bitrate = (int)first;
    } else if (kind == 7) {
        // Copied into a string at once, so a later change to the plug-in's buffer cannot alter the
        // record.
        race->current.path = (const char*)first;
        ++race->opens;
        // The counter is reached only by a set that matches neither, so it counts all mixed Opens
        // while just the first three are kept for the report.
        if (!(race->current == kSetA) && !(race->current == kSetB) && race->mixedCount++ < 3)
            race->mixed.push_back(race->current);
        race->last = race->current;
    }
}

// The order matters: layer and rate refill the list, so the bitrate is looked up afterwards, and
// the path comes last because a layer click replaces the field. Set A's 192 is found at position
// 9, set B's 32 at position 0.
void ChooseSet(DialogDriver& d, const OpenedWith& s)
{
    d.Click(s.layer == 1 ? 1000 : 1001);
    d.Click(s.rate == 44100 ? 1004 : 1007);
    std::vector<std::string> entries = d.ListEntries();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i] == std::to_string(s.bitrate))
            d.Pick((int)i);
    d.SetText(1009, s.path);
}

} // namespace

// The dialog's OK on one host thread and Open on another: every run gets one
// whole set, the old one or the new one, never a mix or a half-written path.
// First an OK forced into the middle of an Open, between its entries 4 and
// 7; then both threads free-running, OK switching sets while Opens repeat.
TEST_F(DialogTest, OkRacingOpenGivesEachRunOneWholeSet)
{
    SettingsRace r;
    race = &r;
    FakeControl().observer = RecordOpen;
    FakeControl().result7 = 0; // no pump thread: Opens repeat fast
    WriteSettingsFile(SettingsText(kSetA.rate, kSetA.bitrate, kSetA.layer, kSetA.path));
    // Returns 0 because entry 7 is made to report 0. It is not recorded either: openThread is
    // still 0, which is no thread's id.
    ASSERT_EQ(0, descriptor->open(TestPump::HostPump)); // loads the encoder, reads set A

    struct Opener {
        PluginDescriptor* descriptor;
        volatile LONG stop;
        static DWORD WINAPI Main(void* self)
        {
            Opener& o = *static_cast<Opener*>(self);
            race->openThread = GetCurrentThreadId();
            // The body runs before stop is tested, so a stop already set to 1 gives exactly one
            // Open, and 0 repeats until the test changes it.
            do
                o.descriptor->open(TestPump::HostPump);
            while (!o.stop);
            return 0;
        }
    };

    // Forced: the Open holds at entry 4 while OK puts set B in place.
    Opener held = { descriptor, 1 };
    r.holdOnce = 1;
    EXPECT_EQ(1, Run([&](DialogDriver& d) {
        HANDLE t = CreateThread(nullptr, 0, Opener::Main, &held, 0, nullptr);
        // From here the Open has its rate and waits, so the whole OK falls between entries 4 and
        // 7.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.reachedEntry4, 10000));
        ChooseSet(d, kSetB);
        d.Click(IDOK);
        SetEvent(r.okDone);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 10000));
        CloseHandle(t);
    }));
    ASSERT_EQ(1u, r.opens);
    EXPECT_EQ(Describe(kSetA), Describe(r.last)) << "the Open in progress saw part of the new set";
    // Confirms that the OK really took effect while the Open was held; otherwise the check above
    // would prove nothing.
    EXPECT_EQ(kSetB.path, Key("OUTFILENAME"));

    // Free-running: twenty OKs, alternating sets, against back-to-back Opens.
    r.opens = 0;
    Opener free = { descriptor, 0 };
    HANDLE t = CreateThread(nullptr, 0, Opener::Main, &free, 0, nullptr);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(1, Run([&](DialogDriver& d) {
            // Set B is in place from the forced part, so starting with A makes every OK change all
            // the values.
            ChooseSet(d, i % 2 ? kSetB : kSetA);
            d.Click(IDOK);
        }));
    free.stop = 1;
    // Once the thread has ended, nothing else writes to r, and the observer can be removed and the
    // results read.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 10000));
    CloseHandle(t);
    FakeControl().observer = nullptr;
    for (const OpenedWith& o : r.mixed)
        ADD_FAILURE() << "an Open was given " << Describe(o);
    EXPECT_EQ(0u, r.mixedCount) << "of " << r.opens << " Opens";
    // More Opens than OKs, so the test cannot pass with an opening thread that hardly ran.
    EXPECT_GT(r.opens, 20u);
}
