#include "tests/support/DialogDriver.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <cstdlib>

void DialogDriver::Click(int id) const
{
    SendMessageA(item(id), BM_CLICK, 0, 0);
}

void DialogDriver::PostClick(int id) const
{
    PostMessageA(dialog_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)item(id));
}

void DialogDriver::Pick(int position) const
{
    HWND list = item(1008);
    SendMessageA(list, CB_SETCURSEL, position, 0);
    // CB_SETCURSEL notifies no one; a user's pick sends this.
    SendMessageA(dialog_, WM_COMMAND, MAKEWPARAM(1008, CBN_SELCHANGE), (LPARAM)list);
}

void DialogDriver::SetText(int id, const std::string& text) const
{
    SendMessageA(item(id), WM_SETTEXT, 0, (LPARAM)text.c_str());
}

std::string DialogDriver::Text(int id) const
{
    char text[1024] = "";
    SendMessageA(item(id), WM_GETTEXT, sizeof text, (LPARAM)text);
    return text;
}

std::wstring DialogDriver::TextW(int id) const
{
    wchar_t text[1024] = L"";
    SendMessageW(item(id), WM_GETTEXT, 1024, (LPARAM)text);
    return text;
}

bool DialogDriver::Checked(int id) const
{
    return SendMessageA(item(id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

std::vector<std::string> DialogDriver::ListEntries() const
{
    std::vector<std::string> entries;
    HWND list = item(1008);
    LRESULT n = SendMessageA(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        char text[64] = "";
        SendMessageA(list, CB_GETLBTEXT, i, (LPARAM)text);
        entries.push_back(text);
    }
    return entries;
}

int DialogDriver::Selection() const
{
    return (int)SendMessageA(item(1008), CB_GETCURSEL, 0, 0);
}

int DialogDriver::SelectedValue() const
{
    int selection = Selection();
    if (selection < 0)
        return -1;
    return std::atoi(ListEntries().at(selection).c_str());
}

namespace {
struct WindowSearch {
    const char* title;
    HWND found;
};

BOOL CALLBACK MatchWindow(HWND w, LPARAM p)
{
    WindowSearch* s = (WindowSearch*)p;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    char text[256] = "";
    GetWindowTextA(w, text, sizeof text);
    if (pid == GetCurrentProcessId() && lstrcmpA(text, s->title) == 0 && IsWindowVisible(w)) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}
} // namespace

HWND WaitForWindow(const char* title, DWORD timeoutMs)
{
    WindowSearch search = { title, nullptr };
    WaitUntil([&search] {
        EnumWindows(MatchWindow, (LPARAM)&search);
        return search.found != nullptr;
    }, timeoutMs, 10);
    return search.found;
}

namespace {
struct ScriptRun {
    const std::function<void(DialogDriver&)>* script;
    bool shown;
    bool forced;
};

DWORD WINAPI ScriptThread(void* p)
{
    ScriptRun* run = (ScriptRun*)p;
    HWND dialog = WaitForWindow("Config");
    run->shown = dialog != nullptr;
    if (dialog == nullptr)
        return 0;
    DialogDriver driver(dialog);
    (*run->script)(driver);
    // A script that forgot to end the dialog must not hang the test.
    WaitUntil([dialog] { return !IsWindow(dialog); }, kWaitMs, 10);
    if (IsWindow(dialog)) {
        run->forced = true;
        PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    }
    return 0;
}
} // namespace

int RunDialog(PluginDescriptor* descriptor, const std::function<void(DialogDriver&)>& script,
              bool* shown, HWND parent)
{
    ScriptRun run = { &script, false, false };
    HANDLE thread = CreateThread(nullptr, 0, ScriptThread, &run, 0, nullptr);
    int result = descriptor->configure(parent);
    WaitForSingleObject(thread, 15000);
    CloseHandle(thread);
    if (shown != nullptr)
        *shown = run.shown;
    if (run.forced)
        ADD_FAILURE() << "the script left the dialog open";
    return result;
}
