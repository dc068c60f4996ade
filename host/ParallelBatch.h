// A batch's files side by side. The plug-in has one run at a time in a
// process, and every run costs calls to the Wine server that wait on one
// another, so files go to child processes of ruvexhost, workers, each with a
// plug-in of its own: the next file is read
// and encoded while the last one's final segments finish. Each run's
// settings reach its plug-in from memory, so the workers never meet in the
// settings file. The parent hands out the files in order, prints what each
// worker says of a file in the order of the files, and sums up; each file's
// bytes are those a run of its own gives.
#ifndef RUVEX_HOST_PARALLELBATCH_H
#define RUVEX_HOST_PARALLELBATCH_H

#include <string>
#include <vector>

#include "host/Batch.h"
#include "host/CommandLine.h"
#include "host/Conversion.h"
#include "host/InputList.h"

// How many workers a batch of these inputs takes: one process for a single
// file; several files of a few seconds, which use no encoder threads, one
// worker each up to the processors; longer ones a few workers, each
// with the encoder's own threads on every processor. jobs (the --jobs
// option) sets the number of workers; 0 chooses.
struct WorkerPlan {
    int workers = 1;
};
WorkerPlan PlanWorkers(const std::vector<InputFile>& inputs, int jobs);

// Encodes inputs in plan.workers child processes; the exit status.
int EncodeInWorkers(const EncodeOptions& options, CommandSettings& command, const std::vector<InputFile>& inputs,
                    Batch& batch, const WorkerPlan& plan);

// A worker's life: the files its parent (the process parentId) hands it on
// standard input, one at a time, each with its outcome after it on standard
// output, until its input ends or the parent does. The exit status.
int RunAsWorker(const EncodeOptions& options, CommandSettings& command, unsigned long parentId);

// The event a parent sets for a Ctrl-C, for its workers.
std::wstring StopEventName(unsigned long parentId);

#endif
