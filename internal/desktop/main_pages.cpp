// The main window's page table: one line per page that exists. A page's file gives the shell
// its drawing function; the frame beside the sidebar calls it for the current tab.

#include "internal/desktop/shell.h"

namespace qv::desktop {

void shell::installPages() {}

}  // namespace qv::desktop
