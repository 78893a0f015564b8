// quorvkit: builds a document root for the module: the file set with its ad placeholders, the
// generators installed beside it and run once, and an empty post log.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/atomic_file.h"
#include "kit/file_set.h"
#include "kit/tool.h"

// Builds the whole root in one pass: the arguments are parsed, Init checks what it can before
// touching the disk, then folders, file set, generators and post log are written in that order.
// The generators are copied into the root first and run from there, so the run also proves that
// the installed copies work. Files go through kit::WriteFileAtomically, and a failing step throws,
// which skips the later steps but leaves what earlier ones wrote.
extern char** environ;

namespace quorvkit {
namespace {

namespace fs = std::filesystem;

// The post log's header, "%10d\n" of a count of 0.
constexpr std::string_view kEmptyPostLog = "         0\n";
// The longest document root the module takes from its environment.
constexpr size_t kDocRootMax = 200;
// These names are looked up in the source folder and reused as the installed names. A name added
// here is checked and copied but not run: RunGenerators builds its own argument lists.
constexpr const char* kGenerators[] = {"profmake", "spotmake"};

struct InitOptions {
    std::string dir;
    // Kept as text so that Init can check the range itself. Ten directories are dir00000 to
    // dir00009, the ones whose images the ads show.
    std::string dirs = "10";
    bool force = false;
    std::string generators;
    // Unset means that no --seed is passed on to the generators; 0 would be a seed like another.
    std::optional<uint64_t> seed;
};

// Follows the kernel's link to the running executable, so the result depends neither on the
// working directory nor on how argv[0] was spelled.
fs::path OwnFolder()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw kit::Failure("cannot find the folder of this program (" + ec.message() +
                           "); name the generators' folder with --generators");
    return self.parent_path();
}

// Runs before the root is created, so a wrong generators' folder fails without leaving a
// half-built root.
void CheckGenerators(const fs::path& folder)
{
    for (const char* name : kGenerators) {
        fs::path program = folder / name;
        if (access(program.c_str(), X_OK) != 0) {
            // Saved at once, because building the message may itself change errno.
            int err = errno;
            throw kit::Failure("cannot run \"" + program.string() + "\" (" + std::strerror(err) +
                               "); name the generators' folder with --generators");
        }
    }
}

// Refuses a folder that holds anything unless forced; creates a missing one.
void PrepareRoot(const fs::path& root, bool force)
{
    std::error_code ec;
    if (fs::exists(root, ec)) {
        if (!fs::is_directory(root, ec))
            throw kit::Failure("\"" + root.string() + "\" exists and is not a folder");
        // Forcing skips only this test. Nothing is deleted, and a root that is a plain file is
        // still refused above.
        if (!force && !fs::is_empty(root, ec))
            throw kit::Failure("\"" + root.string() +
                               "\" is not empty; use --force to build over it");
        if (ec)
            throw kit::Failure("cannot read \"" + root.string() + "\" (" + ec.message() + ")");
    }
    // Creates the root and its missing parents as well; folders that exist already are no error,
    // which a forced rebuild relies on.
    fs::create_directories(root / "file_set", ec);
    if (ec)
        throw kit::Failure("cannot create \"" + (root / "file_set").string() + "\" (" +
                           ec.message() + ")");
}

// Returns the bytes of text written, for the summary. Each directory adds 36 files and 4,999,500
// bytes: the sizes of class 0 sum to 4,500, and the four classes multiply that by 1 + 10 + 100 +
// 1,000.
uint64_t WriteFileSet(const fs::path& root, int dirs)
{
    kit::Progress progress("quorvkit", "writing the file set", uint64_t(dirs));
    uint64_t bytes = 0;
    for (int d = 0; d < dirs; ++d) {
        // The highest number, 99999, gives 8 characters and the terminator, so 16 bytes are
        // enough.
        char name[16];
        std::snprintf(name, sizeof name, "dir%05d", d);
        fs::path folder = root / "file_set" / name;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            throw kit::Failure("cannot create \"" + folder.string() + "\" (" + ec.message() + ")");
        for (int cls = 0; cls < kClassCount; ++cls) {
            for (int file = 0; file < kFilesPerClass; ++file) {
                std::string text = ClassFileText(d, cls, file);
                fs::path path =
                    folder / ("class" + std::to_string(cls) + "_" + std::to_string(file));
                kit::WriteFileAtomically(path, text, 0666, kit::Durability::kUnsynced);
                bytes += text.size();
            }
        }
        // Counts finished directories, so the last update equals the total given to the progress
        // display.
        progress.Update(uint64_t(d + 1));
    }
    return bytes;
}

// Copies a generator under a temporary name and renames it into place, so a server that is
// running it from a Reset meanwhile keeps its old program whole.
void InstallGenerator(const fs::path& from, const fs::path& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in || bytes.str().empty())
        kit::ThrowSystemError("read", from.string());
    // Mode 0777 less the creation mask keeps the copy executable, which RunProgram needs.
    kit::WriteFileAtomically(to, bytes.str(), 0777, kit::Durability::kSynced);
}

