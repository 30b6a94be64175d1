/*
 * Keeps the registry: the encoding of values in Windows form, a tree of keys that TreeHive guards
 * with one mutex, a hive kept only in memory, a hive stored as a JSON file, and the process's
 * current-user and local-machine hives. Writes go through TreeHive, which calls changed() with the
 * tree locked; FileHive answers by writing the whole tree to a temporary file and renaming it over
 * the file. The file is read once, in the constructor: one that cannot be read is left untouched
 * and changes stay in memory, and one that does not parse is moved aside. A local-machine hive
 * installed in the process-wide slots wins over this module's own.
 */
#include "platform/Registry.h"

#include "platform/ProcessSlots.h"
#include "platform/src/RegistryTree.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>

namespace platform {

// ---- values ------------------------------------------------------------------------------------

RegistryValue RegistryValue::text(const std::string& utf8, RegistryType type) {
    // Text is stored as UTF-16LE followed by a two-byte zero: "ab" becomes the six bytes 61 00 62
    // 00 00 00.
    RegistryValue v;
    v.type = type;
    v.data = utf8ToUtf16le(utf8);
    v.data.append(2, '\0');
    return v;
}

RegistryValue RegistryValue::binary(const std::string& bytes) { return RegistryValue{RegistryType::Binary, bytes}; }

// Little-endian: 0x01020304 is stored as 04 03 02 01.
RegistryValue RegistryValue::dword(uint32_t value) {
    std::string d(4, '\0');
    for (int i = 0; i < 4; ++i)
        d[size_t(i)] = char((value >> (8 * i)) & 0xFF);
    return RegistryValue{RegistryType::Dword, d};
}

// Bad input never stops the conversion. A stray continuation byte, an unknown lead byte or a
// sequence cut off by the end gives U+FFFD and moves on one byte. A bad continuation at position k
// gives U+FFFD and moves on k bytes, so that byte starts the next character.
std::string utf8ToUtf16le(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size() * 2);
    auto put = [&out](uint32_t unit) {
        out.push_back(char(unit & 0xFF));
        out.push_back(char((unit >> 8) & 0xFF));
    };
    size_t i = 0;
    while (i < utf8.size()) {
        const unsigned char c = (unsigned char)utf8[i];
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
        }
        if (len > 1) {
            if (i + len > utf8.size()) {
                len = 1;
            } else {
                // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
                // 0x07 for four.
                cp = c & (0xFF >> (len + 1));
                for (size_t k = 1; k < len; ++k) {
                    const unsigned char cc = (unsigned char)utf8[i + k];
                    if ((cc & 0xC0) != 0x80) {
                        cp = 0xFFFD;
                        len = k;
                        break;
                    }
                    cp = (cp << 6) | (cc & 0x3F);
                }
                // A surrogate code or a value above U+10FFFF cannot be written as UTF-16 and
                // becomes U+FFFD.
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    cp = 0xFFFD;
            }
        } else if (c >= 0x80) {
            cp = 0xFFFD;
        }
        // Above the 16-bit range as a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D then
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    return out;
}

