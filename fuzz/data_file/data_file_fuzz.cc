// The readers of the two data files, User.Personality and Custom.Ads: the module's (it loads them
// into its tables from the file) and the load driver's (it predicts the module's choices from
// the same files as fetched). Both follow one set of rules, so the driver's model is right only
// when they agree. The first input byte picks the file; the rest is its text.
//
// Checked: neither reader writes outside its table (the module's tables are heap blocks of
// exactly the capacity it is given); both accept or both refuse the file; and when they accept
// it and every number in the text means the same to both (see Comparable), they load the same
// values.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "quorvext/quorvext.h"
#include "quorvload/check/ad_matcher.h"

namespace {

const std::string& FilePath()
{
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvfuzz-data.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        int fd = mkstemp(buf.data());
        CHECK(fd >= 0);
        close(fd);
        std::string p = buf.data();
        std::atexit([] { unlink(FilePath().c_str()); });
        return p;
    }();
    return path;
}

void WriteText(std::string_view text)
{
    FILE* f = std::fopen(FilePath().c_str(), "wb");
    CHECK(f != nullptr);
    CHECK(std::fwrite(text.data(), 1, text.size(), f) == text.size());
    CHECK(std::fclose(f) == 0);
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the values of the two readers are compared for this text: every run of digits and
// letters is at most 8 long, so that no number reaches the ranges where the two readers
// saturate differently; and no "0x" stands without a hex digit behind it, which the C library's
// scanf takes whole as the number 0 while the driver reads the "0" alone (a known difference,
// in the notes of the fuzzing work).
bool Comparable(std::string_view text)
{
    size_t run = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        run = alnum ? run + 1 : 0;
        if (run > 8)
            return false;
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            (i + 2 >= text.size() || !IsHexDigit(text[i + 2])))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool ads_file = data[0] & 1;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    WriteText(text);
    const bool compare = Comparable(text);

    if (ads_file) {
        auto table = std::make_unique<AdRecord[]>(kAdCount);
        const int got = ReadCustomData(FilePath().c_str(), table.get(), nullptr, 0, kAdCount);
        CHECK(got == 0 || got == -1);
        auto model = std::make_unique<quorvload::AdTable>();
        const bool model_ok = !quorvload::ParseAds(text, *model).has_value();
        CHECK((got == 0) == model_ok);
        if (got == 0 && compare) {
            for (int i = 0; i < kAdCount; i++) {
                const AdRecord& a = table[i];
                const quorvload::Ad& m = (*model)[size_t(i)];
                CHECK(uint32_t(a.Demographics) == m.demographics);
                for (int k = 0; k < 5; k++)
                    CHECK(a.Weight[k] == m.weights[size_t(k)]);
                CHECK(a.Expires == m.expires);
                CHECK(a.MinMatch == m.min_match);
            }
        }
    } else {
        // The module sizes its user table by the file: one entry per 15 bytes.
        const int32_t capacity = int32_t(text.size() / 15);
        auto table = std::make_unique<int32_t[]>(size_t(capacity > 0 ? capacity : 1));
        const int got = ReadCustomData(FilePath().c_str(), nullptr, table.get(), 1, capacity);
        CHECK(got == 0 || got == -1);
        std::vector<uint32_t> users;
        const bool model_ok = !quorvload::ParseUserProfiles(text, users).has_value();
        CHECK((got == 0) == model_ok);
        if (got == 0 && compare) {
            CHECK(users.size() <= size_t(capacity));
            for (size_t i = 0; i < users.size(); i++)
                CHECK(uint32_t(table[i]) == users[i]);
        }
    }
    return 0;
}