// Runs a program with an argument vector and this process's environment and waits for it; a
// status other than 0 is a failure.
void RunProgram(const std::vector<std::string>& args)
{
    // The pointers borrow the strings of args, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Pushes out text still buffered here, so that it comes before anything the child prints to
    // the same output.
    std::cout.flush();
    pid_t pid;
    // argv[0] is taken as a path, with no search through PATH.
    int err = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
        // posix_spawn returns its error instead of setting errno, where ThrowSystemError's callers
        // leave it.
        errno = err;
        kit::ThrowSystemError("posix_spawn", args[0]);
    }
    int status = 0;
    // A signal handled during the wait interrupts the call without ending the child, so the wait
    // is repeated.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            kit::ThrowSystemError("waitpid", args[0]);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    // The exit status means something only for a child that exited, so death by a signal is told
    // apart first.
    if (WIFSIGNALED(status))
        throw kit::Failure("\"" + args[0] + "\" was killed by signal " +
                           std::to_string(WTERMSIG(status)));
    throw kit::Failure("\"" + args[0] + "\" ended with status " +
                       std::to_string(WEXITSTATUS(status)));
}

// Runs the installed generators as the module's Reset does, with small values: 1,000 users,
// ads that expire from 30 s ago to 10 minutes from now.
void RunGenerators(const fs::path& root, const std::optional<uint64_t>& seed)
{
    std::vector<std::string> seed_args;
    if (seed)
        seed_args = {"--seed", std::to_string(*seed)};
    std::vector<std::string> profmake = {
        (root / "profmake").string(), "-C", root.string(), "-n", "10", "-t", "4"};
    std::vector<std::string> spotmake = {
        (root / "spotmake").string(), "-C", root.string(), "-e", "60", "-t", "4"};
    profmake.insert(profmake.end(), seed_args.begin(), seed_args.end());
    spotmake.insert(spotmake.end(), seed_args.begin(), seed_args.end());
    // The two expiry offsets go last, as EXP1 and EXP2. Ad n gets -30 + 630 * n / 359 in whole
    // seconds: ad 17 gets -1 and ad 18 gets 1, so ads 0 to 17 have expired at the start.
    spotmake.insert(spotmake.end(), {"-30", "600"});
    RunProgram(profmake);
    RunProgram(spotmake);
}

