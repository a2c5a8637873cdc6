// The netCDF library opened at run time. Its name is the SONAME of the
// library the build found (FILTER_NETCDF_LIBRARY), so the program opens the
// very version it was built against; the loader looks it up as it would for
// a linked library.
#include "filter/exodus/filter_netcdf_api.h"

#include "filter/core/filter_log.h"

#include <dlfcn.h>

#include <string>

#ifndef FILTER_NETCDF_LIBRARY
#error "FILTER_NETCDF_LIBRARY: the build gives the netCDF library's file name"
#endif

namespace {

template <typename F>
bool take(void* handle, const char* name, F& fn, std::string& why) {
    dlerror();
    void* p = dlsym(handle, name);
    if (!p) {
        const char* e = dlerror();
        why = e ? e : std::string(name) + " is null";
        return false;
    }
    fn = reinterpret_cast<F>(p);
    return true;
}

// Opens library and takes every function; false with the loader's reason.
bool open_library(const char* library, netcdf_api& api, std::string& why) {
    dlerror();
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        why = e ? e : "dlopen failed";
        return false;
    }
    netcdf_api a;
#define FILTER_NETCDF_TAKE(field) take(handle, "nc_" #field, a.field, why)
    const bool all =
        FILTER_NETCDF_TAKE(open) && FILTER_NETCDF_TAKE(close) && FILTER_NETCDF_TAKE(strerror) &&
        FILTER_NETCDF_TAKE(inq_format) && FILTER_NETCDF_TAKE(inq_dimid) && FILTER_NETCDF_TAKE(inq_dimlen) &&
        FILTER_NETCDF_TAKE(inq_nvars) && FILTER_NETCDF_TAKE(inq_varid) && FILTER_NETCDF_TAKE(inq_varname) &&
        FILTER_NETCDF_TAKE(inq_varndims) && FILTER_NETCDF_TAKE(inq_vardimid) && FILTER_NETCDF_TAKE(inq_var) &&
        FILTER_NETCDF_TAKE(inq_var_fill) && FILTER_NETCDF_TAKE(inq_att) && FILTER_NETCDF_TAKE(inq_attname) &&
        FILTER_NETCDF_TAKE(get_att_text) && FILTER_NETCDF_TAKE(get_var_text) && FILTER_NETCDF_TAKE(get_var_int) &&
        FILTER_NETCDF_TAKE(get_var_longlong) && FILTER_NETCDF_TAKE(get_var_float) &&
        FILTER_NETCDF_TAKE(get_var_double) && FILTER_NETCDF_TAKE(get_vara_float) && FILTER_NETCDF_TAKE(get_var1);
#undef FILTER_NETCDF_TAKE
    if (!all) {
        dlclose(handle);
        return false;
    }
    api = a;
    return true;
}

void log_refusal(const char* library, const char* for_file, const std::string& why) {
    log_message(LOG_ERROR, "%s: Exodus II input needs the netCDF library %s, which can not be loaded: %s\n", for_file,
                library, why.c_str());
}

}  // namespace

const char* netcdf_library_name() {
    return FILTER_NETCDF_LIBRARY;
}

int load_netcdf_api(const char* library, const char* for_file, netcdf_api& api) {
    std::string why;
    if (!open_library(library, api, why)) {
        log_refusal(library, for_file, why);
        return 255;
    }
    return 0;
}

const netcdf_api* netcdf_functions(const char* for_file) {
    struct loaded {
        netcdf_api api;
        std::string why;  // empty when the library was opened
    };
    static const loaded lib = [] {
        loaded l;
        if (!open_library(FILTER_NETCDF_LIBRARY, l.api, l.why) && l.why.empty())
            l.why = "unknown reason";
        return l;
    }();
    if (!lib.why.empty()) {
        log_refusal(FILTER_NETCDF_LIBRARY, for_file, lib.why);
        return nullptr;
    }
    return &lib.api;
}
