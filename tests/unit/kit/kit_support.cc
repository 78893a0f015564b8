/*
 * Runs a program as a child process with its output captured in files, and turns the data files it
 * writes into values a test can compare. RunTool forks, redirects, executes and waits, then reads
 * both captures back through ReadFile. The two parsers take their lines from ReadLines and report
 * a bad line as a test failure instead of returning an error, so a caller may get a shortened
 * list.
 */
#include "kit_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_host.h"
#include "temp_dir.h"

namespace kittest {
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                const RunLimits& limits)
{
    // A folder of its own for the captures, so they do not show up when a test lists the folder
    // the program worked in.
    quorvtest::TempDir capture;
    const std::string out_path = capture.path() + "/out";
    const std::string err_path = capture.path() + "/err";
    std::vector<char*> argv;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers go into the strings of `all`, so they are taken after its last insert; later
    // growth could move the strings.
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        if (limits.max_file_size) {
            // An ignored signal stays ignored across execv, and so does the limit. Without this
            // the default action of SIGXFSZ would end the program before it could report the
            // failed write.
            signal(SIGXFSZ, SIG_IGN);
            rlimit r{limits.max_file_size, limits.max_file_size};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ToolRun run;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "cannot run " << program;
        return run;
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(out_path);
    run.err = ReadFile(err_path);
    return run;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int MatchWeight(uint32_t user, const AdLine& ad)
{
    const uint32_t combined = user & ad.target;
    int weight = 0;
    for (int k = 0; k < 5; ++k)
        if (combined & kGroupMasks[k])
            weight += ad.weight[k];
    return weight;
}

std::vector<uint32_t> ReadProfiles(const std::string& path)
{
    std::vector<uint32_t> masks;
    for (const std::string& line : ReadLines(path)) {
        int index = -1;
        unsigned mask = 0;
        int end = 0;
        // %n is not counted in the result, hence 2. It stores how many characters were used, so
        // trailing text leaves `end` short of the line's size.
        if (std::sscanf(line.c_str(), "%d %x%n", &index, &mask, &end) != 2 ||
            size_t(end) != line.size()) {
            ADD_FAILURE() << "profile line '" << line << "' does not parse whole";
            break;
        }
        EXPECT_EQ(index, int(masks.size())) << "out of sequence: " << line;
        masks.push_back(mask);
    }
    return masks;
}

std::vector<AdLine> ReadAds(const std::string& path)
{
    std::vector<AdLine> ads;
    for (const std::string& line : ReadLines(path)) {
        AdLine ad;
        unsigned weights = 0;
        int end = 0;
        if (std::sscanf(line.c_str(), "%d %x %x %d %lld%n", &ad.index, &ad.target, &weights,
                        &ad.min_match, &ad.expires, &end) != 5 ||
            size_t(end) != line.size()) {
            ADD_FAILURE() << "ad line '" << line << "' does not parse whole";
            break;
        }
        EXPECT_EQ(ad.index, int(ads.size())) << "out of sequence: " << line;
        EXPECT_LE(weights, 0xFFFFFu) << line;
        // Five hex digits, the highest first: 0x12345 gives the weights 1, 2, 3, 4, 5, with shifts
        // of 16, 12, 8, 4 and 0.
        for (int k = 0; k < 5; ++k)
            ad.weight[k] = int(weights >> (16 - 4 * k)) & 0xF;
        ads.push_back(ad);
    }
    return ads;
}

}  // namespace kittest
