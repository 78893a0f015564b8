// A small text matcher for the tests' checks of generated values (cookies, ad paths): plain
// character comparison instead of <regex>, whose inlined code draws false -Wmaybe-uninitialized
// warnings from GCC in the sanitizer build.
#pragma once

#include <cctype>
#include <string_view>

// True when text has the shape of pattern: '%' stands for one decimal digit, '#' for one or more,
// '|' separates alternatives for the whole text, and every other character stands for itself.
inline bool HasShape(std::string_view text, std::string_view pattern)
{
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    size_t bar = pattern.find('|');
    if (bar != std::string_view::npos)
        return HasShape(text, pattern.substr(0, bar)) || HasShape(text, pattern.substr(bar + 1));
    size_t t = 0;
    for (char p : pattern) {
        if (p == '#') {
            if (t >= text.size() || !digit(text[t]))
                return false;
            while (t < text.size() && digit(text[t]))
                t++;
        } else if (t >= text.size() || (p == '%' ? !digit(text[t]) : text[t] != p)) {
            return false;
        } else {
            t++;
        }
    }
    return t == text.size();
}
