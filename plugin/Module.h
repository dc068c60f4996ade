#ifndef RUVEX_PLUGIN_MODULE_H
#define RUVEX_PLUGIN_MODULE_H

#include <windows.h>

// The plug-in's own module, as the loader last passed it; the dialog loads
// its templates and strings from here.
extern HINSTANCE pluginModule;

#endif
