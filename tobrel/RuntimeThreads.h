#ifndef TOBREL_RUNTIMETHREADS_H
#define TOBREL_RUNTIMETHREADS_H

namespace tobrel {

// At DLL_THREAD_DETACH: runs the key destructors for the exiting thread (the
// runtime's per-thread exception state).
void ReleaseThreadRuntime();
// At FreeLibrary: the same for the calling thread, then the keys go back to
// the system. Other threads' per-thread state of this DLL is lost with it.
void ReleaseRuntimeThreads();

} // namespace tobrel

#endif
