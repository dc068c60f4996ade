/*
 * Picks the dialog template by comparing the system's ANSI code page with a number kept in the
 * string table.
 */
#include "dialog/TemplateChoice.h"

#include <windows.h>

#include "dialog/ControlIds.h"
#include "plugin/Module.h"

bool useChineseTemplate;

static int DecimalValue(const char* text)
{
    int value = 0;
    // The bound keeps value to six digits, so a long string cannot overflow the int.
    for (; *text >= '0' && *text <= '9' && value < 100000; ++text)
        value = value * 10 + (*text - '0');
    return value;
}

int ChooseTemplate()
{
    char codePage[16] = "";
    LoadStringA(pluginModule, IDS_CHINESE_CODE_PAGE, codePage, sizeof codePage);
    if (GetSystemMetrics(SM_DBCSENABLED) && DecimalValue(codePage) == (int)GetACP())
        useChineseTemplate = true;
    return useChineseTemplate ? IDD_CONFIG_CHINESE : IDD_CONFIG_ENGLISH;
}
