/* A plug-in without moduleInit: the host must report and skip it. */
#include "plugins/plugin.h"

int moduleStep(void) { return 0; }
