// The user the workers run the module as (--user NAME[:GROUP]): found once in the master,
// taken by each worker after the fork and before it loads the module, and tried beforehand on
// the document root and the post log so that a start that cannot work says so.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvhost::process {

struct Credentials {
    bool change = false;  // false: the workers keep the master's user and groups
    std::string name;     // the user's name, for messages
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the supplementary groups (the user's, as initgroups makes them)
    // "nobody (uid 65534)", the form messages name the workers' user in.
    std::string Describe() const;
};

// Finds the workers' user from --user's value (empty: not given). false with the message in
// error; usage is set when the command line itself is at fault (root without --user, a
// malformed value) rather than the system (no such user).
bool ResolveCredentials(const std::string& user, Credentials& out, bool& usage, std::string& error);

// In a worker: takes the supplementary groups, the group and the user, in that order, and
// makes sure that the old user cannot be taken back. false with the message in error.
bool TakeCredentials(const Credentials& credentials, std::string& error);

// Whether a process with the credentials can write the document root and the post log in it
// (the module appends every POST to the log and a Reset writes both). Tried in a child process
// that takes the credentials; false with the message, which names the path and the user, in
// error.
bool CheckWorkerAccess(const Credentials& credentials, const std::string& docroot,
                       std::string& error);

}  // namespace quorvhost::process
