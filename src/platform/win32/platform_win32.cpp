// Win32 side of the platform seam: host directory, profile calls, time, files, window
// messages, message boxes, system error texts and the module's version resource.

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kestro::platform {
namespace {

// Narrow texts for the A functions, which want them zero-terminated.
std::string text(std::string_view s) { return std::string(s); }

// Compares only the last tail.size() characters of name with tail, case-insensitively under the
// invariant locale, so "Setup.INI" ends with ".ini"; a name shorter than the tail fails before any
// call.
bool endsWithNoCase(std::string_view name, std::string_view tail) {
    if (name.size() < tail.size()) return false;
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name.data() + (name.size() - tail.size()),
                          static_cast<int>(tail.size()), tail.data(), static_cast<int>(tail.size())) == CSTR_EQUAL;
}

// False both for a plain file and for a path whose attributes cannot be read, such as a missing
// one.
bool isDirectory(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// GetModuleFileNameA into a buffer that grows until the whole path fits.
std::string moduleFileName(HMODULE module) {
    // GetModuleFileNameA truncates and returns the buffer size when the path does not fit, so only
    // n below the size proves the whole path arrived. The buffer doubles from MAX_PATH (260, 520,
    // … 33280) and the loop gives up with an empty string once the size reaches 32768.
    std::string path(MAX_PATH, '\0');
    for (;;) {
        DWORD n = GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
        // A failed call yields an empty path, which callers such as hostDirectory must handle.
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

bool messageBoxesSuppressed() {
    const char* value = std::getenv("KESTRO_NO_MESSAGE_BOX");
    // Suppressed when the variable is set to anything other than exactly "0": "1" and "00"
    // suppress, "0" or unset leave boxes on.
    return value && *value && !(value[0] == '0' && value[1] == '\0');
}

}  // namespace

// ---- Host directory and paths -------------------------------------------------------

std::string hostDirectory() {
    // The host is the process's executable; KESTRO_HOST_DIR is a POSIX convention for
    // interpreters and test runners and has no meaning here.
    std::string exe = moduleFileName(nullptr);
    std::size_t slash = exe.find_last_of("\\/");
    // No separator, which includes an empty path from a failed moduleFileName, falls back to the
    // current directory.
    if (slash == std::string::npos) return ".";
    return exe.substr(0, slash);
}

std::string nativePath(std::string_view configuredPath) { return std::string(configuredPath); }

// ---- INI profile calls ---------------------------------------------------------------

std::size_t profilePathLimit() { return 259; }

// The system's profile calls read the files themselves; no size check is made here.
void setProfileWarningSink(void (*)(const std::string&)) {}

std::string profileGetString(const std::string& file, std::string_view section, std::string_view key,
                             std::string_view defaultValue, std::size_t bufferSize) {
    // A zero size would leave no room even for the terminator, so the system call is skipped.
    if (bufferSize == 0) return {};
    std::string buffer(bufferSize, '\0');
    DWORD n = GetPrivateProfileStringA(text(section).c_str(), text(key).c_str(), text(defaultValue).c_str(),
                                       buffer.data(), static_cast<DWORD>(bufferSize), file.c_str());
    // The returned count excludes the terminator and, on truncation, is at most bufferSize - 1,
    // which the clamp keeps: with bufferSize 8 and a longer value, "abcdefg" is returned with no
    // trailing zero.
    buffer.resize(n < bufferSize ? n : bufferSize - 1);
    return buffer;
}

int profileGetInt(const std::string& file, std::string_view section, std::string_view key, int defaultValue) {
    // The call returns UINT; casting back to int lets a default of -1 come back as -1.
    return static_cast<int>(
        GetPrivateProfileIntA(text(section).c_str(), text(key).c_str(), defaultValue, file.c_str()));
}

bool profileWriteString(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view value) {
    return WritePrivateProfileStringA(text(section).c_str(), text(key).c_str(), text(value).c_str(), file.c_str()) != 0;
}

// ---- Time ------------------------------------------------------------------------------

LocalTime localTimeNow() {
    // Local wall-clock time, unlike currentTimeSeconds, which counts seconds since the epoch in
    // UTC.
    SYSTEMTIME st{};
    GetLocalTime(&st);
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    return t;
}

std::int64_t currentTimeSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void sleepMs(int milliseconds) {
    // Zero or negative returns at once instead of calling Sleep.
    if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}

// ---- Files -------------------------------------------------------------------------------

std::vector<std::string> findFileTitles(const std::string& directory, std::string_view extension) {
    std::vector<std::string> titles;
    // For directory "C:\data" and extension ".ini" the pattern is "C:\data\*.ini".
    std::string pattern = directory + "\\*" + text(extension);
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    // A missing directory and a directory without matches both give an empty list.
    if (search == INVALID_HANDLE_VALUE) return titles;
    do {
        // Directories are skipped even when their name matches the pattern.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::string_view name(found.cFileName);
        // The pattern also matches through short 8.3 names ("x.txt1" for "*.txt");
        // only names that really end in the extension count.
        if (name.size() <= extension.size() || !endsWithNoCase(name, extension)) continue;
        // The title is the name without the extension: "Setup.INI" gives "Setup"; a name no longer
        // than the extension was already rejected, so a title is never empty.
        titles.emplace_back(name.substr(0, name.size() - extension.size()));
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return titles;
}

bool deleteFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

bool replaceFile(const std::string& from, const std::string& to) {
    // REPLACE_EXISTING lets an existing target be overwritten; WRITE_THROUGH makes the call return
    // only after the move has reached the disk.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool setCurrentDirectory(const std::string& path) { return SetCurrentDirectoryA(path.c_str()) != 0; }

bool fileExists(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    // Unlike pathKind, a directory counts as not existing here.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool createDirectories(const std::string& path) {
    if (path.empty()) return false;
    // An existing directory succeeds without touching any level.
    if (isDirectory(path)) return true;
    // Create each missing level in turn. The drive ("C:") or the server and share of a
    // UNC path ("\\server\share") are never created.
    std::size_t start = 0;
    // For "C:\a\b" the scan starts at the first separator; that position is then skipped, so "C:"
    // itself is never passed to CreateDirectoryA and the levels "C:\a" and "C:\a\b" are.
    if (path.size() >= 2 && path[1] == ':') {
        start = 2;
    } else if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
        std::size_t server = path.find_first_of("\\/", 2);
        // Scanning starts at the separator after the share name, or at the end when the path names
        // only a server or a share.
        start = server == std::string::npos ? path.size() : path.find_first_of("\\/", server + 1);
        if (start == std::string::npos) start = path.size();
    }
    for (std::size_t i = start; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '\\' && path[i] != '/') continue;
        // Leading separators and doubled ones ("a\\b") yield no new level, so no empty or repeated
        // prefix is created.
        if (i == 0 || path[i - 1] == '\\' || path[i - 1] == '/' || (i == 2 && path[1] == ':')) continue;
        std::string level = path.substr(0, i);
        // The result of CreateDirectoryA is not checked; success is judged only by the final
        // isDirectory, so a level made meanwhile by another process also counts.
        if (!isDirectory(level)) CreateDirectoryA(level.c_str(), nullptr);
    }
    return isDirectory(path);
}

// ---- User interface ----------------------------------------------------------------------

bool postMessage(HWND window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    // A null window fails without posting.
    if (!window) return false;
    return PostMessageA(window, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)) != 0;
}

void messageBox(std::string_view caption, std::string_view body, BoxIcon icon) {
    if (messageBoxesSuppressed()) {
        // Unattended runs (tests, services): the same one line as on POSIX, on standard
        // error and to an attached debugger, and never a window that waits for a click.
        std::string line;
        line.reserve(caption.size() + body.size() + 8);
        // The line has the form "[caption] body": caption "Setup" and body "A\r\nB" give "[Setup]
        // A | B" and a line break.
        line.append("[").append(caption).append("] ");
        for (char c : body) {
            if (c == '\n')
                line.append(" | ");
            else if (c != '\r')
                line.push_back(c);
        }
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
        // Flushed at once so the line is out even if the process ends right after.
        std::fflush(stderr);
        OutputDebugStringA(line.c_str());
        return;
    }
    UINT style = MB_OK;
    // Any other icon value leaves the box with only its OK button and no icon.
    switch (icon) {
        case BoxIcon::Information: style |= MB_ICONINFORMATION; break;
        case BoxIcon::Error: style |= MB_ICONERROR; break;
        case BoxIcon::Warning: style |= MB_ICONWARNING; break;
    }
    MessageBoxA(nullptr, text(body).c_str(), text(caption).c_str(), style);
}

// Must be called before any other system call that could overwrite the thread's last error.
int lastErrorCode() { return static_cast<int>(GetLastError()); }

std::string errorText(int code) {
    // The system's message table text, as the system words it (it ends with a line
    // break).
    char* buffer = nullptr;
    // The system allocates the buffer, which is freed below with LocalFree; IGNORE_INSERTS keeps
    // messages with %1 placeholders from needing arguments.
    DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string result;
    if (n != 0 && buffer) {
        result.assign(buffer, n);
    } else {
        // An unknown code gives "error 1234"; 32 bytes hold that prefix with any int.
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "error %d", code);
        result = fallback;
    }
    if (buffer) LocalFree(buffer);
    return result;
}

// ---- Module --------------------------------------------------------------------------------

std::string modulePath() {
    HMODULE self = nullptr;
    // Looks up the module that contains this function, whether an executable or a DLL, without
    // taking a reference that would need freeing.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&modulePath), &self))
        return {};
    return moduleFileName(self);
}

std::string fileVersion(const std::string& path) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The root query "\\" returns the fixed version block; a short block is rejected rather than
    // read past its end.
    if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&info), &length) || !info ||
        length < sizeof(VS_FIXEDFILEINFO))
        return {};
    char version[64];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u", static_cast<unsigned>(HIWORD(info->dwFileVersionMS)),
                  static_cast<unsigned>(LOWORD(info->dwFileVersionMS)),
                  static_cast<unsigned>(HIWORD(info->dwFileVersionLS)),
                  static_cast<unsigned>(LOWORD(info->dwFileVersionLS)));
    return version;
}

}  // namespace kestro::platform
