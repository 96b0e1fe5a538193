// A child process that talks through its standard input and output: the
// cluster connector's workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xlhost {

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child(); // closes its input and waits for it

    // Starts program with args; its standard error is ours.
    bool start(const std::string& program, const std::vector<std::string>& args, std::string& error);
    bool running() const { return started_; }
    bool write_all(const void* data, std::size_t n);
    bool read_exact(void* data, std::size_t n); // false at its end
    void close_input();                          // it sees the end of its input
    void kill();
    void wait(); // reaps it once it has ended

private:
    bool started_ = false;
#if defined(_WIN32)
    void* process_ = nullptr;
    void* to_ = nullptr;
    void* from_ = nullptr;
#else
    int pid_ = -1;
    int to_ = -1;
    int from_ = -1;
#endif
};

// The running program's own path, for starting copies of it.
std::string own_program();

// In a worker: the protocol takes the standard input and output; what the
// module prints goes to standard error instead. Returns the descriptors (or
// handles) to read from and write to.
void take_standard_streams(std::intptr_t& in, std::intptr_t& out);
bool read_exact(std::intptr_t in, void* data, std::size_t n);
bool write_all(std::intptr_t out, const void* data, std::size_t n);

} // namespace xlhost
