#include "quorvhost/process/module.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstring>

namespace quorvhost {

bool LoadModule(const std::string& path, LoadedModule& out, std::string& error)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = fmt::format("dlopen() \"{}\" failed ({})", path, dlerror());
        return false;
    }
    auto version = reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(handle, "GetExtensionVersion"));
    auto proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(handle, "HttpExtensionProc"));
    const char* missing = !version ? "GetExtensionVersion" : !proc ? "HttpExtensionProc" : nullptr;
    if (missing) {
        error = fmt::format("module \"{}\" does not export {}", path, missing);
        dlclose(handle);
        return false;
    }
    HSE_VERSION_INFO info{};
    if (!version(&info)) {
        error =
            fmt::format("module \"{}\" refused to start: GetExtensionVersion returned FALSE", path);
        dlclose(handle);
        return false;
    }
    info.lpszExtensionDesc[sizeof info.lpszExtensionDesc - 1] = '\0';
    out.handle = handle;
    out.proc = proc;
    out.version = info.dwExtensionVersion;
    out.description = info.lpszExtensionDesc;
    return true;
}

}  // namespace quorvhost
