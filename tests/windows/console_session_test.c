/* The service console under Wine: COM5 is mapped to the pseudo-terminal of kestro-sim's
   console (kestro-sim --console --console-link <run>/com5). The host binds the console
   exports by name and by ordinal, opens the console with a message-only window and runs
   every download case (one block; blocks of 513, 513 and 5 bytes; a refused block sent
   again; a silent console given up at the fifth retry) against consoles of both kinds,
   one that answers the command header and one that answers blocks only, following the
   WM_CONSOLE_NOTIFY messages; then it closes the console.

   The simulator answers a block with ACK only when its checksum is right, and sends the
   end byte 0x04 only after the block with the end marker, so the last notification
   (length, length) shows that every byte arrived as the library framed it. The
   simulator is switched and asked through the test script: the host writes a control
   command to "ctl\req-<n>.txt" beside itself, the script passes it to the simulator's
   control socket and writes the reply to "ctl\rep-<n>.txt".

   console_session_test.exe   (prints a summary; the exit code is the number of failures) */

#include "test_host.h"

#define WM_CONSOLE_NOTIFY 0x7EA

typedef int(WINAPI* IntOfVoid)(void);
typedef int(WINAPI* IntOfHwnd)(HWND);
typedef void(WINAPI* VoidOfVoid)(void);
typedef void(WINAPI* UpDownload)(const char*, unsigned char, int);

static int writeBytes(const char* relative, const char* content, size_t size) {
    char path[MAX_PATH * 2];
    pathOf(path, sizeof path, relative);
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    size_t written = fwrite(content, 1, size, f);
    return fclose(f) == 0 && written == size;
}

/* The console posts WM_CONSOLE_NOTIFY, not the generator's message: its own window
   procedure records them in g_seen. */
