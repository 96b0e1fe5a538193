// An add-in module loaded as the host loads it, and its export table.
#pragma once

#include <string>

namespace xlhost {

class Module {
public:
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() { close(); }

    bool open(const std::string& path, std::string& error);
    void close();
    bool is_open() const { return handle_ != nullptr; }
    const std::string& path() const { return path_; }
    // The export of exactly this name (Linux exports write '@' as '$').
    void* symbol(const std::string& name) const;

private:
    void* handle_ = nullptr;
    std::string path_;
};

} // namespace xlhost
