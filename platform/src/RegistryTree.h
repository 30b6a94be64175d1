#pragma once
// The key tree shared by the registry back ends (internal to the platform layer).
#include "platform/Registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace registry {

bool equalNames(const std::string& a, const std::string& b);
bool lessNames(const std::string& a, const std::string& b);
std::vector<std::string> splitPath(const std::string& path);

// Orders names as the registry compares them (ASCII letter case ignored).
struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const { return lessNames(a, b); }
};

// Sub-keys and values are indexed by name, so a key with many of either loads and answers in
// n log n, not n squared.
struct Node {
    std::string name;
    std::map<std::string, std::unique_ptr<Node>, NameLess> children; // in name order
    std::vector<std::pair<std::string, RegistryValue>> values; // in the order first set
    std::map<std::string, size_t, NameLess> valueIndex;       // name -> place in values

    Node* child(const std::string& name);
    Node* addChild(const std::string& name);
    const RegistryValue* findValue(const std::string& name) const;
    void setValue(const std::string& name, RegistryValue value);
    Node* find(const std::string& path);
    Node* make(const std::string& path);
    std::unique_ptr<Node> clone() const;
};

// A hive over one tree under one lock; subclasses say whether it may change and what a change costs.
class TreeHive : public RegistryHive {
public:
    bool openKey(const std::string& path) override;
    bool createKey(const std::string& path) override;
    std::optional<std::vector<std::string>> subKeyNames(const std::string& path) override;
    std::optional<std::vector<std::pair<std::string, RegistryValue>>> values(const std::string& path) override;
    std::optional<RegistryValue> value(const std::string& path, const std::string& name) override;
    bool setValue(const std::string& path, const std::string& name, const RegistryValue& value) override;

protected:
    // Called with the tree locked after every change; false reports the change as failed.
    virtual bool changed() { return true; }
    void replaceTree(std::unique_ptr<Node> root);
    Node* rootNode() { return root_.get(); }
    mutable std::mutex mutex_;

private:
    std::unique_ptr<Node> root_ = std::make_unique<Node>();
};

} // namespace registry
} // namespace platform
