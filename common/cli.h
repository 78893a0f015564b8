// What the command-line programs share: a help layout that reads at 80 columns (each option's
// default after its description, long descriptions wrapped under their column) and a whole-
// number check that names what is wrong before a range check would call it out of range.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace quorv::cli {

// The help layout: "  --name TYPE" in a column of its own, the description beside it wrapped
// at 80 columns and followed by "(default: VALUE)" when the option has a default to show.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter();
    std::string make_option(const CLI::Option* opt, bool is_positional) const override;
    std::string make_option_opts(const CLI::Option* opt) const override;
    std::string make_option_desc(const CLI::Option* opt) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_footer(const CLI::App* app) const override;
};

// Gives app, its subcommands and those made after this call the help layout above.
void UseHelpFormatter(CLI::App& app);

// text wrapped at width columns, every line after the first indented by indent spaces; a
// newline in text starts a new paragraph at the same indent.
std::string Wrap(const std::string& text, size_t indent, size_t width);

// A hand-laid text (a help footer) laid out again at width columns: the lines of each paragraph
// and each item ("  NAME   text ...", continued at the text's column) are joined and filled
// again; blank lines, headings and lines ended by a backslash stay as they are.
std::string Reflow(const std::string& text, size_t width);

// A check for whole numbers (an optional minus, then digits): "\"abc\" is not a number".
CLI::Validator WholeNumber();

}  // namespace quorv::cli
