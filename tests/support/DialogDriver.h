#ifndef RUVEX_TESTS_DIALOGDRIVER_H
#define RUVEX_TESTS_DIALOGDRIVER_H

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "interface/PluginDescriptor.h"

// Drives the real modal dialog from a second thread with window messages,
// as a user's clicks would arrive, while Configure runs on the test's thread.
class DialogDriver {
public:
    explicit DialogDriver(HWND dialog) : dialog_(dialog) {}

    HWND dialog() const { return dialog_; }
    HWND item(int id) const { return GetDlgItem(dialog_, id); }

    void Click(int id) const;          // BM_CLICK, waits until handled
    void PostClick(int id) const;      // for buttons that open a modal chooser
    void Pick(int position) const;     // CB_SETCURSEL plus the CBN_SELCHANGE the list would send
    void SetText(int id, const std::string& text) const;

    std::string Text(int id) const;
    std::wstring TextW(int id) const;
    bool Checked(int id) const;
    std::vector<std::string> ListEntries() const;
    int Selection() const;
    int SelectedValue() const; // the number shown at the selection, -1 for none

private:
    HWND dialog_;
};

// Runs descriptor->configure(parent) on this thread and `script` on a second
// one once the dialog is up; returns Configure's result. The script must end
// the dialog. `shown` is cleared when no dialog appeared within the time.
int RunDialog(PluginDescriptor* descriptor, const std::function<void(DialogDriver&)>& script,
              bool* shown = nullptr, HWND parent = nullptr);

// Finds a top-level window of this process with the given title.
HWND WaitForWindow(const char* title, DWORD timeoutMs = 10000);

#endif
