#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/PluginFixture.h"

// Both dialog templates and the code-page string, read from the built DLL
// and parsed field by field.
namespace {

const WORD kChinesePrc = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
enum : WORD { kButton = 0x80, kEdit = 0x81, kStatic = 0x82, kComboBox = 0x85 };

struct Item {
    DWORD style, exStyle;
    short x, y, cx, cy;
    WORD id;
    WORD classAtom;
    std::wstring text;
};

struct Template {
    DWORD style, exStyle;
    short x, y, cx, cy;
    bool noMenu, standardClass;
    std::wstring caption;
    WORD pointSize;
    std::wstring font;
    std::vector<Item> items;
};

class Reader {
public:
    explicit Reader(const BYTE* p) : p_(p), start_(p) {}
    WORD Word() { WORD w; memcpy(&w, p_, 2); p_ += 2; return w; }
    DWORD Dword() { DWORD d; memcpy(&d, p_, 4); p_ += 4; return d; }
    short Short() { return (short)Word(); }
    std::wstring String()
    {
        std::wstring s;
        for (WORD c; (c = Word()) != 0;)
            s += (wchar_t)c;
        return s;
    }
    // 0: none; 0xFFFF followed by an ordinal; else a string (returned in text)
    WORD OrdinalOrString(std::wstring* text)
    {
        WORD first;
        memcpy(&first, p_, 2);
        if (first == 0) { p_ += 2; return 0; }
        if (first == 0xFFFF) { p_ += 2; return Word(); }
        *text = String();
        return 0xFFFE;
    }
    void AlignDword() { while ((p_ - start_) % 4) ++p_; }

private:
    const BYTE* p_;
    const BYTE* start_;
};

bool ParseTemplate(HMODULE module, int id, Template* t)
{
    HRSRC found = FindResourceExA(module, RT_DIALOG, MAKEINTRESOURCEA(id), kChinesePrc);
    if (found == nullptr)
        return false;
    Reader r((const BYTE*)LockResource(LoadResource(module, found)));
    t->style = r.Dword();
    t->exStyle = r.Dword();
    WORD count = r.Word();
    t->x = r.Short(); t->y = r.Short(); t->cx = r.Short(); t->cy = r.Short();
    std::wstring ignored;
    t->noMenu = r.OrdinalOrString(&ignored) == 0;
    t->standardClass = r.OrdinalOrString(&ignored) == 0;
    t->caption = r.String();
    t->pointSize = 0;
    if (t->style & DS_SETFONT) {
        t->pointSize = r.Word();
        t->font = r.String();
    }
    for (WORD i = 0; i < count; ++i) {
        r.AlignDword();
        Item item;
        item.style = r.Dword();
        item.exStyle = r.Dword();
        item.x = r.Short(); item.y = r.Short(); item.cx = r.Short(); item.cy = r.Short();
        item.id = r.Word();
        std::wstring className;
        item.classAtom = r.OrdinalOrString(&className);
        if (item.classAtom == 0xFFFE) {
            // The resource compiler may spell a predefined class by name.
            struct Known { const wchar_t* name; WORD atom; };
            const Known known[] = { { L"BUTTON", kButton }, { L"EDIT", kEdit },
                                    { L"STATIC", kStatic }, { L"COMBOBOX", kComboBox } };
            for (const Known& k : known)
                if (lstrcmpiW(className.c_str(), k.name) == 0)
                    item.classAtom = k.atom;
        }
        WORD textOrdinal = r.OrdinalOrString(&item.text);
        if (textOrdinal != 0xFFFE && textOrdinal != 0)
            return false;
        WORD extra = r.Word();
        for (WORD b = 0; b < extra; b += 2)
            r.Word();
        t->items.push_back(item);
    }
    return true;
}

struct Expected {
    WORD id;
    WORD classAtom;
    const wchar_t* english;
    const wchar_t* chinese;
    short x, y, cx, cy;
    DWORD style; // beside WS_CHILD | WS_VISIBLE
};

const Expected kControls[] = {
    { 1, kButton, L"OK", L"确认", 20, 113, 50, 14, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP },
    { 1000, kButton, L"Layer1", L"第一层", 81, 25, 39, 10, BS_AUTORADIOBUTTON | WS_GROUP },
    { 1001, kButton, L"Layer2", L"第二层", 81, 37, 39, 10, BS_AUTORADIOBUTTON },
    { 1002, kButton, L"Layer3", L"第三层", 81, 49, 39, 10, BS_AUTORADIOBUTTON },
    { 1003, kButton, L"48000HZ", L"48000HZ", 21, 24, 43, 9, BS_AUTORADIOBUTTON | WS_GROUP },
    { 1004, kButton, L"44100HZ", L"44100HZ", 21, 36, 43, 9, BS_AUTORADIOBUTTON },
    { 1005, kButton, L"32000HZ", L"32000HZ", 21, 48, 43, 9, BS_AUTORADIOBUTTON },
    { 1006, kButton, L"24000HZ", L"24000HZ", 21, 60, 43, 9, BS_AUTORADIOBUTTON },
    { 1007, kButton, L"22050HZ", L"22050HZ", 21, 72, 43, 9, BS_AUTORADIOBUTTON },
    { 2, kButton, L"Cancel", L"取消", 129, 113, 50, 14, BS_PUSHBUTTON | WS_TABSTOP },
    { 1008, kComboBox, L"", L"", 131, 25, 48, 51, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP },
    { 0xFFFF, kButton, L"Layer", L"层次", 75, 14, 50, 54, BS_GROUPBOX | BS_CENTER },
    { 0xFFFF, kButton, L"Freq", L"频率", 15, 15, 56, 71, BS_GROUPBOX | BS_CENTER },
    { 0xFFFF, kStatic, L"BitRate", L"位率", 141, 13, 25, 8, SS_LEFT | WS_GROUP },
    { 1009, kEdit, L"", L"", 14, 90, 94, 14, WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP },
    { 1010, kButton, L"Save As", L"另存为", 110, 90, 50, 14, BS_PUSHBUTTON | WS_TABSTOP },
};

std::string Narrow(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w)
        s += c < 128 ? (char)c : '?';
    return s;
}

} // namespace

