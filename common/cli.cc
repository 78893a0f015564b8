#include "common/cli.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

namespace quorv::cli {

namespace {

// The help's width: 80 columns, or QUORV_HELP_WIDTH (40 to 200) when set, which the build uses
// to make the manual pages narrower by the indent that man adds (it sets QUORV_HELP_MAN too).
size_t HelpWidth()
{
    const char* text = getenv("QUORV_HELP_WIDTH");
    if (text) {
        char* end = nullptr;
        long width = strtol(text, &end, 10);
        if (end != text && *end == '\0' && width >= 40 && width <= 200)
            return static_cast<size_t>(width);
    }
    return 80;
}
constexpr size_t kColumn = 30;
// Stands for the space inside "(default: VALUE)" while the text is wrapped, so that the two
// never part.
constexpr char kKeepTogether = '\x01';

std::string Unkeep(std::string text)
{
    for (char& c : text)
        if (c == kKeepTogether)
            c = ' ';
    return text;
}

size_t LeadingSpaces(const std::string& line)
{
    size_t n = line.find_first_not_of(' ');
    return n == std::string::npos ? line.size() : n;
}

// Where the text of an item such as "  SIGTERM   stop gracefully ..." starts: after the first run
// of two or more spaces past the indent, within the name column. A line without one hangs at
// its own indent.
size_t HangIndent(const std::string& line)
{
    size_t indent = LeadingSpaces(line);
    size_t gap = line.find("  ", indent);
    if (gap == std::string::npos || gap > kColumn)
        return indent;
    size_t text = line.find_first_not_of(' ', gap);
    return text == std::string::npos ? indent : text;
}

// One paragraph's words laid out at width columns: the first line continues after its prefix
// (the item's name and gap), which starts at column start; the others start at column hang.
std::string FillParagraph(const std::string& first_prefix, size_t start, size_t hang,
                          const std::string& words, size_t width)
{
    std::string out = first_prefix;
    size_t column = start + first_prefix.size();
    bool line_start = true;
    std::istringstream in(words);
    std::string word;
    while (in >> word) {
        if (!line_start && column + 1 + word.size() > width) {
            out += '\n';
            out.append(hang, ' ');
            column = hang;
            line_start = true;
        }
        if (!line_start) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        line_start = false;
    }
    return out;
}

// CLI11 appends the description of each check to an option's type name ("INT:INT in [1 - 1000]",
// "FLOAT:POSITIVE"). The placeholder is what comes before those; the checks are said in words
// ("1 to 1000", "above 0") after the description. Colons of the name itself ("HOST:PORT") stay.
struct TypeName {
    std::string placeholder;
    std::vector<std::string> checks;
};

TypeName SplitTypeName(const std::string& full)
{
    TypeName out{full, {}};
    for (;;) {
        size_t colon = out.placeholder.rfind(':');
        if (colon == std::string::npos)
            return out;
        std::string tail = out.placeholder.substr(colon + 1);
        std::string words;
        size_t open = tail.find(" in [");
        size_t dash = tail.find(" - ");
        if (tail == "POSITIVE")
            words = "above 0";
        else if (tail == "NONNEGATIVE")
            words = "0 or more";
        else if (open != std::string::npos && dash != std::string::npos && dash > open &&
                 tail.back() == ']')
            words = tail.substr(open + 5, dash - open - 5) + " to " +
                    tail.substr(dash + 3, tail.size() - dash - 4);
        else
            return out;
        out.checks.insert(out.checks.begin(), words);
        out.placeholder.erase(colon);
    }
}

}  // namespace

std::string Reflow(const std::string& text, size_t width)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string out;
    bool in_examples = false;
    for (size_t i = 0; i < lines.size();) {
        const std::string& first = lines[i];
        bool blank = first.find_first_not_of(' ') == std::string::npos;
        // Blank lines, command lines (continued with a backslash, or anything below a heading
        // such as "Examples:" up to the next blank line) stand as they are.
        if (blank || first.back() == '\\' || in_examples) {
            out += first + '\n';
            in_examples = in_examples && !blank;
            ++i;
            continue;
        }
        if (first.rfind("Example", 0) == 0 && first.back() == ':') {
            out += first + '\n';
            in_examples = true;
            ++i;
            continue;
        }
        size_t hang = HangIndent(first);
        std::string prefix = first.substr(0, hang);
        std::string words = first.substr(hang);
        size_t j = i + 1;
        // A line continues the paragraph when it starts at the hang indent and neither it nor the
        // line before marks a boundary (a heading ending in ':', a sentence that ends a line and
        // a capital or an option that starts the next, an item of its own, an example).
        while (j < lines.size()) {
            const std::string& next = lines[j];
            const std::string& prev = lines[j - 1];
            if (next.find_first_not_of(' ') == std::string::npos || next.back() == '\\' ||
                LeadingSpaces(next) != hang || prev.back() == ':' ||
                (hang == LeadingSpaces(prev) && HangIndent(next) != hang))
                break;
            char start = next[hang];
            if (prev.back() == '.' && (isupper(static_cast<unsigned char>(start)) || start == '-'))
                break;
            words += ' ' + next.substr(hang);
            ++j;
        }
        out += FillParagraph(prefix, 0, hang, words, width) + '\n';
        i = j;
    }
    if (!text.empty() && text.back() != '\n' && !out.empty())
        out.pop_back();
    return out;
}

