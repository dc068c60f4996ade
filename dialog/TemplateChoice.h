#ifndef RUVEX_DIALOG_TEMPLATECHOICE_H
#define RUVEX_DIALOG_TEMPLATECHOICE_H

// Set once a system with the Chinese code page was seen; stays set.
extern bool useChineseTemplate;

// The dialog template to show: 102 (Chinese) on a double-byte system whose
// ANSI code page is the one named by string 1, else 101 (English).
int ChooseTemplate();

#endif
