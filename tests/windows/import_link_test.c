/* A host linked against the import library (Kestro.lib) with __stdcall declarations,
   as a program built with the DLL's import library is: the loader must bind the
   decorated references to the plain exports. Prints a summary; non-zero on failure. */

#include "test_host.h"

__declspec(dllimport) int WINAPI IO_GetErrNumberUIReceived(int number);
__declspec(dllimport) int WINAPI IO_SetDllMode(int mode);

int main(void) {
    HMODULE dll = GetModuleHandleA("Kestro.dll");
    FARPROC byName = dll ? GetProcAddress(dll, "IO_GetErrNumberUIReceived") : NULL;
    check(byName != NULL && (void (*)(void))byName == (void (*)(void)) & IO_GetErrNumberUIReceived,
          "import of IO_GetErrNumberUIReceived binds the exported function");
    check(IO_GetErrNumberUIReceived(4711) == 4711, "IO_GetErrNumberUIReceived(4711) through the import library");
    check(IO_SetDllMode(7) == 0, "IO_SetDllMode(7) refused through the import library");
    return finish();
}
