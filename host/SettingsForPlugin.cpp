#include "host/SettingsForPlugin.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/ImportPatch.h"
#include "settings/SettingsFile.h"

namespace {

typedef UINT(WINAPI* GetIntFunction)(LPCSTR, LPCSTR, INT, LPCSTR);
typedef DWORD(WINAPI* GetStringFunction)(LPCSTR, LPCSTR, LPCSTR, LPSTR, DWORD, LPCSTR);
typedef BOOL(WINAPI* WriteStringFunction)(LPCSTR, LPCSTR, LPCSTR, LPCSTR);

// The patches and what the answers come from; the plug-in calls on the
// host's threads, one call at a time for a run (Open) or a dialog.
struct Answers {
    std::unique_ptr<ImportPatch> getInt, getString, writeString;
    EncoderSettings settings;
    bool written = false;
} answers;

bool IsPluginSection(LPCSTR section)
{
    return section != nullptr && lstrcmpiA(section, kSettingsSection) == 0;
}

// The key's index among the integer keys, or -1.
int IntegerKey(LPCSTR key)
{
    for (int k = 0; key != nullptr && k < kIntegerKeyCount; ++k)
        if (lstrcmpiA(key, kIntegerKeys[k].key) == 0)
            return k;
    return -1;
}

bool IsOutputKey(LPCSTR key)
{
    return key != nullptr && lstrcmpiA(key, kOutputKey) == 0;
}

// Only called through a patch, so the original is there.
UINT WINAPI GetInt(LPCSTR section, LPCSTR key, INT fallback, LPCSTR file)
{
    if (!IsPluginSection(section))
        return reinterpret_cast<GetIntFunction>(answers.getInt->original())(section, key, fallback, file);
    int k = IntegerKey(key);
    return k >= 0 ? UINT(answers.settings.Value(k)) : UINT(fallback);
}

// As the profile function copies: at most size - 1 characters and a NUL,
// and the count copied.
DWORD Copy(const char* text, LPSTR out, DWORD size)
{
    if (out == nullptr || size == 0)
        return 0;
    DWORD length = DWORD(lstrlenA(text));
    if (length > size - 1)
        length = size - 1;
    CopyMemory(out, text, length);
    out[length] = '\0';
    return length;
}

DWORD WINAPI GetString(LPCSTR section, LPCSTR key, LPCSTR fallback, LPSTR out, DWORD size, LPCSTR file)
{
    if (!IsPluginSection(section) || key == nullptr)
        return reinterpret_cast<GetStringFunction>(answers.getString->original())(section, key, fallback, out, size,
                                                                                  file);
    int k = IntegerKey(key);
    if (k >= 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", answers.settings.Value(k));
        return Copy(text, out, size);
    }
    return Copy(IsOutputKey(key) ? answers.settings.outputPath.c_str() : fallback ? fallback : "", out, size);
}

BOOL WINAPI WriteString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file)
{
    if (!IsPluginSection(section) || key == nullptr)
        return reinterpret_cast<WriteStringFunction>(answers.writeString->original())(section, key, value, file);
    int k = IntegerKey(key);
    if (k >= 0 && value != nullptr) {
        answers.settings.Value(k) = std::atoi(value);
        answers.settings.text[k].clear();
        answers.settings.replaced[k] = false;
    } else if (IsOutputKey(key) && value != nullptr) {
        answers.settings.outputPath = value;
    }
    answers.written = true;
    return TRUE;
}

} // namespace

void AttachSettings(HMODULE plugin, const EncoderSettings& settings)
{
    DetachSettings();
    answers.settings = settings;
    answers.written = false;
    answers.getInt.reset(new ImportPatch(plugin, "kernel32.dll", "GetPrivateProfileIntA", (void*)&GetInt));
    answers.getString.reset(new ImportPatch(plugin, "kernel32.dll", "GetPrivateProfileStringA", (void*)&GetString));
    answers.writeString.reset(
        new ImportPatch(plugin, "kernel32.dll", "WritePrivateProfileStringA", (void*)&WriteString));
    // A function the module does not import it cannot call through its
    // import table: what it does import is all there is to answer.
}

void DetachSettings()
{
    answers.getInt.reset();
    answers.getString.reset();
    answers.writeString.reset();
}

void SetPluginSettings(const EncoderSettings& settings)
{
    answers.settings = settings;
}

bool PluginStoredSettings(EncoderSettings& settings)
{
    if (answers.written)
        settings = answers.settings;
    return answers.written;
}
