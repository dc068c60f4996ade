// Pieces shared by the host programs.
#ifndef RUVEX_HOST_HOSTSUPPORT_H
#define RUVEX_HOST_HOSTSUPPORT_H

#include <cstdio>
#include <string>
#include <windows.h>

// The folder of the running program, with a trailing backslash.
std::wstring OwnFolder();

// A monotonic clock in seconds.
double NowSeconds();

// CPU time used so far by all threads of this process, user plus kernel, in
// seconds: steadier than the clock on a shared machine.
double ProcessCpuSeconds();

// The most memory this process has held in RAM so far, in bytes.
size_t PeakWorkingSetBytes();

// Text inside the hosts is UTF-8; the system's is UTF-16 or the ANSI code page.
std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);
std::string AnsiToUtf8(const std::string& ansi);

// Writes UTF-8 text: as characters to a console, as bytes to a file or pipe.
void WriteText(FILE* stream, const std::string& utf8);
// From now on every line for standard output or standard error goes down
// standard output, marked 'O' or 'E' before it: a worker's words, for its
// parent to pass on in their place.
void RelayOutput();
void WriteLine(FILE* stream, const std::string& utf8);

// "ruvexhost: " and message on standard error; false, and 1.
bool Refuse(const std::string& message);
int Fail(const std::string& message);
void Warn(const std::string& message); // "ruvexhost: warning: ..."

// "%.3f s" and the like.
std::string Format(const char* format, double value);

#endif
