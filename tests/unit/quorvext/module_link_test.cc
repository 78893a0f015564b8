// The built module must load into any host: it needs the C library only and exports exactly its
// two entry points and the REREAD flag.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string Capture(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(ModuleLink, NeedsNoCxxRuntime)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime brings the C++ runtime; the plain build is checked";
#endif
    std::string dynamic = Capture(std::string("readelf -dW '") + QUORVEXT_MODULE_PATH + "'");
    ASSERT_NE(dynamic.find("libc.so"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("libstdc++"), std::string::npos) << dynamic;
}

TEST(ModuleLink, ExportsExactlyTheEntryPointsAndTheFlag)
{
    std::string symbols =
        Capture(std::string("nm -D --defined-only '") + QUORVEXT_MODULE_PATH + "'");
    std::set<std::string> names;
    std::istringstream lines(symbols);
    std::string line;
    while (std::getline(lines, line)) {
        std::string name = line.substr(line.rfind(' ') + 1);
        // Sanitizer builds add their runtime's hooks; the module's own names are what counts.
        if (name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0 ||
            name.rfind("__sanitizer", 0) == 0 || name.rfind("__odr_asan", 0) == 0)
            continue;
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"GetExtensionVersion", "HttpExtensionProc", "REREAD"}))
        << symbols;
}

}  // namespace