// Reads little-endian 16-bit units. A high surrogate followed by a low one gives one character,
// any other surrogate gives U+FFFD, and an odd trailing byte adds one more U+FFFD.
std::string utf16leToUtf8(const std::string& utf16le) {
    std::string out;
    auto emit = [&out](uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    };
    const size_t units = utf16le.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = (unsigned char)utf16le[2 * i] | (uint32_t((unsigned char)utf16le[2 * i + 1]) << 8);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t lo = (unsigned char)utf16le[2 * i + 2] | (uint32_t((unsigned char)utf16le[2 * i + 3]) << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                emit(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        emit(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    if (utf16le.size() % 2)
        emit(0xFFFD);
    return out;
}

// ---- the tree ----------------------------------------------------------------------------------

namespace registry {

// Ignores case for ASCII letters only; every other byte must match exactly.
bool equalNames(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Orders names as unsigned bytes with ASCII letters folded to lower case; a name that is a prefix
// of another comes first, so "Key" sorts before "keys".
bool lessNames(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z')
            x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char)(y - 'A' + 'a');
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// Backslash separates the parts and empty parts are dropped: "\\a\\\\b\\" gives a and b. An empty
// path gives no parts, so find and make answer the node itself.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

Node* Node::child(const std::string& childName) {
    const auto it = children.find(childName);
    return it == children.end() ? nullptr : it->second.get();
}

// An existing child is returned as it is; only a new one gets its name set.
Node* Node::addChild(const std::string& childName) {
    auto& slot = children[childName];
    if (!slot) {
        slot = std::make_unique<Node>();
        slot->name = childName;
    }
    return slot.get();
}

const RegistryValue* Node::findValue(const std::string& valueName) const {
    const auto it = valueIndex.find(valueName);
    return it == valueIndex.end() ? nullptr : &values[it->second].second;
}

// valueIndex maps a name to its position in values. Replacing a value keeps that position, so
// values stay in the order of first setting.
void Node::setValue(const std::string& valueName, RegistryValue value) {
    const auto placed = valueIndex.try_emplace(valueName, values.size());
    if (!placed.second) {
        values[placed.first->second].second = std::move(value);
        return;
    }
    values.emplace_back(valueName, std::move(value));
}

// Stops with null at the first missing part; make instead creates every missing part.
Node* Node::find(const std::string& path) {
    Node* n = this;
    for (const auto& part : splitPath(path)) {
        n = n->child(part);
        if (!n)
            return nullptr;
    }
    return n;
}

Node* Node::make(const std::string& path) {
    Node* n = this;
    for (const auto& part : splitPath(path))
        n = n->addChild(part);
    return n;
}

// Deep copy; values and valueIndex are copied together, so the positions in the index still match.
std::unique_ptr<Node> Node::clone() const {
    auto copy = std::make_unique<Node>();
    copy->name = name;
    copy->values = values;
    copy->valueIndex = valueIndex;
    for (auto& c : children)
        copy->children.emplace(c.first, c.second->clone());
    return copy;
}

// A missing key gives nothing, which differs from a key without subkeys, which gives an empty
// list.
std::optional<std::vector<std::string>> TreeHive::subKeyNames(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = root_->find(path);
    if (!n)
        return std::nullopt;
    std::vector<std::string> names;
    names.reserve(n->children.size());
    for (auto& c : n->children)
        names.push_back(c.second->name);
    return names;
}

// Returns a copy made under the lock, so the caller holds no reference into the tree.
std::optional<std::vector<std::pair<std::string, RegistryValue>>> TreeHive::values(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = root_->find(path);
    if (!n)
        return std::nullopt;
    return n->values;
}

std::optional<RegistryValue> TreeHive::value(const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = root_->find(path);
    if (!n)
        return std::nullopt;
    const RegistryValue* v = n->findValue(name);
    if (!v)
        return std::nullopt;
    return *v;
}

bool TreeHive::openKey(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return root_->find(path) != nullptr;
}

// A key that already exists answers true without calling changed(), so nothing is saved; a new one
// reports what changed() reports.
bool TreeHive::createKey(const std::string& path) {
    if (!writable())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (root_->find(path))
        return true;
    root_->make(path);
    return changed();
}

// The key must exist already; the value is set in memory even when changed() then reports a failed
// save.
bool TreeHive::setValue(const std::string& path, const std::string& name, const RegistryValue& value) {
    if (!writable())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = root_->find(path);
    if (!n)
        return false;
    n->setValue(name, value);
    return changed();
}

// Swaps the whole tree without calling changed(), so loading never triggers a save.
void TreeHive::replaceTree(std::unique_ptr<Node> root) {
    std::lock_guard<std::mutex> lock(mutex_);
    root_ = std::move(root);
}

} // namespace registry

namespace {

using registry::Node;
using registry::TreeHive;
using json = nlohmann::json;

class MemoryHive : public TreeHive {
public:
    bool writable() const override { return true; }
    // Names no file, since these keys are kept only in memory.
    std::string location() const override { return "the keys in memory"; }
};

// Decides whether a value can be stored in the file as readable text. It must be a string type,
// have an even length, end in the two-byte zero and contain no zero unit before that, and it must
// convert to UTF-8 and back to the same bytes. An unpaired surrogate comes back as FD FF, so such
// a value is stored as hex.
bool isPlainText(const RegistryValue& v) {
    if (v.type != RegistryType::String && v.type != RegistryType::ExpandString)
        return false;
    const std::string& d = v.data;
    if (d.size() < 2 || d.size() % 2 || d[d.size() - 2] != '\0' || d[d.size() - 1] != '\0')
        return false;
    const std::string body = d.substr(0, d.size() - 2);
    for (size_t i = 0; i < body.size(); i += 2)
        if (body[i] == '\0' && body[i + 1] == '\0')
            return false;
    // Only when the text comes back to the same bytes.
    return utf8ToUtf16le(utf16leToUtf8(body)) == body;
}

// Two lowercase digits per byte: 0xA5 gives "a5".
std::string toHexText(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Accepts either case and throws on an odd length or any other character; load catches the throw
// and moves the file aside.
std::string fromHexText(const std::string& text) {
    if (text.size() % 2)
        throw std::runtime_error("odd hex length");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::runtime_error("bad hex digit");
    };
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(char(nibble(text[i]) * 16 + nibble(text[i + 1])));
    return out;
}

// Each node becomes {"values": [{name, type, text or hex}], "keys": [...]}, and each subkey also
// gets its "name"; the root has none. The text drops the two terminating zeros, which
// RegistryValue::text adds back on load.
json nodeToJson(const Node& n) {
    json j = json::object();
    json values = json::array();
    for (auto& v : n.values) {
        json e = {{"name", v.first}, {"type", uint32_t(v.second.type)}};
        if (isPlainText(v.second))
            e["text"] = utf16leToUtf8(v.second.data.substr(0, v.second.data.size() - 2));
        else
            e["hex"] = toHexText(v.second.data);
        values.push_back(std::move(e));
    }
    json keys = json::array();
    for (auto& c : n.children) {
        json k = nodeToJson(*c.second);
        k["name"] = c.second->name;
        keys.push_back(std::move(k));
    }
    j["values"] = values;
    j["keys"] = keys;
    return j;
}

// depth starts at 0 for the root. A missing field or a wrong JSON type throws from at() or
// get_ref. A repeated value name replaces the earlier value, and a repeated key name merges into
// the same node through addChild.
void jsonToNode(const json& j, Node& n, int depth) {
    // A file is ours, but a hand-edited one must not take the process down with deep nesting.
    if (depth > 64)
        throw std::runtime_error("keys nested too deep");
    const json& values = j.at("values");
    n.values.reserve(n.values.size() + values.size());
    for (auto& e : values) {
        RegistryValue v;
        v.type = RegistryType(e.at("type").get<uint32_t>());
        const auto text = e.find("text");
        if (text != e.end())
            v = RegistryValue::text(text->get_ref<const std::string&>(), v.type);
        else
            v.data = fromHexText(e.at("hex").get_ref<const std::string&>());
        n.setValue(e.at("name").get_ref<const std::string&>(), std::move(v));
    }
    for (auto& k : j.at("keys")) {
        const std::string& name = k.at("name").get_ref<const std::string&>();
        // A key name must be one path part, or splitPath could never reach it again.
        if (name.empty() || name.find('\\') != std::string::npos)
            throw std::runtime_error("bad key name");
        jsonToNode(k, *n.addChild(name), depth + 1);
    }
}

std::string errnoText(int error) { return std::strerror(error); }

class FileHive : public TreeHive {
public:
    // Loads at once; a missing file leaves an empty tree, and the first change creates the file.
    FileHive(std::string path, size_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) { load(); }
    bool writable() const override { return true; }
    std::string location() const override { return path_; }
    std::string lastFailure() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastFailure_;
    }
    std::vector<std::string> takeNotices() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(notices_);
        return out;
    }

protected:
    // Every change saves the whole tree; its result is what createKey and setValue return.
    bool changed() override { return save(); }

private:
    // Runs from the constructor, before anyone else can see the hive.
    void load() {
        std::string text;
        // Non-blocking, so a FIFO put in its place cannot hang the open; a regular file ignores it.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT)
                return; // no file yet: an empty tree, saved on the first change
            refuseFile(errnoText(errno));
            return;
        }
        struct stat st {};
        std::string why;
        if (::fstat(fd, &st) != 0)
            why = errnoText(errno);
        else if (!S_ISREG(st.st_mode))
            why = "not a regular file";
        else if (uint64_t(st.st_size) > maxBytes_)
            why = std::to_string(st.st_size) + " bytes, larger than the limit of " + std::to_string(maxBytes_) + " bytes";
        else
            why = readAll(fd, text);
        ::close(fd);
        if (!why.empty()) {
            refuseFile(why);
            return;
        }
        // Parsed into a fresh root that replaces the tree only on success; after a parse failure
        // the tree stays empty.
        try {
            auto root = std::make_unique<Node>();
            jsonToNode(json::parse(text), *root, 0);
            replaceTree(std::move(root));
        } catch (const std::exception& e) {
            moveAside(e.what());
        }
    }

    // Empty when the whole file was read; the system's reason otherwise.
    std::string readAll(int fd, std::string& text) const {
        char buffer[65536];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errnoText(errno);
            }
            if (n == 0)
                return std::string();
            text.append(buffer, size_t(n));
            if (text.size() > maxBytes_) // grew while being read
                return "larger than the limit of " + std::to_string(maxBytes_) + " bytes";
        }
    }

    // The file is there but cannot be used: it is left exactly as it is and never saved over.
    void refuseFile(const std::string& why) {
        // A non-empty refused_ makes every save leave the disk alone.
        refused_ = why;
        notices_.push_back("registry file " + path_ + " cannot be read (" + why +
                           "); it is left as it is, and changes are kept in memory only");
    }

    // Where it went first: the parser's reason can be long, and log lines are cut.
    std::string movedAside(const std::string& target, const std::string& parseError) const {
        // Example: a 300-character parser message keeps its first 120 characters followed by
        // "...".
        const std::string reason = parseError.size() > 120 ? parseError.substr(0, 120) + "..." : parseError;
        return "registry file " + path_ + " is not valid, moved to " + target + " and started with empty keys (" +
               reason + ")";
    }

    // Keeps every broken copy for the user to look at: the first free name of ".broken",
    // ".broken.1", ... Starts from an empty tree.
    void moveAside(const std::string& parseError) {
        // Tries at most 1000 names, ".broken" up to ".broken.999". RENAME_NOREPLACE keeps an older
        // broken copy from being overwritten; EEXIST moves on to the next name. Any other failure
        // refuses the file and leaves it in place. After a move the tree is empty, and the next
        // change writes a new file.
        for (int n = 0; n < 1000; ++n) {
            const std::string target = path_ + ".broken" + (n ? "." + std::to_string(n) : std::string());
            if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
                notices_.push_back(movedAside(target, parseError));
                return;
            }
            if (errno == EEXIST)
                continue;
            if (errno == EINVAL || errno == ENOSYS) {
                // A file system without the no-replace rename: look first, then rename.
                if (::access(target.c_str(), F_OK) == 0)
                    continue;
                if (std::rename(path_.c_str(), target.c_str()) == 0) {
                    notices_.push_back(movedAside(target, parseError));
                    return;
                }
            }
            refuseFile("not valid (" + parseError + ") and cannot be moved aside: " + errnoText(errno));
            return;
        }
        refuseFile("not valid (" + parseError + ") and every name for a broken copy is taken");
    }

    // Called with the tree locked.
    bool save() {
        // The first save after a refusal adds one notice, and later saves add none.
        if (!refused_.empty()) {
            if (!refusalNoticed_) {
                refusalNoticed_ = true;
                notices_.push_back("settings not saved: " + path_ + " could not be read (" + refused_ +
                                   "), so it is not overwritten");
            }
            return true; // the change holds in memory
        }
        // The whole tree, indented one space per level.
        const std::string text = nodeToJson(*rootNode()).dump(1);
        const size_t slash = path_.find_last_of('/');
        // slash > 0 keeps a file at the top of the tree from asking for an empty folder name.
        if (slash != std::string::npos && slash > 0)
            makeFolders(path_.substr(0, slash));
        // The temporary file sits next to the target, so the rename replaces the file in one step.
        // fsync before the rename puts the new content on disk before the old file goes, so a
        // crash leaves one whole version.
        const std::string temp = path_ + ".tmp";
        // Builds the message from errno, so each caller restores errno after close before calling
        // it.
        auto fail = [&](const std::string& what) {
            lastFailure_ = what + " " + temp + ": " + errnoText(errno);
            ::unlink(temp.c_str());
            return false;
        };
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            lastFailure_ = "cannot create " + temp + ": " + errnoText(errno);
            return false;
        }
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A write of zero bytes would loop forever; it is reported as a full disk.
                if (n == 0)
                    errno = ENOSPC;
                const int error = errno;
                ::close(fd);
                errno = error;
                return fail("cannot write");
            }
            done += size_t(n);
        }
        if (::fsync(fd) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return fail("cannot write");
        }
        if (::close(fd) != 0)
            return fail("cannot write");
        if (std::rename(temp.c_str(), path_.c_str()) != 0) {
            lastFailure_ = "cannot rename " + temp + " to " + path_ + ": " + errnoText(errno);
            ::unlink(temp.c_str());
            return false;
        }
        lastFailure_.clear();
        return true;
    }

    // Creates every folder on the way, mode 0700, ignoring failures such as ones that already
    // exist: "/a/b" makes "/a" then "/a/b". Starting at 1 skips the leading "/".
    static void makeFolders(const std::string& dir) {
        for (size_t i = 1; i <= dir.size(); ++i)
            if (i == dir.size() || dir[i] == '/')
                ::mkdir(dir.substr(0, i).c_str(), 0700);
    }

    const std::string path_;
    const size_t maxBytes_;
    // Set only by refuseFile and never cleared, so a refused file stays refused for the life of
    // the hive.
    std::string refused_;          // why the file cannot be used; empty when it can
    bool refusalNoticed_ = false;
    // The last save's failure, cleared by a good save.
    std::string lastFailure_;
    std::vector<std::string> notices_;
};

