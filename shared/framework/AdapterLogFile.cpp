/*
 * Writes a session log file: open appends to a file in the documents folder named by the sanitised
 * name and marks it with a row of 80 '#' and a timestamped START; writeLine adds a timestamped
 * line and flushes it; close writes ENDE and a row of 80 '-' before closing the file, and the
 * destructor calls close.
 */
#include "shared/framework/AdapterLogFile.h"

#include "platform/Paths.h"
#include "shared/framework/Logger.h"

#include <cstdio>

AdapterLogFile::~AdapterLogFile() { close(); }

std::string AdapterLogFile::sanitizeName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    // For example, "a b/c" becomes "a__b_c".
    for (char c : name) {
        if (c == '\\' || c == '/' || c == '?' || c == '*')
            out += '_';
        else if (c == ' ')
            out += "__";
        else
            out += c;
    }
    return out;
}

std::string AdapterLogFile::timePrefix() {
    char buf[64];
    // Elapsed milliseconds shown as seconds in eight columns, so 1234 ms gives "   1.234: ".
    std::snprintf(buf, sizeof buf, "%8.3f: ", elapsedMilliseconds() / 1000.0);
    return buf;
}

void AdapterLogFile::open(const std::string& name) {
    // A second open keeps the file that is already open.
    if (file)
        return;
    // The sanitised name has no separator, so the file always lands in the documents folder.
    const std::string path = platform::joinPath(platform::documentsFolder(), sanitizeName(name));
    file = std::fopen(path.c_str(), "a");
    if (!file)
        return;
    filePath = path;
    std::fputs((std::string(80, '#') + "\n").c_str(), file);
    std::fputs((timePrefix() + "START\n").c_str(), file);
    std::fflush(file);
}

void AdapterLogFile::writeLine(const std::string& text) {
    if (!file)
        return;
    const std::string line = timePrefix() + text + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}

void AdapterLogFile::close() {
    if (file) {
        std::fputs((timePrefix() + "ENDE\n").c_str(), file);
        std::fputs((std::string(80, '-') + "\n").c_str(), file);
        std::fclose(file);
    }
    file = nullptr;
    filePath.clear();
}
