/* What the Windows host programs share: checks and their summary, files beside the
   executable, the message-only window that records WM_GEN_NOTIFY, the message pump, and
   the simulator's control channel through the test script.

   The control channel: the host writes one command to "ctl\req-<n>.txt" beside itself
   (moved into place whole), run_wine_tests.sh passes it to the simulator's control
   socket and writes the reply to "ctl\rep-<n>.txt". The host keeps dispatching its
   window's messages while it waits.

   Every function is static inline: a host uses what it needs. */

#ifndef KESTRO_TEST_HOST_H
#define KESTRO_TEST_HOST_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WM_GEN_NOTIFY 0x7E8

/* ---- Checks ------------------------------------------------------------------------------- */

static int g_passed;
static int g_failed;

static inline void check(int ok, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printf("%s ", ok ? "ok  " : "FAIL");
    vprintf(format, args);
    printf("\n");
    va_end(args);
    if (ok)
        ++g_passed;
    else
        ++g_failed;
}

static inline void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printf("note ");
    vprintf(format, args);
    printf("\n");
    va_end(args);
}

/* Prints the summary; the exit code: the number of failed checks, capped at 100. */
static inline int finish(void) {
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed > 100 ? 100 : g_failed;
}

/* ---- Files beside the executable ------------------------------------------------------------ */

static char g_dir[MAX_PATH];

/* Unbuffered output, and g_dir: the executable's directory. */
static inline void hostStart(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    DWORD n = GetModuleFileNameA(NULL, g_dir, sizeof g_dir);
    while (n > 0 && g_dir[n - 1] != '\\') --n;
    if (n > 0) --n;
    g_dir[n] = '\0';
}

/* relative starts with a backslash: "\Gen\INI". */
static inline void pathOf(char* out, size_t size, const char* relative) {
    snprintf(out, size, "%s%s", g_dir, relative);
}

static inline void makeDir(const char* relative) {
    char path[MAX_PATH * 2];
    pathOf(path, sizeof path, relative);
    CreateDirectoryA(path, NULL);
}

static inline int writeText(const char* relative, const char* content) {
    char path[MAX_PATH * 2];
    pathOf(path, sizeof path, relative);
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    fputs(content, f);
    return fclose(f) == 0;
}

static inline int exists(const char* relative) {
    char path[MAX_PATH * 2];
    pathOf(path, sizeof path, relative);
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

/* The whole file as a string (free it); NULL when it cannot be read. */
static inline char* readAll(const char* relative) {
    char path[MAX_PATH * 2];
    pathOf(path, sizeof path, relative);
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = (char*)malloc((size_t)n + 1);
    size_t got = fread(text, 1, (size_t)n, f);
    text[got] = '\0';
    fclose(f);
    return text;
}

/* "\Trace\yyyymmdd.txt": the trace file of the day. */
static inline void todaysTraceName(char* out, size_t size) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    snprintf(out, size, "\\Trace\\%4d%02d%02d.txt", st.wYear, st.wMonth, st.wDay);
}

/* ---- Notifications ---------------------------------------------------------------------------- */

#define MAX_SEEN 256
static struct {
    WPARAM wParam;
    LPARAM lParam;
} g_seen[MAX_SEEN];
static int g_seenCount;

