// Unit-offset float vectors and the fatal numeric report, shared by the solver and
// the conjugate-gradient minimizer.
#pragma once

#include <stdexcept>

namespace coefsolve {

// Thrown by tarvikerror after the report is written. Inside a host the gateway turns
// it into a host error with the same message, so the user's session lives on.
class fatal_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A float vector addressed lo..hi: one block of hi - lo + 2 floats from the standard
// allocator, element lo being the block's second element; the first is slack that no
// index reaches. Elements are not initialised. On failure: the fatal report
// "allocation failure in vector()".
float* vector(long lo, long hi);

// Gives back the block of a vector from vector(lo, hi); hi is not used.
void free_vector(float* v, long lo, long hi);

// Writes "Tarvik run-time error...", the message and "...now exiting to system..." to
// the standard error stream, each on its own line, then throws fatal_error(message).
[[noreturn]] void tarvikerror(const char* message);

// Owns a vector(1, n) for one scope, so that every way out gives it back.
class unit_vector {
public:
    explicit unit_vector(long n) : n_(n), v_(vector(1, n)) {}
    ~unit_vector() { free_vector(v_, 1, n_); }
    unit_vector(const unit_vector&) = delete;
    unit_vector& operator=(const unit_vector&) = delete;
    float* get() const noexcept { return v_; }
    float& operator[](long i) const noexcept { return v_[i]; }

private:
    long n_;
    float* v_;
};

} // namespace coefsolve
