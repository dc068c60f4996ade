/*
 * Reserves a temporary file beside an output, then renames it to its final or partial name, or
 * deletes it. Reserve has to succeed before Commit or KeepAsPartial, which both end in MoveTo;
 * temporary_ names the current file and reserved_ says whether the object still has to delete it.
 * Each temporary name carries its maker's process id and start time, which the cleanup reads back
 * to spare files of live runs. The folder listings and the list of cleaned folders are static, so
 * all outputs of the process share them.
 */
#include "host/PendingOutput.h"

#include <algorithm>
#include <cwchar>
#include <map>

#include "host/HostSupport.h"
#include "host/InputList.h"
#include "host/reader/ByteSource.h"

namespace {

// This process among all that ever ran: its id and when it started, for the
// names of its temporary files and for telling whether a file's maker still
// runs (ids are used again, start times with them are not).
struct ProcessMark {
    DWORD id;
    unsigned long long started;
};

// Joins the two 32-bit halves of the creation time: high 1 and low 5 give 0x100000005. 0 means the
// time could not be read.
unsigned long long StartTime(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (unsigned long long)created.dwHighDateTime << 32 | created.dwLowDateTime;
}

const ProcessMark& ThisProcess()
{
    static const ProcessMark mark = { GetCurrentProcessId(), StartTime(GetCurrentProcess()) };
    return mark;
}

// Both the naming and the cleanup use this prefix; files left under a different one would no
// longer be found.
const wchar_t kPrefix[] = L"~ruvexhost-";

// ~ruvexhost-<id>-<start time>-<number>.tmp
std::wstring TemporaryName(unsigned number, const wchar_t* suffix)
{
    wchar_t name[96];
    // With a one-letter suffix this is at most 11+10+1+16+1+10+1+4 = 54 characters, well within
    // the buffer. CleanUpAfterEndedRuns parses the same layout, so the two formats must change
    // together.
    std::swprintf(name, 96, L"%ls%lu-%016llx-%u%ls.tmp", kPrefix, ThisProcess().id, ThisProcess().started, number,
                  suffix);
    return name;
}

bool StillRuns(const ProcessMark& mark)
{
    if (mark.id == ThisProcess().id && mark.started == ThisProcess().started)
        return true;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, mark.id);
    if (process == nullptr)
        // Another user's process may be out of reach: only a process that is
        // gone for certain has its files taken away.
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, hence the exit
    // code; the start time rules out a newer process with the same id.
    bool runs = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE && StartTime(process) == mark.started;
    CloseHandle(process);
    return runs;
}

std::string Ascii(const std::wstring& name)
{
    // Narrows character by character, which is right only because TemporaryName produces plain
    // ASCII.
    return std::string(name.begin(), name.end());
}

} // namespace

bool IsDeviceName(const std::wstring& name)
{
    // Windows takes the part before the first dot, and ignores trailing
    // spaces there.
    std::wstring stem = name.substr(0, name.find(L'.'));
    while (!stem.empty() && stem.back() == L' ')
        stem.pop_back();
    static const wchar_t* const kDevices[] = { L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$" };
    for (const wchar_t* device : kDevices)
        if (_wcsicmp(stem.c_str(), device) == 0)
            return true;
    // The length test comes first, so stem[3] exists. "com1.txt" matches; "COM10" has five
    // characters and "COM0" is out of range, so neither does.
    return stem.size() == 4 && (_wcsnicmp(stem.c_str(), L"COM", 3) == 0 || _wcsnicmp(stem.c_str(), L"LPT", 3) == 0) &&
           stem[3] >= L'1' && stem[3] <= L'9';
}

PendingOutput::PendingOutput(const std::wstring& finalPath) : final_(finalPath), folder_(FolderOf(finalPath)) {}

PendingOutput::~PendingOutput()
{
    Discard();
}

bool PendingOutput::Reserve(std::string& why)
{
    // The first free number: one run at a time in a process, so each run
    // takes the name of the one before, which is what lets one load of the
    // plug-in, which reads its output's name once, serve them all.
    for (unsigned number = 1; number <= 100; ++number) {
        std::wstring name = TemporaryName(number, L"");
        std::wstring path = folder_ + name;
        // CREATE_NEW fails on an existing name, so finding a free number and taking it are one
        // step. The empty file then holds the name after the handle is closed.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            temporary_ = path;
            name_ = Ascii(name);
            reserved_ = true;
            return true;
        }
        // Only a taken name is worth another number; any other error ends the search.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    why = SystemMessage(GetLastError());
    return false;
}

void PendingOutput::Discard()
{
    if (reserved_)
        DeleteFileW(temporary_.c_str());
    reserved_ = false;
}

bool PendingOutput::MoveTo(const std::wstring& target, bool replace, std::string& why)
{
    // Without the replace flag an existing target makes the move fail, so no separate check
    // beforehand is needed.
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(temporary_.c_str(), target.c_str(), flags)) {
        reserved_ = false;
        return true;
    }
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        why = Utf8(target) + " was made by another program while this stream was encoded: it stays as it is";
    else if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION)
        why = Utf8(target) + " cannot be replaced (" + SystemMessage(code) +
              "; another program may hold it open): it stays as it is";
    else
        why = "cannot name the stream " + Utf8(target) + ": " + SystemMessage(code);
    Discard();
    return false;
}

