#include "platform/Registry.h"

#include "platform/ProcessSlots.h"
#include "platform/src/RegistryTree.h"

#include <nlohmann/json.hpp>

#include <cstdio>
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
    RegistryValue v;
    v.type = type;
    v.data = utf8ToUtf16le(utf8);
    v.data.append(2, '\0');
    return v;
}

RegistryValue RegistryValue::binary(const std::string& bytes) { return RegistryValue{RegistryType::Binary, bytes}; }

RegistryValue RegistryValue::dword(uint32_t value) {
    std::string d(4, '\0');
    for (int i = 0; i < 4; ++i)
        d[size_t(i)] = char((value >> (8 * i)) & 0xFF);
    return RegistryValue{RegistryType::Dword, d};
}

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
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    cp = 0xFFFD;
            }
        } else if (c >= 0x80) {
            cp = 0xFFFD;
        }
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

Node* Node::child(const std::string& name) {
    for (auto& c : children)
        if (equalNames(c->name, name))
            return c.get();
    return nullptr;
}

Node* Node::addChild(const std::string& name) {
    if (Node* existing = child(name))
        return existing;
    auto node = std::make_unique<Node>();
    node->name = name;
    auto pos = children.begin();
    while (pos != children.end() && lessNames((*pos)->name, name))
        ++pos;
    return children.insert(pos, std::move(node))->get();
}

const RegistryValue* Node::findValue(const std::string& valueName) const {
    for (auto& v : values)
        if (equalNames(v.first, valueName))
            return &v.second;
    return nullptr;
}

void Node::setValue(const std::string& valueName, const RegistryValue& value) {
    for (auto& v : values)
        if (equalNames(v.first, valueName)) {
            v.second = value;
            return;
        }
    values.emplace_back(valueName, value);
}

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

std::unique_ptr<Node> Node::clone() const {
    auto copy = std::make_unique<Node>();
    copy->name = name;
    copy->values = values;
    for (auto& c : children)
        copy->children.push_back(c->clone());
    return copy;
}

std::optional<std::vector<std::string>> TreeHive::subKeyNames(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Node* n = root_->find(path);
    if (!n)
        return std::nullopt;
    std::vector<std::string> names;
    for (auto& c : n->children)
        names.push_back(c->name);
    return names;
}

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

bool TreeHive::createKey(const std::string& path) {
    if (!writable())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (root_->find(path))
        return true;
    root_->make(path);
    return changed();
}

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
};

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

std::string toHexText(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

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

json nodeToJson(const Node& n) {
    json j = json::object();
    json values = json::array();
    for (auto& v : n.values) {
        json e = {{"name", v.first}, {"type", uint32_t(v.second.type)}};
        if (isPlainText(v.second))
            e["text"] = utf16leToUtf8(v.second.data.substr(0, v.second.data.size() - 2));
        else
            e["hex"] = toHexText(v.second.data);
        values.push_back(e);
    }
    json keys = json::array();
    for (auto& c : n.children) {
        json k = nodeToJson(*c);
        k["name"] = c->name;
        keys.push_back(k);
    }
    j["values"] = values;
    j["keys"] = keys;
    return j;
}

void jsonToNode(const json& j, Node& n, int depth) {
    // A file is ours, but a hand-edited one must not take the process down with deep nesting.
    if (depth > 64)
        throw std::runtime_error("keys nested too deep");
    for (auto& e : j.at("values")) {
        RegistryValue v;
        v.type = RegistryType(e.at("type").get<uint32_t>());
        if (e.contains("text"))
            v = RegistryValue::text(e.at("text").get<std::string>(), v.type);
        else
            v.data = fromHexText(e.at("hex").get<std::string>());
        n.setValue(e.at("name").get<std::string>(), v);
    }
    for (auto& k : j.at("keys")) {
        const std::string name = k.at("name").get<std::string>();
        if (name.empty() || name.find('\\') != std::string::npos)
            throw std::runtime_error("bad key name");
        jsonToNode(k, *n.addChild(name), depth + 1);
    }
}

class FileHive : public TreeHive {
public:
    explicit FileHive(std::string path) : path_(std::move(path)) { load(); }
    bool writable() const override { return true; }
    std::string lastError() const { return lastError_; }

protected:
    bool changed() override { return save(); }

private:
    void load() {
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            return; // no file yet: an empty tree
        std::stringstream text;
        text << in.rdbuf();
        try {
            auto root = std::make_unique<Node>();
            jsonToNode(json::parse(text.str()), *root, 0);
            replaceTree(std::move(root));
        } catch (const std::exception&) {
            // Keep what was there for the user to look at; start from an empty tree.
            std::rename(path_.c_str(), (path_ + ".broken").c_str());
        }
    }

    // Called with the tree locked.
    bool save() {
        const std::string text = nodeToJson(*rootNode()).dump(1);
        const std::string dir = path_.substr(0, path_.find_last_of('/') == std::string::npos ? 0 : path_.find_last_of('/'));
        if (!dir.empty())
            makeFolders(dir);
        const std::string temp = path_ + ".tmp";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return false;
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) {
                ::close(fd);
                ::unlink(temp.c_str());
                return false;
            }
            done += size_t(n);
        }
        bool ok = ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        if (!ok || std::rename(temp.c_str(), path_.c_str()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
        return true;
    }

    static void makeFolders(const std::string& dir) {
        std::string partial;
        for (size_t i = 0; i <= dir.size(); ++i) {
            if (i == dir.size() || (dir[i] == '/' && i > 0)) {
                partial = dir.substr(0, i);
                ::mkdir(partial.c_str(), 0700);
            }
        }
    }

    std::string path_;
    std::string lastError_;
};

std::mutex rootsMutex;
std::shared_ptr<RegistryHive> userHive;
std::shared_ptr<RegistryHive> machineHive;

} // namespace

std::shared_ptr<RegistryHive> makeMemoryHive() { return std::make_shared<MemoryHive>(); }
std::shared_ptr<RegistryHive> makeFileHive(const std::string& path) { return std::make_shared<FileHive>(path); }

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
