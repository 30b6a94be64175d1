#pragma once
// Per-port session log file in the user's documents folder.
#include <cstdio>
#include <string>

class AdapterLogFile {
public:
    AdapterLogFile() = default;
    ~AdapterLogFile();
    AdapterLogFile(const AdapterLogFile&) = delete;
    AdapterLogFile& operator=(const AdapterLogFile&) = delete;

    // Only when no file is open. Path separators and wildcards become "_", blanks "__".
    void open(const std::string& name);
    void writeLine(const std::string& text);
    void close();
    bool isOpen() const { return file != nullptr; }
    // The full path of the open file (empty when none).
    const std::string& path() const { return filePath; }

    static std::string timePrefix();
    static std::string sanitizeName(const std::string& name);

    std::FILE* file = nullptr;

private:
    std::string filePath;
};
