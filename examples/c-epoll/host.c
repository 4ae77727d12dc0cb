/* A Kestro host with an event loop: the same session as ../c-host (start-up, kV, mA and
   ms, one exposure, a clean close), but the notifications come through epoll, next to
   standard input, instead of a thread blocked in KestroGetMessage. KestroGetMessageFd
   gives a descriptor that is readable while the message window holds a message; a GUI
   toolkit or an asyncio loop can watch it the same way.

   Type "q" and Enter to stop waiting. Settings: as ../c-host (KESTRO_HOST_DIR,
   KESTRO_COM<N>).

   usage: host [KV [MA_TENTHS [MS_TENTHS [SECONDS]]]]   (default 80 kV, 20.0 mA, 100.0 ms, 60 s) */

#include <kestro/kestro.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

static const char* meaning(uintptr_t w, intptr_t l) {
    switch (w) {
        case 1: return l == 2 ? "exposure started" : l == 1 ? "exposure ended" : "exposure state 2";
        case 2: return l == 1 ? "prepare released" : l == 2 ? "preparing" : "ready to expose";
        case 3: return "fluoroscopy prepare";
        case 4: return "fluoroscopy";
        case 5: return "error log entry";
        case 6: return "generator error";
        case 9: return "ready light";
        default: return "notification";
    }
}

static long long nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
    const int kv = argc > 1 ? atoi(argv[1]) : 80;
    const int ma = argc > 2 ? atoi(argv[2]) : 200;  /* tenths of mA */
    const int ms = argc > 3 ? atoi(argv[3]) : 1000; /* tenths of ms */
    const int seconds = argc > 4 ? atoi(argv[4]) : 60;

    HWND window = KestroCreateMessageWindow();
    int r = IO_InitGenerator(window);
    if (r != 1) {
        fprintf(stderr, "start-up failed: %d (0 port, -1 threads, -2 no answer, -5 compatibility)\n", r);
        IO_DeleteRes();
        KestroDestroyMessageWindow(window);
        return 1;
    }
    printf("generator ready%s\n", IO_SetDemoMode(1, 0) ? " (demonstration mode)" : "");
    printf("set: %d kV, %.1f mA, %.1f ms\n", IO_RadKVValue(0, kv), IO_RadMAValue(0, ma) / 10.0,
           IO_RadMSValue(0, ms) / 10.0);

    /* One loop for the generator's messages and the keyboard. */
    const int messages = KestroGetMessageFd(window);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.fd = messages;
    if (messages < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, messages, &ev) != 0) {
        perror("epoll");
        IO_CloseComm(1);
        IO_DeleteRes();
        KestroDestroyMessageWindow(window);
        return 1;
    }
    ev.data.fd = STDIN_FILENO;
    int keyboard = epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev) == 0; /* not a file or /dev/null */
    printf("waiting for an exposure%s\n", keyboard ? " (q and Enter stops)" : "");
    fflush(stdout);

    int started = 0, ended = 0, quit = 0;
    const long long deadline = nowMs() + seconds * 1000LL;
    while (!ended && !quit) {
        const long long left = deadline - nowMs();
        if (left <= 0) break;
        struct epoll_event ready[2];
        const int n = epoll_wait(ep, ready, 2, (int)left);
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == STDIN_FILENO) {
                char line[64];
                ssize_t got = read(STDIN_FILENO, line, sizeof line);
                if (got <= 0) { /* end of input: stop watching the keyboard */
                    epoll_ctl(ep, EPOLL_CTL_DEL, STDIN_FILENO, NULL);
                    keyboard = 0;
                } else if (line[0] == 'q') {
                    quit = 1;
                }
                continue;
            }
            /* Readable: at least one message waits. Take all of them without blocking;
               the descriptor stays readable until the queue is empty. */
            KestroMessage m;
            while (KestroGetMessage(window, &m, 0) == 1) {
                if (m.message != WM_GEN_NOTIFY) continue;
                printf("notification (%lu, %ld): %s", (unsigned long)m.wParam, (long)m.lParam,
                       meaning(m.wParam, m.lParam));
                if (m.wParam == 5 || m.wParam == 6) printf(": %s", IO_GetErrorMessage((int)m.lParam).text);
                printf("\n");
                if (m.wParam == 1 && m.lParam == 2) started = 1;
                if (started && m.wParam == 2 && m.lParam == 1) ended = 1; /* hand switch released */
            }
            fflush(stdout);
        }
    }
    if (ended)
        printf("exposure done: %.1f mAs in %.1f ms\n", IO_GetPostMASValue() / 10.0, IO_GetPostTIMEValue() / 10.0);
    else if (quit)
        printf("stopped\n");
    else
        printf("no exposure within %d s\n", seconds);

    /* Out of the loop before the window (and with it the descriptor) goes. */
    close(ep);
    IO_CloseComm(1);
    IO_DeleteRes();
    KestroDestroyMessageWindow(window);
    return ended ? 0 : 1;
}
