// A host as a user's audio program would be: it lives in a folder of its
// own, loads the plug-in by its full path, and runs from whatever current
// folder it was started in. It encodes a few seconds of a tone and says
// which encoder library the plug-in loaded.
//   foreign_host PLUGIN_DLL SECONDS
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "interface/PluginDescriptor.h"

namespace {

const int kRate = 44100, kChannels = 2;
const int kFramesPerBlock = 1152;

PluginDescriptor* plugin;
std::vector<short> block(kFramesPerBlock * kChannels);
volatile LONG blocksLeft;
HANDLE finished;
long frame;

void NextBlock()
{
    for (int i = 0; i < kFramesPerBlock; ++i, ++frame) {
        short v = (short)(8000 * std::sin(2 * 3.14159265358979 * 440.0 * frame / kRate));
        block[2 * i] = block[2 * i + 1] = v;
    }
}

void Pump()
{
    if (blocksLeft <= 0) {
        Sleep(1);
        return;
    }
    NextBlock();
    plugin->write(intptr_t(block.data()), intptr_t(block.size() * sizeof(short)));
    if (InterlockedDecrement(&blocksLeft) == 0)
        SetEvent(finished);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: foreign_host PLUGIN_DLL SECONDS\n");
        return 2;
    }
    HMODULE module = LoadLibraryW(argv[1]);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load the plug-in (error %lu)\n", GetLastError());
        return 1;
    }
    auto get = (GetVelkAudioFunction)(void*)GetProcAddress(module, RUVEX_PLUGIN_EXPORT);
    plugin = get ? get() : nullptr;
    if (plugin == nullptr)
        return 1;
    plugin->setParameter(kParamInputSampleRate, kRate);
    plugin->setParameter(kParamInputChannels, kChannels);
    plugin->setParameter(kParamInputBitsPerSample, 16);
    blocksLeft = LONG(_wtoi(argv[2]) * kRate / kFramesPerBlock);
    finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    int opened = plugin->open(Pump);
    wchar_t encoder[MAX_PATH] = L"(none)";
    if (HMODULE tobrel = GetModuleHandleW(L"Tobrel.dll"))
        GetModuleFileNameW(tobrel, encoder, MAX_PATH);
    std::printf("encoder: %ls\nopen: %d\n", encoder, opened);
    if (!opened)
        return 1;
    // The first block comes from this thread and lets the pump go.
    NextBlock();
    plugin->write(intptr_t(block.data()), intptr_t(block.size() * sizeof(short)));
    InterlockedDecrement(&blocksLeft);
    WaitForSingleObject(finished, 60000);
    int closed = plugin->close();
    std::printf("close: %d\n", closed);
    return closed ? 0 : 1;
}
