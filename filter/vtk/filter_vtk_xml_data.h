#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>

#include "filter/core/filter_array.h"
#include "filter/core/filter_file.h"
#include "filter/vtk/filter_vtk_decode.h"

// One VTK XML file as its DataArrays are read: the parsed XML part and,
// when the file has an AppendedData section, where that section starts.
//
//   <VTKFile type=".." byte_order="LittleEndian|BigEndian"
//            header_type="UInt32|UInt64" compressor="..">
//     ... <DataArray type="Float32" Name=".." NumberOfComponents="3"
//                    format="ascii|binary|appended" offset="..">text</DataArray> ...
//     <AppendedData encoding="raw|base64">
//   _bytes of every appended array, each at its offset after the '_'
//     </AppendedData>
//   </VTKFile>
//
// The appended bytes are not XML (raw binary may hold anything): only the
// part before them is parsed, with the two closing tags added, and arrays
// are read from the section by position. A file without the section is
// parsed whole, in place, so inline array text is never copied.
struct xml_file {
    std::string path;
    unique_file fp;
    int64_t size = 0;
    model_array<char> text;  // the parsed part, NUL-terminated
    pugi::xml_document doc;
    pugi::xml_node root;  // VTKFile
    bool swap = false;
    int word_bytes = 4;
    vtk_compressor compressor = vtk_compressor::none;
    int64_t appended_at = -1;  // file offset after the '_', or -1
    bool appended_base64 = false;
};

// Opens path (from one thread: the file is registered as an input). Returns
// 0, or 255 after logging the cause.
int open_xml_file(const std::string& path, xml_file& f);
// Reads and parses the XML part and the VTKFile attributes. Any thread.
// Malformed XML is reported with its line and column. Returns 0 or 255.
int load_xml_file(xml_file& f);

enum class array_format : uint8_t { ascii, binary, appended };

// What a DataArray element says about its data.
struct data_array {
    std::string name;
    std::string type_name;
    bool numeric = false;
    vtk_type type = vtk_type::float32;
    int32_t ncomponents = 1;
    array_format format = array_format::ascii;
    int64_t offset = 0;
    const char* text = nullptr;  // ascii and binary: the element's text
    int64_t text_len = 0;
};

// Describes element n. A non-numeric type (String, Bit) sets numeric false;
// an unknown type, format or component count is an error. Returns 0 or 255.
int describe_array(const xml_file& f, pugi::xml_node n, data_array& a);

// "<path>: DataArray "<name>"" for messages.
std::string array_what(const xml_file& f, const data_array& a);

// Reads the `items` values of a (tuples times components) converted to float
// or int64, checking every size against the file and what it announces.
// Returns 0, or 255 after logging the cause naming the file and the array.
int read_values(const xml_file& f, const data_array& a, int64_t items, model_array<float>& out);
int read_values(const xml_file& f, const data_array& a, int64_t items, model_array<int64_t>& out);
// The same for a UInt8 array stored in binary or appended form, landed as
// stored, without a conversion; any other array is an error.
int read_bytes(const xml_file& f, const data_array& a, int64_t items, model_array<uint8_t>& out);

// Reads an attribute as an integer / a real (absent: the default). Returns
// 0, or 255 after logging "<path>: bad <attr> ..." when it is not a number.
int attr_int64(const xml_file& f, pugi::xml_node n, const char* attr, int64_t fallback, int64_t& v);
int attr_doubles(const xml_file& f, pugi::xml_node n, const char* attr, int count, const double* fallback, double* v);
int attr_int64s(const xml_file& f, pugi::xml_node n, const char* attr, int count, int64_t* v);
