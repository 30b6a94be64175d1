#pragma once
// Folders the plug-ins need: their own file's folder, the user's documents and config folders.
#include <string>

namespace platform {

// Folder of the shared object (or program) that contains the code at address (dladdr);
// by default the file this function was linked into. Empty when it cannot be found.
std::string moduleFolder(const void* address = nullptr);
// Path of that file itself.
std::string modulePath(const void* address = nullptr);

// The user's documents folder: XDG_DOCUMENTS_DIR, the user-dirs file, else $HOME/Documents.
std::string documentsFolder();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::string configFolder();

// a + "/" + b, without doubling the separator.
std::string joinPath(const std::string& a, const std::string& b);

} // namespace platform
