// An output is written under a temporary name in its own folder and takes
// its final name only once it is whole: a run that fails, is killed or fills
// the disk leaves no file under the final name, and an old file there stays
// as it was until the moment it is replaced. The temporary name is short
// ASCII, so the plug-in can be given it (relative to the folder, made
// current for its Open) under any ANSI code page, whatever the folder and the
// final name hold; the final name may hold any character.
#ifndef RUVEX_HOST_PENDINGOUTPUT_H
#define RUVEX_HOST_PENDINGOUTPUT_H

#include <functional>
#include <string>
#include <vector>
#include <windows.h>

#include "host/Tags.h"

class PendingOutput {
public:
    // finalPath is a full path.
    explicit PendingOutput(const std::wstring& finalPath);
    // Removes what is still under a temporary name.
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    // Creates the temporary file, which also shows that the folder takes a
    // new file; false with why (the system's words).
    bool Reserve(std::string& why);
    const std::wstring& FinalPath() const { return final_; }
    const std::wstring& Folder() const { return folder_; }
    // The temporary file's name within Folder(): what the plug-in is given.
    const std::string& NameInFolder() const { return name_; }

    // After a good Close: the tag before the stream (when tags has any),
    // then the final name. An existing file there is replaced only when
    // replace is set. On failure why says what happened and nothing is left
    // under a temporary name; tagFailed tells a tag that could not be
    // written, in which case the stream went to its final name without it.
    bool Commit(const Tags& tags, bool replace, std::string& why, bool& tagFailed);
    // A stream cut short by Ctrl-C in a batch: kept as the final name with
    // ".partial" after it, which no rerun takes for finished; kept is that path.
    bool KeepAsPartial(std::wstring& kept, std::string& why);
    // The path a batch keeps a cut stream under.
    std::wstring PartialPath() const { return final_ + L".partial"; }

private:
    bool MoveTo(const std::wstring& target, bool replace, std::string& why);
    void Discard();

    std::wstring final_, folder_, temporary_;
    std::string name_;
    bool reserved_ = false;
};

// False only for a name that the folder did not hold when this process
// first asked about it: each folder is listed once, and a name the listing
// held, or any name in a folder that could not be listed, is looked for
// again. Under Wine, each look for a name that is not there reads the whole
// folder, and a batch looks for two a file (its output, the cut stream of
// an interrupted batch). A name another program makes after the listing
// stays safe: the final rename replaces nothing unless told to.
bool MayBeInFolder(const std::wstring& path);

// Removes, once per folder and process, the temporary files that runs of
// ruvexhost which no longer exist left in folder (killed, or their machine
// stopped). Each is named to say before it goes, so that none goes unsaid.
// again: once more, for a run of this process's that ended since (a worker
// killed in the middle of a file).
void CleanUpAfterEndedRuns(const std::wstring& folder, const std::function<void(const std::wstring&)>& say,
                           bool again);

// Whether name (a file name, not a path) is one Windows gives a device:
// CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with any extension.
bool IsDeviceName(const std::wstring& name);

#endif