bool PendingOutput::Commit(const Tags& tags, bool replace, std::string& why, bool& tagFailed)
{
    tagFailed = false;
    if (!tags.Empty()) {
        static unsigned counter = 0;
        // The "t" keeps the copy's name apart from a reserved one: "-1t.tmp" beside "-1.tmp".
        std::wstring tagged = folder_ + TemporaryName(++counter, L"t");
        if (WriteTaggedCopy(temporary_, tagged, tags, why)) {
            DeleteFileW(temporary_.c_str());
            // reserved_ stays true, so Discard now covers the tagged copy instead.
            temporary_ = tagged;
        } else {
            tagFailed = true;
        }
    }
    std::string moveWhy;
    if (!MoveTo(final_, replace, moveWhy)) {
        why = tagFailed ? why + "; and " + moveWhy : moveWhy;
        // The stream did not reach its final name, so this counts as a failed move, not as a
        // missing tag.
        tagFailed = false;
        return false;
    }
    // A cut stream of this file from an interrupted batch is now finished.
    if (MayBeInFolder(PartialPath()))
        DeleteFileW(PartialPath().c_str());
    // False here still means the stream is in place, only untagged; callers need tagFailed to tell
    // this from a failed move.
    return !tagFailed;
}

bool PendingOutput::KeepAsPartial(std::wstring& kept, std::string& why)
{
    kept = PartialPath();
    return MoveTo(kept, true, why);
}

bool MayBeInFolder(const std::wstring& path)
{
    struct Listing {
        bool listed = false;
        NameSet names;
    };
    static std::map<std::wstring, Listing, NoCaseOrder> folders;
    std::wstring folder = FolderOf(path);
    auto at = folders.find(folder);
    if (at == folders.end()) {
        at = folders.emplace(folder, Listing()).first;
        Listing& listing = at->second;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                listing.names.insert(found.cFileName);
                // Windows finds a file by its short name too.
                if (found.cAlternateFileName[0] != L'\0')
                    listing.names.insert(found.cAlternateFileName);
            } while (FindNextFileW(search, &found));
            // Only a listing read to its end can prove a name absent. The error is read before
            // FindClose can change it.
            listing.listed = GetLastError() == ERROR_NO_MORE_FILES;
            FindClose(search);
        } else {
            listing.listed = GetLastError() == ERROR_FILE_NOT_FOUND;
        }
    }
    // The folder's length is cut off the path, leaving the bare file name the listing holds.
    return !at->second.listed || at->second.names.count(path.substr(folder.size())) != 0;
}

void CleanUpAfterEndedRuns(const std::wstring& folder, const std::function<void(const std::wstring&)>& say,
                           bool again)
{
    static std::vector<std::wstring> cleaned;
    bool seen = std::any_of(cleaned.begin(), cleaned.end(),
                            [&](const std::wstring& done) { return _wcsicmp(done.c_str(), folder.c_str()) == 0; });
    if (seen && !again)
        return;
    if (!seen)
        cleaned.push_back(folder);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + kPrefix + L"*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        ProcessMark mark = {};
        unsigned number = 0;
        // In a do-while, continue goes on to the FindNextFileW condition, so a skipped entry does
        // not stall the loop.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        // All three fields must parse, or the file is left alone. Tagged copies match too, since
        // the number ends at their "t".
        if (std::swscanf(found.cFileName + wcslen(kPrefix), L"%lu-%16llx-%u", &mark.id, &mark.started, &number) != 3)
            continue;
        if (StillRuns(mark))
            continue;
        say(found.cFileName);
        DeleteFileW((folder + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
