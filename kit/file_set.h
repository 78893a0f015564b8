// The benchmark's file set: the files that dynamic GETs and POSTs serve from the document root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvkit {

constexpr int kClassCount = 4;
constexpr int kFilesPerClass = 9;
// Directory numbers have five digits (dir00000 to dir99999).
constexpr int kMaxDirs = 100000;

// The ad placeholder that the module rewrites with the chosen ad's image path: the letters
// NNNNN, X and Y stand as they are.
constexpr std::string_view kAdPlaceholder =
    "<!QUORVADS><IMG SRC=\"/file_set/dirNNNNN/classX_Y\"><!/QUORVADS>";
static_assert(kAdPlaceholder.size() == 62);

// The size of file classK_J: (J + 1) x 100 x 10^K bytes, from 100 bytes to 900,000.
uint64_t ClassFileSize(int cls, int file);

// How many placeholders file classK_J holds: one in a file under 1,000 bytes, three otherwise.
int ClassFilePlaceholders(int cls, int file);

// The text of file set file dirNNNNN/classK_J: lines of words with the placeholders on lines of
// their own, spread evenly; exactly ClassFileSize bytes, ending with a line feed. The same file
// always gets the same text.
std::string ClassFileText(int dir, int cls, int file);

}  // namespace quorvkit
