// Windows backend: the Unicode entry points; nothing else. The program's arguments and
// environment are read from the system when asked (self_win.cpp), so nothing is recorded here.
#include <windows.h>

#include "platform/entry.h"

// Console programs (the tests, the release tool) enter here; so do GUI-subsystem programs,
// because the C runtime's own wmain, which would call wWinMain, is only linked in when the
// program has none.
int wmain(int /*argc*/, wchar_t** /*argv*/) { return ProgramMain(); }

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, PWSTR /*command_line*/,
                    int /*show*/) {
  return ProgramMain();
}
