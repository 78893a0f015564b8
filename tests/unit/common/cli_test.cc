// The help layout every program shares: footers laid out again at 80 columns without losing a
// word or the hanging indent of an item, and the default shown after the description.
#include "common/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace quorv::cli {
namespace {

// Reduces a text to its words, each followed by one space, so that two layouts of the same words
// compare equal whatever their line breaks and indents.
std::string Words(const std::string& text)
{
    std::istringstream in(text);
    std::string out, word;
    while (in >> word)
        out += word + ' ';
    return out;
}

TEST(Reflow, KeepsEveryWordAndStaysWithinTheWidth)
{
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // empty: only words and width are checked
    };
    // The expected breaks follow from the width of 80. In the first case the line up to
    // "terminal's" has 74 characters, and " Ctrl-C" would make it 81. In the second the item's
    // text begins at column 20 and the line up to "in" has 75, so " flight" would make it 82; the
    // continuation is then indented by the same 20 spaces.
    const Case cases[] = {
        {"a paragraph's lines are joined and filled again",
         "Signals, to the master (the workers leave them to it, so that a terminal's Ctrl-C to "
         "the\n"
         "whole process group is one stop):\n",
         "Signals, to the master (the workers leave them to it, so that a terminal's\n"
         "Ctrl-C to the whole process group is one stop):\n"},
        {"an item continues at its text's column",
         "  SIGTERM, SIGINT   stop gracefully: stop accepting, finish the requests in flight "
         "(bodies\n"
         "                    still arriving included), exit 0.\n"
         "  SIGQUIT           stop at once.\n",
         "  SIGTERM, SIGINT   stop gracefully: stop accepting, finish the requests in\n"
         "                    flight (bodies still arriving included), exit 0.\n"
         "  SIGQUIT           stop at once.\n"},
        {"a heading, a blank line and an example stand as they are",
         "Example:\n"
         "  prog http://127.0.0.1:8080 --connections 64 --threads 4 --duration 30s --warmup 5s \\\n"
         "      --json run.json\n"
         "  prog merge a.json b.json\n"
         "  prog report a.json\n"
         "\n"
         "Done.\n",
         "Example:\n"
         "  prog http://127.0.0.1:8080 --connections 64 --threads 4 --duration 30s --warmup 5s \\\n"
         "      --json run.json\n"
         "  prog merge a.json b.json\n"
         "  prog report a.json\n"
         "\n"
         "Done.\n"},
        {"a sentence that ends a line ends its paragraph before a capital",
         "Closed loop: each connection waits.\n--rate R: open loop.\n",
         "Closed loop: each connection waits.\n--rate R: open loop.\n"},
        {"a word longer than the width gets a line of its own", std::string(90, 'x') + " y\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = Reflow(c.text, 80);
        // Checked in each case, so a word lost, doubled or moved shows even where no exact layout
        // is given.
        EXPECT_EQ(Words(out), Words(c.text));
        if (!c.expected.empty()) {
            EXPECT_EQ(out, c.expected);
        }
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // Two kinds of line may be wider: one without a space, such as the word of 90
            // characters, which has no place to break, and one that ends in a backslash, such as
            // the example command of 86. Looking for a space first also keeps back() from being
            // called on an empty line.
            if (line.find(' ') != std::string::npos && line.back() != '\\') {
                EXPECT_LE(line.size(), 80u) << line;
            }
        }
    }
}

TEST(HelpFormatter, ShowsTheDefaultAfterTheDescription)
{
    CLI::App app{"A tool.", "tool"};
    UseHelpFormatter(app);
    // capture_default_str takes the variable's value at the time of that call, so the defaults
    // have to be set before the options are added.
    int timeout = 10;
    int workers = 0;
    app.add_option("--header-timeout", timeout, "seconds allowed for a whole request head")
        ->type_name("SECONDS")
        ->capture_default_str();
    // The captured value here is 0, which must give way to the wording in the description.
    app.add_option("--workers", workers, "worker processes (default: one per processor)")
        ->type_name("N")
        ->capture_default_str();
    std::string help = app.help();
    // The description starts at column 30 and is 40 characters long. " (default: 10)" adds 14,
    // which would make 84, so the default moves to a line of its own under the description.
    EXPECT_NE(help.find("  --header-timeout SECONDS    seconds allowed for a whole request head\n"
                        "                              (default: 10)\n"),
              std::string::npos)
        << help;
    // A description that already names its default is not given a second one.
    EXPECT_NE(help.find("worker processes (default: one per processor)\n"), std::string::npos)
        << help;
    // The default must not appear a second time, attached to the placeholder.
    EXPECT_EQ(help.find("=10"), std::string::npos) << help;
}

TEST(HelpFormatter, SaysTheChecksInWordsAfterThePlaceholder)
{
    CLI::App app{"A tool.", "tool"};
    UseHelpFormatter(app);
    int connections = 16;
    double rate = 0;
    double share = 5;
    std::string listen;
    // The range and the captured default share one pair of parentheses, the range first.
    app.add_option("--connections", connections, "connections in all")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    // No default is captured for this option, so the help states the check alone and says nothing
    // of the 0 in rate.
    app.add_option("--rate", rate, "requests per second")->check(CLI::PositiveNumber);
    // The bound 100.0 is expected as "100", without a trailing zero, while 0.5 keeps its fraction.
    app.add_option("--share", share, "a share")
        ->type_name("PERCENT")
        ->capture_default_str()
        ->check(CLI::Range(0.5, 100.0));
    app.add_option("--listen", listen, "where")->type_name("HOST:PORT");
    // The default named in the description is expected to move behind the range, into the same
    // parentheses. No default is captured, so the 16 in connections must not show up here.
    app.add_option("--threads", connections, "threads (default: the cores)")
        ->check(CLI::Range(1, 64));
    std::string help = app.help();
    EXPECT_NE(
        help.find("  --connections INT           connections in all (1 to 1000, default: 16)\n"),
        std::string::npos)
        << help;
    EXPECT_NE(help.find("  --rate FLOAT                requests per second (above 0)\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("  --share PERCENT             a share (0.5 to 100, default: 5)\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("  --listen HOST:PORT          where\n"), std::string::npos) << help;
    EXPECT_NE(help.find("  --threads INT               threads (1 to 64, default: the cores)\n"),
              std::string::npos)
        << help;
    // CLI11's Range describes itself in the form "INT in [1 - 1000]"; none of that may remain
    // beside the words.
    EXPECT_EQ(help.find(" in ["), std::string::npos) << help;
}

TEST(WholeNumber, NamesWhatIsNotANumber)
{
    CLI::Validator check = WholeNumber();
    // A CLI11 validator returns an empty string when it accepts the input and the error text
    // otherwise. A leading minus is accepted, but not without a digit after it.
    for (std::string ok : {"0", "42", "-7"}) {
        EXPECT_EQ(check(ok), "") << ok;
    }
    for (std::string bad : {"", "-", "abc", "1.5", "12k"}) {
        EXPECT_EQ(check(bad), "\"" + bad + "\" is not a number") << bad;
    }
}

}  // namespace
}  // namespace quorv::cli
