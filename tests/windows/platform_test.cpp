// The Win32 platform layer under Wine, called directly: window messages, profile calls,
// files and directories, host directory, message boxes, error texts, version resources.
//
// platform_test.exe <path of Kestro.dll> <its expected file version>
// (prints a summary; the exit code is the number of failures)

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform = kestro::platform;

namespace {

// Counters that check() updates. main prints them as the summary and returns the failure count,
// capped at 100, as the exit code.
int g_passed = 0;
int g_failed = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    (ok ? g_passed : g_failed)++;
}

// Cuts the module path at its last backslash. For example, "C:\t\platform_test.exe" becomes
// "C:\t". The length GetModuleFileNameA returns sets where the string ends.
std::string exeDirectory() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string exe(path, n);
    return exe.substr(0, exe.find_last_of('\\'));
}

// Binary mode writes "\r\n" exactly as given. The function returns false only when the file cannot
// be opened.
bool writeFile(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return true;
}

// Takes its argument by copy and sorts it, so the result does not depend on the order
// findFileTitles returns. Digits sort before letters, so {"b","20000101"} becomes "20000101,b".
std::string join(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

// The HWND_MESSAGE parent makes a window that only has a queue, so nothing is shown.
void messages() {
    HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    check(window != nullptr, "message-only window created");
    check(platform::postMessage(window, 0x7E8, 6, 203), "postMessage to the window succeeds");
    MSG msg{};
    // Setting both filter bounds to 0x7E8 with PM_REMOVE takes only that message, so other traffic
    // in the queue cannot satisfy the check.
    const bool got = PeekMessageA(&msg, window, 0x7E8, 0x7E8, PM_REMOVE) != 0;
    check(got && msg.message == 0x7E8 && msg.wParam == 6 && msg.lParam == 203,
          "the window's queue holds WM_GEN_NOTIFY (6, 203)");
    DestroyWindow(window);
    // After DestroyWindow the handle no longer names a window, so posting to it must report
    // failure.
    check(!platform::postMessage(window, 0x7E8, 1, 1), "postMessage to a destroyed window fails");
    check(!platform::postMessage(nullptr, 0x7E8, 1, 1), "postMessage to no window fails");
}

void profiles(const std::string& dir) {
    // The path ends up with two backslashes before the file name, so the profile calls must accept
    // a doubled separator.
    const std::string file = dir + "\\\\settings.ini";  // doubled separator on purpose
    check(platform::profileWriteString(file, "Serial comm", "com", "3"),
          "profileWriteString creates the file, section and key");
    // The section and key are written in mixed case and read back in upper case.
    check(platform::profileGetInt(file, "SERIAL COMM", "COM", 0) == 3, "section and key match without regard to case");
    check(platform::profileWriteString(file, "Serial comm", "baud", "9600") &&
              platform::profileGetInt(file, "Serial comm", "com", 0) == 3 &&
              platform::profileGetString(file, "Serial comm", "baud", "") == "9600",
          "a second key keeps the first");
    // The value q has spaces outside its quotes, n is negative, long is longer than the buffer
    // used at 145, and empty has no value.
    writeFile(dir + "\\quoted.ini", "[A]\r\nq=  \"two words\"  \r\nn=-7\r\nlong=abcdefgh\r\nempty=\r\n");
    const std::string quoted = dir + "\\quoted.ini";
    check(platform::profileGetString(quoted, "A", "q", "") == "two words", "values are trimmed and unquoted");
    check(platform::profileGetInt(quoted, "A", "n", 0) == -7, "negative integers");
    // A bufferSize of 4 leaves room for 3 characters, so "abcdefgh" comes back as "abc".
    check(platform::profileGetString(quoted, "A", "long", "", 4) == "abc", "at most bufferSize-1 characters");
    check(platform::profileGetString(quoted, "A", "missing", "dflt") == "dflt" &&
              platform::profileGetInt(quoted, "A", "missing", 11) == 11 &&
              platform::profileGetInt(quoted, "A", "empty", 12) == 12,
          "missing and empty keys give the default");
    check(platform::profileGetString(dir + "\\none.ini", "A", "q", "d") == "d", "a missing file gives the default");
    // dir is the test directory itself. Writing to it as an ini file must fail, and reading from
    // it must fall back to the default.
    check(!platform::profileWriteString(dir, "A", "q", "v") && platform::profileGetInt(dir, "A", "q", 5) == 5,
          "a directory is no settings file: the write fails, reads give the default");
}

void files(const std::string& dir) {
    const std::string traces = dir + "\\trace";
    // The C++ literal "\\\\" puts two backslashes into the path. The second call runs on a
    // directory that already exists and must still succeed.
    check(platform::createDirectories(traces + "\\deeper\\\\level") && platform::createDirectories(traces),
          "createDirectories makes every level and accepts an existing one");
    // "20000101.txt" and "b.TXT" should be listed, which shows the suffix match ignores case.
    // "c.txt1" and "d.log" should not. The directory "e.txt" made on the next line must also be
    // left out. Titles come back without their extension.
    for (const char* name : {"20000101.txt", "b.TXT", "c.txt1", "d.log"}) writeFile(traces + "\\" + name, "x");
    platform::createDirectories(traces + "\\e.txt");
    const std::string titles = join(platform::findFileTitles(traces, ".txt"));
    check(titles == "20000101,b", "findFileTitles lists files ending in .txt only: " + titles);
    check(platform::fileExists(traces + "\\20000101.txt") && !platform::fileExists(traces + "\\e.txt") &&
              !platform::fileExists(traces + "\\nothing.txt"),
          "fileExists: files yes, directories and missing names no");
    // The second deleteFile targets a file that is already gone, so it must fail.
    check(platform::deleteFile(traces + "\\20000101.txt") && !platform::fileExists(traces + "\\20000101.txt") &&
              !platform::deleteFile(traces + "\\20000101.txt"),
          "deleteFile removes a file once");
    // A plain file named "blocker" stands where a directory level would have to go.
    writeFile(dir + "\\blocker", "x");
    check(!platform::createDirectories(dir + "\\blocker\\sub"), "createDirectories fails where a file is in the way");
    check(platform::findFileTitles(dir + "\\missing", ".txt").empty(), "a missing directory lists nothing");
}

void process(const std::string& dll, const std::string& version) {
    // The variable is set both in the process environment and in the C runtime's copy. That way it
    // is present wherever hostDirectory might look, and the check shows it is ignored.
    SetEnvironmentVariableA("KESTRO_HOST_DIR", "C:\\elsewhere");
    _putenv("KESTRO_HOST_DIR=C:\\elsewhere");
    check(platform::hostDirectory() == exeDirectory(),
          "hostDirectory is the executable's directory (KESTRO_HOST_DIR has no say): " + platform::hostDirectory());
    check(platform::nativePath("\\Gen\\INI\\Path.ini") == "\\Gen\\INI\\Path.ini", "nativePath keeps the path");

    const auto start = std::chrono::steady_clock::now();
    platform::sleepMs(60);
    const auto slept =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The lower bound of 50 ms, rather than 60, leaves room for timer granularity.
    check(slept >= 50, "sleepMs(60) sleeps (" + std::to_string(slept) + " ms)");
    SYSTEMTIME st;
    GetLocalTime(&st);
    const platform::LocalTime t = platform::localTimeNow();
    // Only year to hour are compared, so a minute rollover between the two reads cannot fail the
    // check. The millisecond is only checked to be within 0 to 999.
    check(t.year == st.wYear && t.month == st.wMonth && t.day == st.wDay && t.hour == st.wHour && t.millisecond >= 0 &&
              t.millisecond < 1000,
          "localTimeNow is the local time");

    SetLastError(ERROR_FILE_NOT_FOUND);
    check(platform::lastErrorCode() == ERROR_FILE_NOT_FOUND, "lastErrorCode is GetLastError");
    const std::string text = platform::errorText(ERROR_FILE_NOT_FOUND);
    // The text must not begin with "error ", which is the fallback form checked on the next line.
    check(!text.empty() && text.rfind("error ", 0) != 0, "errorText(2) is the system's text: " + text);
    // 0x2FFFFFFF is 805306367 in decimal, so the fallback text gives the code in decimal.
    check(platform::errorText(0x2FFFFFFF) == "error 805306367", "errorText of an unknown code names the number");

    // The suppressed message box returns at once and prints one line on standard error
    // (the script counts it); without the variable it would wait for a click.
    platform::messageBox("Kestro test", "line one\nline two", platform::BoxIcon::Error);

    // The platform code is linked into this executable, so modulePath must return the executable's
    // own path. That file carries no version resource, which is what the check at 207 relies on.
    const std::string self = platform::modulePath();
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    check(self == exe, "modulePath of code linked into the program is the program: " + self);
    check(platform::fileVersion(self).empty(), "a file without a version resource has no version");
    check(platform::fileVersion(dll) == version, "fileVersion of Kestro.dll is " + platform::fileVersion(dll));
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered stdout keeps each result line in order with anything written to stderr.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 3) {
        std::fprintf(stderr, "usage: platform_test <path of Kestro.dll> <expected file version>\n");
        return 2;
    }
    const std::string dir = exeDirectory() + "\\platform-test";
    // Every test below writes its files under this directory, so it is created before any of them
    // run.
    platform::createDirectories(dir);
    messages();
    profiles(dir);
    files(dir);
    process(argv[1], argv[2]);
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    // The exit code is the failure count, capped at 100.
    return g_failed > 100 ? 100 : g_failed;
}