void Init(const InitOptions& options)
{
    const int dirs = int(kit::ParseWholeNumber("--dirs", options.dirs, 1, kMaxDirs));
    if (options.dir.empty())
        throw kit::UsageError("DIR: the folder name is empty");
    const fs::path generators =
        options.generators.empty() ? OwnFolder() : fs::path(options.generators);
    CheckGenerators(generators);
    // The absolute path goes to the generators and into the length check. Normalizing works on the
    // text alone: from /srv, "./a/../site" becomes /srv/site, without looking at symbolic links.
    const fs::path root = fs::absolute(options.dir).lexically_normal();
    // Only a warning: the build goes on.
    if (root.string().size() > kDocRootMax)
        std::cerr << "quorvkit: warning: \"" << root.string() << "\" has " << root.string().size()
                  << " characters; the module takes a document root of at most " << kDocRootMax
                  << "\n";
    PrepareRoot(root, options.force);
    const uint64_t bytes = WriteFileSet(root, dirs);
    // Must come before RunGenerators, which starts the copies in the root.
    for (const char* name : kGenerators)
        InstallGenerator(generators / name, root / name);
    RunGenerators(root, options.seed);
    // Written last; in a forced rebuild this replaces an existing post log, so its entries are
    // gone.
    kit::WriteFileAtomically(root / "post.log", kEmptyPostLog, 0666, kit::Durability::kSynced);
    std::cout << "quorvkit: built " << root.string() << ": file_set of " << dirs
              << (dirs == 1 ? " directory (" : " directories (")
              << dirs * kClassCount * kFilesPerClass << " files, " << bytes
              << " bytes), profmake and spotmake installed and run, empty post.log\n";
}

int Main(int argc, char** argv)
{
    CLI::App app{"Builds document roots for the module.", "quorvkit"};
    app.require_subcommand(1);
    app.footer("Exit status: 0 on success, 1 on failure, 2 for bad usage.");
    // The parser and the lambda below hold references to these locals, so they must live until
    // RunTool returns.
    InitOptions options;
    std::string seed;
    CLI::App* init = app.add_subcommand("init", "Build a document root in DIR");
    init->footer(
        "Builds DIR/file_set/dirNNNNN/classK_J for N directories, K 0 to 3 and J 0 to 8, where\n"
        "classK_J holds (J+1) x 100 x 10^K bytes of text with ad placeholders (one in a file\n"
        "under 1,000 bytes, three in the others); copies profmake and spotmake into DIR and runs\n"
        "them once (1,000 users; ads expiring from 30 s ago to 600 s ahead); writes an empty\n"
        "post log DIR/post.log. The module's Reset command runs the installed generators again\n"
        "with the client's values. Ads show images of dir00000 to dir00009, so fewer than 10\n"
        "directories leave some of those images missing.\n\n"
        "Exit status: 0 on success, 1 on failure, 2 for bad usage.");
    init->add_option("DIR", options.dir, "The document root to build (created when missing)")
        ->type_name("DIR")
        ->required();
    init->add_option(
            "--dirs", options.dirs,
            "Number of directories N, from 1 to " + std::to_string(kMaxDirs) + " (about 5 MB each)")
        ->type_name("N")
        ->capture_default_str();
    init->add_flag("--force", options.force,
                   "Build over a folder that is not empty: the kit's files are replaced, other "
                   "files are left alone");
    init->add_option("--generators", options.generators,
                     "Folder holding profmake and spotmake (default: the folder of this "
                     "program)")
        ->type_name("FOLDER");
    CLI::Option* seed_option =
        init->add_option("--seed", seed,
                         "Seed for the generators, for a reproducible document root")
            ->type_name("S");
    // The parser would report a mistyped command as a missing one; name it instead.
    if (argc > 1 && argv[1][0] != '-' && std::string_view(argv[1]) != "init")
        return kit::ReportUsage(
            "quorvkit", "unknown command '" + std::string(argv[1]) + "'; the command is init");
    return kit::RunTool("quorvkit", app, argc, argv, [&] {
        // The count tells a missing --seed from a given one, which the text alone could not do for
        // an empty value.
        if (seed_option->count())
            options.seed = kit::ParseSeed(seed);
        Init(options);
    });
}

}  // namespace
}  // namespace quorvkit

int main(int argc, char** argv)
{
    return quorvkit::Main(argc, argv);
}
