/*
 * Counts the outcomes of an encode command's files and turns them into lines, a closing summary
 * and an exit. Begin makes a file current, and Encoded or Failed then ends it; Skipped is given
 * its file directly. Each outcome raises done_, so total_ - done_ is what was left undone. A
 * worker process also writes its outcomes to stdout as marked records, and the parent keeps the
 * same counts by passing them to Tally.
 */
#include "host/Batch.h"

#include <cstdlib>

#include "host/Console.h"
#include "host/HostSupport.h"

const char Batch::kRecordMark[] = "\x01outcome ";

Batch::Batch(bool on, size_t total) : on_(on), total_(total), start_(NowSeconds()) {}

namespace {
std::string RecordLine(const std::string& outcome, double seconds)
{
    return Batch::kRecordMark + outcome + Format(" %.6f", seconds);
}
} // namespace

void Batch::Record(const std::string& outcome, double seconds) const
{
    if (worker_)
        WriteLine(stdout, RecordLine(outcome, seconds));
}

// The mark must already be cut off. "encoded 12.345" splits at its first space into the outcome
// and the seconds; a record without a space counts with 0 seconds.
void Batch::Tally(const std::string& record, const std::string& file)
{
    double seconds = 0;
    size_t space = record.find(' ');
    std::string outcome = record.substr(0, space);
    if (space != std::string::npos)
        seconds = std::atof(record.c_str() + space + 1);
    // Left out of done_, so that the summary reports the file as not started.
    if (outcome == "not-started")
        return;
    ++done_;
    if (outcome == "encoded") {
        ++encoded_;
        audioSeconds_ += seconds;
    } else if (outcome == "skipped") {
        ++skipped_;
    } else if (outcome == "cut") {
        ++cut_;
    } else {
        // "failed", or "stop": failed, and so would every later file.
        failed_.push_back(file);
    }
}

void Batch::Begin(const InputFile& file)
{
    file_ = Utf8(file.name.typed);
    current_ = true;
}

void Batch::Encoded(const std::string& line, double seconds)
{
    ++encoded_;
    ++done_;
    current_ = false;
    audioSeconds_ += seconds;
    if (worker_ && on_) {
        // One write to the parent for both: each is a call to the Wine
        // server, and one more wake-up of the parent's reader.
        WriteLine(stdout, line + "\n" + RecordLine("encoded", seconds));
        return;
    }
    if (on_)
        WriteLine(stdout, line);
    Record("encoded", seconds);
}

void Batch::Skipped(const InputFile& file, const std::string& why)
{
    ++skipped_;
    ++done_;
    current_ = false;
    WriteLine(stdout, "skipped:  " + Utf8(file.name.typed) + ": " + why);
    Record("skipped");
}

int Batch::Failed(const std::string& message)
{
    // Kept because current_ is cleared below. A message that comes while no file is current is
    // printed, but neither counted nor recorded.
    bool outcome = current_;
    if (current_) {
        failed_.push_back(file_);
        ++done_;
        current_ = false;
    }
    Fail((on_ ? file_ + ": " : std::string()) + message);
    if (outcome)
        Record("failed");
    return 1;
}

void Batch::FailedAll(const std::string& message)
{
    // Leaves by ::EndNow, since Batch::EndNow would find the file still current and send a second
    // record, "failed", after "stop".
    if (worker_ && current_) {
        Fail(file_ + ": " + message);
        Record("stop");
        ::EndNow(1);
    }
    // Clears current_ as it counts the file, so EndNow does not count it again.
    Failed(message);
    EndNow(1);
}

void Batch::Warn(const std::string& message) const
{
    ::Warn((on_ ? file_ + ": " : std::string()) + message);
}

// With 5 files, 1 done and 1 current, 3 are left, and the text speaks of "the 3 files after it".
std::string Batch::NotStarted() const
{
    // A worker does not know what its parent has still to hand out.
    size_t rest = on_ && !worker_ ? total_ - done_ - (current_ ? 1 : 0) : 0;
    return rest == 0 ? std::string()
                     : "; the " + (rest == 1 ? std::string("file") : std::to_string(rest) + " files") + " after it " +
                           (rest == 1 ? "was" : "were") + " not encoded";
}

void Batch::PrintSummary() const
{
    if (!on_ || worker_)
        return;
    size_t rest = total_ - done_;
    std::string failed;
    for (const std::string& name : failed_)
        failed += (failed.empty() ? "; failed: " : ", ") + name;
    WriteLine(stdout, "summary:  " + std::to_string(encoded_) + " of " + std::to_string(total_) +
                          (total_ == 1 ? " file" : " files") + " encoded, " + std::to_string(skipped_) + " skipped, " +
                          std::to_string(failed_.size()) + " failed" +
                          (cut_ ? ", " + std::to_string(cut_) + " cut short" : std::string()) +
                          (rest ? ", " + std::to_string(rest) + " not started" : std::string()) + "; " +
                          Format("%.3f s of audio in ", audioSeconds_) + Format("%.3f s", NowSeconds() - start_) +
                          failed);
}

void Batch::EndNow(int code, bool cut)
{
    if (current_)
        Record(code != kInterruptedExit ? "failed" : cut ? "cut" : "not-started");
    // A file interrupted without a cut stays out of done_, which puts it among those not started.
    if (current_ && (code != kInterruptedExit || cut)) {
        if (cut)
            ++cut_;
        else
            failed_.push_back(file_);
        ++done_;
        current_ = false;
    }
    PrintSummary();
    ::EndNow(code);
}

// With 5 files and 3 done it says that the 2 files left were not encoded; with all 5 done it
// prints just the summary.
int Batch::Interrupted()
{
    if (!on_)
        Refuse("interrupted before the run started: nothing was written");
    else if (done_ < total_)
        Refuse("interrupted: the " +
               (total_ - done_ == 1 ? std::string("last file was") : std::to_string(total_ - done_) + " files left were") +
               " not encoded");
    PrintSummary();
    return kInterruptedExit;
}
