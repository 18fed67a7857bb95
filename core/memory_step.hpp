// The step the program is in, so that an allocation failure can name it in
// the message that ends the run.
#pragma once

namespace memory_step {

// Names the current step while it lives; nested steps name the innermost.
// When an exception leaves the step, its name stays for the handler to read;
// otherwise the enclosing step's name comes back.
class Scope {
public:
    explicit Scope(const char* name) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const char* previous_;
    int exceptions_;
};

// The innermost step named, or none (nullptr).
const char* current() noexcept;

}  // namespace memory_step
