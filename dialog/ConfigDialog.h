#ifndef RUVEX_DIALOG_CONFIGDIALOG_H
#define RUVEX_DIALOG_CONFIGDIALOG_H

// Runs the modal configuration dialog: 1 on OK, 0 on Cancel, -1 when the
// dialog could not be created.
int Configure(void* parentWindow);

#endif
