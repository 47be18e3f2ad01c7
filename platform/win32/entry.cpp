// platform/win32/entry.cpp - the wide entry point.
//
// Windows hands a program its command line as UTF-16; the narrow argv of main() would be
// converted to the ANSI code page and lose every character outside it. wmain() (linked
// with -municode) converts the wide arguments to UTF-8, the encoding the rest of the
// program uses on every platform, and runs the program's main() with them.
#include <cstdlib>
#include <cwchar>

#include "platform/win32/text.h"

int main(int argc, char **argv);

extern "C" int wmain(int argc, wchar_t **wargv)
{
    char **argv = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (!argv)
        return 1;
    for (int i = 0; i < argc; i++) {
        argv[i] = utf8_from_wide(wargv[i], wcslen(wargv[i]));
        if (!argv[i])
            return 1;
    }
    // The arguments live for the whole run, as the system's own argv does.
    return main(argc, argv);
}
