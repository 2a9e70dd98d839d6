// Built with hidden visibility, and exporting one routine more than its header says.
#include "leak.h"

int layout_api() { return 1; }
__attribute__((visibility("default"))) int layout_leaked() { return 2; }
