#include "host/Batch.h"

#include "host/Console.h"
#include "host/HostSupport.h"

Batch::Batch(bool on, size_t total) : on_(on), total_(total), start_(NowSeconds()) {}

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
    if (on_)
        WriteLine(stdout, line);
}

void Batch::Skipped(const InputFile& file, const std::string& why)
{
    ++skipped_;
    ++done_;
    current_ = false;
    WriteLine(stdout, "skipped:  " + Utf8(file.name.typed) + ": " + why);
}

int Batch::Failed(const std::string& message)
{
    if (current_) {
        failed_.push_back(file_);
        ++done_;
        current_ = false;
    }
    return Fail((on_ ? file_ + ": " : std::string()) + message);
}

void Batch::Warn(const std::string& message) const
{
    ::Warn((on_ ? file_ + ": " : std::string()) + message);
}

std::string Batch::NotStarted() const
{
    size_t rest = on_ ? total_ - done_ - (current_ ? 1 : 0) : 0;
    return rest == 0 ? std::string()
                     : "; the " + (rest == 1 ? std::string("file") : std::to_string(rest) + " files") + " after it " +
                           (rest == 1 ? "was" : "were") + " not encoded";
}

void Batch::PrintSummary() const
{
    if (!on_)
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