std::string Wrap(const std::string& text, size_t indent, size_t width)
{
    std::string out;
    std::istringstream paragraphs(text);
    bool first = true;
    for (std::string paragraph; std::getline(paragraphs, paragraph); first = false) {
        // Leading spaces of a paragraph are kept, so that hand-made indents stay.
        size_t lead = LeadingSpaces(paragraph);
        std::string prefix(lead, ' ');
        if (!first) {
            out += '\n';
            prefix.insert(0, indent, ' ');
        }
        out +=
            FillParagraph(prefix, first ? indent : 0, indent + lead, paragraph.substr(lead), width);
    }
    return out;
}

HelpFormatter::HelpFormatter()
{
    column_width(kColumn);
}

std::string HelpFormatter::make_option(const CLI::Option* opt, bool is_positional) const
{
    std::string name = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    std::string desc = make_option_desc(opt);
    if (desc.empty())
        return name + "\n";
    if (name.size() + 1 > kColumn)
        name += "\n" + std::string(kColumn, ' ');
    else
        name.append(kColumn - name.size(), ' ');
    return name + Unkeep(Wrap(desc, kColumn, HelpWidth())) + "\n";
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const
{
    std::string out;
    if (!opt->get_option_text().empty())
        return " " + opt->get_option_text();
    if (opt->get_type_size() != 0) {
        // A positional's name already is its placeholder ("DIR"), so its type is not repeated.
        std::string placeholder = SplitTypeName(opt->get_type_name()).placeholder;
        if (!placeholder.empty() && opt->nonpositional())
            out += " " + get_label(placeholder);
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size)
            out += " ...";
        else if (opt->get_expected_min() > 1)
            out += " x " + std::to_string(opt->get_expected());
        if (opt->get_required())
            out += " " + get_label("REQUIRED");
    }
    return out;
}

std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const
{
    std::string desc = opt->get_description();
    // The checks' bounds and the default are shown after the text, the default unless the text
    // already says what it is: "(1 to 1000, default: 16)".
    std::string notes;
    for (const std::string& check : SplitTypeName(opt->get_type_name()).checks)
        notes += (notes.empty() ? "" : ", ") + check;
    if (opt->get_type_size() != 0 && !opt->get_default_str().empty() &&
        desc.find("default") == std::string::npos)
        notes += (notes.empty() ? "default:" : ", default:") + std::string(1, kKeepTogether) +
                 opt->get_default_str();
    // A default the text names itself, "(default: the cores)", takes the bounds in front.
    size_t named = desc.find("(default:");
    if (!notes.empty() && named != std::string::npos && notes.find("default:") == std::string::npos)
        desc.insert(named + 1, notes + ", ");
    else if (!notes.empty())
        desc += " (" + notes + ")";
    return desc;
}

std::string HelpFormatter::make_description(const CLI::App* app) const
{
    std::string desc = app->get_description();
    if (desc.empty())
        return {};
    return Wrap(desc, 0, HelpWidth()) + "\n\n";
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const
{
    std::string name = "  " + sub->get_display_name();
    std::string desc = sub->get_description();
    if (name.size() + 1 > kColumn)
        name += "\n" + std::string(kColumn, ' ');
    else
        name.append(kColumn - name.size(), ' ');
    return name + Wrap(desc, kColumn, HelpWidth()) + "\n";
}

std::string HelpFormatter::make_footer(const CLI::App* app) const
{
    std::string footer = app->get_footer();
    if (footer.empty())
        return {};
    std::string text = Reflow(footer, HelpWidth());
    // For a manual page (help2man reads this help), a command continued with a backslash is
    // made one line again: help2man takes a line that starts with "--" for an option of its own.
    if (getenv("QUORV_HELP_MAN")) {
        std::string joined;
        std::istringstream in(text);
        bool in_examples = false;
        for (std::string line; std::getline(in, line);) {
            if (!joined.empty() && joined.back() == '\\') {
                joined.pop_back();
                line.erase(0, LeadingSpaces(line));
            } else if (!joined.empty()) {
                // Each example a paragraph of its own, or help2man runs them together.
                joined +=
                    in_examples && line.find_first_not_of(' ') != std::string::npos ? "\n\n" : "\n";
            }
            if (line.rfind("Example", 0) == 0 && line.back() == ':')
                in_examples = true;
            else if (line.find_first_not_of(' ') == std::string::npos)
                in_examples = false;
            joined += line;
        }
        text = joined;
    }
    return text + "\n";
}

void UseHelpFormatter(CLI::App& app)
{
    auto formatter = std::make_shared<HelpFormatter>();
    app.formatter(formatter);
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
        sub->formatter(formatter);
}

CLI::Validator WholeNumber()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
            if (text.size() == start ||
                text.find_first_not_of("0123456789", start) != std::string::npos)
                return "\"" + text + "\" is not a number";
            return {};
        },
        "");
}

}  // namespace quorv::cli
