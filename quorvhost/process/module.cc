#include "quorvhost/process/module.h"

#include "isapi/c_bridge.h"

namespace quorvhost::process {

// The loading every host of the extension shares (isapi/c_bridge.h), in the host's own types.
bool LoadModule(const std::string& path, LoadedModule& out, std::string& error)
{
    quorv_isapi_extension loaded{};
    char reason[1024];
    if (quorv_isapi_load(path.c_str(), &loaded, reason, sizeof reason) != 0) {
        error = reason;
        return false;
    }
    out.handle = loaded.handle;
    out.proc = loaded.proc;
    out.version = loaded.version;
    out.description = loaded.description;
    return true;
}

}  // namespace quorvhost::process
