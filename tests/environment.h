// SPDX-License-Identifier: BSD-3-Clause
// An environment variable set (or removed, for a null value) for one scope and restored
// after it, for tests of settings read at each call (TOOLBOX_THREADS, OMP_NUM_THREADS).
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

inline void set_environment(const char* name, const char* value)
{
#if defined(_WIN32)
    // An empty value removes the variable.
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

class scoped_environment {
public:
    scoped_environment(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
            had_ = true;
        }
        set_environment(name, value);
    }
    ~scoped_environment() { set_environment(name_.c_str(), had_ ? old_.c_str() : nullptr); }
    void set(const char* value) { set_environment(name_.c_str(), value); }

    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

} // namespace test_support
