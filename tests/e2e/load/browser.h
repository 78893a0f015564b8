// A page opened in headless Chromium, driven over its DevTools protocol on a pipe (descriptors
// 3 and 4, no port): what the page logged as an error, every URL it requested, and a
// screenshot of the whole page. The browser gets a proxy on a closed loopback port and a
// resolver that resolves nothing, so that no request of the page, or of the browser itself,
// leaves the machine.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorvtest {

struct PageLoad {
    std::string failure;                // why the page could not be opened; empty: it was
    std::vector<std::string> errors;    // console errors, exceptions, failed loads
    std::vector<std::string> requests;  // every URL the page asked for, itself included
    std::string png;                    // the screenshot
};

// Opens the file at `path` (absolute) in chromium with a viewport `width` pixels wide, waits
// for its load (at most `limit`), and takes a screenshot of the whole page. profile_dir is the
// browser's own folder (its log goes there too).
PageLoad OpenInBrowser(const std::string& chromium, const std::string& path,
                       const std::string& profile_dir, int width = 1200,
                       std::chrono::seconds limit = std::chrono::seconds(60));

// The pixels of a PNG as 8-bit RGB; empty when it cannot be decoded.
struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;  // width x height x 3
};
Rgb DecodePng(const std::string& png);
// How many pixels are within `tolerance` (per channel) of the colour "#rrggbb".
size_t CountColor(const Rgb& image, const std::string& color, int tolerance = 40);

}  // namespace quorvtest
