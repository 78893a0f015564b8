// profmake: writes the user-profile file User.Personality that the module's ad rotation reads.
//
// Line n is the profile of user number 10000 + n: the index n and the user's demographic mask in
// hexadecimal. The module sizes its user table as the file's size / 15, so every line is written
// at least 15 bytes wide: the index left-aligned in 5 columns, a blank and the mask as 8 hex
// digits ("%-5d %08x\n"), which the module's "%d %x" reads as any other line.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "kit/atomic_file.h"
#include "kit/demographics.h"
#include "kit/random.h"
#include "kit/tool.h"

namespace profmake {
namespace {

constexpr int64_t kUsersPerLoad = 100;
constexpr int64_t kFirstUserNumber = 10000;
// At most 100 million profiles of 16 bytes: the file stays below 2 GiB, so a 32-bit server can
// still take its size and read it.
constexpr int64_t kMaxLoad = 1000000;
constexpr int64_t kMaxThread = INT32_MAX;

// One bit of each group: the user's answer in each demographic category.
uint32_t DrawProfile(kit::Random& random)
{
    uint32_t mask = 0;
    for (uint32_t bits : kit::kDrawBits)
        mask |= random.PickBits(bits, 1);
    return mask;
}

void AppendProfileLine(std::string& out, int64_t index, uint32_t mask)
{
    char line[32];
    char* end = std::to_chars(line, line + sizeof line, index).ptr;
    while (end < line + 5)
        *end++ = ' ';
    *end++ = ' ';
    for (int shift = 28; shift >= 0; shift -= 4)
        *end++ = "0123456789abcdef"[(mask >> shift) & 0xF];
    *end++ = '\n';
    out.append(line, end);
}

void Generate(const std::filesystem::path& dir, int64_t maxload, int64_t maxthread, uint64_t seed)
{
    const int64_t users = kUsersPerLoad * maxload;
    const std::filesystem::path target = dir / "User.Personality";
    kit::Random random(seed);
    kit::AtomicFile file(target, 0666);
    kit::Progress progress("profmake", "writing " + target.string(), uint64_t(users));
    std::string chunk;
    for (int64_t index = 0; index < users; ++index) {
        AppendProfileLine(chunk, index, DrawProfile(random));
        if (chunk.size() >= (1 << 16)) {
            file.Write(chunk);
            chunk.clear();
            progress.Update(uint64_t(index));
        }
    }
    file.Write(chunk);
    file.Commit(kit::Durability::kSynced);
    progress.Update(uint64_t(users));
    progress.End();
    std::cout << "profmake: wrote " << users << " user profiles (user numbers " << kFirstUserNumber
              << " to " << kFirstUserNumber + users - 1 << ") to " << target.string()
              << "; maxload " << maxload << ", maxthread " << maxthread << ", seed " << seed
              << "\n";
}

int Main(int argc, char** argv)
{
    CLI::App app{"Writes DIR/User.Personality, the user profiles of the module's ad rotation.",
                 "profmake"};
    kit::GeneratorArgs args;
    std::string maxload;
    kit::AddDirectoryOption(app, args);
    app.add_option("-n,--maxload", maxload,
                   "Load level: 100 user profiles per unit, from 1 to " + std::to_string(kMaxLoad))
        ->type_name("MAXLOAD")
        ->required();
    kit::AddThreadAndSeedOptions(app, args,
                                 "Seed of the random masks; the same seed gives the same file");
    app.footer(
        "The file holds 100 x MAXLOAD lines; line n is user number 10000 + n: the index and a\n"
        "random demographic mask in hexadecimal with one bit in each of the five demographic\n"
        "groups, written at least 15 bytes wide. It is written under a temporary name in DIR\n"
        "and renamed into place, so a server never reads half of it. A one-line summary goes\n"
        "to standard output.\n\n"
        "Exit status: 0 when the file was written, 1 on failure, 2 for bad usage.");
    return kit::RunTool("profmake", app, argc, argv, [&] {
        int64_t load = kit::ParseWholeNumber("-n", maxload, 1, kMaxLoad);
        int64_t threads = kit::ParseWholeNumber("-t", args.maxthread, 1, kMaxThread);
        uint64_t s = args.Seed();
        kit::RequireFolder("-C", args.dir);
        Generate(args.dir, load, threads, s);
    });
}

}  // namespace
}  // namespace profmake

int main(int argc, char** argv)
{
    return profmake::Main(argc, argv);
}
