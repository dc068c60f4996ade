// What the plug-in loaded in this process takes for its settings file.
//
// The plug-in reads its settings, its output path among them, from the one
// settings file that every host of it shares. A run of ruvexhost needs
// settings of its own (an output beside each input, the options of this
// command), and writing them into the shared file for the Open would hand
// them to every other host and every other ruvexhost that opens meanwhile,
// and lose the user's own if the process is killed before it puts them back.
// So ruvexhost patches the profile functions in the loaded plug-in's import
// table, in its own process only: the plug-in's reads of its section are
// answered from memory, and its writes (the dialog's OK) are kept there for
// ruvexhost to store as a whole. The plug-in stays as it is, and other hosts
// go on reading the file.
#ifndef RUVEX_HOST_SETTINGSFORPLUGIN_H
#define RUVEX_HOST_SETTINGSFORPLUGIN_H

#include <windows.h>

#include "host/HostSettings.h"

// Patches plugin's imports of GetPrivateProfileIntA, GetPrivateProfileStringA
// and WritePrivateProfileStringA, those it has. The patches last until
// Detach or the plug-in is unloaded. One plug-in at a time.
void AttachSettings(HMODULE plugin, const EncoderSettings& settings);
void DetachSettings();

// What the plug-in's reads of its section give from now on.
void SetPluginSettings(const EncoderSettings& settings);

// True when the plug-in has written its section since it was attached;
// settings then holds what it wrote.
bool PluginStoredSettings(EncoderSettings& settings);

#endif
