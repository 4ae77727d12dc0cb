/* A host linked at load time against Kestro.lib that imports every export the DLL has,
   by name, C functions and class members, virtual tables and statics alike: it only
   starts if the loader binds them all. Each bound address must equal what GetProcAddress
   gives for the name.

   imports.h (written by run_wine_tests.sh from the import library's definitions) holds
   one IMPORT(name, symbol) line per export. The expected count is the first argument. */

#include "test_host.h"

/* The import address slots themselves: referring to them makes the loader bind them. */
#define IMPORT(n, name, symbol) extern void* imp##n __asm__("\"" symbol "\"");
#include "imports.h"
#undef IMPORT

struct Import {
    const char* name;
    void* const* slot;
};
#define IMPORT(n, name, symbol) {name, &imp##n},
static const struct Import imports[] = {
#include "imports.h"
};
#undef IMPORT

int main(int argc, char** argv) {
    const int expected = argc > 1 ? atoi(argv[1]) : -1;
    const int count = (int)(sizeof imports / sizeof imports[0]);
    HMODULE dll = GetModuleHandleA("Kestro.dll");
    int bound = 0;
    check(dll != NULL, "Kestro.dll is loaded with the program");
    if (!dll) return finish();
    for (int i = 0; i < count; ++i) {
        FARPROC byName = GetProcAddress(dll, imports[i].name);
        if (byName && (void*)byName == *imports[i].slot)
            ++bound;
        else
            check(0, "%s: imported %p, by name %p", imports[i].name, *imports[i].slot, (void*)byName);
    }
    check(bound == count, "the program started with %d load-time imports from Kestro.dll, each bound to its export",
          bound);
    if (expected >= 0)
        check(count == expected, "the import library names %d exports, the table marks %d implemented (of 305)", count,
              expected);
    return finish();
}
