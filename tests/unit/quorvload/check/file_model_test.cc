// Learning a file and checking bodies against it as they stream in, cut at any point.
#include "quorvload/check/file_model.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvload/check/ad_matcher.h"
#include "quorvload/check/page_text.h"

namespace quorvload {
namespace {

const std::string kPh(kPlaceholder);

// Puts slot into every placeholder of the text, as a server would for the chosen ad. The slot must
// be kSlotLength long, or all later file offsets would shift.
std::string WithSlot(std::string text, std::string_view slot)
{
    // The search goes on one byte further because writing the original slot leaves the placeholder
    // intact, and searching from the same place would find it for ever.
    for (size_t at = text.find(kPh); at != std::string::npos; at = text.find(kPh, at + 1))
        text.replace(at + kSlotOffset, kSlotLength, slot);
    return text;
}

// Feeds the body in pieces of `step` bytes.
BodyCheck::Part Check(BodyCheck& check, const ExpectedBody& expected, const std::string& body,
                      size_t step)
{
    // Start comes before each body, which lets the tests use one BodyCheck for many bodies, even
    // after a failed one.
    check.Start(expected);
    for (size_t at = 0; at < body.size(); at += step)
        check.Feed(body.data() + at, std::min(step, body.size() - at));
    // Only Finish tells the check that no more bytes follow, so a body that is too short can be
    // known as such only after it.
    check.Finish();
    return check.failed_part();
}

TEST(LearnFile, FindsWholePlaceholdersBeforeTheFirstNul)
{
    std::string near_miss = kPh;
    near_miss[30] = 'n';  // "dirnNNNN": another text
    // Placeholders are 62 bytes long. They start at 2 and 64, "cd" takes 126 and 127, the near
    // miss fills 128 to 189, "e" is 190, and the third starts at 191. The one behind the NUL is
    // not listed, though its bytes count in the size.
    std::string file = "ab" + kPh + kPh + "cd" + near_miss + "e" + kPh + std::string(1, '\0') + kPh;
    FileModel m = LearnFile(file);
    EXPECT_EQ(m.size, file.size());
    EXPECT_EQ(m.placeholders, (std::vector<uint64_t>{2, 64, 64 + 62 + 2 + 62 + 1}));
    // Three placeholders part the file into four runs, and the empty one between the two
    // neighbours counts too. By the same rule an empty file has one run.
    EXPECT_EQ(m.run_hashes.size(), 4u);
    EXPECT_TRUE(LearnFile("").placeholders.empty());
    EXPECT_EQ(LearnFile("").run_hashes.size(), 1u);
}

TEST(BodyCheck, AcceptsTheRightBodyCutAnywhere)
{
    std::string file = "line one\n" + kPh + "middle " + kPh + kPh + "end\n";
    FileModel m = LearnFile(file);
    std::string head = "<html>head\n";
    std::string trailer = "\n</pre>\n";
    std::string slot = AdPath(37);
    ExpectedBody expected{head, &m, slot, trailer};
    std::string body = head + WithSlot(file, slot) + trailer;
    BodyCheck check;
    // 61, 62 and 63 lie around the length of a placeholder, so cuts fall just before, at and just
    // after its ends; 1000 hands over the whole body at once.
    for (size_t step : {1, 2, 7, 61, 62, 63, 1000})
        EXPECT_EQ(Check(check, expected, body, step), BodyCheck::Part::kNone) << step;
    // A static answer: no head, no trailer, placeholders as they stand.
    ExpectedBody plain{"", &m, kOriginalSlot, ""};
    EXPECT_EQ(Check(check, plain, file, 5), BodyCheck::Part::kNone);
}

TEST(BodyCheck, SaysWhereTheBodyFirstDiffers)
{
    std::string file = "0123456789" + kPh + "abcdefghij";
    FileModel m = LearnFile(file);
    std::string head = "HEAD:";
    std::string trailer = ":END";
    std::string slot = AdPath(5);
    ExpectedBody expected{head, &m, slot, trailer};
    std::string good = head + WithSlot(file, slot) + trailer;
    struct Case {
        const char* name;
        std::string body;
        BodyCheck::Part part;
        // Looked up with find, so a row need give only the part of the message that matters to it.
        const char* detail;  // a piece of the message
    } cases[] = {
        {"head byte", "HEAX:" + good.substr(5), BodyCheck::Part::kHead,
         "page head differs at byte 3"},
        {"file byte",
         [&] {
             std::string b = good;
             // Byte 75 of the file. The placeholder covers 10 to 71, so this byte is in the run
             // from 72 to 81. Runs are compared by hash, which is why the message names the whole
             // run and not the byte.
             b[head.size() + 75] ^= 1;
             return b;
         }(),
         BodyCheck::Part::kFile, "file bytes 72 to 81 differ"},
        {"placeholder left as it was", head + file + trailer, BodyCheck::Part::kFile,
         "ad placeholder at file byte 10"},
        {"other ad", head + WithSlot(file, AdPath(6)) + trailer, BodyCheck::Part::kFile,
         "ad placeholder"},
        {"trailer", good.substr(0, good.size() - 1) + "X", BodyCheck::Part::kTrailer, "trailer"},
        {"short", good.substr(0, good.size() - 2), BodyCheck::Part::kLength, "expected"},
        {"long", good + "+", BodyCheck::Part::kLength, "body has"},
    };
    // Shared by all rows and steps, so a result left over from the row before would show up as a
    // wrong part or message.
    BodyCheck check;
    for (const auto& c : cases) {
        // The part and the message must not depend on how the body was cut.
        for (size_t step : {1, 3, 1000}) {
            EXPECT_EQ(Check(check, expected, c.body, step), c.part) << c.name << " " << step;
            EXPECT_NE(check.detail().find(c.detail), std::string::npos)
                << c.name << ": " << check.detail();
        }
    }
}

// A page head whose SERVER_SOFTWARE differs names the likely cause: one backend behind two
// front ends.
TEST(BodyCheck, NamesASharedBackendWhenTheServerSoftwareDiffers)
{
    FileModel m = LearnFile("file");
    std::string head, other_software, other_query;
    BuildPageHead(head, "quorvhost/1.0", "127.0.0.1", "/quorvext", "/f");
    BuildPageHead(other_software, "nginx/1.22.1", "127.0.0.1", "/quorvext", "/f");
    // The counterpart: this head is wrong as well, but only in its query, so it must fail in the
    // same part without the hint about a shared backend.
    BuildPageHead(other_query, "quorvhost/1.0", "127.0.0.1", "/quorvext", "/g");
    ExpectedBody expected{head, &m, kOriginalSlot, ":END"};
    const char kHint[] = "a backend shared by two front ends";
    BodyCheck check;
    EXPECT_EQ(Check(check, expected, other_software + "file:END", 7), BodyCheck::Part::kHead);
    EXPECT_NE(check.detail().find(kHint), std::string::npos) << check.detail();
    EXPECT_EQ(Check(check, expected, other_query + "file:END", 7), BodyCheck::Part::kHead);
    EXPECT_EQ(check.detail().find(kHint), std::string::npos) << check.detail();
}

TEST(Printable, EscapesControlBytesAndCuts)
{
    EXPECT_EQ(Printable("a\nb\"\x01", 10), "a\\nb\\\"\\x01");
    // The limit covers the text alone: three characters are kept and the dots come on top.
    EXPECT_EQ(Printable("abcdef", 3), "abc...");
}

}  // namespace
}  // namespace quorvload
