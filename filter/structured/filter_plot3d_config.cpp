// PLOT3D configuration file: one setting per line,
//   <section>_<key>=<value>
// a section word of letters, an underscore, a key of letters and
// underscores, '=' and a value running to the first blank. Lines starting
// with '#' are comments.
#include "filter/structured/filter_plot3d_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_param.h"

namespace {

const char* const k_source = "filter/filter_io_plot3d/filter_io_plot3d_config";

constexpr size_t k_section_max = 63;
constexpr size_t k_key_max = 55;
constexpr size_t k_value_max = 55;

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The three parts of a line, as a scan of "%[a-zA-Z]_%[a-zA-Z_]=%s" takes
// them (the value after any blanks); false when one is missing or the
// section word or key is longer than its field, which the scan could not
// match either.
bool split_line(const char* line, std::string& section, std::string& key, std::string& value) {
    const char* p = line;
    const char* s = p;
    while (is_letter(*p))
        ++p;
    if (p == s || static_cast<size_t>(p - s) > k_section_max || *p != '_')
        return false;
    section.assign(s, p);
    const char* k = ++p;
    while (is_letter(*p) || *p == '_')
        ++p;
    if (p == k || static_cast<size_t>(p - k) > k_key_max || *p != '=')
        return false;
    key.assign(k, p);
    ++p;
    while (is_space(*p))
        ++p;
    const char* v = p;
    while (*p != '\0' && !is_space(*p))
        ++p;
    if (p == v)
        return false;
    value.assign(v, p);
    return true;
}

bool has(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

// Copies a value into a text field; a longer value is an error naming the
// key, never a cut or an overrun.
int store(char* field, size_t size, const std::string& value, const std::string& section, const std::string& key,
          const char* path) {
    if (value.size() >= size) {
        log_message(LOG_ERROR, "PLOT3D config %s: the value of %s_%s is %zu characters long; at most %zu fit.\n", path,
                    section.c_str(), key.c_str(), value.size(), size - 1);
        return 1;
    }
    std::memcpy(field, value.c_str(), value.size() + 1);
    return 0;
}

int apply(plot3d_config& config, plot3d_section& sec, const std::string& section, const std::string& key,
          const std::string& value, const char* path) {
    const char first = value[0];
    if (has(key, "field_type") &&
        store(config.field_type, sizeof config.field_type, value, section, key, path) != 0)
        return 1;
    if (has(key, "file_prefix")) {
        if (store(sec.file_prefix, sizeof sec.file_prefix, value, section, key, path) != 0)
            return 1;
        sec.file_given = 1;
    }
    if (has(key, "file_suffix")) {
        if (store(sec.file_suffix, sizeof sec.file_suffix, value, section, key, path) != 0)
            return 1;
        sec.file_given = 1;
    }
    // The modes move only away from their defaults.
    if (has(key, "mode_iblanks") && first == '1')
        sec.mode_iblanks = 1;
    if (has(key, "mode_endian") && (first == 'B' || first == 'b'))
        sec.mode_endian = 1;
    if (has(key, "read_mode") && (first == 'B' || first == 'b'))
        sec.read_mode = 1;
    if (has(key, "mode_precision") && (first == 'F' || first == 'f'))
        sec.mode_precision = 2;
    if (has(key, "mode_usebytecount") && first == '0')
        sec.mode_usebytecount = 0;
    if (has(key, "mode_useblockcount") && first == '0')
        sec.mode_useblockcount = 0;
    if (has(key, "num_vars"))
        sec.num_vars = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
    return 0;
}

void log_section(const char* heading, const plot3d_section& s) {
    log_message(LOG_INFO, "%s", heading);
    log_message(LOG_INFO, "##\t grid_file_prefix:%s \n", s.file_prefix);
    log_message(LOG_INFO, "##\t grid_file_suffix:%s \n", s.file_suffix);
    log_message(LOG_INFO, "##\t  has_iblanks: %i \n", s.mode_iblanks);
    log_message(LOG_INFO, "##\t  readmode: %i \n", s.read_mode);
    log_message(LOG_INFO, "##\t  precision: %i \n", s.mode_precision);
    log_message(LOG_INFO, "##\t  use bytecount: %i \n", s.mode_usebytecount);
    log_message(LOG_INFO, "##\t  num vars: %i \n", s.num_vars);
    log_message(LOG_INFO, "##\t  read grid: %i \n", s.num_vars);
}

// The defaults of every section and of field_type.
void set_plot3d_defaults(plot3d_config& config) {
    config = plot3d_config();
    config.coordinate.num_vars = 3;
    config.solution.num_vars = 5;
    config.function.num_vars = 0;
}

}  // namespace

int plot3d_abort(const char* message, int line, const char* source) {
    log_message(LOG_ERROR, " ##!! Error: %s. !!## | Aborting at line %d in %s.\n", message, line, source);
    return 1;
}

int read_plot3d_config(plot3d_config& config) {
    char path[k_text_len];
    if (input_path(path, sizeof path, Fparam.in_dir, "%s", Fparam.plot3d_config_file) != 0)
        return 1;
    unique_file fp(open_input(path, "r"));
    if (!fp) {
        log_message(LOG_ERROR, "can not open PLOT3D config: %s .\n", path);
        return PLOT3D_ABORT("Cannot open config file.", k_source);
    }
    log_message(LOG_INFO, "Reading PLOT3D config file:%s\n", path);
    set_plot3d_defaults(config);

    // Lines are read in pieces of 512 bytes: a longer line goes on in the
    // next piece, which then stands as a line of its own.
    char line[512];
    std::string section, key, value;
    while (std::fgets(line, sizeof line, fp.get())) {
        if (line[0] == '#' || !split_line(line, section, key, value))
            continue;
        plot3d_section* sec = has(section, "coordinate") ? &config.coordinate
                              : has(section, "solution") ? &config.solution
                              : has(section, "function") ? &config.function
                                                         : nullptr;
        if (!sec)
            continue;
        if (value.size() > k_value_max) {
            log_message(LOG_ERROR, "PLOT3D config %s: the value of %s_%s is %zu characters long; at most %zu fit.\n",
                        path, section.c_str(), key.c_str(), value.size(), k_value_max);
            return 1;
        }
        if (apply(config, *sec, section, key, value, path) != 0)
            return 1;
    }
    fp.reset();
    log_section("## PLOT3D Coordinate params:\n", config.coordinate);
    log_section("## PLOT3D Solution params:\n", config.solution);
    log_section("## PLOT3D Function params:\n", config.function);
    return 0;
}