static LRESULT CALLBACK consoleWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CONSOLE_NOTIFY) {
        if (g_seenCount < MAX_SEEN) {
            g_seen[g_seenCount].wParam = wParam;
            g_seen[g_seenCount].lParam = lParam;
            ++g_seenCount;
        }
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

/* A number from the simulator's "console status" reply ("OK headers=1 blocks=1 ..."). */
static int statusValue(const char* status, const char* key) {
    char pattern[32];
    snprintf(pattern, sizeof pattern, " %s=", key);
    const char* at = strstr(status, pattern);
    return at ? atoi(at + strlen(pattern)) : -1;
}

typedef struct {
    WPARAM wParam;
    LPARAM lParam;
} Notice;

/* One download against the console as it is set: the notifications must be exactly
   expected (the last one ends the case), and the simulator's counts as given. */
static void downloadCase(UpDownload upDownload, const char* label, const char* relative, const char* fault,
                         const Notice* expected, int expectedCount, int headers, int blocks, int naks,
                         int completeBytes, DWORD timeoutMs) {
    char reply[512], command[64], file[MAX_PATH * 2];
    simAsk("console clear", reply, sizeof reply, 10000);
    snprintf(command, sizeof command, "console fault %s", fault);
    simAsk(command, reply, sizeof reply, 10000);
    g_seenCount = 0;
    pathOf(file, sizeof file, relative);
    DWORD start = GetTickCount();
    upDownload(file, 0, 1);
    const Notice last = expected[expectedCount - 1];
    int found = waitNotice(last.wParam, last.lParam, 0, timeoutMs);
    pump(300); /* anything that would follow the last one */
    int same = found >= 0 && g_seenCount == expectedCount;
    for (int i = 0; same && i < expectedCount; ++i)
        same = g_seen[i].wParam == expected[i].wParam && g_seen[i].lParam == expected[i].lParam;
    if (!same) {
        printf("     notifications:");
        for (int i = 0; i < g_seenCount; ++i)
            printf(" (%lu, %ld)", (unsigned long)g_seen[i].wParam, (long)g_seen[i].lParam);
        printf("\n");
    }
    check(same, "%s: %d notifications as expected, the last (%lu, %ld) after %lu ms", label, expectedCount,
          (unsigned long)last.wParam, (long)last.lParam, (unsigned long)(GetTickCount() - start));
    simAsk("console status", reply, sizeof reply, 10000);
    int ok = statusValue(reply, "headers") == headers && statusValue(reply, "blocks") == blocks &&
             statusValue(reply, "naks") == naks;
    if (completeBytes >= 0)
        ok = ok && statusValue(reply, "complete") == 1 && statusValue(reply, "last") == completeBytes;
    check(ok, "%s: the console saw %d header(s), %d block(s), %d NAK(s)%s", label, headers, blocks, naks,
          completeBytes >= 0 ? " and the whole file" : "");
}

int main(void) {
    hostStart();
    makeDir("\\Gen");
    makeDir("\\Gen\\INI");
    makeDir("\\ctl");
    check(writeText("\\Gen\\INI\\Path.ini",
                    "[INI Path]\r\nFunctionConfigPath=\\Gen\\INI\\Function.ini\r\n"
                    "LocalConfigPath=\\Gen\\INI\\LocalComm.ini\r\nPathIniPath=\\Gen\\INI\\PathConfig.ini\r\n") &&
              writeText("\\Gen\\INI\\Function.ini", "[Function]\r\nDemo Enable=0\r\n") &&
              writeText("\\Gen\\INI\\LocalComm.ini",
                        "[Communication]\r\nCommunication Type=1\r\n[Serial comm]\r\ncom=5\r\nbaud=19200\r\n"
                        "databit=8\r\nstopbit=1\r\nparity=none\r\n") &&
              writeText("\\Gen\\INI\\PathConfig.ini", "[LocalPath]\r\nTracePath=\\Trace\\\r\n"),
          "settings for the console on COM5");

    /* 600 data bytes and the end marker: blocks of 513 and 93 bytes. */
    static char content[604];
    for (int i = 0; i < 600; ++i) content[i] = (char)('A' + i % 26);
    memcpy(content + 600, "****", 4);
    check(writeBytes("\\download.apr", content, sizeof content), "download file of 604 bytes");
    static char k1024[1028];
    for (int i = 0; i < 1024; ++i) k1024[i] = (char)((i * 13 + 5) % 251 == '*' ? '+' : (i * 13 + 5) % 251);
    memcpy(k1024 + 1024, "****", 4);
    check(writeBytes("\\k1024.apr", k1024, sizeof k1024) && writeText("\\one.apr", "ABCD****"),
          "download files of 1028 and 8 bytes");

    HMODULE dll = LoadLibraryA("Kestro.dll");
    check(dll != NULL, "LoadLibraryA(\"Kestro.dll\")");
    if (!dll) goto done;
    IntOfHwnd initConsole = (IntOfHwnd)(void (*)(void))bind(dll, "GSIInitConsole", 1011);
    IntOfVoid closeConsole = (IntOfVoid)(void (*)(void))bind(dll, "GSICloseConsoleCommunication", 1012);
    UpDownload upDownload = (UpDownload)(void (*)(void))bind(dll, "GSIConsoleUpDownload", 1014);
    VoidOfVoid deleteRes = (VoidOfVoid)(void (*)(void))GetProcAddress(dll, "IO_DeleteRes");
    if (!initConsole || !closeConsole || !upDownload || !deleteRes) goto unload;

    WNDCLASSA cls;
    memset(&cls, 0, sizeof cls);
    cls.lpfnWndProc = consoleWindowProc;
    cls.hInstance = GetModuleHandleA(NULL);
    cls.lpszClassName = "KestroConsoleTest";
    RegisterClassA(&cls);
    HWND window = CreateWindowExA(0, cls.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, cls.hInstance, NULL);
    check(window != NULL, "message-only window created");

    int opened = initConsole(window);
    check(opened == 1, "GSIInitConsole(hwnd) = %d on COM5", opened);
    if (opened != 1) goto closeWindow;

    for (int kind = 0; kind < 2; ++kind) {
        /* kind 0: the console answers the header; kind 1: it answers blocks only. */
        const int h = kind == 0;
        char reply[512];
        simAsk(h ? "console header-answer on" : "console header-answer off", reply, sizeof reply, 10000);
        check(strncmp(reply, "OK", 2) == 0, "console that %s the header", h ? "answers" : "does not answer");
        /* One ACK per block, one more for the header when it is answered, then the end byte. */
        const Notice one[] = {{8, 512}, {8, 1024}, {8, 8}};
        const Notice oneIgnored[] = {{8, 512}, {8, 8}};
        downloadCase(upDownload, "one block", "\\one.apr", "off", h ? one : oneIgnored, h ? 3 : 2, 1, 1, 0, 8, 20000);
        const Notice three[] = {{1028, 512}, {1028, 1024}, {1028, 1536}, {1028, 2048}, {1028, 1028}};
        const Notice threeIgnored[] = {{1028, 512}, {1028, 1024}, {1028, 1536}, {1028, 1028}};
        downloadCase(upDownload, "blocks of 513, 513, 5", "\\k1024.apr", "off", h ? three : threeIgnored, h ? 5 : 4, 1,
                     3, 0, 1028, 20000);
        /* The first block is refused once and sent again: a NAK posts nothing. */
        const Notice refused[] = {{604, 512}, {604, 1024}, {604, 1536}, {604, 604}};
        const Notice refusedIgnored[] = {{604, 512}, {604, 1024}, {604, 604}};
        downloadCase(upDownload, "refused block", "\\download.apr", "nak-once", h ? refused : refusedIgnored, h ? 4 : 3,
                     1, 3, 1, 604, 20000);
        /* Nothing answers: the header five times, each followed by block 1, then (1, 3). */
        const Notice givenUp[] = {{1, 3}};
        downloadCase(upDownload, "silent console", "\\one.apr", "silence", givenUp, 1, 5, 5, 0, -1, 30000);
    }
    {
        char reply[512];
        simAsk("console fault off", reply, sizeof reply, 10000);
        simAsk("console header-answer on", reply, sizeof reply, 10000);
    }
    check(closeConsole() == 1, "GSICloseConsoleCommunication() = 1");

closeWindow:
    if (window) DestroyWindow(window);
unload:
    if (deleteRes) deleteRes();
    check(FreeLibrary(dll) != 0, "IO_DeleteRes and FreeLibrary return");
done:
    return finish();
}
