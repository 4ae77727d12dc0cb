#pragma once
// Files the tool reads itself or names to the library. Every one is opened without
// waiting (a FIFO with no writer or a device would block an open or a read for ever) and
// taken only when it is a regular file.

#include <cstddef>
#include <string>

namespace kestro::cli {

// Opens path for reading without blocking and checks that it is a regular file. Returns
// the descriptor (close-on-exec), or -1 with the reason in why.
int openRegularFile(const std::string& path, std::string* why);

// Reads a whole regular file of at most limit bytes into text. False, with the reason,
// for anything else: missing, not a regular file, larger than limit.
bool readRegularFile(const std::string& path, std::size_t limit, std::string& text, std::string* why);

// The reason a path that exists cannot be handed to the library as a file to read (a
// FIFO, a device, a directory), or empty: a regular file, or nothing there at all (the
// library reports a missing file in its own way).
std::string notARegularFile(const std::string& path);

// Text with every control byte (and DEL) written as \xNN, so that a line printed to a
// terminal cannot move the cursor, clear the screen or retitle the window.
std::string escapeControlBytes(const std::string& text);

}  // namespace kestro::cli