TEST(ResourceTest, BothTemplatesAsLaidOut)
{
    HMODULE plugin = LoadLibraryExA((ExeDir() + "Ruvex.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, plugin);
    struct Language { int id; WORD pointSize; const wchar_t* font; bool chinese; };
    const Language languages[] = { { 101, 8, L"MS Sans Serif", false }, { 102, 9, L"宋体", true } };
    for (const Language& lang : languages) {
        SCOPED_TRACE("template " + std::to_string(lang.id));
        Template t;
        ASSERT_TRUE(ParseTemplate(plugin, lang.id, &t));
        EXPECT_EQ((DWORD)(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT), t.style);
        EXPECT_EQ(0u, t.exStyle);
        EXPECT_EQ(0, t.x);
        EXPECT_EQ(0, t.y);
        EXPECT_EQ(199, t.cx);
        EXPECT_EQ(134, t.cy);
        EXPECT_TRUE(t.noMenu);
        EXPECT_TRUE(t.standardClass);
        EXPECT_TRUE(t.caption == L"Config");
        EXPECT_EQ(lang.pointSize, t.pointSize);
        EXPECT_TRUE(t.font == lang.font) << Narrow(t.font);
        ASSERT_EQ(sizeof kControls / sizeof kControls[0], t.items.size());
        for (size_t i = 0; i < t.items.size(); ++i) {
            const Item& got = t.items[i];
            const Expected& want = kControls[i];
            SCOPED_TRACE("control " + std::to_string(i) + " id " + std::to_string(want.id));
            EXPECT_EQ(want.id, got.id);
            EXPECT_EQ(want.classAtom, got.classAtom);
            EXPECT_TRUE(got.text == (lang.chinese ? want.chinese : want.english)) << Narrow(got.text);
            EXPECT_EQ(want.x, got.x);
            EXPECT_EQ(want.y, got.y);
            EXPECT_EQ(want.cx, got.cx);
            EXPECT_EQ(want.cy, got.cy);
            EXPECT_EQ(want.style | WS_CHILD | WS_VISIBLE, got.style) << std::hex << got.style;
            EXPECT_EQ(0u, got.exStyle);
        }
    }

    // String 1 lives in block 1 (ids 0 to 15): counted UTF-16 strings.
    HRSRC strings = FindResourceExA(plugin, RT_STRING, MAKEINTRESOURCEA(1), kChinesePrc);
    ASSERT_NE(nullptr, strings);
    const WORD* p = (const WORD*)LockResource(LoadResource(plugin, strings));
    p += 1 + p[0]; // string 0
    ASSERT_EQ(3, p[0]);
    EXPECT_TRUE(std::wstring((const wchar_t*)p + 1, 3) == L"936");
    FreeLibrary(plugin);
}