static inline LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_GEN_NOTIFY) {
        if (g_seenCount < MAX_SEEN) {
            g_seen[g_seenCount].wParam = wParam;
            g_seen[g_seenCount].lParam = lParam;
            ++g_seenCount;
        }
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

/* A message-only window of its own class whose notifications land in g_seen. */
static inline HWND createMessageWindow(const char* className) {
    WNDCLASSA cls;
    memset(&cls, 0, sizeof cls);
    cls.lpfnWndProc = windowProc;
    cls.hInstance = GetModuleHandleA(NULL);
    cls.lpszClassName = className;
    RegisterClassA(&cls);
    return CreateWindowExA(0, cls.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, cls.hInstance, NULL);
}

/* Dispatches posted messages for up to ms milliseconds (less when one arrives). */
static inline void pump(DWORD ms) {
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (ms) MsgWaitForMultipleObjects(0, NULL, FALSE, ms, QS_POSTMESSAGE);
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

/* Index of the first notification (wParam, lParam) at or after from, waiting for it
   until the deadline; -1 when it does not come. */
static inline int waitNotice(WPARAM wParam, LPARAM lParam, int from, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        pump(0);
        for (int i = from; i < g_seenCount; ++i)
            if (g_seen[i].wParam == wParam && g_seen[i].lParam == lParam) return i;
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return -1;
        pump(timeoutMs - elapsed < 50 ? timeoutMs - elapsed : 50);
    }
}

/* ---- Exports ------------------------------------------------------------------------------------ */

/* By name, and where ordinal is given also by ordinal: both must give the same address. */
static inline FARPROC bind(HMODULE dll, const char* name, int ordinal) {
    FARPROC byName = GetProcAddress(dll, name);
    if (ordinal) {
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
        check(byName && byOrdinal == byName, "%s resolves by name and by ordinal %d to the same address", name,
              ordinal);
        return byOrdinal;
    }
    if (!byName) check(0, "%s resolves by name", name);
    return byName;
}

/* ---- The simulator's control channel ------------------------------------------------------ */

static int g_request;

/* Sends one control command; the reply (its first line has no line break) goes to reply.
   Returns 0 when no reply came before the deadline. */
static inline int simAsk(const char* command, char* reply, size_t size, DWORD timeoutMs) {
    char name[64], temporary[64], path[MAX_PATH * 2], finalPath[MAX_PATH * 2];
    ++g_request;
    snprintf(temporary, sizeof temporary, "\\ctl\\req-%d.tmp", g_request);
    snprintf(name, sizeof name, "\\ctl\\req-%d.txt", g_request);
    reply[0] = '\0';
    if (!writeText(temporary, command)) return 0;
    pathOf(path, sizeof path, temporary);
    pathOf(finalPath, sizeof finalPath, name);
    if (!MoveFileA(path, finalPath)) return 0; /* the script sees whole requests only */
    snprintf(name, sizeof name, "\\ctl\\rep-%d.txt", g_request);
    pathOf(path, sizeof path, name);
    DWORD start = GetTickCount();
    while (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount() - start >= timeoutMs) {
            printf("     no reply to \"%s\"\n", command);
            return 0;
        }
        pump(10);
    }
    char* text = readAll(name);
    if (!text) return 0;
    snprintf(reply, size, "%s", text);
    free(text);
    size_t n = strlen(reply);
    while (n > 0 && (reply[n - 1] == '\n' || reply[n - 1] == '\r')) reply[--n] = '\0';
    printf("     sim> %s -> %.*s%s\n", command, (int)strcspn(reply, "\n"), reply, strchr(reply, '\n') ? " ..." : "");
    return 1;
}

/* "get NAME": the simulator's value, or -99999 when it did not answer. */
static inline int simValue(const char* name) {
    char command[64], reply[256];
    snprintf(command, sizeof command, "get %s", name);
    if (!simAsk(command, reply, sizeof reply, 10000) || strncmp(reply, "OK ", 3) != 0) return -99999;
    return atoi(reply + 3);
}

static inline int simOk(const char* command) {
    char reply[512];
    return simAsk(command, reply, sizeof reply, 10000) && strncmp(reply, "OK", 2) == 0;
}

/* How many of the simulator's last 200 logged units are the command text (log lines
   read "  #<seq> <text> [<hex>] <what it did>"); -1 when it did not answer. */
static inline int simCount(const char* text) {
    static char reply[65536];
    char pattern[128];
    int n = 0;
    if (!simAsk("log 200", reply, sizeof reply, 10000)) return -1;
    snprintf(pattern, sizeof pattern, " %s [", text);
    for (const char* line = strstr(reply, "\n  #"); line; line = strstr(line + 1, "\n  #")) {
        const char* blank = strchr(line + 4, ' ');
        const char* end = strchr(line + 1, '\n');
        if (blank && (!end || blank < end) && strncmp(blank, pattern, strlen(pattern)) == 0) ++n;
    }
    return n;
}

/* Whether the simulator's log of received units holds the command text. */
static inline int simReceived(const char* text) { return simCount(text) > 0; }

#endif
