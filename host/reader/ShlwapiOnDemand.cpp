// mpg123's path helpers call three shlwapi.dll functions. ruvexhost never
// reaches them: libsndfile hands mpg123 bytes, never a path. Importing
// shlwapi.dll would still load it, and user32 and gdi32 with it, at every
// start of every process: about 30 ms under Wine, per file where a batch
// starts workers. These stand in for its import table's entries and load the
// library only when a helper is called. A delay-import library would not
// do: mpg123 calls through __imp_ pointers, whose entries binutils leaves
// empty there (see plugin/CMakeLists.txt).
#include <windows.h>

namespace {

void* Shlwapi(const char* name)
{
    static HMODULE module;
    if (module == nullptr)
        module = LoadLibraryA("shlwapi.dll");
    return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

LPWSTR WINAPI PathCombineOnDemand(LPWSTR out, LPCWSTR directory, LPCWSTR file)
{
    auto f = reinterpret_cast<LPWSTR(WINAPI*)(LPWSTR, LPCWSTR, LPCWSTR)>(Shlwapi("PathCombineW"));
    return f != nullptr ? f(out, directory, file) : nullptr;
}

// Without the library a path is taken as it stands: relative, not UNC, so
// that mpg123 adds no long-path prefix to it.
BOOL WINAPI PathIsRelativeOnDemand(LPCWSTR path)
{
    auto f = reinterpret_cast<BOOL(WINAPI*)(LPCWSTR)>(Shlwapi("PathIsRelativeW"));
    return f != nullptr ? f(path) : TRUE;
}

BOOL WINAPI PathIsUncOnDemand(LPCWSTR path)
{
    auto f = reinterpret_cast<BOOL(WINAPI*)(LPCWSTR)>(Shlwapi("PathIsUNCW"));
    return f != nullptr ? f(path) : FALSE;
}

} // namespace

// The names the import library would have given these entries.
extern "C" {
void* importPathCombineW __asm__("__imp__PathCombineW@12") = reinterpret_cast<void*>(&PathCombineOnDemand);
void* importPathIsRelativeW __asm__("__imp__PathIsRelativeW@4") = reinterpret_cast<void*>(&PathIsRelativeOnDemand);
void* importPathIsUNCW __asm__("__imp__PathIsUNCW@4") = reinterpret_cast<void*>(&PathIsUncOnDemand);
}