// Guards this module's own hives below; the local-machine one here is used only when the process
// slots hold none.
std::mutex rootsMutex;
std::shared_ptr<RegistryHive> userHive;
std::shared_ptr<RegistryHive> machineHive;

} // namespace

std::shared_ptr<RegistryHive> makeMemoryHive() { return std::make_shared<MemoryHive>(); }
std::shared_ptr<RegistryHive> makeFileHive(const std::string& path, size_t maxFileBytes) {
    return std::make_shared<FileHive>(path, maxFileBytes);
}

// XDG_CONFIG_HOME when absolute, else .config under HOME, else /tmp. With HOME=/home/u and no XDG
// variable, the file is registry.json in the program's folder under /home/u/.config.
std::string defaultUserRegistryFile() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.config";
    else
        base = "/tmp";
    return base + "/zelq/registry.json";
}

// An installed local-machine hive in the process slots wins. Otherwise the module's own hive is
// used, built on the first call. The two locks are taken one after the other, never both at once.
std::shared_ptr<RegistryHive> registryHive(RegistryRoot root) {
    if (root == RegistryRoot::LocalMachine) {
        ProcessSlots& process = processSlots();
        std::lock_guard<std::mutex> lock(process.mutex);
        if (process.machineHive)
            return process.machineHive;
    }
    std::lock_guard<std::mutex> lock(rootsMutex);
    auto& slot = root == RegistryRoot::CurrentUser ? userHive : machineHive;
    if (!slot)
        slot = root == RegistryRoot::CurrentUser ? makeFileHive(defaultUserRegistryFile()) : makeSysfsMachineHive();
    return slot;
}

// Returns the hive that was installed before. Installing null for LocalMachine brings back the
// module's own machine hive. Installing null for CurrentUser makes the next registryHive call
// build the default file hive again.
std::shared_ptr<RegistryHive> installRegistryHive(RegistryRoot root, std::shared_ptr<RegistryHive> hive) {
    if (root == RegistryRoot::LocalMachine) {
        // The machine's keys are the same for every module of the process.
        ProcessSlots& process = processSlots();
        std::lock_guard<std::mutex> lock(process.mutex);
        auto previous = std::move(process.machineHive);
        process.machineHive = std::move(hive);
        return previous;
    }
    std::lock_guard<std::mutex> lock(rootsMutex);
    auto previous = userHive;
    userHive = std::move(hive);
    return previous;
}

} // namespace platform
