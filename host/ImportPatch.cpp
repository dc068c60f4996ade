#include "host/ImportPatch.h"

static void WriteSlot(void** slot, void* value)
{
    DWORD old;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, old, &old);
}

// The slot of a named function in one list of imports: names is the list of
// names (or ordinals), slots the address table beside it.
static void** SlotByName(BYTE* base, IMAGE_THUNK_DATA* names, IMAGE_THUNK_DATA* slots, const char* function)
{
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
            continue;
        IMAGE_IMPORT_BY_NAME* byName = (IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
        if (lstrcmpA((const char*)byName->Name, function) == 0)
            return (void**)&slots->u1.Function;
    }
    return nullptr;
}

static void** ImportSlot(BYTE* base, const char* dll, const char* function)
{
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return nullptr;
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
        if (lstrcmpiA((const char*)(base + d->Name), dll) == 0)
            return SlotByName(base, (IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk),
                              (IMAGE_THUNK_DATA*)(base + d->FirstThunk), function);
    }
    return nullptr;
}

// The plug-in imports its dialog's DLLs on first use. GNU ld leaves the
// delay-import directory of the header empty, so the descriptors are found
// by their shape: attributes 1 (addresses relative to the image), then the
// DLL's name, its handle, its address table and its name table.
struct DelayDescriptor {
    DWORD attributes, dllName, moduleHandle, addressTable, nameTable, bound, unload, timeStamp;
};

static void** DelayImportSlot(BYTE* base, const char* dll, const char* function)
{
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    DWORD size = nt->OptionalHeader.SizeOfImage;
    IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD s = 0; s < nt->FileHeader.NumberOfSections; ++s, ++section) {
        DWORD end = section->VirtualAddress + section->Misc.VirtualSize;
        for (DWORD at = section->VirtualAddress; at + sizeof(DelayDescriptor) <= end; at += 4) {
            const DelayDescriptor* d = (const DelayDescriptor*)(base + at);
            if (d->attributes != 1 || d->dllName >= size || d->addressTable >= size ||
                d->nameTable >= size || d->addressTable == 0 || d->nameTable == 0)
                continue;
            if (lstrcmpiA((const char*)(base + d->dllName), dll) == 0)
                return SlotByName(base, (IMAGE_THUNK_DATA*)(base + d->nameTable),
                                  (IMAGE_THUNK_DATA*)(base + d->addressTable), function);
        }
    }
    return nullptr;
}

ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement)
    : module_(module)
{
    slot_ = ImportSlot((BYTE*)module, dll, function);
    if (slot_ == nullptr)
        slot_ = DelayImportSlot((BYTE*)module, dll, function);
    if (slot_ == nullptr)
        return;
    original_ = *slot_;
    WriteSlot(slot_, replacement);
}

ImportPatch::~ImportPatch()
{
    HMODULE stillThere;
    if (slot_ != nullptr &&
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (LPCSTR)slot_, &stillThere) &&
        stillThere == module_)
        WriteSlot(slot_, original_);
}
