#include "common/log.h"
#include "shell/entry.h"

int gui_main(int, char**) {
    log_line("The window is not available in this build");
    return 0;
}
