#ifndef TOBREL_RUNTIMETHREADS_H
#define TOBREL_RUNTIMETHREADS_H

namespace tobrel {

// At DLL_PROCESS_ATTACH: the TLS index of the threads' exception state.
bool StartRuntimeThreads();
// At DLL_THREAD_DETACH: the exiting thread's exception state goes back.
void ReleaseThreadRuntime();
// At FreeLibrary: the same for the calling thread, then the TLS index goes
// back to the system.
void ReleaseRuntimeThreads();

} // namespace tobrel

#endif
