#ifndef RUVEX_HOST_IMPORTPATCH_H
#define RUVEX_HOST_IMPORTPATCH_H

#include <windows.h>

// Replaces one entry of a module's import address table, or of its table of
// imports loaded on first use, in this process only: ruvexhost answers the
// plug-in's reads of its settings this way, and the tests watch or fault
// the real plug-in's platform calls. Restored on destruction if the module
// is still loaded.
class ImportPatch {
public:
    ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement);
    ~ImportPatch();
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    bool applied() const { return slot_ != nullptr; }
    void* original() const { return original_; }

private:
    HMODULE module_;
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

#endif
