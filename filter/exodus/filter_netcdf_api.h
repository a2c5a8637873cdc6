#pragma once

#include <netcdf.h>

// The netCDF functions the Exodus II reader calls, taken from the library
// when the first Exodus file is read: the library pulls in HDF5, curl and a
// few dozen more, which every other input would load at start-up for
// nothing. netcdf.h gives only the types and constants.
struct netcdf_api {
    decltype(&::nc_open) open = nullptr;
    decltype(&::nc_close) close = nullptr;
    decltype(&::nc_strerror) strerror = nullptr;
    decltype(&::nc_inq_format) inq_format = nullptr;
    decltype(&::nc_inq_dimid) inq_dimid = nullptr;
    decltype(&::nc_inq_dimlen) inq_dimlen = nullptr;
    decltype(&::nc_inq_nvars) inq_nvars = nullptr;
    decltype(&::nc_inq_varid) inq_varid = nullptr;
    decltype(&::nc_inq_varname) inq_varname = nullptr;
    decltype(&::nc_inq_varndims) inq_varndims = nullptr;
    decltype(&::nc_inq_vardimid) inq_vardimid = nullptr;
    decltype(&::nc_inq_var) inq_var = nullptr;
    decltype(&::nc_inq_var_fill) inq_var_fill = nullptr;
    decltype(&::nc_inq_att) inq_att = nullptr;
    decltype(&::nc_inq_attname) inq_attname = nullptr;
    decltype(&::nc_get_att_text) get_att_text = nullptr;
    decltype(&::nc_get_var_text) get_var_text = nullptr;
    decltype(&::nc_get_var_int) get_var_int = nullptr;
    decltype(&::nc_get_var_longlong) get_var_longlong = nullptr;
    decltype(&::nc_get_var_float) get_var_float = nullptr;
    decltype(&::nc_get_var_double) get_var_double = nullptr;
    decltype(&::nc_get_vara_float) get_vara_float = nullptr;
    decltype(&::nc_get_var1) get_var1 = nullptr;
};

// The file name the build found the library under (its SONAME).
const char* netcdf_library_name();

// Opens library (a file name as dlopen takes it) and fills api with its
// functions. 0, or 255 after a message naming the library, the file that
// needs it (for_file) and the loader's reason. The library stays loaded.
int load_netcdf_api(const char* library, const char* for_file, netcdf_api& api);

// The functions of the build's library, opened on the first call (the calls
// stay on one thread, as the library's own must). nullptr after a message
// naming for_file, on this call and every later one.
const netcdf_api* netcdf_functions(const char* for_file);
