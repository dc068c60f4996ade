#include "dialog/ConfigDialog.h"

int Configure(void*)
{
    return 0;
}
