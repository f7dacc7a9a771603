// SPDX-License-Identifier: BSD-3-Clause
// Each built module answers mexVersion with the text hosts on Linux expect. The module
// is loaded without a host: with lazy binding its host calls stay unresolved, unused.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

TEST(MexVersion, EveryModuleAnswersR14Native)
{
    std::stringstream files(MODULE_FILES);
    std::string file;
    int checked = 0;
    while (std::getline(files, file, '|')) {
        void* module = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << file << ": " << dlerror();
        auto version = reinterpret_cast<const char* (*)()>(dlsym(module, "mexVersion"));
        ASSERT_NE(version, nullptr) << file;
        EXPECT_STREQ(version(), "MATLAB R14 native") << file;
        EXPECT_NE(dlsym(module, "mexFunction"), nullptr) << file;
        dlclose(module);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}
